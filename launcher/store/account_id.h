// The PSN account id as a person types it: on the launcher's link screen and
// to ostrel-ctl.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// Exactly 12 Base64 characters ending with "=", giving 8 bytes.
std::optional<std::array<std::uint8_t, 8>> DecodeAccountId(std::string_view text);

}  // namespace corvane
