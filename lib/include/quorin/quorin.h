// Library start-up. Call once per process before any other libquorin
// operation; it is not thread-safe against itself.
#pragma once

#include "quorin/error.h"

namespace quorin {

QuorinError quorin_lib_init();

}  // namespace quorin
