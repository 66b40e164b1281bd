// Cutting UTF-8 text at a byte limit without splitting a character: the one
// rule for the launcher's text fields and the engine's keyboard text.
// Thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The length of the longest prefix of text that holds at most limit bytes and
// does not end inside a character. Text that is not valid UTF-8 is cut at most
// three bytes before the limit, the longest a character's tail can be.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

// The first character of text (empty for an empty text).
std::string_view utf8_first(std::string_view text);

}  // namespace platform
