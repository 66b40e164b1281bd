// The console kind and protocol generation, shared by the whole protocol stack.
#pragma once

#include <cstdint>

namespace quorin {

enum QuorinTarget : std::int32_t {
  QUORIN_TARGET_PS4_UNKNOWN = 0,
  QUORIN_TARGET_PS4_8 = 800,
  QUORIN_TARGET_PS4_9 = 900,
  QUORIN_TARGET_PS4_10 = 1000,
  QUORIN_TARGET_PS5_UNKNOWN = 1000000,
  QUORIN_TARGET_PS5_1 = 1000100,
};

inline bool target_is_ps5(std::int32_t target) {
  return target >= QUORIN_TARGET_PS5_UNKNOWN;
}

}  // namespace quorin
