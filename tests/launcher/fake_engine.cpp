// A scripted stand-in for the engine, chosen by FAKE_ENGINE_MODE:
//   split      one frame written in two parts, split inside its length field, then a second frame
//   many       200 small frames (FAKE_ENGINE_COUNT if set) in a single write
//   broken     one valid frame, then a frame announcing length 1
//   ignore-eof ignores the end of its input and never ends by itself
//   hello      answers the hello, then records the type of every frame it
//              receives (one decimal per line) in the file FAKE_ENGINE_RECORD,
//              and, when FAKE_ENGINE_PAYLOADS names a file, the type and the
//              payload in hexadecimal there ("42 0000ff...")
//   short-hello as hello, but the reply's version string is cut short
//   console    a linked console behind the engine, streaming (fake_console.cpp)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_console.h"
#include "ostrel/wire.h"
#include "platform/hex.h"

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

// Reads frames until end of input, writing each type to the record file.
void answer_hello_and_record(bool truncated) {
  const char* record_path = std::getenv("FAKE_ENGINE_RECORD");
  FILE* record = record_path ? std::fopen(record_path, "w") : nullptr;
  const char* payloads_path = std::getenv("FAKE_ENGINE_PAYLOADS");
  FILE* payloads = payloads_path ? std::fopen(payloads_path, "w") : nullptr;
  for (;;) {
    std::uint8_t header[6];
    if (!ReadExact(header, sizeof(header))) break;
    const std::uint32_t length = ostrel::load_u32(header);
    const std::uint16_t type = ostrel::load_u16(header + 4);
    std::vector<std::uint8_t> payload(length - 2);
    if (!ReadExact(payload.data(), payload.size())) break;
    if (record) {
      std::fprintf(record, "%u\n", type);
      std::fflush(record);
    }
    if (payloads) {
      std::fprintf(payloads, "%u %s\n", type, platform::hex_encode(payload).c_str());
      std::fflush(payloads);
    }
    if (type != 1) continue;
    ostrel::MessageBuilder reply(101);
    reply.u32(5);
    if (truncated) {
      reply.u32(10);  // announces ten bytes, carries three
      reply.bytes(std::vector<std::uint8_t>{'f', 'a', 'k'});
    } else {
      reply.string("fake-engine 9");
    }
    const auto f = reply.finish();
    put({f.begin(), f.end()});
  }
  if (record) std::fclose(record);
  if (payloads) std::fclose(payloads);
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
    const char* count_env = std::getenv("FAKE_ENGINE_COUNT");
    const std::uint32_t count = count_env ? static_cast<std::uint32_t>(std::atoi(count_env)) : 200;
    for (std::uint32_t i = 0; i < count; i++) {
      const auto f = frame(143, i);
      all.insert(all.end(), f.begin(), f.end());
    }
    put(all);
    wait_for_end_of_input();
  } else if (mode == "broken") {
    put(frame(149, 1));
    put({1, 0, 0, 0, 0x95, 0});
    wait_for_end_of_input();
  } else if (mode == "hello" || mode == "short-hello") {
    answer_hello_and_record(mode == "short-hello");
  } else if (mode == "console") {
    return RunFakeConsole();
  } else if (mode == "ignore-eof") {
    put(frame(101, 5));
    for (;;) pause();
  }
  return 0;
}
