// Standard Base64 ("A-Z a-z 0-9 + /" with "=" padding). Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorin/error.h"

namespace quorin {

// Writes the encoding and a terminating NUL; "Buffer too small" when both do not fit out_size.
QuorinError base64_encode(const std::uint8_t* data, std::size_t length, char* out, std::size_t out_size);

// Decodes text, skipping line feeds and stopping at the first "=". Any other
// byte outside the alphabet, or a lone character in the last group, is
// "Invalid data"; output beyond *inout_size is "Buffer too small". On success
// *inout_size becomes the number of bytes written.
QuorinError base64_decode(const char* text, std::size_t length, std::uint8_t* out, std::size_t* inout_size);

}  // namespace quorin
