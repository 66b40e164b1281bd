#include "platform/utf8.h"

namespace platform {

namespace {

constexpr std::size_t kMaxTail = 3;

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t n = limit;
  // Back to the start of the character the cut would split.
  for (std::size_t tail = 0; n > 0 && tail < kMaxTail && is_continuation(text[n]); tail++) n--;
  return is_continuation(text[n]) ? limit : n;
}

std::string_view utf8_first(std::string_view text) {
  if (text.empty()) return text;
  std::size_t n = 1;
  while (n < text.size() && n <= kMaxTail && is_continuation(text[n])) n++;
  return text.substr(0, n);
}

}  // namespace platform
