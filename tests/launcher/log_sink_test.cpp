/*
 * Tests the launcher log. While a `LogSession` is open, `LogLine`, `LogErrorLine` and plain
 * `std::cout` output, from any thread, reach the log file and the console in the order written.
 * The file is truncated each time a session opens. Underneath, `LogSink` holds text until its
 * writer runs and keeps at most `kMaxPending` bytes waiting; `TeeBuffer` is the stream buffer that
 * feeds it.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "log.h"
#include "log_sink.h"
#include "test_env.h"

using corvane::LogSink;
using corvane::TeeBuffer;

TEST(LogSink, BothStreamsReachFileAndConsoleInOrder) {
  test_env::TempDir dir;
  std::stringstream console;
  // `std::cout` is pointed at a string stream to capture the console. It is restored only after
  // the session is gone, because closing the session is what flushes the pending text.
  std::streambuf* real_out = std::cout.rdbuf(console.rdbuf());
  {
    corvane::LogSession session(dir / "corvane.log", true);
    ASSERT_TRUE(session.file_open());
    corvane::LogLine("CORVANE starting");
    corvane::LogErrorLine("Engine: ostrel-engine.exe was not found.");
    // The thread is joined before the next write, so its line must land between the two around it.
    std::thread([] { corvane::LogLine("from another thread"); }).join();
    std::cout << 'c' << "har" << std::endl;
  }
  std::cout.rdbuf(real_out);
  const std::string expected =
      "CORVANE starting\nEngine: ostrel-engine.exe was not found.\nfrom another thread\nchar\n";
  // Stopping the writer flushed everything, to both places.
  EXPECT_EQ(test_env::ReadText(dir / "corvane.log"), expected);
  EXPECT_EQ(console.str(), expected);
}

TEST(LogSink, FileIsTruncatedAtEveryStart) {
  test_env::TempDir dir;
  test_env::WriteText(dir / "corvane.log", "the previous run\n");
  std::stringstream console;
  std::streambuf* real_out = std::cout.rdbuf(console.rdbuf());
  { corvane::LogSession session(dir / "corvane.log", false); }
  std::cout.rdbuf(real_out);
  EXPECT_EQ(test_env::ReadText(dir / "corvane.log"), "");
  EXPECT_EQ(console.str(), "");
}

TEST(LogSink, TextBeyondEightMebibytesWaitingIsDropped) {
  std::stringstream out;
  // No writer runs, so all text stays pending.
  LogSink sink(nullptr, out.rdbuf());  // no writer running: everything waits
  TeeBuffer tee(sink);
  std::ostream stream(&tee);
  const std::string block(1024 * 1024, 'x');
  for (int i = 0; i < 8; i++) stream << block;
  // Eight 1 MiB blocks fill exactly `kMaxPending`, so this last piece is over the limit and is
  // dropped.
  stream << "dropped";
  // Starting and then stopping the writer drains everything pending into `out`.
  sink.StartWriter();
  sink.StopWriter();
  EXPECT_EQ(out.str().size(), LogSink::kMaxPending);
  // Once the writer has caught up, text is taken again.
  stream << "kept";
  sink.StartWriter();
  sink.StopWriter();
  EXPECT_EQ(out.str().substr(LogSink::kMaxPending), "kept");
}
