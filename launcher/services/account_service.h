// What the screens ask of the CORVANE account: its published state and the
// operations they start. The base class is the stand-in for runs without the
// service (snapshot mode): nothing is signed in and nothing starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

struct AccountState {
  bool busy = false;       // a sign-in, restore or refresh is running
  bool restoring = false;  // that operation is the restore of a saved session
  bool signed_in = false;
  std::string user_id;
  std::string email;
  std::string display_name;  // may be empty
  std::string avatar_url;    // may be empty
  std::string error;         // the last error text, empty when none
  // The profile picture's bytes (PNG or another format the image library
  // reads), or null. Shared, so that the screens' copy each frame is cheap
  // and a new picture is told apart from the one already shown.
  std::shared_ptr<const std::vector<std::uint8_t>> picture;
  std::uint64_t version = 0;  // incremented on every change
};

// Threads: the screens call from the main thread; State() may be read from any.
class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual AccountState State() const { return {}; }
  // Starts the password sign-in. Returns a sentence for the user when it
  // cannot start for a reason the user can act on; empty otherwise.
  virtual std::string SignIn(const std::string& /*email*/, const std::string& /*password*/) {
    return "Signing in to a CORVANE account is not available in this build.";
  }
  // Starts restoring the session saved in session.dat; false when none starts.
  virtual bool Restore() { return false; }
  // Starts a fresh token and profile load; false when none starts.
  virtual bool Refresh() { return false; }
  virtual void SignOut() {}
};

}  // namespace corvane
