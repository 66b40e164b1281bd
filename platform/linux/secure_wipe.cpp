/*
 * Zeroes memory with explicit_bzero, skipping null or empty ranges.
 */
#include "platform/secure_wipe.h"

#include <string.h>

namespace platform {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace platform
