// Overwriting secrets with zeros before their storage is released.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/secret_vault.h"

namespace corvane {

inline void Wipe(std::string& s) {
  platform::secure_zero(s.data(), s.size());
  s.clear();
}

inline void Wipe(std::vector<std::uint8_t>& v) {
  platform::secure_zero(v.data(), v.size());
  v.clear();
}

inline void Wipe(std::span<std::uint8_t> b) {
  platform::secure_zero(b.data(), b.size());
}

}  // namespace corvane
