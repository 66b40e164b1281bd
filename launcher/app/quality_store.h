// quality.ini: the learned stream quality level (0 to 5) per network key.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvane {

using QualityLevels = std::map<std::string, int>;

QualityLevels ParseQuality(std::string_view text);
// Every entry in ascending key order as "q2|" key "=" level.
std::string FormatQuality(const QualityLevels& levels);

QualityLevels LoadQuality(const std::string& path);
// Written in place; a failure is not reported (the levels are only hints).
void SaveQuality(const std::string& path, const QualityLevels& levels);

}  // namespace corvane
