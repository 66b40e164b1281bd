// Test helper: the network lab with the local PSN (service-sim) on its
// internet and the simulated console behind the console's router, playing
// its own part through the PSN's console link with generated key material;
// and a hole-punching session created and started from the PC's side.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lab.h"
#include "line_child.h"
#include "local_psn.h"
#include "quorin/hex.h"
#include "quorin/holepunch.h"
#include "quorin/key_material.h"

namespace psn_lab {

using namespace quorin;
using testing_support::LineChild;

// The lab's internet: the PSN listens on the first STUN server's address.
constexpr const char* kPsnAddress = "198.51.100.1";
constexpr const char* kConsoleLink = "9400";
// Three of the lab's STUN servers come from the PSN's downloaded list, the
// fourth is built in.
const std::vector<std::string> kDownloadedStun = {"198.51.100.2:3478", "198.51.100.3:3478", "198.51.100.4:3478"};
const std::vector<QuorinStunServer> kBuiltinStun = {{"198.51.100.1", 3478}};

struct SessionDeleter {
  void operator()(HolepunchSession* s) const { quorin_holepunch_session_fini(s); }
};

class PsnLab : public testing_support::Lab {
 protected:
  void TearDown() override {
    console_.reset();
    psn_.reset();
    if (!cert_dir_.empty()) std::filesystem::remove_all(cert_dir_);
    if (!keys_file_.empty()) std::filesystem::remove(keys_file_);
    Lab::TearDown();
  }

  // The local PSN on the lab's internet with one PS5 on the account, which
  // the console-sim behind its router plays.
  void StartPsnAndConsole(const std::vector<std::string>& console_options = {}) {
    std::random_device random;
    cert_dir_ = (std::filesystem::temp_directory_path() / ("psn-lab-" + std::to_string(random()))).string();
    const std::string ip = testing_support::find_tool("ip");
    std::vector<std::string> args = {
        "netns",
        "exec",
        Namespace("inet"),
        CORVANE_TEST_SERVICE_SIM,
        "--apikey",
        "lab-key-" + std::to_string(random()),
        "--cert-dir",
        cert_dir_,
        "--bind",
        kPsnAddress,
        "--psn-host",
        kPsnAddress,
        "--psn-client",
        std::string(testing_support::kPsnClientId) + ":" + testing_support::kPsnClientSecret,
        "--psn-console",
        testing_support::kPsnPs5Duid + ",Living Room",
        "--psn-console-link",
        kConsoleLink};
    for (const std::string& server : kDownloadedStun) {
      args.push_back("--psn-stun-list");
      args.push_back(server);
    }
    psn_ = std::make_unique<LineChild>(ip, args);
    const auto api = psn_->wait_line("service-sim: psn listening on https://", 15000);
    ASSERT_TRUE(api) << "service-sim did not start in the lab";
    ASSERT_TRUE(psn_->wait_line("service-sim: listening on", 15000));
    api_ = api->substr(api->find("https://") + 8);
    ::setenv("CORVANE_CA_FILE", (cert_dir_ + "/ca.pem").c_str(), 1);
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);

    ASSERT_EQ(key_material_generate_random(&keys_), QUORIN_ERR_SUCCESS);
    const std::string keys_file = cert_dir_ + "-keys.txt";
    std::ofstream(keys_file) << key_material_format(keys_);
    keys_file_ = keys_file;
    std::vector<std::string> console_args = {"netns",          "exec",
                                             Namespace("con"), CORVANE_TEST_CONSOLE_SIM,
                                             "--psn-link",     std::string(kPsnAddress) + ":" + kConsoleLink,
                                             "--psn-stun",     std::string(kPsnAddress) + ":3478",
                                             "--keys",         keys_file};
    console_args.insert(console_args.end(), console_options.begin(), console_options.end());
    console_ = std::make_unique<LineChild>(ip, console_args);
    ASSERT_TRUE(console_->wait_line("console-sim: psn linked to", 15000)) << "console-sim did not reach the PSN";
  }

  // A session created on the lab's PSN, the console joined; inside the
  // PC's namespace. Null (with the reason added as a failure) otherwise.
  // With upnp, the gateway is looked for while the session is made, as the
  // internet play driver does.
  HolepunchSession* StartedSession(const QuorinLog* log, bool upnp) {
    const char* ca = std::getenv("CORVANE_CA_FILE");
    const std::string access = testing_support::psn_test_access_token(api_, ca, testing_support::kPsnClientId,
                                                                      testing_support::kPsnClientSecret);
    if (access.empty()) {
      ADD_FAILURE() << "no PSN access token from the lab's PSN";
      return nullptr;
    }
    hosts_.api = hosts_.push_lookup = hosts_.profile = api_;
    std::array<std::uint8_t, 32> console_id{};
    EXPECT_TRUE(hex_decode_exact(testing_support::kPsnPs5Duid, console_id));
    HolepunchSession* s = quorin_holepunch_session_init(&hosts_, access, log);
    if (!s) return nullptr;
    QuorinStunSettings stun;
    stun.ipv4_list_url = "https://" + api_ + "/stun/ipv4";
    stun.builtin = kBuiltinStun;
    quorin_holepunch_session_set_stun(s, stun);
    if (upnp) quorin_holepunch_upnp_discover(s);
    QuorinError err = quorin_holepunch_session_create(s);
    if (err == QUORIN_ERR_SUCCESS)
      err = quorin_holepunch_session_start(s, console_id.data(), QUORIN_HOLEPUNCH_CONSOLE_PS5);
    if (err != QUORIN_ERR_SUCCESS) {
      ADD_FAILURE() << "session not started: " << err;
      quorin_holepunch_session_fini(s);
      return nullptr;
    }
    return s;
  }

  std::unique_ptr<LineChild> psn_, console_;
  std::string cert_dir_, api_, keys_file_;
  QuorinKeyMaterial keys_;
  QuorinPsnHosts hosts_;
};

}  // namespace psn_lab
