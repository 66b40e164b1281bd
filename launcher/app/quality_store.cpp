#include "quality_store.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/files.h"
#include "text_lines.h"

namespace corvane {

namespace {
constexpr std::string_view kCurrentPrefix = "q2|";
// Levels written without the prefix counted from 2 lower.
constexpr int kOlderScaleOffset = 2;
constexpr std::size_t kMaxQualityFile = 16u * 1024 * 1024;
}  // namespace

QualityLevels ParseQuality(std::string_view text) {
  QualityLevels levels;
  // Older lines only fill keys that no current line sets, wherever they stand.
  QualityLevels older;
  ForEachLine(text, [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const auto value = ParseInt32(line.substr(eq + 1));
    if (!value) return;
    std::string_view key = line.substr(0, eq);
    if (key.substr(0, kCurrentPrefix.size()) == kCurrentPrefix) {
      key.remove_prefix(kCurrentPrefix.size());
      levels[std::string(key)] = std::clamp(*value, 0, 5);
    } else {
      // Clamped before the offset is added, so that values near the int32 limits cannot overflow.
      older.try_emplace(std::string(key),
                        std::clamp(*value, -kOlderScaleOffset, 5 - kOlderScaleOffset) + kOlderScaleOffset);
    }
  });
  for (auto& [key, level] : older) levels.try_emplace(key, level);
  return levels;
}

std::string FormatQuality(const QualityLevels& levels) {
  std::string out;
  for (const auto& [key, level] : levels)
    out.append(kCurrentPrefix).append(key).append("=").append(std::to_string(level)).append("\n");
  return out;
}

QualityLevels LoadQuality(const std::string& path) {
  auto bytes = platform::read_file(path, kMaxQualityFile);
  if (!bytes) return {};
  return ParseQuality(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

void SaveQuality(const std::string& path, const QualityLevels& levels) {
  const std::string text = FormatQuality(levels);
  platform::write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                       platform::FileAccess::kShared);
}

}  // namespace corvane
