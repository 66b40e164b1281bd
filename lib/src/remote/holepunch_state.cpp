/*
 * Maps the session's state bits to the names its log line prints, and maps the "dataType" strings
 * of push notifications to their types, each by a linear walk over a fixed table. The order of the
 * state table sets the order of the text; the bits' values do not. The type values are single
 * bits, so one wait can ask for several types in one mask.
 */
#include "remote/holepunch_state.h"

#include <string>

namespace quorin {

namespace {

struct StateName {
  std::uint32_t bit;
  const char* name;
};

// Each row gives one name in holepunch_state_text. WS_OPEN_FAILED has no row, so it never shows.
constexpr StateName kStateNames[] = {
    {HOLEPUNCH_STATE_INIT, "INIT"},
    {HOLEPUNCH_STATE_WS_OPEN, "WS_OPEN"},
    {HOLEPUNCH_STATE_DELETED, "DELETED"},
    {HOLEPUNCH_STATE_CREATED, "CREATED"},
    {HOLEPUNCH_STATE_STARTED, "STARTED"},
    {HOLEPUNCH_STATE_CLIENT_JOINED, "CLIENT_JOINED"},
    {HOLEPUNCH_STATE_DATA_SENT, "DATA_SENT"},
    {HOLEPUNCH_STATE_CONSOLE_JOINED, "CONSOLE_JOINED"},
    {HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED, "CUSTOMDATA1_RECEIVED"},
    {HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED, "CTRL_OFFER_RECEIVED"},
    {HOLEPUNCH_STATE_CTRL_OFFER_SENT, "CTRL_OFFER_SENT"},
    {HOLEPUNCH_STATE_CTRL_CONSOLE_ACCEPTED, "CTRL_CONSOLE_ACCEPTED"},
    {HOLEPUNCH_STATE_CTRL_CLIENT_ACCEPTED, "CTRL_CLIENT_ACCEPTED"},
    {HOLEPUNCH_STATE_CTRL_ESTABLISHED, "CTRL_ESTABLISHED"},
    {HOLEPUNCH_STATE_DATA_OFFER_RECEIVED, "DATA_OFFER_RECEIVED"},
    {HOLEPUNCH_STATE_DATA_OFFER_SENT, "DATA_OFFER_SENT"},
    {HOLEPUNCH_STATE_DATA_CONSOLE_ACCEPTED, "DATA_CONSOLE_ACCEPTED"},
    {HOLEPUNCH_STATE_DATA_CLIENT_ACCEPTED, "DATA_CLIENT_ACCEPTED"},
    {HOLEPUNCH_STATE_DATA_ESTABLISHED, "DATA_ESTABLISHED"},
};

struct TypeName {
  std::string_view data_type;
  NotificationType type;
};

constexpr TypeName kTypeNames[] = {
    {"psn:sessionManager:sys:remotePlaySession:created", NOTIFICATION_SESSION_CREATED},
    {"psn:sessionManager:sys:rps:members:created", NOTIFICATION_MEMBER_CREATED},
    {"psn:sessionManager:sys:rps:members:deleted", NOTIFICATION_MEMBER_DELETED},
    {"psn:sessionManager:sys:rps:customData1:updated", NOTIFICATION_CUSTOMDATA1_UPDATED},
    {"psn:sessionManager:sys:rps:sessionMessage:created", NOTIFICATION_SESSION_MESSAGE_CREATED},
    {"psn:sessionManager:sys:remotePlaySession:deleted", NOTIFICATION_SESSION_DELETED},
};

}  // namespace

std::string holepunch_state_text(std::uint32_t state) {
  // Names are appended for set bits in table order. INIT|WS_OPEN (0x3) gives "[ ✅INIT ✅WS_OPEN ]",
  // and a state of 0 gives "[ ]".
  std::string text = "[";
  for (const StateName& s : kStateNames) {
    if (state & s.bit) {
      text += " \u2705";
      text += s.name;
    }
  }
  text += " ]";
  return text;
}

bool holepunch_acks_offers(std::uint32_t state) {
  // A state with both CTRL_OFFER_RECEIVED and CTRL_ESTABLISHED (0x1100) gives false here, so
  // without DATA_OFFER_RECEIVED the result is false.
  const bool ctrl_punching =
      (state & HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED) && !(state & HOLEPUNCH_STATE_CTRL_ESTABLISHED);
  return ctrl_punching || (state & HOLEPUNCH_STATE_DATA_OFFER_RECEIVED);
}

NotificationType parse_notification_type(std::string_view data_type, const QuorinLog* log) {
  for (const TypeName& t : kTypeNames) {
    // The match is exact and case-sensitive. An unknown string yields NOTIFICATION_UNKNOWN, which
    // is 0 and so matches no wait's type mask.
    if (t.data_type == data_type) return t.type;
  }
  QUORIN_LOGW(log, "parse_notification_type: Unknown notification type \"%.*s\"", static_cast<int>(data_type.size()),
              data_type.data());
  return NOTIFICATION_UNKNOWN;
}

}  // namespace quorin
