// A session reached through PSN against a console scripted here from the
// RUDP and Ctrl byte layouts: the automatic registration, the session
// request and Ctrl all over RUDP on the control path of a hole-punching
// session whose control path is a loopback socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_sink.h"
#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "quorin/base64.h"
#include "quorin/holepunch.h"
#include "quorin/key_material.h"
#include "quorin/regist.h"
#include "quorin/rpcrypt.h"
#include "quorin/session.h"
#include "remote/ctrl_rudp.h"
#include "remote/holepunch_session.h"
#include "session_internal.h"

namespace {

using namespace quorin;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing_support::LogSink;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// RUDP as the console writes it: size field 0xC000 | length, the constant
// 0x244F244F, the type, then the data.
void append_message(Bytes& datagram, std::uint16_t type, const Bytes& data) {
  put16(datagram, static_cast<std::uint16_t>(0xC000 | (8 + data.size())));
  put32(datagram, 0x244F244F);
  put16(datagram, type);
  datagram.insert(datagram.end(), data.begin(), data.end());
}

struct WireMessage {
  std::uint16_t type = 0;
  Bytes data;
};

std::vector<WireMessage> split(std::span<const std::uint8_t> d) {
  std::vector<WireMessage> out;
  while (d.size() >= 8) {
    const std::size_t len = get16(d.data()) & 0x0FFF;
    if (len < 8 || len > d.size()) break;
    out.push_back({get16(d.data() + 6), Bytes(d.begin() + 8, d.begin() + static_cast<std::ptrdiff_t>(len))});
    d = d.subspan(len);
  }
  return out;
}

// A Ctrl frame: size, type, two zero bytes, payload.
Bytes ctrl_frame(std::uint16_t type, const Bytes& payload) {
  Bytes f;
  put32(f, static_cast<std::uint32_t>(payload.size()));
  put16(f, type);
  put16(f, 0);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

constexpr std::uint8_t kNonce[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::uint8_t kRpKey[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                     0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
constexpr std::uint8_t kRegistKey[4] = {0x0a, 0x1b, 0x2c, 0x3d};

struct ClientFrame {
  std::uint16_t counter = 0;
  Bytes frame;
};

// The console's end on a loopback socket: answers Init, Cookie and each
// request (registration, session, Ctrl), closes the first two with Finish,
// acknowledges the client's Ctrl Messages and sends Ctrl frames on demand.
class ScriptedConsole {
 public:
  enum class Silent { kNone, kInit, kCookie };

  ScriptedConsole(const QuorinKeyMaterial& keys, const RpCipherPsnKeys& psn_keys, Silent silent)
      : keys_(keys), psn_keys_(psn_keys), silent_(silent) {
    socket_ = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
    socket_.bind(platform::SockAddr::ipv4(platform::parse_ipv4("127.0.0.1").value_or(0), 0));
    address_ = socket_.local_address().value_or(platform::SockAddr{});
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedConsole() {
    cancel_.cancel();
    thread_.join();
    rp_cipher_fini(&regist_cipher_);
    rp_cipher_fini(&session_cipher_);
  }

  platform::SockAddr address() const { return address_; }

  // Sends one Ctrl frame (payload encrypted with the console's next counter)
  // in a Ctrl-side message of the given subtype, `between` going between
  // the message's counter and the frame; returns the counter the client must
  // acknowledge.
  std::uint16_t send_frame(std::uint8_t subtype, std::uint16_t type, Bytes payload, const Bytes& between = {}) {
    std::lock_guard lock(mutex_);
    if (!payload.empty())
      rp_cipher_encrypt(&session_cipher_, recv_counter_++, payload.data(), payload.data(), payload.size());
    const std::uint16_t counter = counter_++;
    Bytes data;
    put16(data, counter);
    data.insert(data.end(), between.begin(), between.end());
    const Bytes frame = ctrl_frame(type, payload);
    data.insert(data.end(), frame.begin(), frame.end());
    Bytes datagram;
    append_message(datagram, static_cast<std::uint16_t>(subtype << 8 | 0x30), data);
    socket_.send_to(datagram, client_);
    return static_cast<std::uint16_t>(counter + 1);
  }

  // The console's Finish, outside any request.
  void send_finish() {
    std::lock_guard lock(mutex_);
    Bytes data;
    put16(data, counter_++);
    Bytes datagram;
    append_message(datagram, 0xC000, data);
    socket_.send_to(datagram, client_);
  }

  // Waits until pred (under the console's lock) holds.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, pred);
  }

  // The client's frames of one type, in order.
  std::vector<ClientFrame> frames_of(std::uint16_t type) {
    std::lock_guard lock(mutex_);
    std::vector<ClientFrame> out;
    for (const ClientFrame& f : frames)
      if (get16(f.frame.data() + 4) == type) out.push_back(f);
    return out;
  }

  // Runs f under the console's lock.
  void inspect(const std::function<void()>& f) {
    std::lock_guard lock(mutex_);
    f();
  }

  // The client's Ctrl frame payload, decrypted with the given counter.
  Bytes decrypt(const ClientFrame& f, std::uint64_t counter) {
    std::lock_guard lock(mutex_);
    Bytes payload(f.frame.begin() + 8, f.frame.end());
    rp_cipher_decrypt(&session_cipher_, counter, payload.data(), payload.data(), payload.size());
    return payload;
  }

  // Under the lock (through wait's predicate or after the client is done).
  std::vector<std::string> requests;  // each request's first line
  std::vector<std::string> problems;  // the client broke the layout
  std::vector<ClientFrame> frames;    // the client's Ctrl frames
  std::vector<std::uint16_t> acks;    // what the client's Acks acknowledged
  std::string inner_header;           // the registration's decrypted inner header
  int inits = 0;                      // Init Requests seen

 private:
  void run() {
    for (;;) {
      if (platform::wait_readable(socket_.fd(), &cancel_, -1) != platform::WaitResult::kReady) return;
      std::array<std::uint8_t, 2048> buf{};
      platform::SockAddr from;
      int error = 0;
      const long n = socket_.recv_from(buf, &from, &error);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      client_ = from;
      on_datagram({buf.data(), static_cast<std::size_t>(n)});
      changed_.notify_all();
    }
  }

  void reply(std::uint16_t type, Bytes data_after_counter) {
    Bytes data;
    put16(data, counter_++);
    data.insert(data.end(), data_after_counter.begin(), data_after_counter.end());
    Bytes datagram;
    append_message(datagram, type, data);
    socket_.send_to(datagram, client_);
  }

  void on_datagram(std::span<const std::uint8_t> d) {
    const std::vector<WireMessage> msgs = split(d);
    if (msgs.empty()) {
      problems.push_back("unreadable datagram");
      return;
    }
    const WireMessage& m = msgs[0];
    switch (m.type) {
      case 0x8030:  // Init Request: counter, 0B 01 01 00, 01 00, init value, 05 82
        if (m.data.size() != 14 || m.data[2] != 0x0B || m.data[12] != 0x05 || m.data[13] != 0x82)
          problems.push_back("init layout");
        ++inits;
        if (silent_ == Silent::kInit) return;
        reply(0xD000, Bytes{0, 0, 0, 0, 0, 0, 'C', 'O', 'O', 'K', 'I', 'E', '4', '2'});
        return;
      case 0x9030:  // Cookie Request: the init data, then our cookie back
        if (m.data.size() != 14 + 8 || std::memcmp(m.data.data() + 14, "COOKIE42", 8) != 0)
          problems.push_back("cookie not returned");
        if (silent_ == Silent::kCookie) return;
        reply(0xA030, Bytes{0, 0});
        return;
      case 0x2030:  // a request: Session Message and Ctrl Message under one counter
        if (msgs.size() != 2 || m.data.size() != 4 || msgs[1].type != 0x0230 || msgs[1].data.size() < 2 ||
            get16(msgs[1].data.data()) != get16(m.data.data())) {
          problems.push_back("session message layout");
          return;
        }
        on_request(std::span(msgs[1].data).subspan(2));
        return;
      case 0x2430:  // Ack: counter, acknowledged counter, 00 92
        if (m.data.size() != 6 || m.data[4] != 0x00 || m.data[5] != 0x92) problems.push_back("ack layout");
        if (m.data.size() >= 4) acks.push_back(get16(m.data.data() + 2));
        if (closing_) {
          closing_ = false;
          reply(0xC000, {});
        }
        return;
      case 0x0230: {  // a Ctrl frame from the client; acknowledged with the number it expects next
        if (m.data.size() < 2 + 8) {
          problems.push_back("short ctrl message");
          return;
        }
        const std::uint16_t counter = get16(m.data.data());
        frames.push_back({counter, Bytes(m.data.begin() + 2, m.data.end())});
        Bytes ack;
        put16(ack, static_cast<std::uint16_t>(counter + 1));
        ack.push_back(0x00);
        ack.push_back(0x92);
        reply(0x2430, ack);
        return;
      }
      default: problems.push_back("unexpected type " + std::to_string(m.type));
    }
  }

  void on_request(std::span<const std::uint8_t> request) {
    const std::string text(request.begin(), request.end());
    requests.push_back(text.substr(0, text.find("\r\n")));
    std::string answer;
    if (text.rfind("POST ", 0) == 0) {
      answer = regist_answer(request);
      closing_ = true;
    } else if (text.find("/rp/sess/init") != std::string::npos) {
      char nonce[32];
      base64_encode(kNonce, sizeof(kNonce), nonce, sizeof(nonce));
      answer = std::string("HTTP/1.1 200 OK\r\nRP-Nonce: ") + nonce + "\r\nRP-Version: 1.0\r\n\r\n";
      closing_ = true;
    } else {
      rp_cipher_init_session(&session_cipher_, &keys_, QUORIN_TARGET_PS5_1, kNonce, kRpKey);
      answer = "HTTP/1.1 200 OK\r\nRP-Prohibit: 0\r\n\r\n";
    }
    reply(0x0230, text_bytes(answer));
  }

  // Recovers the ambassador by running the shared forward wrap over every
  // byte value, then answers with keys under the registration cipher.
  std::string regist_answer(std::span<const std::uint8_t> request) {
    const std::string text(request.begin(), request.end());
    const std::size_t body = text.find("\r\n\r\n") + 4;
    const std::span<const std::uint8_t> payload = request.subspan(body);
    if (payload.size() < 480) {
      problems.push_back("regist payload too short");
      return "HTTP/1.1 400 Bad Request\r\n\r\n";
    }
    std::uint8_t wrapped[16];
    std::memcpy(wrapped + 8, payload.data() + 199, 8);
    std::memcpy(wrapped, payload.data() + 401, 8);
    std::uint8_t ambassador[16] = {};
    for (int i = 0; i < 16; ++i) {
      for (int v = 0; v < 256; ++v) {
        std::uint8_t in[16], out[16];
        std::memset(in, v, sizeof(in));
        rp_cipher_wrap_ambassador_psn(&keys_, QUORIN_TARGET_PS5_1, 8, out, in);
        if (out[i] == wrapped[i]) ambassador[i] = static_cast<std::uint8_t>(v);
      }
    }
    rp_cipher_init_regist_psn(&regist_cipher_, &keys_, QUORIN_TARGET_PS5_1, ambassador, 1, &psn_keys_);
    Bytes inner(payload.begin() + 480, payload.end());
    rp_cipher_decrypt(&regist_cipher_, 0, inner.data(), inner.data(), inner.size());
    inner_header.assign(inner.begin(), inner.end());

    std::string content =
        "PS5-RegistKey: 0a1b2c3d\r\nRP-KeyType: 2\r\nRP-Key: a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\r\n"
        "PS5-Mac: 112233445566\r\nPS5-Nickname: ScriptedPS5\r\n";
    rp_cipher_encrypt(&regist_cipher_, 0, reinterpret_cast<const std::uint8_t*>(content.data()),
                      reinterpret_cast<std::uint8_t*>(content.data()), content.size());
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
  }

  const QuorinKeyMaterial& keys_;
  RpCipherPsnKeys psn_keys_;
  Silent silent_;
  platform::UdpSocket socket_;
  platform::SockAddr address_;
  platform::SockAddr client_;
  platform::CancelToken cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint16_t counter_ = 0x4000;
  bool closing_ = false;
  RpCipher regist_cipher_;
  RpCipher session_cipher_;
  std::uint64_t recv_counter_ = 0;  // the client's receive counter, mirrored
  std::thread thread_;
};

// The session's events as they arrive.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SessionEventType> types;
  QuorinQuitReason quit = QUORIN_QUIT_REASON_NONE;
  RegistResult regist;

  static void cb(const SessionEvent* e, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard lock(self->mutex);
    self->types.push_back(e->type);
    if (e->type == SESSION_EVENT_QUIT) self->quit = e->quit.reason;
    if (e->type == SESSION_EVENT_REGIST && e->regist) self->regist = *e->regist;
    self->cv.notify_all();
  }
  bool wait(SessionEventType type, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return std::find(types.begin(), types.end(), type) != types.end(); });
  }
};

struct HolepunchFree {
  void operator()(HolepunchSession* s) const { quorin_holepunch_session_fini(s); }
};

// A hole-punching session whose control path is a loopback socket connected
// to the console, the state punching would leave.
class PsnSession : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(key_material_generate_random(&keys_), QUORIN_ERR_SUCCESS); }

  void Start(ScriptedConsole::Silent silent, bool register_only) {
    holepunch_.reset(quorin_holepunch_session_init(&hosts_, "token", &sink_.log));
    ASSERT_TRUE(holepunch_);
    HolepunchSession* hp = holepunch_.get();
    RpCipherPsnKeys psn_keys;
    std::memcpy(psn_keys.key, hp->data1.data(), 16);
    std::memcpy(psn_keys.iv_seed, hp->data2.data(), 16);
    std::memcpy(psn_keys.value, hp->console_key.data(), 16);
    console_ = std::make_unique<ScriptedConsole>(keys_, psn_keys, silent);
    hp->ctrl_socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
    ASSERT_EQ(hp->ctrl_socket.connect(console_->address()), 0);
    hp->console_addr = "127.0.0.1";
    hp->console_family = 4;
    hp->console_ctrl_port = console_->address().port;
    hp->local_addr = "192.168.1.20";
    holepunch_session_set_state(hp, HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED | HOLEPUNCH_STATE_CTRL_ESTABLISHED);

    SessionParams p;
    p.ps5 = true;
    p.holepunch = hp;
    p.keys = &keys_;
    p.register_only = register_only;
    const std::uint8_t account[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(p.psn_account_id, account, sizeof(account));
    video_profile_preset(&p.video_profile, 3, 60);
    session_ = session_new();
    ASSERT_EQ(session_init(session_.get(), &p, &sink_.log), QUORIN_ERR_SUCCESS);
    session_set_event_cb(session_.get(), Events::cb, &events_);
    ASSERT_EQ(session_start(session_.get()), QUORIN_ERR_SUCCESS);
  }

  QuorinQuitReason Finish() {
    EXPECT_TRUE(events_.wait(SESSION_EVENT_QUIT, 30s));
    session_stop(session_.get());
    session_join(session_.get());
    session_.reset();
    std::lock_guard lock(events_.mutex);
    return events_.quit;
  }

  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard lock(sink_.mutex);
      for (const std::string& line : sink_.lines) std::printf("  log: %s\n", line.c_str());
    }
    if (session_) {
      session_stop(session_.get());
      session_join(session_.get());
      session_.reset();
    }
    holepunch_.reset();
    console_.reset();
  }

  LogSink sink_;
  QuorinKeyMaterial keys_;
  QuorinPsnHosts hosts_;
  std::unique_ptr<HolepunchSession, HolepunchFree> holepunch_;
  std::unique_ptr<ScriptedConsole> console_;
  QuorinSessionPtr session_;
  Events events_;
};

// Registration alone: the console's keys come back in the registered event,
// and the request carried the inner header under the PSN cipher.
TEST_F(PsnSession, RegisterOnlyYieldsTheConsolesKeys) {
  Start(ScriptedConsole::Silent::kNone, /*register_only=*/true);
  EXPECT_EQ(Finish(), QUORIN_QUIT_REASON_STOPPED);
  {
    std::lock_guard lock(events_.mutex);
    ASSERT_NE(std::find(events_.types.begin(), events_.types.end(), SESSION_EVENT_REGIST), events_.types.end());
    EXPECT_EQ(std::memcmp(events_.regist.rp_key, kRpKey, 16), 0);
    EXPECT_EQ(std::memcmp(events_.regist.regist_key, kRegistKey, 4), 0);
    EXPECT_STREQ(events_.regist.console_nickname, "ScriptedPS5");
  }
  console_->inspect([&] {
    EXPECT_TRUE(console_->problems.empty()) << console_->problems.front();
    ASSERT_EQ(console_->requests.size(), 1u);
    EXPECT_EQ(console_->requests[0], "POST /sie/ps5/rp/sess/rgst HTTP/1.1");
    EXPECT_EQ(console_->inner_header.rfind("Client-Type: ", 0), 0u) << console_->inner_header;
    EXPECT_NE(console_->inner_header.find("Np-AccountId: AQIDBAUGBwg=\r\n"), std::string::npos);
  });
  EXPECT_EQ(sink_.count("REGIST - Starting RUDP session"), 1);
  EXPECT_EQ(sink_.count("ScriptedPS5 successfully registered for Remote Play"), 1);
  EXPECT_EQ(sink_.count("Console auto registered successfully"), 1);
}

// A console that does not answer Init, or answers Init but not Cookie: the
// registration fails at stage 6 or 7 and the session with reason 13.
TEST_F(PsnSession, RegistrationFailuresRecordTheirStage) {
  const struct {
    ScriptedConsole::Silent silent;
    std::int32_t stage;
    const char* line;
  } cases[] = {
      {ScriptedConsole::Silent::kInit, REGIST_STAGE_RUDP_INIT, "REGIST - Failed to init rudp"},
      {ScriptedConsole::Silent::kCookie, REGIST_STAGE_RUDP_COOKIE, "REGIST - Failed to pass rudp cookie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Start(c.silent, /*register_only=*/true);
    EXPECT_EQ(Finish(), QUORIN_QUIT_REASON_PSN_REGIST_FAILED);
    EXPECT_EQ(regist_diagnostics().stage, c.stage);
    EXPECT_EQ(sink_.count(c.line), 1);
    EXPECT_GE(sink_.count("PSN regist failed, exiting..."), 1);
    TearDown();
    sink_.lines.clear();
    events_.types.clear();
  }
}

// A stop while the registration waits on the console cancels it rather
// than failing its RUDP step.
TEST_F(PsnSession, StopDuringRegistrationCancelsIt) {
  Start(ScriptedConsole::Silent::kInit, /*register_only=*/true);
  ASSERT_TRUE(console_->wait([&] { return console_->inits > 0; }));
  session_stop(session_.get());
  EXPECT_EQ(Finish(), QUORIN_QUIT_REASON_PSN_REGIST_FAILED);
  EXPECT_EQ(sink_.count("Regist canceled"), 1);
  EXPECT_EQ(sink_.count("PSN regist was canceled, exiting..."), 1);
  EXPECT_EQ(sink_.count("REGIST - Failed to init rudp"), 0);
}

// The session request and Ctrl over RUDP: the Ctrl request goes as a Session
// Message; a PS5's counter is bumped once more before the first frame, which
// the PIN shows (encrypted one below the counter it takes); a session id
// inside a 0x36 message is taken and acknowledged; frames over 255 bytes are
// refused.
TEST_F(PsnSession, CtrlRunsOverRudp) {
  Start(ScriptedConsole::Silent::kNone, /*register_only=*/false);
  // Registration and session request each close with an Ack; the Ctrl
  // reply is acknowledged too, and the connection kept.
  ASSERT_TRUE(console_->wait([&] { return console_->requests.size() >= 3 && console_->acks.size() >= 3; }));
  console_->inspect([&] {
    EXPECT_TRUE(console_->problems.empty()) << console_->problems.front();
    EXPECT_EQ(console_->requests[1], "GET /sie/ps5/rp/sess/init HTTP/1.1");
    EXPECT_EQ(console_->requests[2], "GET /sie/ps5/rp/sess/ctrl HTTP/1.1");
  });

  // A heartbeat behind a 0x12 message's 8 bytes is answered (the empty
  // reply takes no counter); a switch acknowledgement behind a 0x26
  // message's 6 bytes is noted.
  console_->send_frame(0x12, 0xFE, {}, Bytes(6, 0));
  ASSERT_TRUE(console_->wait([&] { return !console_->frames.empty(); }));
  EXPECT_EQ(console_->frames_of(0x1FE).size(), 1u);
  console_->send_frame(0x26, 0x34, {}, Bytes(4, 0));

  console_->send_frame(0x02, 0x04, {});  // login PIN request
  ASSERT_TRUE(events_.wait(SESSION_EVENT_LOGIN_PIN_REQUEST));
  {
    std::lock_guard lock(session_->state_mutex);
    EXPECT_TRUE(session_->switch_ack_received);
  }
  const Bytes pin = text_bytes("1234");
  ASSERT_EQ(session_set_login_pin(session_.get(), pin.data(), pin.size()), QUORIN_ERR_SUCCESS);
  ASSERT_TRUE(console_->wait([&] { return console_->frames.size() >= 2; }));
  const std::vector<ClientFrame> pin_frames = console_->frames_of(0x8004);
  ASSERT_EQ(pin_frames.size(), 1u);
  // Counters 0 to 4 went into the request, 5 into the bump; the PIN takes 6
  // and is encrypted with 5.
  EXPECT_EQ(console_->decrypt(pin_frames[0], 5), pin);

  const std::string id = "J" + std::string("abcdefghijklmnopqrstuvwxyz0123");
  const std::uint16_t expected_ack = console_->send_frame(0x36, 0x33, text_bytes(id));
  ASSERT_TRUE(console_->wait(
      [&] { return std::find(console_->acks.begin(), console_->acks.end(), expected_ack) != console_->acks.end(); }));
  // The id enables the features: the microphone mute twice, then 0x910.
  ASSERT_TRUE(console_->wait([&] { return console_->frames.size() >= 5; }));
  const std::vector<ClientFrame> mutes = console_->frames_of(0x36);
  ASSERT_EQ(mutes.size(), 2u);
  EXPECT_EQ(console_->decrypt(mutes[0], 7), (Bytes{0x00, 0x01, 0x01, 0x59}));
  EXPECT_EQ(console_->frames_of(0x910).size(), 1u);
  EXPECT_EQ(sink_.count("Ctrl received valid Session Id: abcdefghijklmnopqrstuvwxyz0123"), 1);

  EXPECT_EQ(session_keyboard_set_text(session_.get(), std::string(300, 'k').c_str()), QUORIN_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(session_keyboard_set_text(session_.get(), "short"), QUORIN_ERR_SUCCESS);
  console_->inspect([&] { EXPECT_TRUE(console_->problems.empty()) << console_->problems.front(); });
}

// The console's Finish while Ctrl waits for the session id ends Ctrl, and
// the session with reason 7.
TEST_F(PsnSession, FinishFromTheConsoleEndsCtrl) {
  Start(ScriptedConsole::Silent::kNone, /*register_only=*/false);
  ASSERT_TRUE(console_->wait([&] { return console_->requests.size() >= 3 && console_->acks.size() >= 3; }));
  console_->send_finish();
  EXPECT_EQ(Finish(), QUORIN_QUIT_REASON_CTRL_UNKNOWN);
  EXPECT_EQ(sink_.count("Received rudp finish message, stopping ctrl."), 1);
}

// What Ctrl takes from each subtype: the offsets and the size rule.
TEST(CtrlRudpTake, OffsetsAndSizeRule) {
  const Bytes frame = ctrl_frame(0xFE, {});
  auto msg = [&](std::uint8_t subtype, std::size_t pad, const Bytes& f) {
    RudpMessage m;
    m.subtype = subtype;
    m.data = {0x10, 0x00, 0x00, 0x20};
    m.data.resize(pad, 0);
    m.data.insert(m.data.end(), f.begin(), f.end());
    m.remote_counter = 0x1001;
    return m;
  };
  const struct {
    std::uint8_t subtype;
    std::size_t offset;
    bool acks_ours;
  } cases[] = {{0x12, 8, true}, {0x26, 6, true}, {0x36, 2, true}, {0x02, 2, false}, {0x5a, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subtype);
    const RudpMessage m = msg(c.subtype, c.offset, frame);
    const CtrlRudpTake t = ctrl_rudp_take(m);
    EXPECT_EQ(Bytes(t.bytes.begin(), t.bytes.end()), frame);
    EXPECT_EQ(t.ack_own, std::optional<std::uint16_t>(0x1001));
    EXPECT_EQ(t.acked.has_value(), c.acks_ours);
    EXPECT_EQ(t.unknown, c.subtype == 0x5a);
    // One byte more than the frame size says: not taken.
    RudpMessage longer = m;
    longer.data.push_back(0);
    EXPECT_TRUE(ctrl_rudp_take(longer).bytes.empty());
  }
  RudpMessage ack = msg(0x24, 4, {});
  const CtrlRudpTake t = ctrl_rudp_take(ack);
  EXPECT_EQ(t.acked, std::optional<std::uint16_t>(0x0020));
  EXPECT_FALSE(t.ack_own);
  RudpMessage fin = msg(0xC0, 2, {});
  EXPECT_TRUE(ctrl_rudp_take(fin).finish);
}

}  // namespace
