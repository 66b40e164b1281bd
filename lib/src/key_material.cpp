/*
 * Reads and writes the key-material text file and fills a QuorinKeyMaterial from it. The file is a
 * header line of magic and version, then [section] lines and name = hex entries whose digits may
 * continue on indented lines; blank lines and # lines are skipped. kEntries maps each section and
 * name to a byte range of the struct. Parser collects digits per entry, then decode checks them
 * all and writes them at their offsets. key_material_format writes the same table back in a form
 * the parser reads, and parsed digits and the struct are wiped on failure or when dropped.
 */
#include "quorin/key_material.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/hex.h"
#include "platform/secure_wipe.h"
#include "quorin/random.h"

namespace quorin {

namespace {

// offset and size are the member's place in QuorinKeyMaterial, which decode and format read and
// write as raw bytes.
struct Entry {
  const char* section;
  const char* name;
  std::size_t offset;
  std::size_t size;
  std::size_t row;  // bytes per written line; tables are written one row a line
};

// Takes offset and size from the member itself, so an entry cannot disagree with the struct's
// layout.
#define QK_ENTRY(section, name, member, row)                                                   \
  Entry {                                                                                      \
    section, name, offsetof(QuorinKeyMaterial, member), sizeof(QuorinKeyMaterial::member), row \
  }

// The file's entries in the order they are written and checked.
const std::array kEntries = {
    QK_ENTRY("rp_iv", "key_ps4_pre10", iv_key_ps4_pre10, 16),
    QK_ENTRY("rp_iv", "key_ps5_1", iv_key_ps5_1, 16),
    QK_ENTRY("rp_iv", "key_other", iv_key_other, 16),
    QK_ENTRY("session_ps4_pre10", "ambassador_mask", session_ps4_pre10_ambassador_mask, 16),
    QK_ENTRY("session_ps4_pre10", "key_mask", session_ps4_pre10_key_mask, 16),
    QK_ENTRY("session_ps4_pre10", "ambassador_addend", session_ps4_pre10_ambassador_addend, 1),
    QK_ENTRY("session_ps4_pre10", "key_addend", session_ps4_pre10_key_addend, 1),
    QK_ENTRY("session_ps4", "ambassador_table", session_ps4_ambassador_table, 16),
    QK_ENTRY("session_ps4", "key_table", session_ps4_key_table, 16),
    QK_ENTRY("session_ps4", "ambassador_addend", session_ps4_ambassador_addend, 1),
    QK_ENTRY("session_ps4", "key_addend", session_ps4_key_addend, 1),
    QK_ENTRY("session_ps5", "ambassador_table", session_ps5_ambassador_table, 16),
    QK_ENTRY("session_ps5", "key_table", session_ps5_key_table, 16),
    QK_ENTRY("session_ps5", "ambassador_addend", session_ps5_ambassador_addend, 1),
    QK_ENTRY("session_ps5", "key_addend", session_ps5_key_addend, 1),
    QK_ENTRY("regist_ps4_pre10", "key", regist_ps4_pre10_key, 16),
    QK_ENTRY("regist_ps4_pre10", "wrap_mask", regist_ps4_pre10_wrap_mask, 16),
    QK_ENTRY("regist_ps4_pre10", "wrap_addend", regist_ps4_pre10_wrap_addend, 1),
    QK_ENTRY("regist_ps4", "key_table", regist_ps4_key_table, 32),
    QK_ENTRY("regist_ps4", "wrap_table", regist_ps4_wrap_table, 32),
    QK_ENTRY("regist_ps4", "wrap_addend", regist_ps4_wrap_addend, 1),
    QK_ENTRY("regist_ps4", "psn_wrap_addend", regist_ps4_psn_wrap_addend, 1),
    QK_ENTRY("regist_ps5", "key_table", regist_ps5_key_table, 32),
    QK_ENTRY("regist_ps5", "wrap_table", regist_ps5_wrap_table, 32),
    QK_ENTRY("regist_ps5", "wrap_addend", regist_ps5_wrap_addend, 1),
    QK_ENTRY("regist_ps5", "psn_wrap_addend", regist_ps5_psn_wrap_addend, 1),
    QK_ENTRY("client", "ps5_client_type", ps5_client_type, 32),
};

#undef QK_ENTRY

std::string full_name(const Entry& e) {
  return std::string(e.section) + "." + e.name;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Strips \r as well as blanks, so files with CRLF line ends parse like LF ones.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Digits are key material, so they are overwritten before the string is emptied.
void wipe(std::string& s) {
  if (!s.empty()) platform::secure_wipe(s.data(), s.size());
  s.clear();
}

// Collects the hexadecimal digits of every entry, then checks and decodes them.
class Parser {
 public:
  Parser(std::string_view source, std::string* error) : source_(source), error_(error) {}
  // Wipes every entry's digits, on success and failure alike.
  ~Parser() {
    for (std::string& digits : digits_) wipe(digits);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // line_no counts every line, blank and comment lines included, so messages point at the file's
  // real lines. Only a line whose first non-blank character is # is a comment; a # after a value
  // is rejected as a non-hexadecimal character.
  bool parse(std::string_view text, QuorinKeyMaterial* out) {
    std::size_t line_no = 0;
    bool header_seen = false;
    while (!text.empty()) {
      const std::size_t nl = text.find('\n');
      const std::string_view raw = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      ++line_no;
      const std::string_view line = trim(raw);
      if (line.empty() || line.front() == '#') continue;
      if (!header_seen) {
        if (!check_header(line, line_no)) return false;
        header_seen = true;
        continue;
      }
      if (!parse_line(raw, line, line_no)) return false;
    }
    if (!header_seen)
      return fail_line(1, "not a key-material file (the first line must be \"" + expected_header() + "\")");
    return decode(out);
  }

 private:
  static std::string expected_header() {
    return std::string(kKeyMaterialMagic) + " " + std::to_string(kKeyMaterialVersion);
  }

  bool check_header(std::string_view line, std::size_t line_no) {
    if (line == expected_header()) return true;
    // The magic followed by a blank and something else is taken as another format version and
    // reported as such; any other line is a foreign file.
    if (line.starts_with(kKeyMaterialMagic) && line.size() > kKeyMaterialMagic.size() &&
        is_blank(line[kKeyMaterialMagic.size()])) {
      return fail_line(line_no, "format version " + std::string(trim(line.substr(kKeyMaterialMagic.size()))) +
                                    " is not supported (this program reads version " +
                                    std::to_string(kKeyMaterialVersion) + ")");
    }
    return fail_line(line_no, "not a key-material file (the first line must be \"" + expected_header() + "\")");
  }

  bool parse_line(std::string_view raw, std::string_view line, std::size_t line_no) {
    if (line.front() == '[') {
      if (line.back() != ']') return fail_line(line_no, "a section line must end with ']'");
      // Entering a section forgets the current entry, so an indented line right after it is
      // rejected rather than appended.
      section_ = std::string(trim(line.substr(1, line.size() - 2)));
      current_ = -1;
      for (const Entry& e : kEntries) {
        if (section_ == e.section) return true;
      }
      return fail_line(line_no, "unknown section [" + section_ + "]");
    }
    // Indentation is judged on the raw line before trimming: a line starting with a blank
    // continues the last entry.
    if (is_blank(raw.front())) {
      if (current_ < 0) return fail_line(line_no, "an indented line continues no entry");
      return append_hex(line, line_no);
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail_line(line_no, "expected 'name = hexadecimal value'");
    const std::string name(trim(line.substr(0, eq)));
    if (section_.empty()) return fail_line(line_no, "entry '" + name + "' is outside a section");
    current_ = -1;
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
      if (section_ == kEntries[i].section && name == kEntries[i].name) current_ = static_cast<int>(i);
    }
    const std::string full = section_ + "." + name;
    if (current_ < 0) return fail_line(line_no, "unknown entry '" + full + "'");
    // Each entry may appear once; seen_ also lets decode report entries that never appeared.
    if (seen_[static_cast<std::size_t>(current_)]) return fail_line(line_no, "entry '" + full + "' appears twice");
    seen_[static_cast<std::size_t>(current_)] = true;
    // The value may be empty here, with all digits on the following indented lines, which is how
    // key_material_format writes tables.
    return append_hex(line.substr(eq + 1), line_no);
  }

  bool append_hex(std::string_view value, std::size_t line_no) {
    const Entry& e = kEntries[static_cast<std::size_t>(current_)];
    std::string& digits = digits_[static_cast<std::size_t>(current_)];
    for (const char c : value) {
      // Blanks and \r inside a value are ignored, so digits may be grouped, as in 01 02 03.
      if (is_blank(c) || c == '\r') continue;
      if (platform::hex_digit_value(c) < 0) {
        return fail_line(line_no, "entry '" + full_name(e) + "' holds a character that is not hexadecimal");
      }
      // A runaway value is reported by its size below; no need to keep all of it.
      if (digits.size() <= e.size * 2)
        digits.push_back(c);
      else
        ++extra_digits_[static_cast<std::size_t>(current_)];
    }
    return true;
  }

  bool decode(QuorinKeyMaterial* out) {
    auto* base = reinterpret_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
      const Entry& e = kEntries[i];
      const std::string& digits = digits_[i];
      // Entries are checked in table order and the first problem ends decoding; bytes already
      // written stay in out until key_material_parse wipes it.
      if (!seen_[i]) return fail("entry '" + full_name(e) + "' is missing");
      const std::size_t count = digits.size() + extra_digits_[i];
      // The odd count is reported before the byte count, so 31 digits for a 16-byte entry is
      // reported as odd, not as 15 bytes.
      if (count % 2 != 0) return fail("entry '" + full_name(e) + "' has an odd number of hexadecimal digits");
      if (count / 2 != e.size) {
        return fail("entry '" + full_name(e) + "' holds " + std::to_string(count / 2) + " bytes, but needs " +
                    std::to_string(e.size));
      }
      for (std::size_t b = 0; b < e.size; ++b) {
        base[e.offset + b] = static_cast<std::uint8_t>(platform::hex_digit_value(digits[2 * b]) << 4 |
                                                       platform::hex_digit_value(digits[2 * b + 1]));
      }
    }
    return true;
  }

  bool fail_line(std::size_t line_no, const std::string& what) {
    return fail("line " + std::to_string(line_no) + ": " + what);
  }

  bool fail(const std::string& what) {
    // error may be null, in which case only false comes back; each message starts with the source
    // name.
    if (error_) *error_ = std::string(source_) + ": " + what;
    return false;
  }

  std::string_view source_;
  std::string* error_;
  std::string section_;
  int current_ = -1;
  std::array<bool, kEntries.size()> seen_{};
  std::array<std::string, kEntries.size()> digits_;
  std::array<std::size_t, kEntries.size()> extra_digits_{};
};

}  // namespace

// The whole struct starts zeroed and is wiped on destruction.
QuorinKeyMaterial::QuorinKeyMaterial() {
  platform::secure_wipe(this, sizeof(*this));
}

QuorinKeyMaterial::~QuorinKeyMaterial() {
  platform::secure_wipe(this, sizeof(*this));
}

QuorinError key_material_parse(std::string_view text, std::string_view source, QuorinKeyMaterial* out,
                               std::string* error) {
  Parser parser(source, error);
  if (!parser.parse(text, out)) {
    // On any failure the whole output is wiped, including entries decoded before the error.
    platform::secure_wipe(out, sizeof(*out));
    return QUORIN_ERR_INVALID_DATA;
  }
  return QUORIN_ERR_SUCCESS;
}

std::string key_material_format(const QuorinKeyMaterial& keys) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(&keys);
  std::string out = std::string(kKeyMaterialMagic) + " " + std::to_string(kKeyMaterialVersion) + "\n";
  out += "# Protocol key material for ostrel-engine; see docs/keys.md.\n";
  const char* section = "";
  for (const Entry& e : kEntries) {
    // A section header is written whenever the section changes, so the entries of one section must
    // stay adjacent in kEntries to share one header.
    if (std::string_view(section) != e.section) {
      section = e.section;
      out += "\n[" + std::string(section) + "]\n";
    }
    out += std::string(e.name) + " =";
    // A value longer than its row is written as a table: name = followed by indented lines of row
    // bytes each. A shorter value stays on the name's line after one space. A 32-byte entry with
    // row 16 gives two indented lines of 32 digits, and a 1-byte entry gives name = xx.
    const bool table = e.size > e.row;
    for (std::size_t b = 0; b < e.size; ++b) {
      if (b % e.row == 0) out += table ? "\n  " : " ";
      // Two characters are appended first, then the byte's digits are written into them in place.
      out.resize(out.size() + 2);
      platform::hex_encode_to({base + e.offset + b, 1}, out.data() + out.size() - 2);
    }
    out += "\n";
  }
  return out;
}

QuorinError key_material_generate_random(QuorinKeyMaterial* out) {
  // Every byte of the struct is random, the one-byte addends included; any non-zero result from
  // random_bytes is an error.
  if (random_bytes(reinterpret_cast<std::uint8_t*>(out), sizeof(*out)) != 0) return QUORIN_ERR_UNKNOWN;
  return QUORIN_ERR_SUCCESS;
}

std::string key_material_ps5_client_type(const QuorinKeyMaterial& keys) {
  return platform::hex_encode(keys.ps5_client_type);
}

}  // namespace quorin
