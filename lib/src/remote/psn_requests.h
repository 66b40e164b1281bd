// The bodies of the session manager's requests and the session's random
// identities. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorin {

// The session creation with our push context.
std::string create_session_body(const std::string& push_context_id);

// The PS5 remote-play command: the initial parameters travel as a string
// inside it, so their quotes are escaped.
std::string ps5_command_body(const std::array<std::uint8_t, 32>& console_id, std::int64_t account_id,
                             const std::string& session_id, const std::array<std::uint8_t, 16>& data1,
                             const std::array<std::uint8_t, 16>& data2);

// The PS4 wake-up.
std::string ps4_wakeup_body(const std::array<std::uint8_t, 16>& data1, const std::array<std::uint8_t, 16>& data2,
                            const std::string& session_id);

// The host part of a profile URL: without "https://" or "http://", cut at
// the first "/", "?" or "#".
std::string url_host(const std::string& url);

// A UUIDv4 text from 16 random bytes: hexadecimal digits, "-" at 8, 13, 18
// and 23, "4" at 14, one of "89ab" at 19.
std::string uuid_v4_text(const std::array<std::uint8_t, 16>& random);

}  // namespace quorin
