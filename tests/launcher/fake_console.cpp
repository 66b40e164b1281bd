// The fake engine's "console" mode: a linked console behind an engine, as
// far as the launcher's play path sees it. It answers the hello, reports one
// console to the search (ready, or in rest mode until a wake arrives), asks
// for a login PIN when FAKE_CONSOLE_PIN is set, and once the session starts
// streams numbered pictures (the strip of strip_video.h, 640x360 H.264 at 60
// frames per second) with 48 kHz stereo sound until 41 or the end of input.
//
// FAKE_ENGINE_RECORD names a file that gets one line per received frame:
// the type, and for 12, 40 and 43 a blank and the payload in hexadecimal.
#include "fake_console.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/engine_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/search_messages.h"
#include "ostrel/session_messages.h"
#include "ostrel/wire.h"
#include "strip_video.h"

namespace {

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class Link {
 public:
  void Put(ostrel::MessageBuilder& m) {
    const auto f = m.finish();
    std::lock_guard lock(mu_);
    std::size_t done = 0;
    while (done < f.size()) {
      const ssize_t n = write(1, f.data() + done, f.size() - done);
      if (n <= 0) std::_Exit(0);
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

class FakeConsole {
 public:
  FakeConsole()
      : name_(Env("FAKE_CONSOLE_NAME", "Fake PS5")),
        address_(Env("FAKE_CONSOLE_ADDRESS", "127.0.0.9")),
        host_id_(Env("FAKE_CONSOLE_HOST_ID", "A1B2C3D4E5F6")),
        pin_(Env("FAKE_CONSOLE_PIN", "")),
        ready_(Env("FAKE_CONSOLE_STATE", "ready") == "ready") {
    const std::string record = Env("FAKE_ENGINE_RECORD", "");
    if (!record.empty()) record_ = std::fopen(record.c_str(), "w");
  }
  ~FakeConsole() {
    StopStream();
    if (record_) std::fclose(record_);
  }

  int Run() {
    for (;;) {
      std::uint8_t header[6];
      if (!ReadExact(header, sizeof(header))) return 0;
      const std::uint32_t length = ostrel::load_u32(header);
      if (length < 2) return 1;
      std::vector<std::uint8_t> payload(length - 2);
      if (!ReadExact(payload.data(), payload.size())) return 0;
      Handle(ostrel::load_u16(header + 4), payload);
    }
  }

 private:
  void Record(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
    if (!record_) return;
    std::string line = std::to_string(type);
    if (type == 12 || type == 40 || type == 43) {
      line += ' ';
      static const char* kHex = "0123456789abcdef";
      for (const std::uint8_t b : payload) {
        line += kHex[b >> 4];
        line += kHex[b & 15];
      }
    }
    std::fprintf(record_, "%s\n", line.c_str());
    std::fflush(record_);
  }

  void Handle(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
    Record(type, payload);
    switch (type) {
      case 1: {
        ostrel::MessageBuilder m = ostrel::build_hello_reply({5, "fake-engine 9"});
        link_.Put(m);
        break;
      }
      case 10: Consoles(); break;
      case 12: {
        ready_ = true;
        ostrel::MessageBuilder m = ostrel::build_wake_result({true, "", "", 1, 0, "sent 1"});
        link_.Put(m);
        Consoles();
        break;
      }
      case 40:
        if (pin_.empty())
          StartStream();
        else
          PinRequest(false);
        break;
      case 43: {
        if (ostrel::read_text_message(payload) == pin_)
          StartStream();
        else
          PinRequest(true);
        break;
      }
      case 44: keyframe_ = true; break;
      case 41: {
        StopStream();
        ostrel::MessageBuilder m(152);
        link_.Put(m);
        break;
      }
      default: break;
    }
  }

  void Consoles() {
    ostrel::FoundConsole c;
    c.state = ready_ ? ostrel::ConsoleState::Ready : ostrel::ConsoleState::Standby;
    c.name = name_;
    c.address = address_;
    c.host_id = host_id_;
    c.system_version = "09.00";
    c.ps5 = true;
    c.target = 1000100;
    ostrel::MessageBuilder m = ostrel::build_consoles_found({&c, 1});
    link_.Put(m);
  }

  void PinRequest(bool wrong) {
    ostrel::MessageBuilder m = ostrel::build_pin_request(wrong);
    link_.Put(m);
  }

  void State(ostrel::SessionStateKind kind, const char* text) {
    ostrel::MessageBuilder m = ostrel::build_session_state({kind, false, text, ""});
    link_.Put(m);
  }

  void StartStream() {
    if (streamer_.joinable()) return;
    State(ostrel::SessionStateKind::Progress, "Starting the stream");
    State(ostrel::SessionStateKind::Streaming, "");
    ostrel::MessageBuilder format = ostrel::build_audio_format({2, 48000});
    link_.Put(format);
    stop_ = false;
    streamer_ = std::thread([this] { Stream(); });
  }

  void StopStream() {
    stop_ = true;
    if (streamer_.joinable()) streamer_.join();
  }

  void Stream() {
    strip_video::StripEncoder encoder(false, 640, 360, 60, 3000, 60);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t n = 1; !stop_; n++) {
      const auto unit = encoder.Encode(n, n == 1 || keyframe_.exchange(false));
      ostrel::MessageBuilder video = ostrel::build_video_frame({0, 0, false, unit});
      link_.Put(video);
      // 1/60 s of stereo sound: samples that are never zero, counting up.
      ostrel::MessageBuilder sound(143, 3300, ostrel::MessageBuilder::Wipe::kNo);
      for (std::uint32_t i = 0; i < 1600; i++) sound.i16(static_cast<std::int16_t>(1 + (n * 1600 + i) % 20000));
      link_.Put(sound);
      std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * n);
    }
  }

  Link link_;
  std::string name_, address_, host_id_, pin_;
  bool ready_;
  FILE* record_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> keyframe_{false};
  std::thread streamer_;
};

}  // namespace

bool ReadExact(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = read(0, out + done, n - done);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

int RunFakeConsole() {
  FakeConsole console;
  return console.Run();
}
