// Overwriting secrets before their storage is released or reused.
//
// The one way the project clears keys, PINs and tokens: a plain memset of
// memory that is about to die is a dead store the optimiser may drop.
#pragma once

#include <cstddef>

namespace platform {

// Zeroes size bytes at data in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size);

// The whole of a fixed array.
template <typename T, std::size_t N>
void secure_wipe(T (&array)[N]) {
  secure_wipe(static_cast<void*>(array), sizeof(array));
}

// The elements of a contiguous container (string, vector, array, span); its size stays.
template <typename C>
requires requires(C& c) {
  c.data();
  c.size();
}
void secure_wipe(C&& c) {
  if (c.size() != 0) secure_wipe(static_cast<void*>(c.data()), c.size() * sizeof(*c.data()));
}

// The former name, kept for callers that have not moved yet.
inline void secure_zero(void* data, std::size_t size) {
  secure_wipe(data, size);
}

}  // namespace platform
