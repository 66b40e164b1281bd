#include "url_registration.h"

#include <cstdint>
#include <span>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace corvane {

namespace {

constexpr int kHelperTimeoutMs = 3000;

// A quoted argument of an Exec line: inside the quotes '"', '`', '$' and '\'
// take a backslash, and the entry's own string rules then double every backslash.
std::string ExecQuoted(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Desktop entries are line-based: a path with a line break cannot be written safely.
bool SingleLine(const std::string& s) {
  return s.find_first_of("\r\n") == std::string::npos;
}

std::string ApplicationsFolder() {
  // XDG_DATA_HOME is used only when it is an absolute path. An empty home folder gives an empty
  // result, which makes RegisterUrlProtocol skip registration.
  if (auto v = platform::env("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return *v + "/applications";
  const std::string home = platform::home_dir();
  return home.empty() ? std::string() : home + "/.local/share/applications";
}

}  // namespace

std::string UrlHandlerEntry(const std::string& launcher_path, const std::string& icon_path) {
  std::string e = "[Desktop Entry]\n";
  e += "Type=Application\n";
  e += "Name=CORVANE\n";
  e += "Comment=URL:CORVANE AL-SAHIL\n";
  e += "Exec=" + ExecQuoted(launcher_path) + " --url %u\n";
  // An empty or multi-line icon path leaves out the Icon line instead of breaking the entry.
  if (!icon_path.empty() && SingleLine(icon_path)) e += "Icon=" + icon_path + "\n";
  e += "Terminal=false\n";
  e += "NoDisplay=true\n";
  e += "MimeType=x-scheme-handler/corvane;\n";
  return e;
}

void RegisterUrlProtocol(const std::string& launcher_path, const std::string& icon_path) {
  const std::string folder = ApplicationsFolder();
  // No folder, no launcher path, or a launcher path with a line break means nothing is written.
  if (folder.empty() || launcher_path.empty() || !SingleLine(launcher_path)) return;
  platform::make_dirs(folder);
  const std::string entry = UrlHandlerEntry(launcher_path, icon_path);
  // xdg-mime runs only after the entry exists, so the default it sets names a real file. A failed
  // write stops here.
  if (!platform::atomic_write(folder + "/corvane.desktop",
                              std::span(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()),
                              platform::FileAccess::kShared))
    return;
  if (const std::string xdg_mime = platform::find_program("xdg-mime"); !xdg_mime.empty())
    platform::run_program(xdg_mime, {"default", "corvane.desktop", "x-scheme-handler/corvane"}, kHelperTimeoutMs);
}

}  // namespace corvane
