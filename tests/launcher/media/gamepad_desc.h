// Test helper: the description of an SDL virtual game controller with every
// standard button and axis, for the tests that plug one in.
#pragma once

#include <SDL.h>

namespace media_test {

inline SDL_VirtualJoystickDesc GamepadDesc(const char* name, Uint16 vendor, Uint16 product) {
  SDL_VirtualJoystickDesc d{};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.vendor_id = vendor;
  d.product_id = product;
  d.name = name;
  return d;
}

// Triggers at rest: the virtual axis spans the full range.
inline void RestTriggers(SDL_Joystick* joystick) {
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
}

}  // namespace media_test
