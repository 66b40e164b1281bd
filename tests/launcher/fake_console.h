// The fake engine's "console" mode (see fake_console.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

int RunFakeConsole();

// Reads exactly n bytes of standard input; false at its end.
bool ReadExact(std::uint8_t* out, std::size_t n);
