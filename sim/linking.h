// The simulated console's linking: its key material, the PIN it shows, the
// keys it hands out (kept in a state file across runs) and the registration
// responder that serves them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "console_state.h"
#include "platform/net_socket.h"
#include "quorin/key_material.h"
#include "regist_responder.h"

namespace sim {

struct LinkingOptions {
  std::string keys_file;             // key material; without it the console takes no links
  std::optional<std::uint32_t> pin;  // the code it shows (random when not given)
  std::string state_file;            // where the keys it handed out are kept
  std::string mac;                   // 12 hexadecimal digits (default: the host id)
  std::uint16_t port = 9295;
};

// Takes "--keys FILE", "--pin N", "--link-state FILE", "--mac HEX12" and
// "--regist-port N". Returns 0 when arg is not one of them, the number of
// arguments used otherwise, or -1 with *error set.
int parse_linking_option(const std::string& arg, const char* value, LinkingOptions* options, std::string* error);
const char* linking_usage();

// Applies a registration fault "regist-NAME[=0|1]"; false when it names none.
bool set_regist_fault(RegistFaults& faults, std::string_view assignment);
const char* regist_faults_usage();

// Reads the protocol key material from path; false with *error set.
bool load_key_material(const std::string& path, quorin::QuorinKeyMaterial* keys, std::string* error);
// A fresh set of keys for a console to hand out.
IssuedKeys make_issued_keys();

class Linking {
 public:
  Linking(ConsoleState& state, RegistFaults& faults, RegistResponder::EventSink events)
      : state_(state), faults_(faults), events_(std::move(events)) {}

  // Loads the key material and the state file and starts answering on
  // bind:port. With no key file it does nothing and succeeds.
  bool start(const LinkingOptions& options, std::uint32_t bind_addr_be, std::string* error);
  void stop();

  // Hands the GET requests on the same port (sessions, Ctrl) to handler; set before start.
  void set_get_handler(RegistResponder::GetHandler handler) { get_handler_ = std::move(handler); }
  // The key material loaded by start.
  const quorin::QuorinKeyMaterial& keys() const { return keys_; }
  // The keys handed out at linking, if any link has happened (or the state file had them).
  std::optional<IssuedKeys> issued() {
    std::lock_guard lock(mu_);
    return issued_;
  }

 private:
  IssuedKeys issue();

  ConsoleState& state_;
  RegistFaults& faults_;
  RegistResponder::EventSink events_;
  LinkingOptions options_;
  quorin::QuorinKeyMaterial keys_;
  std::mutex mu_;
  std::optional<IssuedKeys> issued_;
  std::unique_ptr<RegistResponder> responder_;
  RegistResponder::GetHandler get_handler_;
};

}  // namespace sim
