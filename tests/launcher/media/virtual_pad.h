// One SDL virtual game controller for the tests that drive the launcher's
// controller path; what SDL hands to its motors and effects is kept.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace media_test {

struct VirtualPad {
  std::vector<std::pair<Uint16, Uint16>> rumbles;
  std::vector<std::vector<std::uint8_t>> effects;
  int effect_result = 0;  // what the controller answers an effects block with
  SDL_Joystick* joystick = nullptr;
  int index = -1;

  void Attach(bool dualsense, const char* name) {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = dualsense ? 0x054c : 0x1234;
    // SDL names a controller after its mapping, which is shared by equal
    // vendor and product ids: each name gets its own product.
    d.product_id = dualsense ? 0x0ce6 : static_cast<Uint16>(0x5600 + name[0]);
    d.name = name;
    d.userdata = this;
    d.Rumble = [](void* self, Uint16 low, Uint16 high) {
      static_cast<VirtualPad*>(self)->rumbles.emplace_back(low, high);
      return 0;
    };
    d.SendEffect = [](void* self, const void* data, int size) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      auto* pad = static_cast<VirtualPad*>(self);
      pad->effects.emplace_back(p, p + size);
      return pad->effect_result;
    };
    index = SDL_JoystickAttachVirtualEx(&d);
    ASSERT_GE(index, 0) << SDL_GetError();
    joystick = SDL_JoystickOpen(index);
    ASSERT_NE(joystick, nullptr);
    // Triggers at rest: the virtual axis spans the full range.
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
  }
  // Device indexes shift as devices go, so the current one is looked up.
  void Detach() {
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
    SDL_JoystickClose(joystick);
    for (int i = 0; i < SDL_NumJoysticks(); i++)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) {
        ASSERT_EQ(SDL_JoystickDetachVirtual(i), 0);
      }
  }
};

}  // namespace media_test
