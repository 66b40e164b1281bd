/*
 * Parses a downloaded STUN server list and builds the order in which servers are asked.
 * parse_stun_list accepts LF or CRLF lines and skips any line that does not fit the host:port or
 * [address]:port form of the chosen family. It stops once kStunListMax entries are kept.
 * stun_server_order puts the downloaded entries first, then the built-in entries with the first
 * kept in place and the rest permuted through random_below.
 */
#include "remote/stun_servers.h"

#include <charconv>
#include <utility>

namespace quorin {

namespace {

bool parse_port(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits with a value from 1 to 65535; "0", "70000" and "80x" are all
  // rejected.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 0xFFFF) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::vector<StunServer> parse_stun_list(std::string_view text, bool ipv6) {
  std::vector<StunServer> out;
  // The limit counts kept entries, not lines read, so skipped lines take up no room.
  while (!text.empty() && out.size() < kStunListMax) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    StunServer s;
    if (ipv6) {
      const std::size_t close = line.find("]:");
      // close < 2 rejects "[]:port", where nothing stands between the brackets.
      if (line.empty() || line.front() != '[' || close == std::string_view::npos || close < 2) continue;
      s.host = std::string(line.substr(1, close - 1));
      if (!parse_port(line.substr(close + 2), s.port)) continue;
    } else {
      const std::size_t colon = line.find(':');
      // A second colon rejects the line, so an unbracketed IPv6 address is skipped rather than
      // split at its first colon.
      if (colon == std::string_view::npos || colon == 0 || line.find(':', colon + 1) != std::string_view::npos)
        continue;
      s.host = std::string(line.substr(0, colon));
      if (!parse_port(line.substr(colon + 1), s.port)) continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<StunServer> stun_server_order(const std::vector<StunServer>& downloaded, std::vector<StunServer> builtin,
                                          const RandomBelow& random_below) {
  // Every entry after the first trades places with an earlier one of them,
  // from the last down to the second, so none of them stays where it was.
  for (std::size_t i = builtin.size(); i-- > 2;) {
    // j is drawn from 1 to i-1; with four built-in entries, i=3 swaps with 1 or 2 and then i=2
    // swaps with 1. With fewer than three entries, nothing moves.
    const std::size_t j = 1 + random_below(static_cast<std::uint32_t>(i - 1));
    std::swap(builtin[i], builtin[j]);
  }
  std::vector<StunServer> out = downloaded;
  out.insert(out.end(), builtin.begin(), builtin.end());
  return out;
}

}  // namespace quorin
