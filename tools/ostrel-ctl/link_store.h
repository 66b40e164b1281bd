// The consoles ostrel-ctl has linked, kept protected for the current user so
// that later commands (wake, play) find their keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

struct StoredLink {
  std::array<std::uint8_t, 6> mac{};
  std::uint32_t target = 0;
  std::string nickname;
  std::string address;
  std::array<std::uint8_t, 16> regist_key{};
  std::array<std::uint8_t, 16> rp_key{};
  std::uint32_t rp_key_type = 0;
  std::uint32_t console_pin = 0;
  ~StoredLink();  // wipes the keys
};

class LinkStore {
 public:
  // path empty: the default file in the user's configuration folder.
  explicit LinkStore(std::string path);

  // Every stored link, newest last; empty when there is no file or it does not open.
  std::vector<StoredLink> load() const;
  // Adds the link, replacing one with the same MAC. False with *error set on failure.
  bool save(const StoredLink& link, std::string* error) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string key_file_;
};

std::string format_mac(const std::array<std::uint8_t, 6>& mac);

}  // namespace ctl
