// Runs the launcher's frames as its main loop does (engine messages, then one
// frame) until a condition holds; synthetic events go in first.
#pragma once

#include <SDL.h>

#include <chrono>
#include <vector>

#include "engine_driver.h"
#include "screens.h"

namespace ui_test {

template <typename Pred>
bool RunFramesUntil(corvane::EngineDriver& engine, corvane::Screens& screens, Pred pred, int timeout_ms,
                    const std::vector<SDL_Event>& events = {}) {
  for (const auto& e : events) screens.HandleEvent(e);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    engine.Update(screens.play_active(), screens.stream_running(),
                  [&](const corvane::EngineMessage& m) { screens.OnEngineMessage(m); });
    screens.Frame(1.0 / 60);
    if (pred()) return true;
    SDL_Delay(5);
  }
  return false;
}

}  // namespace ui_test
