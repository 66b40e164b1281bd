// A scripted stand-in for the engine, chosen by FAKE_ENGINE_MODE:
//   split      one frame written in two parts, split inside its length field, then a second frame
//   many       200 small frames in a single write
//   broken     one valid frame, then a frame announcing length 1
//   ignore-eof ignores the end of its input and never ends by itself
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel/wire.h"

namespace {

void put(const std::vector<std::uint8_t>& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = write(1, b.data() + done, b.size() - done);
    if (n <= 0) std::exit(0);
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> frame(std::uint16_t type, std::uint32_t value) {
  ostrel::MessageBuilder m(type);
  m.u32(value);
  const auto f = m.finish();
  return {f.begin(), f.end()};
}

void wait_for_end_of_input() {
  char c;
  while (read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main() {
  const char* env = std::getenv("FAKE_ENGINE_MODE");
  const std::string mode = env ? env : "";
  if (mode == "split") {
    const auto f = frame(140, 7);
    put({f.begin(), f.begin() + 2});
    usleep(100 * 1000);
    put({f.begin() + 2, f.end()});
    put(frame(141, 8));
    wait_for_end_of_input();
  } else if (mode == "many") {
    std::vector<std::uint8_t> all;
    for (std::uint32_t i = 0; i < 200; i++) {
      const auto f = frame(143, i);
      all.insert(all.end(), f.begin(), f.end());
    }
    put(all);
    wait_for_end_of_input();
  } else if (mode == "broken") {
    put(frame(149, 1));
    put({1, 0, 0, 0, 0x95, 0});
    wait_for_end_of_input();
  } else if (mode == "ignore-eof") {
    put(frame(101, 5));
    for (;;) pause();
  }
  return 0;
}
