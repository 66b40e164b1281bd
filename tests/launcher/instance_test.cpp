/*
 * Tests the single-instance machinery: a lock file that only one holder can keep at a time, and a
 * local socket through which `HandOverLinkAction` passes a 32-bit word to a running
 * `LinkActionReceiver`. The lock test shows that the lock frees when its holder goes out of scope.
 * The receiver tests show three things: handing over fails while nobody listens, only accepted
 * words come out of `Take`, and a connection that never writes does not hold up later senders.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "instance.h"
#include "platform/instance.h"
#include "test_env.h"

using corvane::LinkActionReceiver;
using test_env::TempDir;

namespace {

// The next word the receiver took within the time, or 0.
std::uint32_t TakeWithin(LinkActionReceiver& r, std::chrono::milliseconds limit) {
  // `Take` is polled every 5 ms until the deadline, because it returns 0 when nothing is waiting.
  // 0 is also one of the ignored words, so "nothing" and "0" need not be told apart.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const std::uint32_t w = r.Take()) return w;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstGoes) {
  TempDir dir;
  const std::string path = corvane::InstanceLockPath(dir.str());
  {
    platform::InstanceLock first;
    ASSERT_EQ(platform::InstanceLock::acquire(path, &first), platform::InstanceLock::Result::kAcquired);
    platform::InstanceLock second;
    EXPECT_EQ(platform::InstanceLock::acquire(path, &second), platform::InstanceLock::Result::kHeldElsewhere);
    EXPECT_FALSE(second.held());
  }
  platform::InstanceLock again;
  EXPECT_EQ(platform::InstanceLock::acquire(path, &again), platform::InstanceLock::Result::kAcquired);
}

TEST(LinkActionReceiver, KeepsOnlyAcceptedWords) {
  TempDir dir;
  const std::string socket = corvane::InstanceSocketPath(dir.str());
  // Nobody listens on the socket yet, so the send is expected to fail.
  EXPECT_FALSE(corvane::HandOverLinkAction(socket, 1));  // nobody listens yet

  LinkActionReceiver receiver(socket);
  ASSERT_TRUE(receiver.listening());
  // The sender succeeds even for words the receiver drops, so the filtering happens only on the
  // receiving side. The short 200 ms wait keeps these cases quick.
  for (std::uint32_t ignored : {3u, 0x200u, 0u, 0x103u}) {
    ASSERT_TRUE(corvane::HandOverLinkAction(socket, ignored));
    EXPECT_EQ(TakeWithin(receiver, std::chrono::milliseconds(200)), 0u) << ignored;
  }
  for (std::uint32_t accepted : {1u, 2u, 0x101u, 0x102u}) {
    ASSERT_TRUE(corvane::HandOverLinkAction(socket, accepted));
    EXPECT_EQ(TakeWithin(receiver, std::chrono::seconds(2)), accepted);
  }
}

TEST(LinkActionReceiver, SilentSenderDoesNotBlockTheNext) {
  TempDir dir;
  const std::string socket = corvane::InstanceSocketPath(dir.str());
  LinkActionReceiver receiver(socket);
  ASSERT_TRUE(receiver.listening());

  // A raw client that connects and never writes. If the receiver waited for its word first, the
  // word 2 sent next would not arrive within the 5 s wait.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_TRUE(corvane::HandOverLinkAction(socket, 2));
  EXPECT_EQ(TakeWithin(receiver, std::chrono::seconds(5)), 2u);
  ::close(silent);
}
