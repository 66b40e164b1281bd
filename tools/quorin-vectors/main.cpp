// quorin-vectors: computes the stream crypto for given inputs, for tests and
// for checking interoperability by hand, and writes key-material files of
// random test values. Binary arguments are hexadecimal, numbers decimal;
// every call uses one fresh context.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/hex.h"
#include "platform/secure_wipe.h"
#include "quorin/gkcrypt.h"
#include "quorin/key_material.h"

namespace {

// Exit codes: 0 on success, 1 when a crypto call, the random generator or file access fails, and 2
// for any argument error, which also prints the usage text.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage:\n"
    "  quorin-vectors gkcrypt INDEX HANDSHAKE_KEY ECDH_SECRET KEY_POS LENGTH\n"
    "  quorin-vectors xor INDEX HANDSHAKE_KEY ECDH_SECRET KEY_POS DATA\n"
    "  quorin-vectors gmac INDEX HANDSHAKE_KEY ECDH_SECRET KEY_POS DATA\n"
    "  quorin-vectors make-keys FILE\n"
    "  quorin-vectors check-keys FILE\n"
    "binary arguments in hexadecimal (HANDSHAKE_KEY 16 bytes, ECDH_SECRET 32 bytes), numbers in decimal;\n"
    "for gkcrypt, KEY_POS and LENGTH are multiples of 16.\n";

using Bytes = std::vector<std::uint8_t>;

// Prints the reason and then the whole usage text to stderr, and returns kExitUsage so that
// callers can write return usage(...) in a single step.
int usage(const std::string& what) {
  std::fprintf(stderr, "quorin-vectors: %s\n%s", what.c_str(), kUsage);
  return kExitUsage;
}

// The buffer is half the digit count, rounded down, and hex_decode_exact decides whether the text
// fills it; for example, 32 digits give the 16 bytes a HANDSHAKE_KEY needs.
std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes out(text.size() / 2);
  if (!platform::hex_decode_exact(text, out)) return std::nullopt;
  return out;
}

// Accepts only ASCII digits, with no sign or spaces. Text over 20 characters is refused at once,
// since UINT64_MAX has 20 digits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before v * 10 + d. With v = 1844674407370955161, d = 5 passes because
    // (MAX-5)/10 equals v, giving UINT64_MAX. d = 6 fails because (MAX-6)/10 is
    // 1844674407370955160.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void print_hex(const char* name, const std::uint8_t* data, std::size_t size) {
  std::printf("%s=%s\n", name, platform::hex_encode({data, size}).c_str());
}

// The arguments the three stream forms share, and the context they describe.
struct StreamArgs {
  std::uint8_t index = 0;
  Bytes handshake_key;
  Bytes secret;
  std::uint64_t key_pos = 0;
};

// Reads argv[0] to argv[3] in order and stops at the first bad one. Each comma expression stores
// the message in *error and then returns nullopt. main guarantees the entries by checking argc ==
// 7.
std::optional<StreamArgs> parse_stream_args(char** argv, std::string* error) {
  StreamArgs a;
  const auto index = parse_decimal(argv[0]);
  // INDEX is checked before narrowing, so 256 is refused rather than wrapping to 0.
  if (!index || *index > 255) return *error = "INDEX must be a decimal number from 0 to 255", std::nullopt;
  a.index = static_cast<std::uint8_t>(*index);
  auto hk = parse_hex(argv[1]);
  if (!hk || hk->size() != 16) return *error = "HANDSHAKE_KEY must be 16 bytes in hexadecimal", std::nullopt;
  a.handshake_key = std::move(*hk);
  auto secret = parse_hex(argv[2]);
  if (!secret || secret->size() != 32) return *error = "ECDH_SECRET must be 32 bytes in hexadecimal", std::nullopt;
  a.secret = std::move(*secret);
  const auto key_pos = parse_decimal(argv[3]);
  if (!key_pos) return *error = "KEY_POS must be a decimal number", std::nullopt;
  a.key_pos = *key_pos;
  return a;
}

// Sets up the context from the shared arguments first. The command's own fifth argument, LENGTH or
// DATA, is parsed and checked only after gkcrypt_init succeeds.
int run_stream(const std::string& command, char** argv) {
  std::string error;
  const auto args = parse_stream_args(argv, &error);
  if (!args) return usage(error);
  quorin::QuorinGKCrypt ctx;
  if (quorin::gkcrypt_init(&ctx, nullptr, 0, args->index, args->handshake_key.data(), args->secret.data()) !=
      quorin::QUORIN_ERR_SUCCESS) {
    std::fprintf(stderr, "quorin-vectors: GKCrypt could not be set up\n");
    return kExitFailed;
  }

  if (command == "gkcrypt") {
    const auto length = parse_decimal(argv[4]);
    // The cap of 2^30 bytes bounds the size of the stream buffer allocated below.
    if (!length || *length > (std::uint64_t{1} << 30)) return usage("LENGTH must be a decimal number up to 2^30");
    // Both values must be multiples of 16: KEY_POS 32 with LENGTH 48 passes, while KEY_POS 40 is
    // refused.
    if (args->key_pos % 16 != 0 || *length % 16 != 0) return usage("KEY_POS and LENGTH must be multiples of 16");
    Bytes stream(*length);
    if (quorin::gkcrypt_get_key_stream(&ctx, args->key_pos, stream.data(), stream.size()) !=
        quorin::QUORIN_ERR_SUCCESS) {
      std::fprintf(stderr, "quorin-vectors: the key stream could not be computed\n");
      return kExitFailed;
    }
    // These are fields of the context as they stand after the key stream call, printed next to the
    // stream for comparison.
    print_hex("stream_key", ctx.stream_key, 16);
    print_hex("iv", ctx.iv, 16);
    print_hex("gmac_key_base", ctx.gmac_key_base, 16);
    print_hex("keystream", stream.data(), stream.size());
    return kExitOk;
  }

  // xor and gmac both take DATA. xor works on the buffer in place, so the output overwrites the
  // parsed input.
  auto data = parse_hex(argv[4]);
  if (!data) return usage("DATA must be hexadecimal (an even number of digits)");
  if (command == "xor") {
    if (quorin::gkcrypt_xor(&ctx, args->key_pos, data->data(), data->size()) != quorin::QUORIN_ERR_SUCCESS) {
      std::fprintf(stderr, "quorin-vectors: the XOR could not be computed\n");
      return kExitFailed;
    }
    print_hex("out", data->data(), data->size());
    return kExitOk;
  }
  // main only passes gkcrypt, xor or gmac, so anything reaching this point is gmac, whose tag is 4
  // bytes.
  std::uint8_t tag[4];
  if (quorin::gkcrypt_gmac(&ctx, args->key_pos, data->data(), data->size(), tag) != quorin::QUORIN_ERR_SUCCESS) {
    std::fprintf(stderr, "quorin-vectors: the GMAC could not be computed\n");
    return kExitFailed;
  }
  print_hex("tag", tag, sizeof(tag));
  return kExitOk;
}

int make_keys(const std::string& path) {
  quorin::QuorinKeyMaterial keys;
  if (quorin::key_material_generate_random(&keys) != quorin::QUORIN_ERR_SUCCESS) {
    std::fprintf(stderr, "quorin-vectors: the random generator failed\n");
    return kExitFailed;
  }
  std::string text = quorin::key_material_format(keys);
  // If the formatted text has no newline, find returns npos, and npos + 1 wraps to 0, so the
  // marker line goes at the very start.
  text.insert(text.find('\n') + 1,
              "# Random test values written by quorin-vectors make-keys: a real console refuses them.\n");
  std::string error;
  const bool ok = platform::write_private_file(path, text, &error);
  // The text is wiped whether or not the write succeeded.
  platform::secure_wipe(text);
  if (!ok) {
    std::fprintf(stderr, "quorin-vectors: %s %s\n", path.c_str(), error.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int check_keys(const std::string& path) {
  std::string text, error;
  // 1 << 20 bytes (1 MiB) is the size limit passed to read_file.
  if (!platform::read_file(path, 1 << 20, &text, &error)) {
    std::fprintf(stderr, "quorin-vectors: %s %s\n", path.c_str(), error.c_str());
    return kExitFailed;
  }
  quorin::QuorinKeyMaterial keys;
  const bool ok = quorin::key_material_parse(text, path, &keys, &error) == quorin::QUORIN_ERR_SUCCESS;
  // The text is wiped before the result is reported, on both paths.
  platform::secure_wipe(text);
  if (!ok) {
    std::fprintf(stderr, "quorin-vectors: %s\n", error.c_str());
    return kExitFailed;
  }
  std::printf("ok\n");
  return kExitOk;
}

}  // namespace

// Arguments are counted with the program name and the command included, so the stream commands
// need argc 7 (five arguments) and the key commands need argc 3.
int main(int argc, char** argv) {
  if (argc < 2) return usage("no command given");
  const std::string command = argv[1];
  if (command == "gkcrypt" || command == "xor" || command == "gmac") {
    if (argc != 7) return usage(command + " takes 5 arguments");
    return run_stream(command, argv + 2);
  }
  if (command == "make-keys" || command == "check-keys") {
    if (argc != 3) return usage(command + " takes 1 argument");
    return command == "make-keys" ? make_keys(argv[2]) : check_keys(argv[2]);
  }
  return usage("unknown command '" + command + "'");
}
