/*
 * Loads the protocol key material, picks the PIN the console shows and starts a registration
 * responder that calls back into issue() when it needs keys to hand out. Those keys are made once
 * and written to the state file in the key=value form that read_state parses on the next run.
 * Their regist_key's credential is set on the console state so that a wake datagram carrying it
 * works. Option parsing and the registration-fault switches feed this from the command line and
 * the control input.
 */
#include "linking.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "quorin/discovery.h"
#include "quorin/hex.h"
#include "quorin/random.h"

namespace sim {

namespace {

// "regist_key=…", "rp_key=…", "rp_key_type=…" lines.
std::optional<IssuedKeys> read_state(const std::string& path) {
  // A missing or unreadable file yields nothing, so issue() makes a fresh set at the next link.
  std::ifstream in(path);
  if (!in) return std::nullopt;
  IssuedKeys keys;
  bool have_key = false, have_rp = false;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    // Only an 8-character key that discovery_wake_credential accepts counts, the length
    // make_issued_keys produces; start and issue later dereference that credential unchecked.
    if (name == "regist_key" && value.size() == 8 && quorin::discovery_wake_credential(value)) {
      keys.regist_key = value;
      have_key = true;
    } else if (name == "rp_key") {
      // Each rp_key line overwrites have_rp, so a later malformed rp_key line undoes an earlier
      // good one.
      have_rp = quorin::hex_decode_exact(value, keys.rp_key);
    } else if (name == "rp_key_type") {
      // No check here: text that is not a number gives 0, and without the line rp_key_type keeps
      // the value IssuedKeys starts with.
      keys.rp_key_type = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    }
  }
  // A file holding only one of the two keys is treated like no file at all.
  if (!have_key || !have_rp) return std::nullopt;
  return keys;
}

}  // namespace

int parse_linking_option(const std::string& arg, const char* value, LinkingOptions* options, std::string* error) {
  // Any other argument returns 0 so that the caller goes on with its own options.
  if (arg != "--keys" && arg != "--pin" && arg != "--link-state" && arg != "--mac" && arg != "--regist-port") return 0;
  if (!value) {
    *error = arg + " needs a value";
    return -1;
  }
  const std::string v = value;
  if (arg == "--keys") {
    options->keys_file = v;
  } else if (arg == "--link-state") {
    options->state_file = v;
  } else if (arg == "--mac") {
    std::uint8_t mac[6];
    // Decoding into a 6-byte buffer only checks for exactly 12 hex digits; the text itself is kept
    // and decoded again in start.
    if (!quorin::hex_decode_exact(v, mac)) {
      *error = "--mac needs 12 hexadecimal digits";
      return -1;
    }
    options->mac = v;
  } else if (arg == "--pin") {
    char* end = nullptr;
    const unsigned long pin = std::strtoul(value, &end, 10);
    // The value must be exactly 8 characters and fully consumed, so "00001234" is taken as 1234
    // and shown again as 00001234 through %08u.
    if (v.size() != 8 || *end) {
      *error = "--pin needs the 8 digits the console shows";
      return -1;
    }
    options->pin = static_cast<std::uint32_t>(pin);
  } else {
    char* end = nullptr;
    const unsigned long port = std::strtoul(value, &end, 10);
    // Ports 1 to 65535 only; "0", "70000" and "9295x" are all rejected.
    if (v.empty() || *end || port == 0 || port > 65535) {
      *error = "--regist-port needs a port number";
      return -1;
    }
    options->port = static_cast<std::uint16_t>(port);
  }
  // 2 tells the caller that the value argument was used as well.
  return 2;
}

const char* linking_usage() {
  return "  --keys FILE             protocol key material (quorin-vectors make-keys); without it no linking\n"
         "  --pin NNNNNNNN          the code the console shows for linking (default: random, printed)\n"
         "  --link-state FILE       keeps the keys handed out at linking across runs\n"
         "  --mac HEX12             the console's MAC address (default: the host id)\n"
         "  --regist-port N         registration port (default 9295)\n";
}

bool set_regist_fault(RegistFaults& faults, std::string_view assignment) {
  const std::size_t eq = assignment.find('=');
  const std::string_view name = assignment.substr(0, eq);
  // Any value other than exactly "0" turns the fault on, a bare name included, so
  // "regist-no-mac=false" still turns it on.
  const bool on = eq == std::string_view::npos || assignment.substr(eq + 1) != "0";
  // An unknown name returns false, so the callers can offer the assignment to their other fault
  // sets.
  if (name == "regist-no-search-answer")
    faults.no_search_answer = on;
  else if (name == "regist-no-listener")
    faults.no_listener = on;
  else if (name == "regist-unreadable-reply")
    faults.unreadable_reply = on;
  else if (name == "regist-incomplete-reply")
    faults.incomplete_reply = on;
  else if (name == "regist-no-mac")
    faults.reply_without_mac = on;
  else if (name == "regist-no-content-length")
    faults.no_content_length = on;
  else if (name == "regist-withhold-keys")
    faults.withhold_keys = on;
  else
    return false;
  return true;
}

const char* regist_faults_usage() {
  return "  regist-no-search-answer  ignore registration searches\n"
         "  regist-no-listener       take no registration connection (at start only)\n"
         "  regist-unreadable-reply  answer a link with content that does not decrypt\n"
         "  regist-incomplete-reply  announce more reply content than is sent\n"
         "  regist-no-mac            leave the MAC out of the reply\n"
         "  regist-no-content-length answer a link without Content-Length\n"
         "  regist-withhold-keys     through PSN: leave the registration request unanswered\n";
}

bool load_key_material(const std::string& path, quorin::QuorinKeyMaterial* keys, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the key material " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return quorin::key_material_parse(text.str(), path, keys, error) == quorin::QUORIN_ERR_SUCCESS;
}

IssuedKeys make_issued_keys() {
  IssuedKeys keys;
  std::uint8_t credential[4];
  quorin::random_bytes(credential, sizeof(credential));
  // 4 random bytes encode to 8 hex digits, the length read_state demands.
  keys.regist_key = quorin::hex_encode(credential);
  quorin::random_bytes(keys.rp_key.data(), keys.rp_key.size());
  return keys;
}

bool Linking::start(const LinkingOptions& options, std::uint32_t bind_addr_be, std::string* error) {
  options_ = options;
  // With no key file, start succeeds with no responder, keys_ left as constructed, and issue()
  // never runs.
  if (options_.keys_file.empty()) return true;

  if (!load_key_material(options_.keys_file, &keys_, error)) return false;

  if (!options_.state_file.empty()) {
    issued_ = read_state(options_.state_file);
    // Keys from an earlier run arm the wake credential at once, before any new link.
    if (issued_) state_.set_credential(*quorin::discovery_wake_credential(issued_->regist_key));
  }

  const ConsoleIdentity identity = state_.identity();
  RegistConfig config;
  config.ps5 = identity.kind == ConsoleKind::kPs5;
  config.nickname = identity.name;
  const std::string mac = options_.mac.empty() ? identity.host_id : options_.mac;
  if (!quorin::hex_decode_exact(mac, config.mac)) {
    *error = "the console's MAC (--mac or --host-id) must be 12 hexadecimal digits";
    return false;
  }
  if (options_.pin) {
    config.pin = *options_.pin;
  } else {
    // random_u32() % 90000000 spans 0..89999999, so the PIN falls in 10000000..99999999 and always
    // has 8 digits with no leading zero.
    config.pin = 10000000 + quorin::random_u32() % 90000000;
  }
  char shown[64];
  std::snprintf(shown, sizeof(shown), "showing PIN %08u", config.pin);
  events_(shown);

  responder_ = std::make_unique<RegistResponder>(
      keys_, config, faults_, [this] { return issue(); }, events_);
  // The handler is passed only here, so one set after start never reaches this responder.
  if (get_handler_) responder_->set_get_handler(get_handler_);
  if (!responder_->start(platform::SockAddr::ipv4(bind_addr_be, options_.port), error)) {
    // Dropping the failed responder leaves stop() with nothing to stop.
    responder_.reset();
    return false;
  }
  return true;
}

void Linking::stop() {
  if (responder_) responder_->stop();
}

IssuedKeys Linking::issue() {
  std::lock_guard lock(mu_);
  // Only the first call makes keys; later calls, and runs that loaded the state file, hand out the
  // same set.
  if (!issued_) {
    const IssuedKeys keys = make_issued_keys();
    issued_ = keys;
    if (!options_.state_file.empty()) {
      const std::string text = "regist_key=" + keys.regist_key + "\nrp_key=" + quorin::hex_encode(keys.rp_key) +
                               "\nrp_key_type=" + std::to_string(keys.rp_key_type) + "\n";
      // A write failure is only reported as an event; the keys are still handed out and kept in
      // memory, so they last until the program ends.
      if (!platform::atomic_write(options_.state_file,
                                  {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                  platform::FileAccess::kPrivate))
        events_("error: cannot write the link state file " + options_.state_file);
    }
  }
  // Runs on every call, not only when the keys are made, and mu_ is still held, so readers of
  // issued() never see keys whose credential is not yet set.
  state_.set_credential(*quorin::discovery_wake_credential(issued_->regist_key));
  return *issued_;
}

}  // namespace sim
