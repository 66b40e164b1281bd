/*
 * Runs the engine as a child process and exchanges framed messages with it over its stdin and
 * stdout. Start spawns the child and starts ReaderMain, which cuts the output into EngineMessages
 * and queues them under mu_. Take is the consumer: it waits on cv_ for a message or for the pipe
 * to close. Send writes finished frames to stdin. Stop closes stdin, waits for the engine or kills
 * it, then cancels and joins the reader before releasing the child. Payload bytes are zeroed in
 * the read buffers and in every message that is overwritten or destroyed.
 */
#include "engine_host.h"

#include <chrono>
#include <cstring>
#include <iostream>

#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"
#include "platform/error_text.h"
#include "platform/paths.h"
#include "platform/secret_vault.h"
#include "platform/thread.h"

namespace corvane {

namespace {

constexpr std::size_t kOutputPipeBytes = 8u * 1024 * 1024;
constexpr std::size_t kReadChunk = 1024 * 1024;
constexpr std::size_t kAccumulationReserve = 2 * 1024 * 1024;
constexpr int kKillWaitMs = 2000;
constexpr std::size_t kMaxEnvPath = 519;

void wipe(std::vector<std::uint8_t>& v) {
  platform::secure_zero(v.data(), v.size());
}

// "engine" gives ".", "/engine" gives "/", and "/opt/x/engine" gives "/opt/x". The result is the
// working folder the engine starts in.
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The old payload is zeroed before it is replaced, since plain vector assignment could reuse or
// free its storage with the bytes still in it.
EngineMessage& EngineMessage::operator=(const EngineMessage& other) {
  if (this != &other) {
    wipe(payload);
    type = other.type;
    payload = other.payload;
  }
  return *this;
}

EngineMessage& EngineMessage::operator=(EngineMessage&& other) noexcept {
  if (this != &other) {
    wipe(payload);
    type = other.type;
    payload = std::move(other.payload);
  }
  return *this;
}

EngineMessage::~EngineMessage() {
  wipe(payload);
}

std::optional<HelloReply> ReadHelloReply(const EngineMessage& msg) {
  return ostrel::read_hello_reply(msg.payload);
}

std::optional<EngineLogLine> ReadLogLine(const EngineMessage& msg) {
  auto line = ostrel::read_log_line(msg.payload);
  if (!line) return std::nullopt;
  return EngineLogLine{static_cast<std::uint8_t>(line->level), std::move(line->text)};
}

EngineHost::EngineHost(LogFn log) : log_(std::move(log)) {}

EngineHost::~EngineHost() {
  Stop(2000);
}

void EngineHost::Log(const std::string& line) const {
  if (log_)
    log_(line);
  else
    std::clog << line << std::endl;
}

// A non-empty explicit path is checked alone and never falls back to the search. Otherwise the
// candidates are tried in the order pushed: the environment variable, then the folders beside the
// executable, then the home folder.
std::string EngineHost::Locate(const std::string& explicit_path) {
  if (!explicit_path.empty())
    return platform::is_regular_file(explicit_path) ? platform::full_path(explicit_path) : std::string();

  std::vector<std::string> candidates;
  if (auto v = platform::env("CORVANE_ENGINE"); v && !v->empty() && v->size() <= kMaxEnvPath) candidates.push_back(*v);
  if (const std::string dir = platform::executable_dir(); !dir.empty()) {
    candidates.push_back(dir + "/ostrel-engine/ostrel-engine");
    candidates.push_back(dir + "/ostrel-engine");
    candidates.push_back(dir + "/../../ostrel-engine/dist/ostrel-engine/ostrel-engine");
  }
  if (const std::string home = platform::home_dir(); !home.empty() && home.size() <= kMaxEnvPath)
    candidates.push_back(home + "/OneDrive/Desktop/ostrel-engine/dist/ostrel-engine/ostrel-engine");

  for (const auto& c : candidates)
    if (platform::is_regular_file(c)) return platform::full_path(c);
  return {};
}

bool EngineHost::Start(const std::string& engine_path, const platform::EnvironmentOverrides& env) {
  // A second Start while a child exists is refused.
  if (child_) return false;
  // Without this a write to an engine that died would end the launcher.
  platform::ignore_broken_pipe_signal();

  platform::ChildProcess::Failure failure{};
  auto child = platform::ChildProcess::spawn(engine_path, {}, folder_of(engine_path), kOutputPipeBytes, &failure, env);
  if (!child) {
    const std::string error = platform::error_text(failure.error);
    if (std::strcmp(failure.step, "stdin-pipe") == 0)
      Log("ERROR: Could not create engine stdin pipe (" + error + ").");
    else if (std::strcmp(failure.step, "stdout-pipe") == 0)
      Log("ERROR: Could not create engine stdout pipe (" + error + ").");
    else if (std::strcmp(failure.step, "inheritance") == 0)
      Log("ERROR: Could not configure pipe inheritance (" + error + ").");
    else
      Log("ERROR: Could not start the Ostrel Engine (" + error + ").");
    return false;
  }
  // A fresh cancel token for each start, because Stop cancels the previous one.
  reader_cancel_ = platform::CancelToken();
  if (!reader_cancel_.valid()) {
    Log("ERROR: Could not create engine stdout pipe (" + platform::error_text(errno) + ").");
    return false;
  }
  platform::raise_process_priority(child->pid());
  child_ = std::move(child);
  {
    std::lock_guard lock(mu_);
    // Reset under the lock before the reader starts, so Take and Alive do not see the closed state
    // left by an earlier run.
    pipe_closed_ = false;
  }
  // Started last: ReaderMain reads child_, which must already hold the new process.
  reader_ = std::thread([this] { ReaderMain(); });
  return true;
}

void EngineHost::ReaderMain() {
  platform::set_thread_name("Engine Reader");
  platform::raise_thread_priority_time_critical();

  const int fd = child_->output().get();
  std::vector<std::uint8_t> acc;
  acc.reserve(kAccumulationReserve);
  std::vector<std::uint8_t> chunk(kReadChunk);
  std::vector<EngineMessage> batch;
  bool broken = false;

  // Each read appends to acc. cut_frames then hands over every whole frame and reports how many
  // bytes it consumed; a partial frame stays in acc for the next read. A read result of zero or
  // less (end of output, cancel or error) or a broken frame ends the loop.
  while (!broken) {
    const long n = platform::read_some(fd, chunk, reader_cancel_);
    if (n <= 0) break;
    acc.insert(acc.end(), chunk.begin(), chunk.begin() + n);

    const ostrel::FrameCut cut = ostrel::cut_frames(acc, 4, [&](std::uint16_t type, auto payload) {
      batch.push_back(EngineMessage{type, {payload.begin(), payload.end()}});
    });
    if (cut.broken) {
      Log("ERROR: The engine sent a broken frame (size " + std::to_string(cut.broken_length) + ").");
      broken = true;
    }
    const std::size_t pos = cut.consumed;
    // Payloads may hold keys: consumed bytes do not linger in the buffer.
    if (pos > 0) {
      std::memset(acc.data(), 0, pos);
      acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(pos));
    }

    // Messages are queued once per read, so the lock is taken once per batch rather than once per
    // message.
    if (!batch.empty()) {
      {
        std::lock_guard lock(mu_);
        for (auto& m : batch) queue_.push_back(std::move(m));
      }
      batch.clear();
      cv_.notify_all();
    }
  }

  wipe(acc);
  wipe(chunk);
  {
    std::lock_guard lock(mu_);
    // Set and signalled after the final wipes, so a waiting Take wakes and sees that nothing more
    // will arrive.
    pipe_closed_ = true;
  }
  cv_.notify_all();
}

bool EngineHost::Send(OutgoingMessage& msg) {
  if (!child_ || !child_->input()) return false;
  return platform::write_all(child_->input().get(), msg.finish());
}

bool EngineHost::SendEmpty(std::uint16_t type) {
  OutgoingMessage msg(type, ostrel::kFrameHeaderSize);
  return Send(msg);
}

bool EngineHost::SendHello() {
  OutgoingMessage hello = ostrel::build_hello();
  return Send(hello);
}

std::optional<EngineMessage> EngineHost::Take(int timeout_ms) {
  std::unique_lock lock(mu_);
  // Waits only when there is nothing to take, the pipe is still open and a timeout was given. The
  // predicate covers spurious wakeups. Nothing is returned on timeout, or when the pipe closed
  // with an empty queue.
  if (queue_.empty() && !pipe_closed_ && timeout_ms > 0) {
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !queue_.empty() || pipe_closed_; });
  }
  if (queue_.empty()) return std::nullopt;
  EngineMessage msg = std::move(queue_.front());
  queue_.pop_front();
  return msg;
}

bool EngineHost::Alive() {
  std::lock_guard lock(mu_);
  // Stays true after the pipe closes until the queue is drained, so a caller keeps taking the
  // engine's last messages.
  return !pipe_closed_ || !queue_.empty();
}

void EngineHost::Stop(int grace_ms) {
  if (!child_) return;

  child_->input().reset();  // the engine reads end of input and shuts down
  int code = -1;
  // A wait that runs out kills the engine and records 1 as its exit code; a clean exit keeps the
  // code it reports.
  if (!child_->wait_for(grace_ms, &code)) {
    child_->kill();
    child_->wait_for(kKillWaitMs, nullptr);
    code = 1;
  }
  exit_code_ = code;

  // The reader is joined before child_ is reset, because it reads the child's output descriptor.
  if (reader_.joinable()) {
    reader_cancel_.cancel();
    reader_.join();
  }
  child_.reset();

  std::lock_guard lock(mu_);
  queue_.clear();  // each message zeroes its own payload
  // Leaves the host as if never started: Alive is false, and a later Start resets the flag.
  pipe_closed_ = true;
}

}  // namespace corvane
