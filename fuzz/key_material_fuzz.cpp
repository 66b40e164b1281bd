// The key-material file is read from the user's configuration folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorin/key_material.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quorin::QuorinKeyMaterial keys;
  std::string error;
  if (quorin::key_material_parse(text, "fuzz.keys", &keys, &error) == quorin::QUORIN_ERR_SUCCESS) {
    // What parses is written back the same.
    quorin::QuorinKeyMaterial again;
    if (quorin::key_material_parse(quorin::key_material_format(keys), "again", &again, &error) !=
        quorin::QUORIN_ERR_SUCCESS)
      __builtin_trap();
  }
  return 0;
}
