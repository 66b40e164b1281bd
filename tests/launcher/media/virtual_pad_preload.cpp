// Preloaded into the launcher by tests that run it as its own program
// (LD_PRELOAD): plugs in one SDL virtual game controller once the launcher
// has started SDL's controller support, and holds its buttons and axes as
// the file that VIRTUAL_PAD_STATE names says. Each line of that file is
// "button N V" or "axis N V" (SDL game-controller button or axis index,
// value); the whole file is applied again whenever it changes, so a test
// rewrites it to press or release. Everything happens on the thread that
// polls SDL's events, as the launcher's own controller code does.
#include <SDL.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gamepad_desc.h"

namespace {

struct Pad {
  std::string path;
  SDL_Joystick* joystick = nullptr;
  bool failed = false;
  timespec seen_mtime{};
  off_t seen_size = -1;
  Uint32 checked_ms = 0;
};

Pad* ThePad() {
  static Pad* const pad = []() -> Pad* {
    const char* path = std::getenv("VIRTUAL_PAD_STATE");
    if (!path || !*path) return nullptr;
    // Lives as long as the process: events are polled until its end.
    return new Pad{path};
  }();
  return pad;
}

bool Attach(Pad& p) {
  const SDL_VirtualJoystickDesc d = media_test::GamepadDesc("Test virtual pad", 0x1234, 0x5601);
  const int index = SDL_JoystickAttachVirtualEx(&d);
  if (index < 0) return false;
  p.joystick = SDL_JoystickOpen(index);
  if (!p.joystick) return false;
  media_test::RestTriggers(p.joystick);
  std::fprintf(stderr, "virtual pad: attached\n");
  return true;
}

void ApplyState(Pad& p) {
  struct stat st {};
  if (::stat(p.path.c_str(), &st) != 0) return;
  if (st.st_size == p.seen_size && st.st_mtim.tv_sec == p.seen_mtime.tv_sec &&
      st.st_mtim.tv_nsec == p.seen_mtime.tv_nsec)
    return;
  p.seen_size = st.st_size;
  p.seen_mtime = st.st_mtim;
  std::ifstream in(p.path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind;
    int index = -1, value = 0;
    if (!(fields >> kind >> index >> value) || index < 0) continue;
    if (kind == "button" && index < SDL_CONTROLLER_BUTTON_MAX)
      SDL_JoystickSetVirtualButton(p.joystick, index, value ? 1 : 0);
    else if (kind == "axis" && index < SDL_CONTROLLER_AXIS_MAX)
      SDL_JoystickSetVirtualAxis(p.joystick, index, static_cast<Sint16>(value));
  }
}

void Step() {
  Pad* p = ThePad();
  if (!p || p->failed) return;
  if (!p->joystick) {
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return;
    if (!Attach(*p)) {
      p->failed = true;
      std::fprintf(stderr, "virtual pad: could not attach: %s\n", SDL_GetError());
      return;
    }
  }
  const Uint32 now = SDL_GetTicks();
  if (now - p->checked_ms < 50) return;
  p->checked_ms = now;
  ApplyState(*p);
}

using PollFn = int (*)(SDL_Event*);

}  // namespace

extern "C" __attribute__((visibility("default"))) int SDL_PollEvent(SDL_Event* event) {
  static const PollFn real = reinterpret_cast<PollFn>(::dlsym(RTLD_NEXT, "SDL_PollEvent"));
  Step();
  return real ? real(event) : 0;
}
