/*
 * Starts child programs with stdin and stdout on pipes, optionally in another directory and with
 * some environment entries replaced, then waits for, kills or reaps them. A ChildProcess owns the
 * pid and the parent's pipe ends. Moving from one leaves the source with pid -1. Destroying or
 * overwriting one whose child was not reaped kills and reaps that child first. find_program and
 * run_program build on spawn for simple one-shot runs.
 */
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/pipe_io.h"

extern char** environ;

namespace platform {

namespace {

// Returns the exit status for a normal exit, 128 plus the signal number for a killed child
// (SIGKILL gives 137), and -1 otherwise.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Owns a posix_spawn file-actions object and destroys it only if init succeeded.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// This process's environment without the overridden names, then the
// overrides: a name appears once, so the child cannot read the inherited
// value in place of the one meant for it.
std::vector<std::string> child_environment(const EnvironmentOverrides& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Compares whole names, so an override of PATH does not drop PATHX.
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [n, v] : env) out.push_back(n + "=" + v);
  return out;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                                                const std::string& working_dir, std::size_t output_pipe_bytes,
                                                Failure* failure, const EnvironmentOverrides& env) {
  auto fail = [&](const char* step, int err) -> std::optional<ChildProcess> {
    if (failure) *failure = {step, err};
    return std::nullopt;
  };

  // Both pipes are close-on-exec; the child's ends reach it through dup2,
  // which clears the flag on the copies only.
  PipePair in = make_pipe();
  if (!in.read) return fail("stdin-pipe", errno);
  PipePair out = make_pipe();
  if (!out.read) return fail("stdout-pipe", errno);
  if (output_pipe_bytes) raise_pipe_buffer(out.write.get(), output_pipe_bytes);

  SpawnActions actions;
  if (!actions.ok()) return fail("spawn", ENOMEM);
  ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  if (!working_dir.empty()) ::posix_spawn_file_actions_addchdir_np(actions.get(), working_dir.c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  // With no overrides the child gets this process's environment unchanged, and no copy is built.
  if (!env.empty()) {
    env_entries = child_environment(env);
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), env.empty() ? environ : envp.data());
  // The child's ends are closed here in every case (the PipePair members go out of scope).
  if (rc != 0) return fail("spawn", rc);

  // Only the parent's ends move into the object. Because the parent holds no write end of the
  // output pipe, it sees end of file once the child exits.
  ChildProcess child;
  child.pid_ = pid;
  child.input_ = std::move(in.write);
  child.output_ = std::move(out.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
  *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Kills and reaps the current child before taking over another, so no child is left unowned.
    if (pid_ > 0 && !reaped_) {
      kill();
      wait_for(-1, nullptr);
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait_for(-1, nullptr);
  }
}

// A negative timeout blocks until the child ends. Otherwise it polls with WNOHANG about every 2 ms
// and returns false once timeout_ms has passed. After the child is reaped, repeat calls return the
// stored code.
bool ChildProcess::wait_for(int timeout_ms, int* exit_code) {
  if (pid_ <= 0) return false;
  if (!reaped_) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        exit_code_ = decode_status(status);
        break;
      }
      // Under WNOHANG, r is 0 while the child still runs; EINTR retries.
      if (r < 0 && errno != EINTR) return false;
      if (timeout_ms < 0) continue;
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      // Elapsed monotonic time in milliseconds: readings 1 s and 500000000 ns apart give 1500.
      const long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed_ms >= timeout_ms) return false;
      ::usleep(2000);
    }
  }
  if (exit_code) *exit_code = exit_code_;
  return true;
}

void ChildProcess::kill() {
  // The child still needs wait_for to be reaped after this.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

// Returns the first executable match in PATH order, or empty when PATH is unset or name is empty
// or holds a slash. Empty PATH entries are skipped rather than taken as the current directory.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::optional<int> run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
  auto child = ChildProcess::spawn(program, args, "", 0, nullptr);
  if (!child) return std::nullopt;
  // Closing the write end gives the child end of file on stdin at once.
  child->input().reset();
  int code = -1;
  if (!child->wait_for(timeout_ms, &code)) return std::nullopt;  // the destructor ends it
  return code;
}

}  // namespace platform
