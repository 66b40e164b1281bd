// The PlayStation Network sign-in: the browser sign-in page, the pasted
// redirect address, the token exchange, psn.dat and the background refresh
// that keeps an access token at hand for internet play.
//
// Threads: one worker thread performs every exchange and writes psn.dat; the
// mutex guards every field, and the state number is also kept atomically so
// the screens read it without the lock. All public members may be called from
// any thread; Start and Stop from the owner's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "http.h"
#include "psn_oauth.h"

namespace platform {
class SecretVault;
}

namespace corvane {

enum PsnPhase : int { kPsnSignedOut = 0, kPsnSigningIn = 1, kPsnSignedIn = 2, kPsnFailed = 3 };

struct PsnConfig {
  PsnOAuthConfig oauth;
  std::string psn_path;                    // psn.dat
  platform::SecretVault* vault = nullptr;  // must outlive the client; none: nothing is kept
};

// Where the client meets the world. Tests replace them; the defaults are the
// real ones.
struct PsnSeams {
  HttpTransport transport = HttpSend;
  std::function<std::int64_t()> now_ms;               // default: the steady clock
  std::function<void(std::string_view)> log;          // default: LogLine
  std::function<bool(const std::string&)> open_page;  // default: the desktop's browser
  // Off: Start runs no worker and the owner calls Step itself (ostrel-ctl,
  // and tests on their own clock).
  bool run_worker = true;
};

class PsnClient {
 public:
  static constexpr std::int64_t kWakeEveryMs = 30000;
  static constexpr std::int64_t kRefreshBeforeMs = 300000;
  static constexpr std::int64_t kHandOutLeftMs = 60000;
  static constexpr std::int64_t kRetryAfterMs = 30000;

  explicit PsnClient(PsnConfig config, PsnSeams seams = {});
  PsnClient(const PsnClient&) = delete;
  PsnClient& operator=(const PsnClient&) = delete;
  ~PsnClient();  // stops

  // The first missing deployment value in the user's words, or empty.
  std::string MissingConfiguration() const;

  // Loads psn.dat and starts the worker, which refreshes at once when a
  // refresh token was kept.
  void Start();
  // Ends the worker: flag, wake, join.
  void Stop();

  // Opens the sign-in page in the browser with a new device id. False when
  // the browser could not be started (or the configuration is incomplete).
  bool OpenSignInPage();
  // The address the sign-in page has, for a terminal to print.
  std::string SignInPageAddress() const;
  // The redirect address the browser ends on; empty while its host is not configured.
  std::string RedirectAddress() const;

  // Takes the code from the address the user pasted and wakes the worker;
  // pasted is wiped. False, with the error text set, when there is no code.
  bool SubmitPasted(std::string& pasted);

  // The current access token when it has at least a minute left, else empty.
  std::string AccessToken() const;

  // Forgets the sign-in: tokens wiped, psn.dat deleted, signed out.
  void SignOut();

  int State() const { return state_.load(std::memory_order_acquire); }
  std::string ErrorText() const;
  std::uint64_t TokenVersion() const;
  // The access token's time left (ms, negative when expired or none).
  std::int64_t AccessTokenLeftMs() const;

  // One pass of the worker: the token request when one is due. True when a
  // request was made.
  bool Step();

 private:
  void WorkerMain();
  void SetState(int s);  // under mutex_
  void Wake();
  // Writes psn.dat for the sign-in of the given generation, unless it ended.
  void SavePsnFile(std::uint64_t generation);

  PsnConfig config_;
  PsnSeams seams_;
  std::int64_t Now() const { return seams_.now_ms(); }

  mutable std::mutex mutex_;  // guards every field below but the atomic state
  std::condition_variable wake_cv_;
  std::atomic<int> state_{kPsnSignedOut};
  std::string pending_code_;
  std::string refresh_token_;
  std::string access_token_;
  std::int64_t access_expiry_ms_ = 0;
  std::string error_;
  std::int64_t next_attempt_ms_ = 0;
  std::uint64_t token_version_ = 0;
  std::uint64_t generation_ = 0;  // a sign-out starts a new one
  bool woken_ = false;
  bool stop_ = false;

  // psn.dat has one writer at a time: the worker's save, or a sign-out's delete.
  std::mutex file_mutex_;
  std::thread worker_;  // started and joined by the owner
};

}  // namespace corvane
