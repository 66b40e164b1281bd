// The launcher's command line and the "corvane://" links it is started with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Link actions: low byte 1 = bring the window to the front, 2 = front and
// play; kLinkSignedIn = the sending instance has just completed a website sign-in.
inline constexpr std::uint8_t kLinkNone = 0;
inline constexpr std::uint8_t kLinkShow = 1;
inline constexpr std::uint8_t kLinkPlay = 2;
inline constexpr std::uint32_t kLinkSignedIn = 0x100;

// The words one instance may post to another: 1, 2, 0x101 and 0x102.
bool IsAcceptedLinkWord(std::uint32_t word);

struct LaunchOptions {
  std::string engine_path;       // --engine; empty means search
  bool engine_explicit = false;  // --engine was given: no search, even when its path is empty
  std::string assets_folder;
  bool verbose = false;
  bool owner = false;
  std::string agent_address;  // --home
  std::string agent_token;    // --home-token
  std::uint8_t link_action = kLinkNone;
  std::string snapshot_folder;
  std::string sign_in_code;  // wiped after use
  bool console = false;
  std::string play_target;  // --play: a linked console's name or address, played at once
};

struct ParsedLink {
  std::uint8_t action = kLinkShow;
  std::string code;  // empty when the link carries no valid code
};

ParsedLink ParseLink(std::string_view link);

// args without the program name.
LaunchOptions ParseCommandLine(const std::vector<std::string>& args);

}  // namespace corvane
