// A small valid PNG for the avatar downloads.
#pragma once

#include <cstdint>
#include <string>

namespace service_sim {

// A width × height picture of one RGB colour.
std::string MakePng(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace service_sim
