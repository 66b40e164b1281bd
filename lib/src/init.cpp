#include <openssl/rand.h>

#include "quorin/quorin.h"

namespace quorin {

QuorinError quorin_lib_init() {
  // The generator must be seeded before the first session draws keys from it.
  if (RAND_status() != 1 && RAND_poll() != 1) return QUORIN_ERR_UNKNOWN;
  return QUORIN_ERR_SUCCESS;
}

}  // namespace quorin
