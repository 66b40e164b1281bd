/*
 * Starts a named thread on a caller-held std::jthread and turns a thread the system refuses into
 * an error code.
 */
#include "worker.h"

#include <system_error>

#include "platform/thread.h"

namespace quorin {

QuorinError start_named_thread(std::jthread& thread, const char* name, std::function<void(std::stop_token)> body) {
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
  try {
    thread = std::jthread([name, body = std::move(body)](std::stop_token stop) {
      platform::set_thread_name(name);
      body(std::move(stop));
    });
  } catch (const std::system_error&) {
    return QUORIN_ERR_THREAD;
  }
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
