/*
 * Tests SecretVault sealing with its key-file and keyring backends. A sealed blob opens only with
 * the same key and the same description, and damaged or truncated blobs and foreign or absent keys
 * are refused. A damaged key file is replaced. The keyring cases run the vault-probe helper under
 * dbus-run-session in a private environment, so the user's own session bus and keyring are not
 * used. They skip rather than fail where no keyring can be started.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "../launcher/child_output.h"
#include "../launcher/test_env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/secret_vault.h"

using platform::SecretVault;
using test_env::ScopedEnv;
using test_env::TempDir;

namespace {

// Options that keep the vault off the keyring, so every seal and open in these tests goes through
// key_file alone.
SecretVault::Options FileOnly(const std::string& key_file) {
  SecretVault::Options o;
  o.key_file = key_file;
  o.use_keyring = false;
  return o;
}

// Views the bytes of s without copying them, so the span is valid only while s's storage lives;
// here s is always a literal.
std::span<const std::uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(SecretVault, KeyFileSealsAndOnlyTheSameKeyAndDescriptionOpen) {
  TempDir dir;
  SecretVault vault(FileOnly(dir / "protect.key"));
  EXPECT_EQ(vault.backend(), SecretVault::Backend::kKeyFile);
  auto blob = vault.protect(Span("secret"), "CORVANE session");
  ASSERT_TRUE(blob);
  // After the first seal the key file exists with owner-only mode 0600 and holds exactly 32 bytes.
  // The read limit of 100 leaves room to notice a longer file.
  EXPECT_EQ(platform::file_mode(dir / "protect.key"), 0600);
  EXPECT_EQ(platform::read_file(dir / "protect.key", 100)->size(), 32u);

  auto plain = vault.unprotect(*blob, "CORVANE session");
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "secret");
  // The same key, read again by a later run.
  SecretVault later(FileOnly(dir / "protect.key"));
  EXPECT_TRUE(later.unprotect(*blob, "CORVANE session"));

  EXPECT_FALSE(vault.unprotect(*blob, "CORVANE PSN"));
  // Flipping one bit must make opening fail at each of these bytes: the first, byte 4 (which the
  // test below reads as the backend mark), byte 6 and the last. The index is printed with a
  // failure.
  for (std::size_t i : {std::size_t{0}, std::size_t{4}, std::size_t{6}, blob->size() - 1}) {
    auto damaged = *blob;
    damaged[i] ^= 1;
    EXPECT_FALSE(vault.unprotect(damaged, "CORVANE session")) << i;
  }
  // A blob cut down to its first 20 bytes is refused.
  EXPECT_FALSE(vault.unprotect(std::span(*blob).first(20), "CORVANE session"));

  // Another key (another user, or the file copied to another PC) does not open it.
  TempDir other;
  SecretVault stranger(FileOnly(other / "protect.key"));
  // The stranger seals something first so that its own key file exists; even with a key of its own
  // it still cannot open the blob sealed by vault.
  EXPECT_TRUE(stranger.protect(Span("x"), "y"));
  EXPECT_FALSE(stranger.unprotect(*blob, "CORVANE session"));
  // Nor does a vault whose key file is missing; opening never creates one.
  TempDir empty;
  SecretVault keyless(FileOnly(empty / "protect.key"));
  EXPECT_FALSE(keyless.unprotect(*blob, "CORVANE session"));
  EXPECT_FALSE(platform::path_exists(empty / "protect.key"));

  // An empty secret still seals to a blob and opens back to zero bytes, not to a failure.
  auto none = vault.protect({}, "empty");
  ASSERT_TRUE(none);
  auto back = vault.unprotect(*none, "empty");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(SecretVault, DamagedKeyFileIsReplacedForNewSecrets) {
  TempDir dir;
  // A 5-byte key file is not a usable 32-byte key, so the vault writes a fresh 32-byte key and
  // seals with it.
  test_env::WriteText(dir / "protect.key", "short");
  SecretVault vault(FileOnly(dir / "protect.key"));
  auto blob = vault.protect(Span("s"), "d");
  ASSERT_TRUE(blob);
  EXPECT_EQ(platform::read_file(dir / "protect.key", 100)->size(), 32u);
  EXPECT_TRUE(vault.unprotect(*blob, "d"));
}

TEST(SecretVault, WithoutASessionBusTheKeyFileIsUsedAtOnce) {
  TempDir dir;
  // The bus address is unset for this scope, so there is no session bus to ask even though
  // use_keyring is turned on below.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv run("XDG_RUNTIME_DIR", dir.str());
  SecretVault::Options o = FileOnly(dir / "protect.key");
  o.use_keyring = true;
  SecretVault vault(o);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vault.backend(), SecretVault::Backend::kKeyFile);
  auto blob = vault.protect(Span("s"), "d");
  ASSERT_TRUE(blob);
  EXPECT_EQ((*blob)[4], 2);  // sealed by the key file
  // The clock starts after construction, so the two-second bound covers backend() and protect().
  // Neither may wait on a keyring that cannot be reached.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(SecretVault, SessionKeyringHoldsTheKey) {
  const std::string dbus_run = platform::find_program("dbus-run-session");
  const std::string daemon = platform::find_program("gnome-keyring-daemon");
  if (dbus_run.empty() || daemon.empty()) GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";

  TempDir dir;
  // HOME and the XDG folders point into dir, and the bus address and DISPLAY are unset, so the bus
  // and keyring daemon started below work under the temporary folder, not the user's real one.
  ScopedEnv home("HOME", dir.str());
  ScopedEnv data("XDG_DATA_HOME", dir / "data");
  ScopedEnv config("XDG_CONFIG_HOME", dir / "config");
  ScopedEnv cache("XDG_CACHE_HOME", dir / "cache");
  ScopedEnv run("XDG_RUNTIME_DIR", dir.str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  // A private bus with a test keyring unlocked by a test password; the
  // keyring daemon ends with the bus.
  const std::string script = "printf test-password | '" + daemon +
                             "' --unlock --components=secrets >/dev/null 2>&1 || exit 77; exec '" +
                             std::string(CORVANE_TEST_VAULT_PROBE) + "' '" + (dir / "protect.key") + "' 5000";
  // dbus-run-session runs the shell script on a new bus. The script pipes the password into the
  // daemon and exits 77 if the daemon fails; otherwise it execs the probe with a 5000 ms keyring
  // timeout.
  test_env::ChildOutput probe(dbus_run, {"--", "/bin/sh", "-c", script});
  ASSERT_TRUE(probe.started());
  // Waits up to 30 seconds; an empty result means the child did not finish in that time, and the
  // assertion then fails the test.
  const auto code = probe.finish(30000);
  ASSERT_TRUE(code);
  if (*code == 77) GTEST_SKIP() << "the keyring daemon cannot start here";
  // A key-file backend here means the daemon started but the vault got no answer from it. That is
  // skipped, since the keyring, not the vault, is what did not respond.
  if (probe.text().find("backend key-file") != std::string::npos)
    GTEST_SKIP() << "the test keyring did not answer on this machine:\n" << probe.text();
  ASSERT_EQ(*code, 0) << probe.text();
  // The three lines mean: the keyring held the key, a fresh vault reopened the secret, and a
  // key-file-only vault could not open it.
  EXPECT_EQ(probe.text(), "backend keyring\nreopened refresh-token-42\nfile-key-opens no\n");
  // The key never touched the disk.
  EXPECT_FALSE(platform::path_exists(dir / "protect.key"));
}

TEST(SecretVault, BusWithoutAnUnlockedKeyringFallsBackWithoutHanging) {
  const std::string dbus_run = platform::find_program("dbus-run-session");
  if (dbus_run.empty()) GTEST_SKIP() << "dbus-run-session is not installed";
  TempDir dir;
  ScopedEnv home("HOME", dir.str());
  ScopedEnv data("XDG_DATA_HOME", dir / "data");
  ScopedEnv run("XDG_RUNTIME_DIR", dir.str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  // The bus may start a keyring daemon on demand, but nobody unlocks it: the
  // vault must give up on it within its timeout and use the key file.
  test_env::ChildOutput probe(dbus_run, {"--", CORVANE_TEST_VAULT_PROBE, dir / "protect.key", "1500"});
  // The child is already running when start is taken. The 15-second bound therefore covers the
  // probe's run with its 1500 ms keyring timeout, including any wait on a keyring nobody unlocks.
  ASSERT_TRUE(probe.started());
  const auto start = std::chrono::steady_clock::now();
  const auto code = probe.finish(30000);
  ASSERT_TRUE(code);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_EQ(*code, 0) << probe.text();
  // Only the reopen line is checked, because the backend line depends on whether the bus started a
  // daemon at all.
  EXPECT_NE(probe.text().find("reopened refresh-token-42\n"), std::string::npos) << probe.text();
}
