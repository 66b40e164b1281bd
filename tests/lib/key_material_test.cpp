// The key-material file: what loads, and the exact sentence for each kind of bad file.
#include "quorin/key_material.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace {

using namespace quorin;

// Only a name: the tests hand text straight to key_material_parse, and every expected error
// message starts with this path.
constexpr const char* kFile = "/cfg/quorin-keys.txt";

// The text with the first line that starts with `prefix` replaced (or removed when empty).
std::string replace_line(const std::string& text, const std::string& prefix, const std::string& with) {
  std::istringstream in(text);
  std::string out, line;
  bool done = false;
  while (std::getline(in, line)) {
    // rfind at position 0 tests whether the line starts with prefix. Only the first such line is
    // replaced, and with may hold line feeds to put several lines in its place. Every output line
    // ends in a line feed, even if the input's last line did not.
    if (!done && line.rfind(prefix, 0) == 0) {
      done = true;
      if (!with.empty()) out += with + "\n";
      continue;
    }
    out += line + "\n";
  }
  EXPECT_TRUE(done) << prefix;
  return out;
}

// The 1-based number of the first line starting with prefix, or -1 when none does; the error tests
// build their expected "line N" text from it.
int line_of(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.rfind(prefix, 0) == 0) return n;
  }
  return -1;
}

// Each test starts from freshly generated random keys and their formatted text, so no test relies
// on particular key bytes.
class KeyMaterialFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(key_material_generate_random(&keys), QUORIN_ERR_SUCCESS);
    text = key_material_format(keys);
  }

  std::string parse_error(const std::string& bad) {
    QuorinKeyMaterial out;
    std::string error;
    EXPECT_EQ(key_material_parse(bad, kFile, &out, &error), QUORIN_ERR_INVALID_DATA);
    const QuorinKeyMaterial zero;
    // The output is compared byte for byte with a default-constructed struct, so entries read
    // before the error must be cleared.
    EXPECT_EQ(0, std::memcmp(&out, &zero, sizeof(out))) << "nothing half-loaded stays behind";
    return error;
  }

  QuorinKeyMaterial keys;
  std::string text;
};

TEST_F(KeyMaterialFile, FormattedMaterialLoadsBackExactly) {
  // The same content must load back identically with LF and with CRLF line endings, with comment
  // and blank lines before and after it.
  for (const bool crlf : {false, true}) {
    std::string t = "# leading comment\n\n" + text + "\n# trailing comment\n";
    if (crlf) {
      std::string c;
      // Every line feed, including those inside the formatted text, becomes CR LF.
      for (const char ch : t) c += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      t = c;
    }
    QuorinKeyMaterial loaded;
    std::string error;
    ASSERT_EQ(key_material_parse(t, kFile, &loaded, &error), QUORIN_ERR_SUCCESS) << error;
    EXPECT_EQ(0, std::memcmp(&loaded, &keys, sizeof(keys)));
  }
  EXPECT_EQ(key_material_ps5_client_type(keys).size(), 64u);
}

TEST_F(KeyMaterialFile, ValuesMayBeSplitAndUpperCase) {
  // The 16-byte value is spread over three lines, with spaces inside a line, indented continuation
  // lines and upper-case digits. The expected bytes are the digits read in order.
  const std::string t = replace_line(text, "key_other =", "key_other = 00112233 44556677\n  8899AABB\n  ccddeeff");
  QuorinKeyMaterial loaded;
  std::string error;
  ASSERT_EQ(key_material_parse(t, kFile, &loaded, &error), QUORIN_ERR_SUCCESS) << error;
  const std::uint8_t want[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(0, std::memcmp(loaded.iv_key_other, want, 16));
}

TEST_F(KeyMaterialFile, BadFilesNameTheFileAndTheEntry) {
  const int other = line_of(text, "key_other =");
  const int table_row = line_of(text, "key_table =") + 1;  // first row of session_ps4.key_table
  std::string dropped_row = text;
  {
    const std::size_t at = dropped_row.find("key_table =");
    const std::size_t row = dropped_row.find('\n', at) + 1;
    // Removes the line right after "key_table =", the table's first row. The expected 496 bytes,
    // 16 short of 512, show that the row held 16 bytes; extra_row adds one 16-byte row, giving
    // 528.
    dropped_row.erase(row, dropped_row.find('\n', row) - row + 1);
  }
  std::string extra_row = text;
  extra_row.insert(extra_row.find('\n', extra_row.find("key_table =")) + 1, "  00112233445566778899aabbccddeeff\n");
  (void)table_row;

  // Errors tied to one line carry "line N". Errors about a whole entry, such as missing, wrong
  // length or an odd digit count, name only the file and the section.entry. An entry with no
  // digits reports 0 bytes rather than a syntax error. A repeated entry is reported on its second
  // line, other + 1.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "/cfg/quorin-keys.txt: line 1: not a key-material file (the first line must be \"quorin-key-material 1\")"},
      {"hello\n" + text,
       "/cfg/quorin-keys.txt: line 1: not a key-material file (the first line must be "
       "\"quorin-key-material 1\")"},
      {replace_line(text, "quorin-key-material", "quorin-key-material 2"),
       "/cfg/quorin-keys.txt: line 1: format version 2 is not supported (this program reads version 1)"},
      {replace_line(text, "key_other =", ""), "/cfg/quorin-keys.txt: entry 'rp_iv.key_other' is missing"},
      {replace_line(text, "key_other =", "key_other = 00112233445566778899aabbccddee"),
       "/cfg/quorin-keys.txt: entry 'rp_iv.key_other' holds 15 bytes, but needs 16"},
      {replace_line(text, "key_other =", "key_other = 00112233445566778899aabbccddeeff00"),
       "/cfg/quorin-keys.txt: entry 'rp_iv.key_other' holds 17 bytes, but needs 16"},
      {replace_line(text, "key_other =", "key_other = 00112233445566778899aabbccddeef"),
       "/cfg/quorin-keys.txt: entry 'rp_iv.key_other' has an odd number of hexadecimal digits"},
      {replace_line(text, "key_other =", "key_other ="),
       "/cfg/quorin-keys.txt: entry 'rp_iv.key_other' holds 0 bytes, but needs 16"},
      {replace_line(text, "key_other =", "key_other = 0x112233445566778899aabbccddeeff"),
       "/cfg/quorin-keys.txt: line " + std::to_string(other) +
           ": entry 'rp_iv.key_other' holds a character that is not hexadecimal"},
      {replace_line(text, "key_other =", "key_othr = 00112233445566778899aabbccddeeff"),
       "/cfg/quorin-keys.txt: line " + std::to_string(other) + ": unknown entry 'rp_iv.key_othr'"},
      {replace_line(text, "key_other =", "key_other = 00\nkey_other = 00"),
       "/cfg/quorin-keys.txt: line " + std::to_string(other + 1) + ": entry 'rp_iv.key_other' appears twice"},
      {replace_line(text, "key_other =", "key_other 00112233445566778899aabbccddeeff"),
       "/cfg/quorin-keys.txt: line " + std::to_string(other) + ": expected 'name = hexadecimal value'"},
      {replace_line(text, "[rp_iv]", "[rp_vi]"), "/cfg/quorin-keys.txt: line 4: unknown section [rp_vi]"},
      {replace_line(text, "[rp_iv]", "[rp_iv]\n  0011"),
       "/cfg/quorin-keys.txt: line 5: an indented line continues no entry"},
      {replace_line(text, "[rp_iv]", ""), "/cfg/quorin-keys.txt: line 4: entry 'key_ps4_pre10' is outside a section"},
      {dropped_row, "/cfg/quorin-keys.txt: entry 'session_ps4.key_table' holds 496 bytes, but needs 512"},
      {extra_row, "/cfg/quorin-keys.txt: entry 'session_ps4.key_table' holds 528 bytes, but needs 512"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error);
}

}  // namespace
