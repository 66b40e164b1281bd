// ostrel-engine: the headless streaming engine, driven by its client over
// standard input and output.
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "engine_log.h"
#include "frame_writer.h"
#include "key_material.h"
#include "ostrel/messages.h"
#include "platform/pipe_io.h"
#include "platform/stdio.h"
#include "qos_test.h"
#include "quorin/quorin.h"
#include "reader_loop.h"
#include "self_test.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitLibraryInit = 1;
constexpr int kExitNoPipes = 2;
constexpr int kExitBrokenFrame = 3;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("ostrel-engine %s (protocol %u)\n", ostrel::kEngineVersion, ostrel::kProtocolVersion);
    return kExitOk;
  }
  // The diagnostic modes print plain text and end; "--qostest" without an
  // address falls through to normal operation.
  if (argc > 2 && std::strcmp(argv[1], "--qostest") == 0) return ostrel::RunQosTest(argv[2]);
  if (argc > 1 && std::strcmp(argv[1], "--selftest") == 0) return ostrel::RunSelfTest();

  // A vanished client must surface as a failed write, not a signal.
  platform::ignore_broken_pipe_signal();

  platform::FrameStdio io = platform::claim_frame_stdio();
  if (!io.output) {
    std::fputs("ostrel-engine is started by a client program and talks to it over stdin/stdout (see PROTOCOL.md).\n",
               stderr);
    return kExitNoPipes;
  }

  ostrel::FrameWriter writer(std::move(io.output));
  ostrel::EngineLog log(writer);
  if (const quorin::QuorinError err = quorin::quorin_lib_init(); err != quorin::QUORIN_ERR_SUCCESS) {
    log.log(ostrel::LogLevel::Error, "libquorin init failed: %s", quorin::quorin_error_string(err));
    return kExitLibraryInit;
  }

  // Not fatal when absent or bad: the operations that need it report why.
  const ostrel::EngineKeys keys = ostrel::EngineKeys::load(ostrel::default_key_search());
  ostrel::Engine engine(writer, log, keys);
  const ostrel::ReaderEnd end = ostrel::run_reader_loop(
      io.input, [&](std::uint16_t type, ostrel::PayloadReader& payload) { engine.dispatch(type, payload); });
  engine.shutdown();
  return end == ostrel::ReaderEnd::kBrokenFrame ? kExitBrokenFrame : kExitOk;
}
