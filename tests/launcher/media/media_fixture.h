// Shared pieces of the media tests: the launcher's log lines captured, a
// deadline wait, and SDL on a virtual display.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "../virtual_display.h"

namespace media_test {

// Standard output and error collected while it lives (the decoder's worker
// logs too, so writes are serialised).
class LogCapture {
 public:
  LogCapture() : old_out_(std::cout.rdbuf(&buf_)), old_err_(std::cerr.rdbuf(&buf_)) {}
  ~LogCapture() {
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
  }
  std::string text() { return buf_.text(); }
  int Count(const std::string& line) {
    const std::string all = text();
    int n = 0;
    for (std::size_t at = all.find(line + "\n"); at != std::string::npos; at = all.find(line + "\n", at + 1))
      if (at == 0 || all[at - 1] == '\n') n++;
    return n;
  }

 private:
  class Buf : public std::streambuf {
   public:
    std::string text() {
      std::lock_guard lock(mu_);
      return text_;
    }

   protected:
    int overflow(int c) override {
      std::lock_guard lock(mu_);
      if (c != EOF) text_.push_back(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    std::mutex mu_;
    std::string text_;
  };
  Buf buf_;
  std::streambuf* old_out_;
  std::streambuf* old_err_;
};

inline bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One Xvfb per test program; each test gets SDL with the subsystems it asks for.
class SdlTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new test_env::VirtualDisplay("1024x768x24"); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void StartSdl(Uint32 subsystems) {
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb could not be started";
    setenv("DISPLAY", display_->display().c_str(), 1);
    ASSERT_EQ(SDL_Init(subsystems), 0) << SDL_GetError();
    sdl_started_ = true;
  }
  void TearDown() override {
    if (sdl_started_) SDL_Quit();
  }

  static test_env::VirtualDisplay* display_;
  bool sdl_started_ = false;
};

inline test_env::VirtualDisplay* SdlTest::display_ = nullptr;

}  // namespace media_test
