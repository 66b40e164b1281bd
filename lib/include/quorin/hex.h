// Hexadecimal text for keys, MAC addresses and identifiers: the project's one
// codec (platform/hex.h), under the library's names.
#pragma once

#include "platform/hex.h"

namespace quorin {

using platform::hex_decode;
using platform::hex_decode_exact;
using platform::hex_encode;

}  // namespace quorin
