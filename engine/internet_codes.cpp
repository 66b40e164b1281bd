/*
 * Turns quorin library errors and the end of a link through PSN into the short words that
 * internet-play failure codes are made of; both functions are plain lookups with no state.
 */
#include "internet_codes.h"

namespace ostrel {

namespace {

constexpr std::int32_t kRegistStageRefused = 5;

}  // namespace

const char* InternetErrorClass(quorin::QuorinError error) {
  switch (error) {
    case quorin::QUORIN_ERR_NETWORK:
    case quorin::QUORIN_ERR_DISCONNECTED: return "network";
    case quorin::QUORIN_ERR_CONNECTION_REFUSED: return "refused";
    case quorin::QUORIN_ERR_HOST_DOWN:
    case quorin::QUORIN_ERR_HOST_UNREACH: return "unreachable";
    case quorin::QUORIN_ERR_CANCELED: return "canceled";
    case quorin::QUORIN_ERR_TIMEOUT: return "timeout";
    case quorin::QUORIN_ERR_HTTP_NONOK: return "http";
    default: return "other";
  }
}

std::string PsnLinkCode(std::string_view session_code, std::int32_t regist_stage) {
  // Codes from the internet driver and the PSN key timeout already say where the link broke, so
  // they pass unchanged; anything else is judged only by the registration stage.
  if (session_code.starts_with("internet") || session_code == "psn-timeout") return std::string(session_code);
  return regist_stage == kRegistStageRefused ? "refused" : "psn-connection";
}

}  // namespace ostrel
