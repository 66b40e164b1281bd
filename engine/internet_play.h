// Internet play's connection steps on the "PSN connect" thread: UPnP, the PSN
// session, the control offer, the console's joining and the control hole,
// then the library session's start. Each step is announced to the client
// before it runs; the first failure ends the attempt with an "internet:" code.
//
// Threads: start and cancel_and_join run on the reader thread; the steps,
// their reports and the session's start run on the thread. The cancel flag is
// read before every report, so after cancel_and_join nothing more is reported.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "engine_log.h"
#include "quorin/error.h"
#include "quorin/holepunch.h"

namespace ostrel {

// A failed step as the client sees it.
struct InternetFailure {
  std::string text;  // "internet connection failed (<label>: <error text>)"
  std::string code;  // "internet:<step code>:<error class>"
};
InternetFailure internet_failure(const char* label, const char* step_code, quorin::QuorinError error);

// The words for how the PC's router allocates ports, first rule first: random,
// not tested, kept, rewritten in steps.
const char* router_behaviour(const quorin::QuorinHolepunchNat& nat);

class InternetConnect {
 public:
  // Progress (failed false) or the end of the attempt (failed true).
  using Report = std::function<void(bool failed, const std::string& text, const std::string& code)>;
  // Starts the library session (the last step) and, on success, marks it
  // started for the stop.
  using StartSession = std::function<quorin::QuorinError()>;

  // holepunch is not owned and outlives this object.
  InternetConnect(EngineLog& log, quorin::HolepunchSession* holepunch, const std::array<std::uint8_t, 32>& console_id,
                  bool ps5, Report report, StartSession start_session);
  ~InternetConnect();  // cancels and joins
  InternetConnect(const InternetConnect&) = delete;
  InternetConnect& operator=(const InternetConnect&) = delete;

  // False when the thread could not be made.
  bool start();
  // Stops the steps: the flag first, then the hole-punch session's waits, then the join.
  void cancel_and_join();

 private:
  void run();
  bool step(int index);
  void report_failure(const char* label, const char* step_code, quorin::QuorinError error);
  void report_progress(const char* text);

  EngineLog& log_;
  quorin::HolepunchSession* holepunch_;
  std::array<std::uint8_t, 32> console_id_;
  bool ps5_;
  Report report_;
  StartSession start_session_;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace ostrel
