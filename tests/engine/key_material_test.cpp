// Where the engine finds its protocol key material, and what it says when it cannot.
#include "key_material.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "frame_pipe.h"
#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"

namespace {

namespace fs = std::filesystem;
using ostrel::EngineKeys;
using ostrel::KeySearch;

// Fixture that gives each test its own temporary tree holding a bin folder and a config/corvane
// folder, a KeySearch pointed at them, and freshly generated random key material to write out.
class EngineKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep the root apart from other runs and other tests;
    // remove_all first clears whatever an earlier crashed run left behind.
    root = fs::temp_directory_path() / ("ostrel-keys-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "config" / "corvane");
    search.exe_dir = (root / "bin").string();
    search.config_dir = (root / "config").string();
    // Asserting in SetUp ends the test when generation fails, so no test goes on to write material
    // that was never filled in.
    ASSERT_EQ(quorin::key_material_generate_random(&keys), quorin::QUORIN_ERR_SUCCESS);
  }
  void TearDown() override { fs::remove_all(root); }

  std::string write(const fs::path& path, const std::string& text) {
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before load opens it.
    std::ofstream(path) << text;
    return path.string();
  }
  // Writes material formatted from the fixture's own keys, so what load returns can be compared
  // byte for byte with them.
  std::string write_good(const fs::path& path) { return write(path, quorin::key_material_format(keys)); }

  fs::path root;
  KeySearch search;
  quorin::QuorinKeyMaterial keys;
};

// Files are added from lowest to highest priority and each newly added one must win: the config
// folder alone, then the file beside the engine, then the file named by env_file.
TEST_F(EngineKeyFile, FindsTheFileInOrder) {
  const std::string config = write_good(root / "config" / "corvane" / "quorin-keys.txt");
  EngineKeys loaded = EngineKeys::load(search);
  ASSERT_NE(loaded.material(), nullptr) << loaded.error();
  EXPECT_EQ(loaded.path(), config);
  // The whole struct is compared, so every byte of the loaded material must equal the generated
  // one.
  EXPECT_EQ(0, std::memcmp(loaded.material(), &keys, sizeof(keys)));

  const std::string beside = write_good(root / "bin" / "quorin-keys.txt");
  EXPECT_EQ(EngineKeys::load(search).path(), beside) << "beside the engine comes before the config folder";

  search.env_file = write_good(root / "chosen.txt");
  EXPECT_EQ(EngineKeys::load(search).path(), *search.env_file) << "the variable comes first";
}

// A named file that cannot be opened is an error even though a valid file sits beside the engine;
// the other places are not tried.
TEST_F(EngineKeyFile, ANamedFileThatIsMissingIsNotReplacedByAnother) {
  write_good(root / "bin" / "quorin-keys.txt");
  search.env_file = (root / "nope.txt").string();
  const EngineKeys loaded = EngineKeys::load(search);
  EXPECT_EQ(loaded.material(), nullptr);
  EXPECT_EQ(loaded.error(), "The protocol key material file " + *search.env_file +
                                " (named by OSE_KEY_FILE) cannot be opened: No such file or directory. Linking and "
                                "sessions need it; see docs/keys.md.");
}

// With no file anywhere, the message names both fallback paths in the order they are searched.
TEST_F(EngineKeyFile, NoFileNamesEveryPlaceLookedAt) {
  const EngineKeys loaded = EngineKeys::load(search);
  EXPECT_EQ(loaded.material(), nullptr);
  EXPECT_EQ(loaded.error(), "No protocol key material: OSE_KEY_FILE is not set and there is no " +
                                (root / "bin" / "quorin-keys.txt").string() + " or " +
                                (root / "config" / "corvane" / "quorin-keys.txt").string() +
                                ". Linking and sessions need it; see docs/keys.md.");
}

// The header and an empty [rp_iv] section are enough to fail on the first missing entry, and the
// message gives both the path and the entry name.
TEST_F(EngineKeyFile, ABadFileIsReportedWithItsEntry) {
  const std::string path = write(root / "bin" / "quorin-keys.txt", "quorin-key-material 1\n[rp_iv]\n");
  const EngineKeys loaded = EngineKeys::load(search);
  EXPECT_EQ(loaded.material(), nullptr);
  EXPECT_EQ(loaded.error(), "Bad protocol key material: " + path +
                                ": entry 'rp_iv.key_ps4_pre10' is missing. Linking and sessions need it; see "
                                "docs/keys.md.");
}

// The real engine is started with a missing, a malformed and a good key file; each time it must
// still answer Hello, emit no log, and exit with 0 once its input closes.
TEST_F(EngineKeyFile, TheEngineRunsWithoutUsableMaterialAndLogsNothingAboutIt) {
  for (const std::string& file :
       {(root / "missing.txt").string(), write(root / "bad.txt", "not keys\n"), write_good(root / "good.txt")}) {
    ::setenv("OSE_KEY_FILE", file.c_str(), 1);
    // OSE_KEY_FILE is set only around the spawn so the child inherits it and the next iteration
    // starts without it.
    testing_support::FramePipe engine(CORVANE_TEST_ENGINE);
    ::unsetenv("OSE_KEY_FILE");
    ASSERT_TRUE(engine.started());
    ostrel::MessageBuilder hello = ostrel::build_hello();
    ASSERT_TRUE(engine.send(hello));
    EXPECT_TRUE(engine.read_type(ostrel::msg_type(ostrel::Msg::HelloReply))) << file;
    EXPECT_TRUE(engine.logs().empty()) << file;
    engine.close_input();
    EXPECT_EQ(engine.wait_exit(), 0) << file;
  }
}

}  // namespace
