/*
 * Hands an address to the desktop opener program found on PATH, with its stdin and stdout on
 * /dev/null, and returns as soon as it has started. A detached thread waits for the child so it
 * does not stay a zombie. The result only says the spawn succeeded, not that the address opened.
 */
#include "platform/open_address.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "platform/process.h"
#include "platform/thread.h"

extern char** environ;

namespace platform {

bool open_address(const std::string& address) {
  const std::string opener = find_program("xdg-open");
  if (opener.empty()) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The opener's chatter has nowhere useful to go, and it must not read ours.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "xdg-open", arg1 = address;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, opener.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  std::thread([pid] {
    set_thread_name("open-address");
    int status = 0;
    // Retries only on EINTR; any other waitpid failure ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform
