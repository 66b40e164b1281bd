// System fonts by family name.
#pragma once

#include <string>

namespace platform {

// The file of the installed font whose family is exactly `family` (compared
// without regard to case) in the given weight; empty when no such font is
// installed. A near match of another family does not count, so that the
// caller's own fallback decides what replaces a missing font.
std::string find_font_file(const std::string& family, bool bold);

}  // namespace platform
