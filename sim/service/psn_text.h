// Text forms the PSN exchanges use, written here on their own: Base64,
// percent-encoding, hexadecimal and the UUIDv4 shape.
#pragma once

#include <optional>
#include <string>

namespace service_sim {

std::string Base64(const std::string& bytes);
// Strict standard Base64 with padding; nothing for anything else.
std::optional<std::string> Unbase64(const std::string& text);
// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%XX" in upper case.
std::string PercentEncode(const std::string& text);
// "%XX" to a byte and "+" to a space; nothing for a bad escape.
std::optional<std::string> PercentDecode(const std::string& text);
std::string RandomBytes(std::size_t n);
std::string Hex(const std::string& bytes, bool upper);
bool IsHex(const std::string& text, std::size_t digits, bool lower_only);
// 36 characters, "-" at 8, 13, 18 and 23, "4" at 14, one of "89ab" at 19.
bool IsUuid4(const std::string& text);
std::string RandomUuid4();

}  // namespace service_sim
