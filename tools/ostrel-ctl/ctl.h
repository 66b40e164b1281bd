// Shared pieces of ostrel-ctl's commands.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_host.h"
#include "ostrel/psn_messages.h"

namespace ctl {

struct Args {
  std::string engine;  // --engine PATH
  std::vector<std::string> rest;
  // Value of "--name VALUE" among rest (removed from it), if present.
  std::optional<std::string> take_option(const std::string& name);
};

// An engine started and greeted; prints why when it cannot be.
class EngineLink {
 public:
  explicit EngineLink(const std::string& explicit_path);
  bool ready() const { return ready_; }
  corvane::EngineHost& host() { return host_; }
  const std::string& version() const { return version_; }
  std::uint32_t protocol() const { return protocol_; }

  // Waits for a message of the given type, printing the log lines met on the
  // way. Nothing when the engine ends or the time runs out.
  std::optional<corvane::EngineMessage> wait_for(std::uint16_t type, int timeout_ms);

 private:
  corvane::EngineHost host_;
  bool ready_ = false;
  std::string version_;
  std::uint32_t protocol_ = 0;
};

// Prints one LogLine message the way the launcher logs it.
void print_log_line(const corvane::EngineMessage& msg);

// The PSN account id as ostrel-ctl takes it: 16 hexadecimal digits, or the
// 12-character Base64 form ending with "=".
std::optional<std::array<std::uint8_t, 8>> parse_account_id(const std::string& text);
class Links;
// After a link: says when no account id is kept and how to add one.
void tell_when_no_account(Links& links);

int cmd_hello(Args& args);
int cmd_probe(Args& args);
int cmd_search(Args& args);
int cmd_wake(Args& args);
int cmd_link(Args& args);
int cmd_links(Args& args);
int cmd_account(Args& args);
int cmd_play(Args& args);
// psn sign-in, sign-out, status, and the PSN commands of other files.
int cmd_psn(Args& args);

// The access token of the PSN sign-in kept in the data folder (psn.dat),
// renewed now; empty with *error (printable) when there is none.
std::string psn_access_token(const std::string& folder, std::string* error);
// Leaves a token given on the command line; otherwise takes the kept
// sign-in's, or prints why there is none and returns false.
bool given_or_kept_psn_token(std::optional<std::string>& token, const std::string& folder);
// psn consoles: the account's consoles through the engine.
int cmd_psn_consoles(Args& args);
// The account's console named `which` (its name on PSN, or its id in
// hexadecimal), asked of the engine; a name PSN does not know still means
// the account's only console. Nothing, after printing why, otherwise.
std::optional<ostrel::PsnDevice> find_psn_console(EngineLink& link, const std::string& token, const std::string& which);

}  // namespace ctl
