// quorin-vectors run as a process: its output lines against independent
// computations, the key files it writes, and its usage errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto_reference.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "quorin/key_material.h"

namespace {

using crypto_reference::Bytes;

// The outcome of one run of the tool. exit_code stays -1 when the process could not be spawned,
// and out then stays empty.
struct ToolRun {
  int exit_code = -1;
  std::string out;
};

// Starts QUORIN_VECTORS with args in the current directory and closes its input. It then reads the
// output pipe until it ends and only then allows ten seconds for the exit. A failed spawn is
// recorded as a test failure and returns the empty ToolRun.
ToolRun run(const std::vector<std::string>& args) {
  ToolRun r;
  platform::ChildProcess::Failure failure{};
  auto child = platform::ChildProcess::spawn(QUORIN_VECTORS, args, ".", 0, &failure);
  if (!child) {
    ADD_FAILURE() << "spawn failed at " << failure.step;
    return r;
  }
  // Dropping the parent's end of the child's standard input gives the tool end of input at once,
  // so no subcommand can sit waiting for typed text.
  child->input().reset();
  std::uint8_t buf[4096];
  long n;
  while ((n = platform::read_some(child->output().get(), buf)) > 0) r.out.append(reinterpret_cast<char*>(buf), n);
  // Waiting only after the pipe has been drained keeps a child with a lot of output from blocking
  // on a full pipe before it can exit.
  EXPECT_TRUE(child->wait_for(10000, &r.exit_code));
  return r;
}

// Lower-case hex with two digits per byte, so {0xde, 0xad} gives "dead". The three-byte buffer
// holds the two digits and the terminating NUL.
std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}
// For any container with data() and size(), such as Bytes or the std::array fields of the
// reference keys.
template <typename C>
std::string hex(const C& c) {
  return hex(c.data(), c.size());
}

// Fixed inputs, so that a failure can be repeated by hand.
const std::string kHandshake = "00112233445566778899aabbccddeeff";
const std::string kSecret = "0f09bed92f76085474b82516ed95151c241dd2ad463c4a692a4444e6d95e4a91";

// Turns the two hex constants into 16 and 32 bytes, two characters per byte. It then derives the
// expected keys for index with crypto_reference, so the tool's lines are checked against code
// other than its own.
crypto_reference::StreamKeys reference(std::uint8_t index) {
  std::uint8_t hk[16], secret[32];
  for (int i = 0; i < 16; ++i) hk[i] = static_cast<std::uint8_t>(std::stoi(kHandshake.substr(2 * i, 2), nullptr, 16));
  for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(std::stoi(kSecret.substr(2 * i, 2), nullptr, 16));
  return crypto_reference::derive(index, hk, secret);
}

TEST(QuorinVectors, GkcryptPrintsKeysAndKeyStream) {
  const auto ref = reference(3);
  // The whole output must equal the four expected lines in this order, each ending in a newline,
  // so any extra or missing line fails too.
  const ToolRun r = run({"gkcrypt", "3", kHandshake, kSecret, "45056", "48"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "stream_key=" + hex(ref.stream_key) + "\niv=" + hex(ref.iv) +
                       "\ngmac_key_base=" + hex(crypto_reference::gmac_key(ref.stream_key, ref.iv, 0)) +
                       "\nkeystream=" + hex(crypto_reference::key_stream(ref, 45056, 48)) + "\n");
}

TEST(QuorinVectors, XorAndGmacAtAnyPosition) {
  const auto ref = reference(2);
  const Bytes data = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                      0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11};
  // The same 21 bytes are used for xor at position 45007 and for the tags below.
  const ToolRun x = run({"xor", "2", kHandshake, kSecret, "45007", hex(data)});
  ASSERT_EQ(x.exit_code, 0);
  EXPECT_EQ(x.out, "out=" + hex(crypto_reference::xor_at(ref, 45007, data)) + "\n");

  // The tag is checked at two neighbouring positions, and each must equal packet_tag computed for
  // that position.
  for (const std::uint64_t pos : {std::uint64_t{45000}, std::uint64_t{45001}}) {
    const ToolRun g = run({"gmac", "2", kHandshake, kSecret, std::to_string(pos), hex(data)});
    ASSERT_EQ(g.exit_code, 0);
    EXPECT_EQ(g.out, "tag=" + hex(crypto_reference::packet_tag(ref, pos, data)) + "\n") << pos;
  }
  // Empty data is accepted: the tool must still exit 0 and print "out=" with nothing after it.
  const ToolRun empty = run({"xor", "2", kHandshake, kSecret, "1", ""});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "out=\n");
}

TEST(QuorinVectors, MakeKeysWritesAPrivateCompleteFile) {
  // The process id in the name keeps concurrent runs of this test from writing the same file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("quorin-vectors-keys-" + std::to_string(::getpid()) + ".txt"))
          .string();
  const ToolRun r = run({"make-keys", path});
  ASSERT_EQ(r.exit_code, 0);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  quorin::QuorinKeyMaterial keys;
  std::string error;
  // The written text must parse with the library's own key_material_parse; the parser's error is
  // shown when it does not.
  EXPECT_EQ(quorin::key_material_parse(text.str(), path, &keys, &error), quorin::QUORIN_ERR_SUCCESS) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read and write the key file: the permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(run({"check-keys", path}).out, "ok\n");
  // A file holding only the header line must make check-keys exit 1, which sets an incomplete file
  // apart from a usage error (2).
  std::ofstream(path) << "quorin-key-material 1\n";
  EXPECT_EQ(run({"check-keys", path}).exit_code, 1);
  std::filesystem::remove(path);
}

TEST(QuorinVectors, UsageErrorsExitWithTwoAndPrintNothing) {
  // Each case must exit 2 with empty output. They cover no arguments, an unknown command and a
  // missing argument. They also cover an index of 256 or -1 and two position and length pairs the
  // tool must refuse. The rest are hex of the wrong length, odd length or with non-hex characters,
  // a position written with 0x, one of 2^64, and make-keys without a path.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"gkcrypt", "3", kHandshake, kSecret, "0"},
      {"gkcrypt", "3", kHandshake, kSecret, "8", "16"},
      {"gkcrypt", "3", kHandshake, kSecret, "16", "20"},
      {"gkcrypt", "256", kHandshake, kSecret, "0", "16"},
      {"gkcrypt", "-1", kHandshake, kSecret, "0", "16"},
      {"xor", "3", kHandshake.substr(2), kSecret, "0", "00"},
      {"xor", "3", kHandshake, kSecret + "00", "0", "00"},
      {"xor", "3", kHandshake, kSecret, "0x10", "00"},
      {"xor", "3", kHandshake, kSecret, "0", "0"},
      {"gmac", "3", kHandshake, kSecret, "0", "zz"},
      {"gmac", "3", kHandshake, kSecret, "18446744073709551616", "00"},
      {"make-keys"},
  };
  for (const auto& args : cases) {
    const ToolRun r = run(args);
    // The message names the command and the argument count, since several cases share a command.
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]) << " " << args.size();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
