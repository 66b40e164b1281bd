#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <memory>

namespace platform {

namespace {
struct PatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;
}  // namespace

std::string find_font_file(const std::string& family, bool bold) {
  // FcInitLoadConfigAndFonts per call keeps no process-wide fontconfig state;
  // it runs once per font slot and scale change, which is rare.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return {};
  std::string path;
  Pattern pattern(FcPatternCreate());
  if (pattern) {
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    Pattern match(FcFontMatch(config, pattern.get(), &result));
    FcChar8* found_family = nullptr;
    FcChar8* file = nullptr;
    int weight = 0;
    if (match && FcPatternGetString(match.get(), FC_FAMILY, 0, &found_family) == FcResultMatch &&
        FcPatternGetString(match.get(), FC_FILE, 0, &file) == FcResultMatch &&
        strcasecmp(reinterpret_cast<const char*>(found_family), family.c_str()) == 0) {
      // A bold request answered by a regular face would draw buttons thin.
      const bool weight_ok = FcPatternGetInteger(match.get(), FC_WEIGHT, 0, &weight) != FcResultMatch ||
                             (bold ? weight >= FC_WEIGHT_DEMIBOLD : weight < FC_WEIGHT_DEMIBOLD);
      if (weight_ok) path = reinterpret_cast<const char*>(file);
    }
  }
  FcConfigDestroy(config);
  return path;
}

}  // namespace platform
