/*
 * Picks the folder for the instance's lock and socket, runs the listener thread that keeps the
 * last accepted link-action word for the main thread, and builds and sends the word a later start
 * hands over. The thread starts only when both the listener and the cancel token are valid;
 * destruction cancels, then joins.
 */
#include "instance.h"

#include "data_folder.h"
#include "launch_options.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/thread.h"

namespace corvane {

namespace {
// A sender that connects and stays silent is dropped after this long.
constexpr int kSenderTimeoutMs = 1000;
}  // namespace

std::string InstanceFolder() {
  if (auto run = platform::env("XDG_RUNTIME_DIR"); run && !run->empty() && platform::is_directory(*run)) return *run;
  return DataFolder();
}

std::string InstanceLockPath(const std::string& folder) {
  return folder + "/corvane.lock";
}

std::string InstanceSocketPath(const std::string& folder) {
  return folder + "/corvane.sock";
}

LinkActionReceiver::LinkActionReceiver(const std::string& socket_path)
    : listener_(platform::WordListener::listen(socket_path)) {
  if (listener_.valid() && cancel_.valid()) thread_ = std::thread([this] { ListenMain(); });
}

LinkActionReceiver::~LinkActionReceiver() {
  cancel_.cancel();
  if (thread_.joinable()) thread_.join();
}

void LinkActionReceiver::ListenMain() {
  platform::set_thread_name("Link Action");
  while (auto word = listener_.next_word(cancel_, kSenderTimeoutMs)) {
    // exchange overwrites, so a word the main thread has not yet taken is replaced by a newer one;
    // words not accepted are dropped.
    if (IsAcceptedLinkWord(*word)) cell_.exchange(*word);
  }
}

std::uint32_t HandOverWord(std::uint8_t link_action, bool signed_in) {
  // For example (kLinkNone, true) gives 1 | 0x100 = 0x101 and (kLinkPlay, false) gives 2; link
  // actions 0, 1 and 2 always yield an accepted word.
  return (link_action != kLinkNone ? link_action : kLinkShow) | (signed_in ? kLinkSignedIn : 0u);
}

bool HandOverLinkAction(const std::string& socket_path, std::uint32_t word) {
  return platform::send_word(socket_path, word);
}

}  // namespace corvane
