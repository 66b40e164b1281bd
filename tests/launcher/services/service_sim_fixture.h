// Test helper: service-sim on a loopback port of its choosing, with a test
// authority of its own that this process trusts through CORVANE_CA_FILE.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_child.h"

namespace testing_support {

class ServiceSim {
 public:
  explicit ServiceSim(std::vector<std::string> extra_args = {}) {
    std::random_device random;
    apikey_ = "test-key-" + std::to_string(random()) + std::to_string(random());
    cert_dir_ = (std::filesystem::temp_directory_path() / ("service-sim-test-" + std::to_string(random()))).string();
    std::vector<std::string> args = {"--apikey", apikey_, "--cert-dir", cert_dir_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    sim_ = std::make_unique<LineChild>(CORVANE_TEST_SERVICE_SIM, args);
    const auto listening = sim_->wait_line("service-sim: listening on https://127.0.0.1:", 10000);
    if (!listening) return;
    port_ = listening->substr(listening->rfind(':') + 1);
    // The PSN side (with --psn-client) prints its ports before that line.
    for (const std::string& line : sim_->lines()) {
      Take(line, "service-sim: psn listening on https://", "", &psn_api_);
      Take(line, "service-sim: psn push on wss://", "/np/pushNotification", &psn_push_);
      Take(line, "service-sim: psn issuers on ", "", &psn_issuers_);
    }
    ca_file_ = cert_dir_ + "/ca.pem";
    // Loopback never goes through a proxy that the environment may name.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    TrustItsAuthority(true);
  }
  ~ServiceSim() {
    sim_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(cert_dir_, ignored);
    ::unsetenv("CORVANE_CA_FILE");
  }

  bool ready() const { return !port_.empty(); }
  // With --psn-client: "127.0.0.1:PORT" of the PSN web APIs and OAuth, of the
  // push-notification WebSocket, and "http://127.0.0.1:PORT" of the chain's
  // issuers; "" without.
  const std::string& psn_api() const { return psn_api_; }
  const std::string& psn_push() const { return psn_push_; }
  const std::string& psn_issuers() const { return psn_issuers_; }
  const std::string& apikey() const { return apikey_; }
  const std::string& port() const { return port_; }
  // "https://localhost:PORT" (the certificate's name) + path.
  std::string url(const std::string& path, const std::string& scheme = "https") const {
    return scheme + "://localhost:" + port_ + path;
  }
  void TrustItsAuthority(bool trust) const {
    if (trust) {
      ::setenv("CORVANE_CA_FILE", ca_file_.c_str(), 1);
    } else {
      ::unsetenv("CORVANE_CA_FILE");
    }
  }
  // Sets or clears faults by control line and waits for the service to confirm.
  bool Control(const std::string& line, const std::string& confirmation) {
    return sim_->send_line(line) && sim_->wait_line(confirmation).has_value();
  }
  bool SetFault(const std::string& spec) { return Control("fault " + spec, "fault " + spec + " set"); }
  LineChild& lines() { return *sim_; }

 private:
  static void Take(const std::string& line, const std::string& prefix, const std::string& suffix, std::string* out) {
    if (line.rfind(prefix, 0) != 0) return;
    *out = line.substr(prefix.size(), suffix.empty() ? std::string::npos : line.find(suffix) - prefix.size());
  }

  std::string apikey_, cert_dir_, ca_file_, port_;
  std::string psn_api_, psn_push_, psn_issuers_;
  std::unique_ptr<LineChild> sim_;
};

}  // namespace testing_support
