// The linked consoles and the PSN account id, kept protected in registration.dat.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class SecretVault;
}

namespace corvane {

struct LinkedConsole {
  std::uint32_t target = 0;
  std::array<std::uint8_t, 6> mac{};
  std::array<std::uint8_t, 16> regist_key{};
  std::array<std::uint8_t, 16> rp_key{};
  std::uint32_t key_type = 0;
  std::uint32_t pin = 0;
  std::string name;  // at most 255 bytes are stored

  LinkedConsole() = default;
  LinkedConsole(const LinkedConsole&) = default;
  LinkedConsole& operator=(const LinkedConsole&) = default;
  ~LinkedConsole();  // the keys do not outlive the record
};

// The console id: the MAC as 12 upper-case hexadecimal digits.
std::string ConsoleId(const std::array<std::uint8_t, 6>& mac);

struct LinkStore {
  static constexpr std::size_t kMaxConsoles = 256;

  bool account_id_set = false;
  std::array<std::uint8_t, 8> account_id{};
  std::vector<LinkedConsole> consoles;

  // A record for a MAC already present replaces it in place. False when the
  // list is full.
  bool AddOrReplace(const LinkedConsole& console);
  // By console id, compared without regard to case; null when absent.
  const LinkedConsole* Find(std::string_view id) const;
  void RemoveAll() { consoles.clear(); }
};

inline constexpr std::string_view kRegistrationFile = "registration.dat";
inline constexpr std::string_view kRegistrationDescription = "CORVANE Registration Data";

// Decodes a plaintext (the older 50- and 58-byte single-link forms, or
// "CVR3"). On any violation the list is emptied and false returned.
bool ParseLinks(std::span<const std::uint8_t> plain, LinkStore& store);
// The "CVR3" plaintext.
std::vector<std::uint8_t> SerializeLinks(const LinkStore& store);

// A file that cannot be read, opened or parsed gives no links and false; the
// file itself is left as it is.
bool LoadLinks(const std::string& path, platform::SecretVault& vault, LinkStore& store);
// Protected and atomic: a failed save leaves the previous file whole.
bool SaveLinks(const std::string& path, platform::SecretVault& vault, const LinkStore& store);

}  // namespace corvane
