/*
 * Builds the binary messages sent on the "relay" channel, each starting with a little-endian
 * 16-bit type, and parses text commands into them. RelayCommand returns nullopt for any line it
 * cannot turn into a message.
 */
#include "relay_messages.h"

#include <charconv>
#include <sstream>

#include "platform/hex.h"

namespace agent_sim {

namespace {

// Least significant byte first: uint16 140 becomes 0x8C 0x00.
template <typename T>
void PutLe(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); i++) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A 32-bit length prefix, then the bytes with no terminator.
void PutString(std::vector<std::uint8_t>& out, const std::string& s) {
  PutLe(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Fails unless the whole word is a number that fits T; "12x" and out-of-range values are refused.
template <typename T>
bool ParseNumber(const std::string& text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<std::uint8_t> RelayMessage(std::uint16_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  PutLe(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> SessionStateMessage(std::uint8_t state, bool failed, const std::string& text,
                                              const std::string& code) {
  std::vector<std::uint8_t> out;
  PutLe(out, std::uint16_t{140});
  out.push_back(state);
  out.push_back(failed ? 1 : 0);
  PutString(out, text);
  PutString(out, code);
  return out;
}

std::vector<std::uint8_t> StreamStatsMessage(const StreamStats& s) {
  std::vector<std::uint8_t> out;
  PutLe(out, std::uint16_t{151});
  PutLe(out, s.received);
  PutLe(out, s.lost);
  PutLe(out, s.rtt_us);
  PutLe(out, s.fec_failed);
  PutLe(out, s.keyframe_requests);
  PutLe(out, s.bitrate_kbps);
  return out;
}

std::optional<std::vector<std::uint8_t>> RelayCommand(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::vector<std::string> args;
  for (std::string word; in >> word;) args.push_back(word);
  // "streaming" takes no arguments and sends state 2 with empty strings.
  if (verb == "streaming" && args.empty()) return SessionStateMessage(2, false, "", "");
  // "ended 1 E7 lost link" gives state 3, failed, code "E7" and text "lost link"; words after the
  // code are rejoined with single spaces.
  if (verb == "ended" && args.size() >= 2 && (args[0] == "0" || args[0] == "1")) {
    std::string text;
    for (std::size_t i = 2; i < args.size(); i++) text += (i > 2 ? " " : "") + args[i];
    return SessionStateMessage(3, args[0] == "1", text, args[1]);
  }
  // Only received, lost and rtt_us come from the line; other fields keep StreamStats' defaults.
  if (verb == "stats" && args.size() == 3) {
    StreamStats s;
    if (ParseNumber(args[0], s.received) && ParseNumber(args[1], s.lost) && ParseNumber(args[2], s.rtt_us))
      return StreamStatsMessage(s);
    return std::nullopt;
  }
  // "relay TYPE [HEX]": without HEX the payload is empty; a bad type or hex refuses the line.
  if (verb == "relay" && (args.size() == 1 || args.size() == 2)) {
    std::uint16_t type = 0;
    const std::string hex = args.size() == 2 ? args[1] : "";
    std::vector<std::uint8_t> payload(hex.size() / 2);
    if (!ParseNumber(args[0], type) || !platform::hex_decode_exact(hex, payload)) return std::nullopt;
    return RelayMessage(type, payload);
  }
  return std::nullopt;
}

}  // namespace agent_sim
