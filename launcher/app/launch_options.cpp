#include "launch_options.h"

#include <algorithm>

namespace corvane {

namespace {

constexpr std::string_view kPlayPrefix = "corvane://play";
constexpr std::size_t kMaxCodeLength = 256;

bool ValidCode(std::string_view code) {
  // A code must be 1 to 256 ASCII letters, digits, '-' or '_'; anything else leaves the parsed
  // code empty.
  if (code.empty() || code.size() > kMaxCodeLength) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

bool IsAcceptedLinkWord(std::uint32_t word) {
  return word == 1 || word == 2 || word == 0x101 || word == 0x102;
}

ParsedLink ParseLink(std::string_view link) {
  ParsedLink out;
  std::string lower(link);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  out.action = lower.size() >= kPlayPrefix.size() && lower.starts_with(kPlayPrefix) ? kLinkPlay : kLinkShow;

  // The code is taken from the link as received: it is case-sensitive.
  const auto q = link.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = link.substr(q + 1);
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    // Only the first code= parameter counts: the loop stops there even when it is invalid. From
    // "?a=1&code=AbC&b" the code is "AbC", with no decoding.
    if (param.starts_with("code=")) {
      const std::string_view code = param.substr(5);
      if (ValidCode(code)) out.code = std::string(code);
      break;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

LaunchOptions ParseCommandLine(const std::vector<std::string>& args) {
  LaunchOptions o;
  const std::size_t n = args.size();
  for (std::size_t i = 0; i < n; i++) {
    const std::string& a = args[i];
    // Flags are matched before this check, so they work as the last argument; a value option there
    // is ignored, and each value is consumed with ++i, so it is never read as an option.
    const bool has_value = i + 1 < n;
    if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--owner") {
      o.owner = true;
    } else if (a == "--console") {
      o.console = true;
    } else if (!has_value) {
      continue;  // an option missing its value, or an unknown word
    } else if (a == "--engine") {
      o.engine_path = args[++i];
      o.engine_explicit = true;
    } else if (a == "--snapshot") {
      o.snapshot_folder = args[++i];
    } else if (a == "--home") {
      o.agent_address = args[++i];
    } else if (a == "--home-token") {
      o.agent_token = args[++i];
    } else if (a == "--play") {
      o.play_target = args[++i];
    } else if (a == "--url") {
      ParsedLink link = ParseLink(args[++i]);
      o.link_action = link.action;
      o.sign_in_code = std::move(link.code);
    }
  }
  return o;
}

}  // namespace corvane
