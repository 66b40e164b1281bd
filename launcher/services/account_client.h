// The client of the CORVANE account backend: password and website-code
// sign-in, the session kept across runs in session.dat, fresh access tokens
// for the other services, the profile with its picture, and sign-out.
//
// Threads: the operations are started from the main thread and run on one
// worker thread at a time (plus a detached logout); the state mutex guards
// the session and the published state. FreshAccessToken may be called from
// any thread; a second mutex lets concurrent callers trigger one refresh.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "account_service.h"
#include "http.h"

namespace platform {
class SecretVault;
}

namespace corvane {

struct AccountConfig {
  std::string base;  // the account_server setting; trailing "/" are removed
  std::string key;   // the account_key setting (publishable API key)
  std::string session_path;
  platform::SecretVault* vault = nullptr;  // must outlive the client
};

// Where the client meets the world: the network, the monotonic clock and
// the log. Tests replace them; the defaults are the real ones.
struct AccountSeams {
  HttpTransport transport = HttpSend;
  std::function<std::int64_t()> now_ms;       // default: the steady clock
  std::function<void(std::string_view)> log;  // default: LogLine
};

inline constexpr const char* kNoAccountServer =
    "Signing in needs the CORVANE server's address (account_server in config.ini).";
inline constexpr const char* kNoAccountKey =
    "Signing in needs the CORVANE server's API key (account_key in config.ini).";

class AccountClient : public AccountService {
 public:
  explicit AccountClient(AccountConfig config, AccountSeams seams = {});
  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;
  ~AccountClient() override;

  // The reason nothing can be sent (no address or key), or empty.
  std::string MissingConfiguration() const;

  AccountState State() const override;
  std::string SignIn(const std::string& email, const std::string& password) override;
  bool Restore() override;
  bool Refresh() override;
  void SignOut() override;

  // The website's one-time code: runs on the calling thread, saves the
  // returned refresh token to session.dat and wipes code. True on success.
  bool SignInWithCode(std::string& code);

  // A token with more than five minutes left, refreshed first when needed;
  // the old one (possibly empty) when the refresh fails.
  std::string FreshAccessToken();

  // Waits for the running operation, if any (main thread).
  void Join();

 private:
  struct TokenAnswer;
  struct Profile;
  enum class Kind { kPassword, kRestore };

  bool Begin(bool restoring);  // under the state mutex: refusals, busy, version
  void StartWorker(std::function<void()> work);
  void RunSignIn(Kind kind, std::string body);
  void RunRefresh();
  TokenAnswer Exchange(const std::string& path, std::string& body);
  Profile LoadProfile(const std::string& token, const std::string& user_id);
  std::shared_ptr<const std::vector<std::uint8_t>> LoadPicture(const std::string& token, const std::string& user_id,
                                                               const std::string& avatar);
  void Fail(const std::string& error);
  std::vector<std::string> Headers(const std::string& token, bool json_body) const;
  std::int64_t Now() const { return seams_.now_ms(); }
  void Log(std::string_view line) const { seams_.log(line); }
  // Under the state mutex: the tokens and their expiry, saved to session.dat.
  void StoreTokensLocked(const TokenAnswer& a);
  // Under the state mutex: the profile into the state, the operation ended.
  void PublishProfileLocked(const Profile& p);
  void SaveSessionLocked();  // the refresh token to session.dat
  // Under the state mutex: signed out, tokens wiped, session.dat deleted.
  // Returns the access token that was held, for the logout.
  std::string ForgetSessionLocked();

  AccountConfig config_;
  AccountSeams seams_;

  mutable std::mutex mutex_;  // guards state_ and the session below
  AccountState state_;
  std::string access_token_;
  std::string refresh_token_;
  std::int64_t expiry_ms_ = 0;

  std::mutex fresh_mutex_;  // one fresh-token exchange at a time
  std::thread worker_;      // started and joined by the main thread only
};

}  // namespace corvane
