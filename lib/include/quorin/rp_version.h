// The "RP-Version" texts that name a target's protocol generation.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorin {

// "8.0", "9.0", "10.0" or "1.0"; null for targets without a version text.
const char* rp_version_string(std::int32_t target);

// The target a console's version text names, for a PS5 or a PS4.
std::int32_t rp_version_parse(std::string_view text, bool is_ps5);

}  // namespace quorin
