// The plaintext of registration.dat, as the vault hands it back (a file from
// an older version, or one damaged on disk).
#include <cstddef>
#include <cstdint>
#include <span>

#include "link_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::LinkStore store;
  if (!corvane::ParseLinks(std::span(data, size), store)) return 0;
  // Whatever was accepted is saved in the current form and read back whole.
  corvane::LinkStore again;
  if (!corvane::ParseLinks(corvane::SerializeLinks(store), again) || again.consoles.size() != store.consoles.size())
    __builtin_trap();
  return 0;
}
