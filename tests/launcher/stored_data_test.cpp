/*
 * Tests the launcher's stored data: where the data folder lives, how config.ini is read and
 * written, atomic file replacement, per-network quality levels, the linked-console store in its
 * binary forms, and secret strings sealed by a vault. Each test works inside its own TempDir.
 * Secret files use a vault whose key file sits in that folder, with the keyring off. Settings and
 * quality go from text to struct and back. Links go from bytes to a LinkStore through ParseLinks
 * and SerializeLinks, or through the vault with LoadLinks and SaveLinks. Secret strings go through
 * SaveSecretString and LoadSecretString, keyed by each file's description.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "data_folder.h"
#include "engine_environment.h"
#include "link_store.h"
#include "platform/files.h"
#include "platform/secret_vault.h"
#include "quality_store.h"
#include "secret_files.h"
#include "settings.h"
#include "test_env.h"

using namespace corvane;
using test_env::ScopedEnv;
using test_env::TempDir;

namespace {

// The key lives in a file inside the given folder and the keyring is off; a vault made on another
// folder is expected not to open what this one sealed.
platform::SecretVault FileVault(const TempDir& dir, const std::string& key_name = "protect.key") {
  platform::SecretVault::Options o;
  o.key_file = dir / key_name;
  o.use_keyring = false;
  return platform::SecretVault(o);
}

// Copies each character of s into one byte, with no terminator.
std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The fixed 50 bytes of one link record with recognisable contents.
std::vector<std::uint8_t> RecordFixed(std::uint8_t seed) {
  // Byte i holds seed + i modulo 256, so with seed 1 every byte equals its 1-based position and
  // each field's contents can be predicted.
  std::vector<std::uint8_t> r(50);
  for (std::size_t i = 0; i < r.size(); i++) r[i] = static_cast<std::uint8_t>(seed + i);
  return r;
}

}  // namespace

// DataFolder is expected to create the folder it returns: XDG_DATA_HOME/Corvane when that variable
// is a usable absolute path, else HOME/.local/share/Corvane.
TEST(DataFolder, FollowsXdgDataHomeElseHome) {
  TempDir home;
  ScopedEnv h("HOME", home.str());
  {
    ScopedEnv x("XDG_DATA_HOME", home / "xdg");
    EXPECT_EQ(DataFolder(), home / "xdg/Corvane");
    EXPECT_TRUE(platform::is_directory(home / "xdg/Corvane"));
    EXPECT_EQ(DataFile("config.ini"), home / "xdg/Corvane/config.ini");
  }
  // An empty value and a relative path both fall back to the folder under HOME.
  for (const char* unusable : {"", "relative/dir"}) {
    ScopedEnv x("XDG_DATA_HOME", unusable);
    EXPECT_EQ(DataFolder(), home / ".local/share/Corvane");
  }
  // A 520-character path is also refused and falls back to HOME.
  const std::string too_long = "/" + std::string(519, 'x');
  ScopedEnv x("XDG_DATA_HOME", too_long);
  EXPECT_EQ(DataFolder(), home / ".local/share/Corvane");
}

TEST(Settings, LinesAreReadByTheirRules) {
  struct Case {
    const char* text;
    void (*check)(const LauncherSettings&);
  };
  // Each case parses into fresh defaults and checks only the fields it touches. Resolution and fps
  // take allowed values: 900 gives 720, 1081 gives 1080, 59 gives 30 and 144 gives 60. Bitrate is
  // clamped to 0..100000. Only a lowercase "hevc" selects HEVC; "HEVC" leaves H.264.
  const Case cases[] = {
      {"resolution=900\nfps=59",
       [](const LauncherSettings& s) {
         EXPECT_EQ(s.resolution, 720);
         EXPECT_EQ(s.fps, 30);
       }},
      {"resolution=1081\nfps=144",
       [](const LauncherSettings& s) {
         EXPECT_EQ(s.resolution, 1080);
         EXPECT_EQ(s.fps, 60);
       }},
      {"bitrate_kbps=250000", [](const LauncherSettings& s) { EXPECT_EQ(s.bitrate, 100000); }},
      {"bitrate_kbps=-5", [](const LauncherSettings& s) { EXPECT_EQ(s.bitrate, 0); }},
      // Not an integer, or outside 32 bits: the line is skipped and the field keeps its value.
      {"fps=abc", [](const LauncherSettings& s) { EXPECT_EQ(s.fps, 60); }},
      {"fps=30\nfps=45x", [](const LauncherSettings& s) { EXPECT_EQ(s.fps, 30); }},
      {"bitrate_kbps=5000\nbitrate_kbps=4294967296", [](const LauncherSettings& s) { EXPECT_EQ(s.bitrate, 5000); }},
      {"vsync=TRUE", [](const LauncherSettings& s) { EXPECT_FALSE(s.vsync); }},
      {"vsync=0\nvsync=yes\nshow_stats=on\npriority=2",
       [](const LauncherSettings& s) {
         // Booleans take every line's value and the last line wins: "yes" and "on" read as true,
         // while "TRUE" and "2" read as false.
         EXPECT_TRUE(s.vsync);
         EXPECT_TRUE(s.show_stats);
         EXPECT_FALSE(s.priority);
       }},
      {"codec=hevc", [](const LauncherSettings& s) { EXPECT_EQ(s.codec, kCodecHevc); }},
      {"codec=HEVC", [](const LauncherSettings& s) { EXPECT_EQ(s.codec, kCodecH264); }},
      // Trimming, comments, lines without "=", case-sensitive keys, "=" inside the value.
      {"  \t website = https://a.example/x=y \r\n# fps=30\n; fps=30\nfps\nFPS=30\naccount_key=",
       [](const LauncherSettings& s) {
         // Key and value are trimmed of blanks, tabs and the CR; the line splits only at its first
         // "=", so the URL keeps "x=y".
         EXPECT_EQ(s.website, "https://a.example/x=y");
         // fps stays at 60: the "#" and ";" lines are comments, "fps" has no "=", and "FPS" is
         // another key.
         EXPECT_EQ(s.fps, 60);
         EXPECT_EQ(s.account_key, "");
       }},
      {"remote=1.2.3.4||\nremote= |AABBCCDDEEFF|x\nremote= h.example | aabbccddeeff | Living | room \nremote=5.6.7.8",
       [](const LauncherSettings& s) {
         ASSERT_EQ(s.remote_consoles.size(), 3u);
         EXPECT_EQ(s.remote_consoles[0].address, "1.2.3.4");
         EXPECT_EQ(s.remote_consoles[0].console_id, "");
         EXPECT_EQ(s.remote_consoles[0].name, "");
         EXPECT_EQ(s.remote_consoles[1].address, "h.example");
         EXPECT_EQ(s.remote_consoles[1].console_id, "aabbccddeeff");
         // Only the first two "|" split the line, so the name keeps the third one inside it.
         EXPECT_EQ(s.remote_consoles[1].name, "Living | room");
         EXPECT_EQ(s.remote_consoles[2].address, "5.6.7.8");
       }},
      {"agent_token=secret", [](const LauncherSettings& s) { EXPECT_EQ(s.agent_token, "secret"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LauncherSettings s;
    ParseSettings(c.text, s);
    c.check(s);
  }
}

// The engine learns the deployment values it needs from its environment;
// a setting left empty leaves the launcher's own environment to speak.
TEST(Settings, DeploymentValuesReachTheEngineUnderItsVariables) {
  LauncherSettings s;
  s.psn_api_host = "api.psn.test";
  s.stun_servers = "198.51.100.1:3478, 198.51.100.2:3478";
  s.stun_ipv4_list_url = "https://api.psn.test/stun/ipv4";
  const platform::EnvironmentOverrides env = EngineEnvironment(s);
  const platform::EnvironmentOverrides expected = {
      {"OSE_PSN_API_HOST", "api.psn.test"},
      {"OSE_STUN_SERVERS", "198.51.100.1:3478, 198.51.100.2:3478"},
      {"OSE_STUN_IPV4_LIST_URL", "https://api.psn.test/stun/ipv4"},
  };
  // Exactly these three entries: settings left empty add no variable, and the STUN list passes
  // through as written, blanks included.
  EXPECT_EQ(env, expected);
}

// SaveSettings writes a header and every key in a fixed order, empty values included; agent_token
// is never written, and each console becomes one remote line with empty parts kept as "||".
TEST(Settings, WrittenInTheirExactFormAndReadBack) {
  TempDir dir;
  LauncherSettings s;
  s.resolution = 720;
  s.bitrate = 15000;
  s.codec = kCodecHevc;
  s.fullscreen = false;
  s.account_server = "https://acc.example";
  s.psn_auth_host = "auth.psn.test:8443";
  s.psn_client_secret = "s3cret";
  s.psn_profile_host = "profile.psn.test";
  s.agent_token = "never-written";
  s.remote_consoles = {{"1.2.3.4", "AABBCCDDEEFF", "Den"}, {"h.example", "", ""}};
  ASSERT_TRUE(SaveSettings(dir / "config.ini", s));
  EXPECT_EQ(test_env::ReadText(dir / "config.ini"),
            "# CORVANE settings\nresolution=720\nfps=60\nbitrate_kbps=15000\ncodec=hevc\npriority=1\nvsync=1\n"
            "fullscreen=0\nshow_stats=0\nhardware_decode=1\nauto_quality=1\nsmooth_motion=1\n"
            "account_server=https://"
            "acc.example\naccount_key=\nwebsite=\nstun_servers=\nstun_ipv4_list_url=\nstun_ipv6_list_url=\npsn_auth_"
            "host=auth.psn.test:8443\n"
            "psn_redirect_host=\npsn_client_id=\npsn_client_secret=s3cret\npsn_api_host=\npsn_push_host=\n"
            "psn_profile_host=profile.psn.test\nremote=1.2.3.4|AABBCCDDEEFF|Den\n"
            "remote=h.example||\n");
  const LauncherSettings back = LoadSettings(dir / "config.ini");
  EXPECT_EQ(back.resolution, 720);
  EXPECT_EQ(back.codec, kCodecHevc);
  EXPECT_FALSE(back.fullscreen);
  // Empty because the saved file has no agent_token line.
  EXPECT_EQ(back.agent_token, "");
  EXPECT_EQ(back.psn_auth_host, "auth.psn.test:8443");
  EXPECT_EQ(back.psn_client_secret, "s3cret");
  EXPECT_EQ(back.psn_profile_host, "profile.psn.test");
  ASSERT_EQ(back.remote_consoles.size(), 2u);
  EXPECT_EQ(back.remote_consoles[0].name, "Den");

  // A missing file gives the defaults, such as 1080 and fullscreen on.
  const LauncherSettings missing = LoadSettings(dir / "nothing.ini");
  EXPECT_EQ(missing.resolution, 1080);
  EXPECT_TRUE(missing.fullscreen);
}

TEST(AtomicWrite, FailureLeavesThePreviousFileWhole) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  LauncherSettings s;
  ASSERT_TRUE(SaveSettings(path, s));
  const std::string before = test_env::ReadText(path);
  // A folder where the ".tmp" file must go makes the write fail.
  std::filesystem::create_directory(path + ".tmp");
  s.fps = 30;
  // The save reports false and the old contents stay, so the data goes to path.tmp first and
  // replaces path only after that write succeeds.
  EXPECT_FALSE(SaveSettings(path, s));
  EXPECT_EQ(test_env::ReadText(path), before);

  // A target that cannot be replaced (a folder) fails after the write, and the ".tmp" file goes.
  std::filesystem::remove(path + ".tmp");
  const std::string blocked = dir / "blocked";
  std::filesystem::create_directories(blocked + "/inner");
  const std::vector<std::uint8_t> data = Bytes("x");
  // Writing blocked.tmp succeeds, replacing a non-empty folder fails, and the .tmp made along the
  // way is removed.
  EXPECT_FALSE(platform::atomic_write(blocked, data, platform::FileAccess::kShared));
  EXPECT_FALSE(platform::path_exists(blocked + ".tmp"));
  EXPECT_TRUE(platform::is_directory(blocked + "/inner"));

  // kPrivate gives the file mode 0600, read and write for the owner only.
  EXPECT_TRUE(platform::atomic_write(path, data, platform::FileAccess::kPrivate));
  EXPECT_EQ(test_env::ReadText(path), "x");
  EXPECT_EQ(platform::file_mode(path), 0600);
}

TEST(Quality, PrefixRulesAndClamping) {
  struct Case {
    const char* text;
    QualityLevels expected;
  };
  // A q2 entry beats an older-scale entry for the same key in either order, and a later q2 entry
  // replaces an earlier one. Older-scale values are converted (1 gives 3) and every result is
  // clamped to 0..5.
  const Case cases[] = {
      {"home|x=1\nq2|home|x=4\n", {{"home|x", 4}}},
      {"q2|home|x=4\nhome|x=1\n", {{"home|x", 4}}},
      {"home|x=1\n", {{"home|x", 3}}},
      {"home|x=1\nhome|x=2\n", {{"home|x", 3}}},
      {"q2|a=1\nq2|a=2\n", {{"a", 2}}},
      {"q2|a=9\nq2|b=-3\nc=7\n", {{"a", 5}, {"b", 0}, {"c", 5}}},
      // Older-scale values at the ends of the int32 range: clamped, never overflowing.
      {"a=2147483647\nb=2147483646\nc=-2147483648\n", {{"a", 5}, {"b", 5}, {"c", 0}}},
      // No trimming: a value with a blank is not an integer; keys may hold "=" after the first.
      {"q2|a= 3\nq2|b=x\nnoequals\nq2|c=2=3\n", {}},
      {"q2| spaced key=2", {{" spaced key", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuality(c.text), c.expected) << c.text;

  TempDir dir;
  // Keys come out sorted, each with the q2 prefix, so the file reads back on the current scale.
  SaveQuality(dir / "quality.ini", {{"wifi|b", 1}, {"home|a", 5}});
  EXPECT_EQ(test_env::ReadText(dir / "quality.ini"), "q2|home|a=5\nq2|wifi|b=1\n");
  EXPECT_EQ(LoadQuality(dir / "quality.ini"), (QualityLevels{{"home|a", 5}, {"wifi|b", 1}}));
}

TEST(Links, OlderFormsLoadAndAreRewrittenAsCvr3) {
  TempDir dir;
  auto vault = FileVault(dir);
  std::vector<std::uint8_t> plain = RecordFixed(1);
  const std::vector<std::uint8_t> account = {9, 8, 7, 6, 5, 4, 3, 2};

  LinkStore store;
  // A bare 50-byte record is the oldest form: one console and no account id.
  ASSERT_TRUE(ParseLinks(plain, store));
  ASSERT_EQ(store.consoles.size(), 1u);
  EXPECT_FALSE(store.account_id_set);

  // Appending an 8-byte account id gives the next form, which is sealed under
  // kRegistrationDescription and loaded through LoadLinks.
  plain.insert(plain.end(), account.begin(), account.end());
  const auto blob = vault.protect(plain, kRegistrationDescription);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(platform::write_file(dir / "registration.dat", *blob, platform::FileAccess::kPrivate));
  ASSERT_TRUE(LoadLinks(dir / "registration.dat", vault, store));
  ASSERT_EQ(store.consoles.size(), 1u);
  EXPECT_TRUE(store.account_id_set);
  EXPECT_EQ(std::vector<std::uint8_t>(store.account_id.begin(), store.account_id.end()), account);
  const LinkedConsole& c = store.consoles[0];
  // With seed 1 each byte is its position: target is bytes 1–4 read little-endian, MAC bytes 5–10,
  // regist_key from 11 and rp_key from 27 (16 each), key_type 43–46, pin 47–50.
  EXPECT_EQ(c.target, 0x04030201u);
  EXPECT_EQ(ConsoleId(c.mac), "05060708090A");
  EXPECT_EQ(c.regist_key[0], 11);
  EXPECT_EQ(c.rp_key[0], 27);
  EXPECT_EQ(c.key_type, 0x2e2d2c2bu);
  EXPECT_EQ(c.pin, 0x3231302fu);
  EXPECT_EQ(c.name, "");

  // Saving writes CVR3: the magic, a byte that is 1 here with the account id set, the 8-byte
  // account id, a little-endian 4-byte count, then each 50-byte record followed by a length byte
  // and the name.
  ASSERT_TRUE(SaveLinks(dir / "registration.dat", vault, store));
  const auto file = platform::read_file(dir / "registration.dat", 1 << 20);
  ASSERT_TRUE(file);
  const auto saved = vault.unprotect(*file, kRegistrationDescription);
  ASSERT_TRUE(saved);
  std::vector<std::uint8_t> expected = Bytes("CVR3");
  expected.push_back(1);
  expected.insert(expected.end(), account.begin(), account.end());
  expected.insert(expected.end(), {1, 0, 0, 0});
  expected.insert(expected.end(), plain.begin(), plain.begin() + 50);
  expected.push_back(0);  // empty name
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(platform::file_mode(dir / "registration.dat"), 0600);
}

TEST(Links, Cvr3LimitsAndDamage) {
  // Records are appended as given, so a test can announce a count the records do not match.
  auto cvr3 = [](std::uint32_t count, const std::vector<std::vector<std::uint8_t>>& records) {
    std::vector<std::uint8_t> p = Bytes("CVR3");
    p.push_back(0);
    p.insert(p.end(), 8, 0);
    for (int i = 0; i < 4; i++) p.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    for (const auto& r : records) p.insert(p.end(), r.begin(), r.end());
    return p;
  };
  // The name length is stored in one byte.
  auto record = [](std::uint8_t seed, std::string_view name) {
    auto r = RecordFixed(seed);
    r.push_back(static_cast<std::uint8_t>(name.size()));
    r.insert(r.end(), name.begin(), name.end());
    return r;
  };

  LinkStore store;
  ASSERT_TRUE(ParseLinks(cvr3(2, {record(1, "PS5-A"), record(100, "")}), store));
  ASSERT_EQ(store.consoles.size(), 2u);
  EXPECT_EQ(store.consoles[0].name, "PS5-A");
  // The seed-100 record starts with bytes 100..103, read little-endian as 0x67666564.
  EXPECT_EQ(store.consoles[1].target, 0x67666564u);

  std::vector<std::vector<std::uint8_t>> many(257, record(1, ""));
  // The header is 17 bytes (magic 4, flag 1, account id 8, count 4), so 16 bytes is one short; 49
  // bytes is one short of a bare record.
  const std::vector<std::uint8_t> bad[] = {
      cvr3(257, many),            // more than 256 consoles
      cvr3(2, {record(1, "A")}),  // fewer records than announced
      cvr3(1, {RecordFixed(1)}),  // no name length byte
      cvr3(1, {[&] {
             auto r = record(1, "abc");
             r.pop_back();
             return r;
           }()}),                       // name cut short
      Bytes("CVR4xxxxxxxxxxxxxxxxxx"),  // wrong magic
      Bytes("CVR3xxxxxxxxxxxx"),        // 16 bytes
      std::vector<std::uint8_t>(49, 0),
  };
  for (const auto& p : bad) {
    // A stale console goes in before each attempt; a failed parse must leave the store empty, not
    // holding old or partial data.
    store.consoles.resize(1);
    EXPECT_FALSE(ParseLinks(p, store)) << p.size();
    EXPECT_TRUE(store.consoles.empty());
  }
  // 256 is the limit itself and is accepted.
  EXPECT_TRUE(ParseLinks(cvr3(256, std::vector<std::vector<std::uint8_t>>(256, record(1, ""))), store));
  EXPECT_EQ(store.consoles.size(), 256u);
}

TEST(Links, AddReplaceFindAndNameCut) {
  LinkStore store;
  LinkedConsole a;
  a.mac = {0xaa, 0xbb, 0xcc, 0x00, 0x11, 0x22};
  a.name = "first";
  ASSERT_TRUE(store.AddOrReplace(a));
  LinkedConsole b = a;
  b.mac[5] = 0x23;
  ASSERT_TRUE(store.AddOrReplace(b));
  a.name = "replaced";
  // AddOrReplace matches on the MAC: a's MAC again replaces the entry at index 0 instead of
  // appending.
  ASSERT_TRUE(store.AddOrReplace(a));
  ASSERT_EQ(store.consoles.size(), 2u);
  EXPECT_EQ(store.consoles[0].name, "replaced");
  // Find takes the 12-hex-digit console id in either case; a 10-digit id matches nothing.
  ASSERT_NE(store.Find("aabbcc001122"), nullptr);
  EXPECT_EQ(store.Find("AABBCC001123"), &store.consoles[1]);
  EXPECT_EQ(store.Find("AABBCC0011"), nullptr);

  // Names are cut to 255 bytes, never inside a UTF-8 character.
  store.consoles[0].name = std::string(254, 'x') + "\xC3\xA9";  // 256 bytes ending in "é"
  LinkStore back;
  ASSERT_TRUE(ParseLinks(SerializeLinks(store), back));
  // A cut at 255 bytes would split the two-byte "é", so both of its bytes go and 254 remain.
  EXPECT_EQ(back.consoles[0].name, std::string(254, 'x'));

  // Two consoles are already present, so only 254 of these fit; the last two are refused and the
  // unchecked results leave exactly 256.
  for (int i = 0; i < 256; i++) {
    LinkedConsole c;
    c.mac = {1, 2, 3, 4, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    store.AddOrReplace(c);
  }
  EXPECT_EQ(store.consoles.size(), 256u);
  LinkedConsole extra;
  extra.mac = {9, 9, 9, 9, 9, 9};
  // At 256 consoles a new MAC is refused with false.
  EXPECT_FALSE(store.AddOrReplace(extra));
  store.RemoveAll();
  EXPECT_TRUE(store.consoles.empty());
}

TEST(Links, UnreadableFileGivesNoLinksAndStaysUntouched) {
  TempDir dir;
  auto vault = FileVault(dir);
  const std::string path = dir / "registration.dat";
  test_env::WriteText(path, "not a protected blob");
  LinkStore store;
  store.consoles.resize(1);
  // The file is not a sealed blob, so LoadLinks fails, empties the store and leaves the file as it
  // was.
  EXPECT_FALSE(LoadLinks(path, vault, store));
  EXPECT_TRUE(store.consoles.empty());
  EXPECT_EQ(test_env::ReadText(path), "not a protected blob");
  EXPECT_FALSE(LoadLinks(dir / "missing.dat", vault, store));
}

TEST(SecretFiles, SavingReplacesTheFileInsteadOfRewritingIt) {
  TempDir dir;
  auto vault = FileVault(dir);
  const std::string path = dir / "psn.dat";
  ASSERT_TRUE(SaveSecretString(path, kPsnFile.description, "first", vault));
  // A second name for the old file: an in-place write would change it too.
  ASSERT_EQ(::link(path.c_str(), (dir / "old.dat").c_str()), 0);
  const std::string before = test_env::ReadText(dir / "old.dat");
  ASSERT_TRUE(SaveSecretString(path, kPsnFile.description, "second", vault));
  // The second name still shows the first contents, so the save wrote a new file and renamed it
  // over the path.
  EXPECT_EQ(test_env::ReadText(dir / "old.dat"), before);
  EXPECT_EQ(LoadSecretString(path, kPsnFile.description, vault), "second");
  EXPECT_EQ(platform::file_mode(path), 0600);
}

TEST(SecretFiles, AgentTokenLeavesConfigOnlyOnceAgentFileIsWritten) {
  TempDir dir;
  auto vault = FileVault(dir);
  LauncherSettings settings;
  settings.agent_token = "agent-secret";
  test_env::WriteText(dir / "config.ini", "agent_token=agent-secret\n");

  // agent.dat cannot be written (a folder stands in its place): the token stays where it was.
  ASSERT_TRUE(platform::make_dirs(dir / "agent.dat"));
  // When agent.dat cannot be written, MoveAgentToken returns false and changes neither the setting
  // nor config.ini.
  EXPECT_FALSE(MoveAgentToken(dir.str(), settings, vault));
  EXPECT_EQ(settings.agent_token, "agent-secret");
  EXPECT_EQ(test_env::ReadText(dir / "config.ini"), "agent_token=agent-secret\n");

  std::filesystem::remove(std::string(dir / "agent.dat"));
  // Once agent.dat can be written, the token is sealed there, cleared from settings and dropped
  // from config.ini.
  EXPECT_TRUE(MoveAgentToken(dir.str(), settings, vault));
  EXPECT_TRUE(settings.agent_token.empty());
  EXPECT_EQ(LoadSecretString(dir / "agent.dat", kAgentFile.description, vault), "agent-secret");
  EXPECT_EQ(test_env::ReadText(dir / "config.ini").find("agent-secret"), std::string::npos);
}

TEST(SecretFiles, RoundTripEmptyDeletesAndOtherKeyIsAbsent) {
  TempDir dir;
  auto vault = FileVault(dir);
  for (const SecretFile& f : {kSessionFile, kPsnFile, kAgentFile}) {
    const std::string path = dir / std::string(f.name);
    // Each file is sealed with mode 0600, never holds the plaintext, and loads back.
    ASSERT_TRUE(SaveSecretString(path, f.description, "token-123", vault));
    EXPECT_EQ(platform::file_mode(path), 0600);
    EXPECT_EQ(test_env::ReadText(path).find("token-123"), std::string::npos);
    EXPECT_EQ(LoadSecretString(path, f.description, vault), "token-123");
  }
  // Each file's description seals it: session.dat does not open as the PSN file.
  EXPECT_EQ(LoadSecretString(dir / "session.dat", kPsnFile.description, vault), "");

  // Another user's (or PC's) key does not open it: the file counts as absent.
  TempDir other;
  auto other_vault = FileVault(other);
  EXPECT_EQ(LoadSecretString(dir / "session.dat", kSessionFile.description, other_vault), "");

  // Saving an empty string deletes the file, and loading a missing file gives "".
  ASSERT_TRUE(SaveSecretString(dir / "session.dat", kSessionFile.description, "", vault));
  EXPECT_FALSE(platform::path_exists(dir / "session.dat"));
  EXPECT_EQ(LoadSecretString(dir / "session.dat", kSessionFile.description, vault), "");
}
