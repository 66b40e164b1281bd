// Protocol key material: the HMAC keys, derivation tables, masks, addend bases
// and the PS5 client-type identifier that the console checks but that this
// library does not carry. They are loaded at run time from a text file whose
// format docs/keys.md describes; nothing here has a built-in value.
//
// A QuorinKeyMaterial is filled once and then only read, so any number of
// threads may share one through a const pointer. Its bytes are wiped when it
// is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorin/error.h"

namespace quorin {

// First line of every key-material file, followed by the format version.
inline constexpr std::string_view kKeyMaterialMagic = "quorin-key-material";
inline constexpr int kKeyMaterialVersion = 1;

struct QuorinKeyMaterial {
  // RpCipher IV: HMAC-SHA256 keys by target.
  std::uint8_t iv_key_ps4_pre10[16];  // targets 800 and 900
  std::uint8_t iv_key_ps5_1[16];      // target 1000100
  std::uint8_t iv_key_other[16];      // every other target

  // Session derivation, PS4 before 10.
  std::uint8_t session_ps4_pre10_ambassador_mask[16];
  std::uint8_t session_ps4_pre10_key_mask[16];
  std::uint8_t session_ps4_pre10_ambassador_addend;  // grows by one per position
  std::uint8_t session_ps4_pre10_key_addend;         // shrinks by one per position

  // Session derivation, PS4 from 10 and PS5: 32 rows of 16 bytes (row r at 16*r).
  std::uint8_t session_ps4_ambassador_table[512];
  std::uint8_t session_ps4_key_table[512];
  std::uint8_t session_ps5_ambassador_table[512];
  std::uint8_t session_ps5_key_table[512];
  std::uint8_t session_ps4_ambassador_addend;  // each grows by one per position
  std::uint8_t session_ps4_key_addend;
  std::uint8_t session_ps5_ambassador_addend;
  std::uint8_t session_ps5_key_addend;

  // Registration, PS4 before 10.
  std::uint8_t regist_ps4_pre10_key[16];
  std::uint8_t regist_ps4_pre10_wrap_mask[16];
  std::uint8_t regist_ps4_pre10_wrap_addend;  // grows by one per position

  // Registration, PS4 from 10 and PS5: 16 rows by 32 columns (row r, column c at 32*r + c).
  std::uint8_t regist_ps4_key_table[512];
  std::uint8_t regist_ps4_wrap_table[512];
  std::uint8_t regist_ps5_key_table[512];
  std::uint8_t regist_ps5_wrap_table[512];
  std::uint8_t regist_ps4_wrap_addend;  // local wrap: grows by one per position
  std::uint8_t regist_ps5_wrap_addend;
  std::uint8_t regist_ps4_psn_wrap_addend;  // PSN wrap: shrinks by one per position
  std::uint8_t regist_ps5_psn_wrap_addend;

  // The PS5 client-type identifier; it travels as 64 lower-case hexadecimal characters.
  std::uint8_t ps5_client_type[32];

  QuorinKeyMaterial();
  QuorinKeyMaterial(const QuorinKeyMaterial&) = default;
  QuorinKeyMaterial& operator=(const QuorinKeyMaterial&) = default;
  ~QuorinKeyMaterial();
};

// Parses the text of a key-material file. Every entry must be present exactly
// once with its exact size; unknown entries are refused so that a misspelt
// name cannot leave a value unset. On failure returns "Invalid data" and sets
// *error to a sentence that begins with source (the file's name) and names the
// bad entry or line; *out is then left wiped.
QuorinError key_material_parse(std::string_view text, std::string_view source, QuorinKeyMaterial* out,
                               std::string* error);

// The file text for the given material, in the documented layout.
std::string key_material_format(const QuorinKeyMaterial& keys);

// Fills every entry with fresh random bytes: material for tests and for the
// simulated console, which a real console will refuse.
QuorinError key_material_generate_random(QuorinKeyMaterial* out);

// The PS5 client-type identifier as the 64-character text the wire carries.
std::string key_material_ps5_client_type(const QuorinKeyMaterial& keys);

}  // namespace quorin
