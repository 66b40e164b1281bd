// The PSN sign-in as the screens see it: PsnClient's state and texts, and the
// console list the engine is asked for with each new access token.
//
// Threads: main thread only (PsnClient runs its own worker).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "psn_client.h"
#include "services.h"

namespace corvane {

class PsnSignIn : public PsnService {
 public:
  // log receives the console-list line; by default the launcher's log.
  explicit PsnSignIn(std::unique_ptr<PsnClient> client, std::function<void(std::string_view)> log = {});

  PsnState State() const override;
  std::string OpenSignIn() override;
  std::string Connect(const std::string& redirect) override;
  void SignOut() override;
  std::string AddressPlaceholder() const override;
  void Frame(bool engine_ready, const std::function<bool(ostrel::MessageBuilder&)>& send) override;
  void OnConsoleList(const EngineMessage& msg) override;

  PsnClient& client() { return *client_; }

 private:
  std::unique_ptr<PsnClient> client_;
  std::function<void(std::string_view)> log_;
  std::uint64_t used_version_ = 0;  // the token version last sent to the engine
  std::uint32_t request_ = 0;       // the latest console-list request
  bool list_arrived_ = false;
  std::vector<PsnConsole> consoles_;
};

}  // namespace corvane
