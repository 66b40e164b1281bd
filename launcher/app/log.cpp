#include "log.h"

#include <iostream>
#include <string>

namespace corvane {

namespace {

// A single write per line, so lines from different threads never interleave.
void put(std::ostream& out, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

}  // namespace

void LogLine(std::string_view line) {
  put(std::cout, line);
}

void LogErrorLine(std::string_view line) {
  put(std::cerr, line);
}

}  // namespace corvane
