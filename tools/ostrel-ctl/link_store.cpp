/*
 * Keeps linked consoles in one protected file: each link is a tab-separated line of eight fields,
 * and the whole text is sealed by a SecretVault whose key file sits beside the data file. save
 * reads every existing link back through load, drops any with the same MAC, reserialises, protects
 * and writes atomically with private access; load reverses this and yields an empty list when the
 * file is missing or will not open. Plaintext copies and the key arrays of each StoredLink are
 * wiped with secure_zero once finished with.
 */
#include "link_store.h"

#include <cstdlib>
#include <sstream>

#include "platform/files.h"
#include "platform/secret_vault.h"
#include "quorin/hex.h"

namespace ctl {

namespace {

constexpr const char* kDescription = "ostrel-ctl linked consoles";
constexpr std::size_t kMaxFile = 1 << 20;

// Names cannot hold the field separator: a tab or line break becomes a blank.
std::string clean(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

std::string serialise(const std::vector<StoredLink>& links) {
  std::string out;
  for (const auto& l : links) {
    // Field order must match parse's indices: MAC 0, target 1, nickname 2, address 3, registration
    // key 4, RP key 5, key type 6, PIN 7.
    out += quorin::hex_encode(l.mac) + '\t' + std::to_string(l.target) + '\t' + clean(l.nickname) + '\t' +
           clean(l.address) + '\t' + quorin::hex_encode(l.regist_key) + '\t' + quorin::hex_encode(l.rp_key) + '\t' +
           std::to_string(l.rp_key_type) + '\t' + std::to_string(l.console_pin) + '\n';
  }
  return out;
}

std::vector<StoredLink> parse(const std::string& text) {
  std::vector<StoredLink> links;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t start = 0;
    // Every tab ends a field and the text after the last tab is the final one, so a valid line has
    // exactly seven tabs.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    // A line with the wrong field count or bad hex is skipped rather than failing the load, so one
    // damaged line loses only its own link.
    if (f.size() != 8) continue;
    StoredLink l;
    if (!quorin::hex_decode_exact(f[0], l.mac) || !quorin::hex_decode_exact(f[4], l.regist_key) ||
        !quorin::hex_decode_exact(f[5], l.rp_key))
      continue;
    // strtoul gives 0 for text that is not a number, so a bad target, key type or PIN becomes 0
    // instead of rejecting the line.
    l.target = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    l.nickname = f[2];
    l.address = f[3];
    l.rp_key_type = static_cast<std::uint32_t>(std::strtoul(f[6].c_str(), nullptr, 10));
    l.console_pin = static_cast<std::uint32_t>(std::strtoul(f[7].c_str(), nullptr, 10));
    links.push_back(std::move(l));
  }
  return links;
}

platform::SecretVault make_vault(const std::string& key_file) {
  platform::SecretVault::Options options;
  options.key_file = key_file;
  // A command-line tool must never wait on a keyring prompt.
  options.use_keyring = false;
  return platform::SecretVault(options);
}

}  // namespace

StoredLink::~StoredLink() {
  platform::secure_zero(regist_key.data(), regist_key.size());
  platform::secure_zero(rp_key.data(), rp_key.size());
}

std::string format_mac(const std::array<std::uint8_t, 6>& mac) {
  std::string s;
  for (std::size_t i = 0; i < mac.size(); i++) {
    if (i) s += ':';
    s += quorin::hex_encode({&mac[i], 1});
  }
  return s;
}

LinkStore::LinkStore(std::string path) : path_(std::move(path)) {
  if (path_.empty()) {
    const std::string dir = platform::user_config_dir() + "/corvane/ostrel-ctl";
    path_ = dir + "/links.dat";
  }
  const auto slash = path_.find_last_of('/');
  // Example: /home/u/x/links.dat gives key file /home/u/x/links.key; a bare links.dat gives
  // ./links.key.
  key_file_ = (slash == std::string::npos ? std::string(".") : path_.substr(0, slash)) + "/links.key";
}

std::vector<StoredLink> LinkStore::load() const {
  const auto blob = platform::read_file(path_, kMaxFile);
  if (!blob) return {};
  auto vault = make_vault(key_file_);
  auto plain = vault.unprotect(*blob, kDescription);
  if (!plain) return {};
  std::string text(plain->begin(), plain->end());
  platform::secure_zero(plain->data(), plain->size());
  auto links = parse(text);
  platform::secure_zero(text.data(), text.size());
  return links;
}

bool LinkStore::save(const StoredLink& link, std::string* error) const {
  // load gives an empty list both for a missing file and for one that does not open, so in either
  // case the file written holds only this link.
  std::vector<StoredLink> links = load();
  // Removing a same-MAC link before appending keeps one entry per console and puts the updated one
  // last.
  std::erase_if(links, [&](const StoredLink& l) { return l.mac == link.mac; });
  links.push_back(link);
  std::string text = serialise(links);

  const auto slash = path_.find_last_of('/');
  if (slash != std::string::npos && !platform::make_dirs(path_.substr(0, slash))) {
    *error = "cannot create the folder of " + path_;
    return false;
  }
  auto vault = make_vault(key_file_);
  auto blob = vault.protect({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kDescription);
  // The plaintext is wiped whether protect succeeded or not.
  platform::secure_zero(text.data(), text.size());
  if (!blob) {
    *error = "cannot protect the keys (key file " + key_file_ + ")";
    return false;
  }
  if (!platform::atomic_write(path_, *blob, platform::FileAccess::kPrivate)) {
    *error = "cannot write " + path_;
    return false;
  }
  return true;
}

}  // namespace ctl
