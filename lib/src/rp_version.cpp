/*
 * Maps target codes to remote play version strings and back. An unknown code gives nullptr, and an
 * unknown string gives the UNKNOWN target of the family chosen by is_ps5.
 */
#include "quorin/rp_version.h"

#include "quorin/target.h"

namespace quorin {

const char* rp_version_string(std::int32_t target) {
  switch (target) {
    case QUORIN_TARGET_PS4_8: return "8.0";
    case QUORIN_TARGET_PS4_9: return "9.0";
    case QUORIN_TARGET_PS4_10: return "10.0";
    case QUORIN_TARGET_PS5_1: return "1.0";
    default: return nullptr;
  }
}

std::int32_t rp_version_parse(std::string_view text, bool is_ps5) {
  // For PS5 only "1.0" is recognised; "8.0" with is_ps5 set yields the PS5 unknown target, never a
  // PS4 one.
  if (is_ps5) return text == "1.0" ? QUORIN_TARGET_PS5_1 : QUORIN_TARGET_PS5_UNKNOWN;
  if (text == "8.0") return QUORIN_TARGET_PS4_8;
  if (text == "9.0") return QUORIN_TARGET_PS4_9;
  if (text == "10.0") return QUORIN_TARGET_PS4_10;
  return QUORIN_TARGET_PS4_UNKNOWN;
}

}  // namespace quorin
