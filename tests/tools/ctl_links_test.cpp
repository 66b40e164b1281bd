// ostrel-ctl and the launcher share one registration.dat; an earlier
// ostrel-ctl's links.dat is moved into it once.
#include <gtest/gtest.h>

#include "../launcher/test_env.h"
#include "link_store.h"
#include "links.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/secret_vault.h"

using test_env::TempDir;

namespace {

// Keeps the vault key in protect.key inside the test folder with no keyring, so each side in a
// test opens registration.dat with the same key.
platform::SecretVault::Options FolderVault(const TempDir& dir) {
  platform::SecretVault::Options o;
  o.key_file = dir / "protect.key";
  o.use_keyring = false;
  return o;
}

// Every field follows from seed. With seed 20 the MAC is 14 15 16 17 18 19 (hex), regist_key is
// filled with 'a' + 20 % 6 = 'c', and rp_key is filled with 20. That MAC equals the legacy Bedroom
// line in the migration test.
corvane::LinkedConsole Console(std::uint8_t seed, const std::string& name) {
  corvane::LinkedConsole c;
  c.target = 1000100;
  for (std::size_t i = 0; i < 6; i++) c.mac[i] = static_cast<std::uint8_t>(seed + i);
  c.regist_key.fill(static_cast<std::uint8_t>('a' + seed % 6));
  c.rp_key.fill(seed);
  c.key_type = 2;
  c.pin = 1234;
  c.name = name;
  return c;
}

// The earlier ostrel-ctl's file, written here from its form: one
// tab-separated line per link, sealed with the key file beside it.
void WriteLegacy(const std::string& path, const std::string& text) {
  // The legacy file's key lives in links.key in the same folder. The migration test expects both
  // files to be gone afterwards.
  platform::SecretVault::Options o;
  o.key_file = path.substr(0, path.find_last_of('/')) + "/links.key";
  o.use_keyring = false;
  platform::SecretVault vault(o);
  auto blob =
      vault.protect({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, "ostrel-ctl linked consoles");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(platform::atomic_write(path, *blob, platform::FileAccess::kPrivate));
}

}  // namespace

// Round trip: the launcher saves, ostrel-ctl loads, adds a console and saves, then the launcher
// reads both consoles back.
TEST(CtlLinks, LauncherAndCtlSeeEachOthersLinks) {
  TempDir dir;
  const std::string path = dir / "registration.dat";
  {
    platform::SecretVault vault(FolderVault(dir));
    corvane::LinkStore launcher;
    launcher.account_id_set = true;
    launcher.account_id.fill(7);
    ASSERT_TRUE(launcher.AddOrReplace(Console(10, "Living Room")));
    ASSERT_TRUE(corvane::SaveLinks(path, vault, launcher));
  }
  {
    ctl::Links links(path, FolderVault(dir));
    std::string error;
    ASSERT_TRUE(links.load(&error)) << error;
    ASSERT_EQ(links.store().consoles.size(), 1u);
    EXPECT_EQ(links.store().consoles[0].name, "Living Room");
    ASSERT_TRUE(links.store().AddOrReplace(Console(20, "Bedroom")));
    ASSERT_TRUE(links.save(&error)) << error;
  }
  platform::SecretVault vault(FolderVault(dir));
  corvane::LinkStore launcher;
  ASSERT_TRUE(corvane::LoadLinks(path, vault, launcher));
  ASSERT_EQ(launcher.consoles.size(), 2u);
  EXPECT_EQ(launcher.consoles[1].name, "Bedroom");
  // Console(20, "") rebuilds the same rp_key because it depends only on the seed.
  EXPECT_EQ(launcher.consoles[1].rp_key, Console(20, "").rp_key);
  // The account id the launcher keeps survives ostrel-ctl's save.
  EXPECT_TRUE(launcher.account_id_set);
  EXPECT_EQ(launcher.account_id[0], 7);
}

// Nine plain bytes are not a sealed store. The load fails, the save after it is refused, and the
// file's bytes stay as written.
TEST(CtlLinks, AFileThatDoesNotOpenIsNeverReplaced) {
  TempDir dir;
  const std::string path = dir / "registration.dat";
  const std::vector<std::uint8_t> foreign = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(platform::atomic_write(path, foreign, platform::FileAccess::kPrivate));
  ctl::Links links(path, FolderVault(dir));
  std::string error;
  EXPECT_FALSE(links.load(&error));
  EXPECT_NE(error.find("does not open"), std::string::npos);
  links.store().AddOrReplace(Console(1, "x"));
  EXPECT_FALSE(links.save(&error));
  EXPECT_EQ(platform::read_file(path, 1024), foreign);
}

TEST(CtlLinks, EarlierLinksMoveOverOnceAndTheOldFileGoes) {
  TempDir dir;
  const std::string legacy = dir / "links.dat";
  const std::string path = dir / "registration.dat";
  // Bedroom is already in registration.dat under a newer name and keeps it;
  // Study is new; the broken line is skipped.
  WriteLegacy(legacy, "141516171819\t1000100\tBedroom old\t127.0.0.9\t" + std::string(32, '6') + "\t" +
                          std::string(32, '1') +
                          "\t2\t0\n"
                          "1e1f20212223\t1000\tStudy\t127.0.0.8\t" +
                          std::string(32, '4') + "\t" + std::string(32, '5') +
                          "\t3\t4321\n"
                          "not a link line\n");
  {
    platform::SecretVault vault(FolderVault(dir));
    corvane::LinkStore launcher;
    ASSERT_TRUE(launcher.AddOrReplace(Console(20, "Bedroom")));
    ASSERT_TRUE(corvane::SaveLinks(path, vault, launcher));
  }
  ctl::Links links(path, FolderVault(dir));
  std::string error;
  ASSERT_TRUE(links.load(&error)) << error;
  // Returns 1: Study is the only new link. The legacy Bedroom line has the same MAC as
  // Console(20), which is already stored under "Bedroom", and the malformed line is skipped. The
  // second call returns 0 because the legacy file is gone.
  EXPECT_EQ(ctl::migrate_legacy_links(legacy, links, &error), 1) << error;
  EXPECT_FALSE(platform::is_regular_file(legacy));
  EXPECT_FALSE(platform::is_regular_file(dir / "links.key"));
  EXPECT_EQ(ctl::migrate_legacy_links(legacy, links, &error), 0);

  platform::SecretVault vault(FolderVault(dir));
  corvane::LinkStore launcher;
  ASSERT_TRUE(corvane::LoadLinks(path, vault, launcher));
  ASSERT_EQ(launcher.consoles.size(), 2u);
  EXPECT_EQ(launcher.consoles[0].name, "Bedroom");
  // Looked up by the upper-case MAC although the legacy line wrote it in lower case.
  const auto* study = launcher.Find("1E1F20212223");
  ASSERT_TRUE(study);
  EXPECT_EQ(study->name, "Study");
  EXPECT_EQ(study->target, 1000u);
  // The 32-character hex fields give 16 bytes each, so "44..." becomes 0x44 bytes and "55..."
  // becomes 0x55 bytes.
  EXPECT_EQ(study->regist_key[0], 0x44);
  EXPECT_EQ(study->rp_key[15], 0x55);
  EXPECT_EQ(study->key_type, 3u);
  EXPECT_EQ(study->pin, 4321u);
}

TEST(CtlLinks, EarlierLinksStayWhenTheyCannotBeSaved) {
  TempDir dir;
  const std::string legacy = dir / "links.dat";
  WriteLegacy(legacy,
              "1e1f20212223\t1000\tStudy\t\t" + std::string(32, '4') + "\t" + std::string(32, '5') + "\t3\t0\n");
  const std::vector<std::uint8_t> foreign = {9, 9, 9};
  ASSERT_TRUE(platform::atomic_write(dir / "registration.dat", foreign, platform::FileAccess::kPrivate));
  ctl::Links links(dir / "registration.dat", FolderVault(dir));
  std::string error;
  EXPECT_FALSE(links.load(&error));
  // With the store unreadable, migration reports -1 and the legacy file is left in place.
  EXPECT_EQ(ctl::migrate_legacy_links(legacy, links, &error), -1);
  EXPECT_TRUE(platform::is_regular_file(legacy));
}
