/*
 * Converts the link list to and from its plaintext and looks consoles up by MAC or console id. The
 * plaintext is a "CVR3" header holding the account id and a record count, then for each console a
 * 50-byte fixed part and a length-prefixed name. The older 50- and 58-byte single-link plaintexts
 * are still read. All integers are little-endian.
 */
#include "link_store.h"

#include <cstring>

#include "platform/hex.h"
#include "wipe.h"

namespace corvane {

namespace {

// Target at 0, MAC at 4, regist key at 10, rp key at 26, key type at 42, PIN at 46: 4+6+16+16+4+4
// = 50.
constexpr std::size_t kRecordFixed = 50;  // target .. PIN
constexpr std::size_t kOlderSingle = 50;
constexpr std::size_t kOlderWithAccount = 58;
// 4+1+8+4 = 17, with the count at offset 13.
constexpr std::size_t kHeader = 17;  // "CVR3", flag, account id, count
constexpr std::size_t kMaxName = 255;

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void ReadFixed(const std::uint8_t* p, LinkedConsole& c) {
  c.target = get_u32(p);
  std::memcpy(c.mac.data(), p + 4, 6);
  std::memcpy(c.regist_key.data(), p + 10, 16);
  std::memcpy(c.rp_key.data(), p + 26, 16);
  c.key_type = get_u32(p + 42);
  c.pin = get_u32(p + 46);
}

// At most 255 bytes, never ending inside a UTF-8 sequence.
std::size_t StoredNameLength(const std::string& name) {
  // A cut name steps back while the byte at the cut is a continuation byte (10xxxxxx). Example: a
  // 2-byte character at offsets 254 and 255 gives 254.
  std::size_t n = std::min(name.size(), kMaxName);
  if (n < name.size())
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  return n;
}

bool ParseCvr3(std::span<const std::uint8_t> p, LinkStore& store) {
  if (p.size() < kHeader || std::memcmp(p.data(), "CVR3", 4) != 0) return false;
  store.account_id_set = p[4] != 0;
  std::memcpy(store.account_id.data(), p.data() + 5, 8);
  const std::uint32_t count = get_u32(p.data() + 13);
  if (count > LinkStore::kMaxConsoles) return false;
  std::size_t pos = kHeader;
  for (std::uint32_t i = 0; i < count; i++) {
    // At least 51 bytes must remain: the fixed part and the name-length byte. pos never passes
    // p.size(), so the subtraction cannot wrap.
    if (p.size() - pos <= kRecordFixed) return false;
    LinkedConsole c;
    ReadFixed(p.data() + pos, c);
    const std::size_t name_len = p[pos + kRecordFixed];
    pos += kRecordFixed + 1;
    if (p.size() - pos < name_len) return false;
    c.name.assign(reinterpret_cast<const char*>(p.data() + pos), name_len);
    pos += name_len;
    store.consoles.push_back(std::move(c));
  }
  return true;
}

}  // namespace

LinkedConsole::~LinkedConsole() {
  Wipe(std::span(regist_key));
  Wipe(std::span(rp_key));
}

std::string ConsoleId(const std::array<std::uint8_t, 6>& mac) {
  return platform::hex_encode(mac, true);
}

bool LinkStore::AddOrReplace(const LinkedConsole& console) {
  for (auto& c : consoles)
    if (c.mac == console.mac) {
      // Replacing keeps the console's place in the list, and a full list still accepts a
      // replacement.
      c = console;
      return true;
    }
  if (consoles.size() >= kMaxConsoles) return false;
  consoles.push_back(console);
  return true;
}

const LinkedConsole* LinkStore::Find(std::string_view id) const {
  auto upper = [](char ch) { return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch; };
  for (const auto& c : consoles) {
    // The stored id is upper case; the argument is upper-cased one ASCII letter at a time, so
    // "a1b2..." matches "A1B2...".
    const std::string own = ConsoleId(c.mac);
    if (own.size() == id.size() &&
        std::equal(own.begin(), own.end(), id.begin(), [&](char a, char b) { return a == upper(b); }))
      return &c;
  }
  return nullptr;
}

bool ParseLinks(std::span<const std::uint8_t> p, LinkStore& store) {
  store = LinkStore{};
  // A "CVR3" plaintext is 17 bytes, or at least 68 with one record, so these two sizes never
  // belong to it.
  if (p.size() == kOlderSingle || p.size() == kOlderWithAccount) {
    LinkedConsole c;
    ReadFixed(p.data(), c);
    store.consoles.push_back(std::move(c));
    if (p.size() == kOlderWithAccount) {
      store.account_id_set = true;
      std::memcpy(store.account_id.data(), p.data() + kRecordFixed, 8);
    }
    return true;
  }
  if (!ParseCvr3(p, store)) {
    // ParseCvr3 may have pushed records and set the account id before failing; resetting makes
    // every failure leave an empty store.
    store = LinkStore{};
    return false;
  }
  return true;
}

std::vector<std::uint8_t> SerializeLinks(const LinkStore& store) {
  std::vector<std::uint8_t> out;
  std::size_t size = kHeader;
  for (const auto& c : store.consoles) size += kRecordFixed + 1 + StoredNameLength(c.name);
  // Reserved up front: a growing vector would leave copies of the keys behind.
  out.reserve(size);
  for (const char c : {'C', 'V', 'R', '3'}) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(store.account_id_set ? 1 : 0);
  out.insert(out.end(), store.account_id.begin(), store.account_id.end());
  put_u32(out, static_cast<std::uint32_t>(store.consoles.size()));
  for (const auto& c : store.consoles) {
    put_u32(out, c.target);
    out.insert(out.end(), c.mac.begin(), c.mac.end());
    out.insert(out.end(), c.regist_key.begin(), c.regist_key.end());
    out.insert(out.end(), c.rp_key.begin(), c.rp_key.end());
    put_u32(out, c.key_type);
    put_u32(out, c.pin);
    const std::size_t n = StoredNameLength(c.name);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), c.name.begin(), c.name.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

}  // namespace corvane
