// Overwriting secrets with zeros before their storage is released.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/secure_wipe.h"

namespace corvane {

inline void Wipe(std::string& s) {
  platform::secure_wipe(s);
  s.clear();
}

inline void Wipe(std::vector<std::uint8_t>& v) {
  platform::secure_wipe(v);
  v.clear();
}

inline void Wipe(std::span<std::uint8_t> b) {
  platform::secure_wipe(b);
}

}  // namespace corvane
