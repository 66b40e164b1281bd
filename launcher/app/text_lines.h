// Small helpers for the launcher's line-oriented text files.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

// Calls fn(line) for every "\n"-separated line of text (a final line without
// "\n" included).
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Without spaces, tabs, carriage returns and line feeds at both ends.
inline std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

// A whole decimal integer in the 32-bit range (optional "-"), else nothing.
inline std::optional<std::int32_t> ParseInt32(std::string_view s) {
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace corvane
