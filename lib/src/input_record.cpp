/*
 * Writes a copy of received bytes, after an optional prefix, under the folder named by
 * OSE_RECORD_INPUTS, and does nothing when that variable is unset.
 */
#include "input_record.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace quorin {

namespace {

// Read once: recording is chosen for the whole process when it starts.
const std::optional<std::string>& record_dir() {
  static const std::optional<std::string> dir = platform::env("OSE_RECORD_INPUTS");
  return dir;
}

}  // namespace

bool input_recording() {
  return record_dir().has_value();
}

void record_input(const char* kind, std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
  if (!input_recording()) return;
  std::vector<std::uint8_t> file(prefix.begin(), prefix.end());
  file.insert(file.end(), bytes.begin(), bytes.end());
  // The file name is the 64-bit FNV-1a hash of prefix and bytes as 16 hex digits, so the same
  // input always lands on the same path.
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const std::uint8_t b : file) hash = (hash ^ b) * 0x100000001b3ull;
  char name[17];
  std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(hash));
  const std::string folder = *record_dir() + "/" + kind;
  // If the folder cannot be created, the input is dropped without notice.
  if (!platform::make_dirs(folder)) return;
  platform::write_file(folder + "/" + name, file, platform::FileAccess::kShared);
}

}  // namespace quorin
