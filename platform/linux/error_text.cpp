#include "platform/error_text.h"

#include <cstring>

namespace platform {

std::string error_text(int error) {
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(error, buf, sizeof(buf));
  return "error " + std::to_string(error) + " (" + text + ")";
}

}  // namespace platform
