// The simulated console's services on a control path punched through PSN,
// driven by the library's RUDP without sockets: the registration keyed by
// the PSN session's values (and refused under other values), the session
// request showing the key it gave, and Ctrl kept open on the same RUDP:
// the PS5 request's counter skip, the login PIN encrypted one counter
// below, the session id, and the switch to the stream connection answered
// with 0x34 after the data path's stream has taken over.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ctrl_frames.h"
#include "log_sink.h"
#include "psn_services.h"
#include "quorin/base64.h"
#include "quorin/http.h"
#include "quorin/random.h"
#include "quorin/regist.h"
#include "quorin/rpcrypt.h"
#include "remote/rudp.h"

namespace {

using namespace quorin;
using testing_support::LogSink;

// Both regist's default target and rp_cipher_init_session use this, so the Ctrl traffic is keyed
// for the same target the registration was made under.
constexpr std::int32_t kTarget = QUORIN_TARGET_PS5_1;

// The client's end: every datagram goes straight into the console's control
// path; its replies and its own Ctrl Messages wait here to be received.
class ServicesTransport : public RudpTransport {
 public:
  // Datagrams the console sends on its own, such as its Ctrl Messages, join the same queue as the
  // replies to send, so receive returns them in the order they were pushed.
  explicit ServicesTransport(sim::PsnServices& services) : services_(services) {
    services_.attach_control([this](std::span<const std::uint8_t> d) {
      push({d.begin(), d.end()});
      return true;
    });
  }
  // The console handles each datagram within this call, and every reply is queued before send
  // returns; this transport always reports success.
  QuorinError send(std::span<const std::uint8_t> datagram) override {
    for (auto& reply : services_.on_control_datagram(datagram)) push(std::move(reply));
    return QUORIN_ERR_SUCCESS;
  }
  // Waits up to timeout_ms for the oldest queued datagram, else returns QUORIN_ERR_TIMEOUT. A
  // datagram longer than max_size is cut to max_size and the rest is lost, as with a short UDP
  // read.
  QuorinError receive(std::size_t max_size, int timeout_ms, std::vector<std::uint8_t>& out) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !queue_.empty(); }))
      return QUORIN_ERR_TIMEOUT;
    out = std::move(queue_.front());
    queue_.pop_front();
    if (out.size() > max_size) out.resize(max_size);
    return QUORIN_ERR_SUCCESS;
  }

 private:
  // Takes the lock because receive may be waiting on the condition variable on another thread
  // while this runs.
  void push(std::vector<std::uint8_t> d) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(d));
    cv_.notify_all();
  }
  sim::PsnServices& services_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
};

// The console's event lines, waited for by their start.
class Events {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // Matches any line whose start equals `start`, including lines added before the call, so a line
  // that came early is not missed; returns false after `ms` without a match.
  bool wait(const std::string& start, int ms = 3000) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& l : lines_)
        if (l.rfind(start, 0) == 0) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// With a 60 s heartbeat, no heartbeat frame lands between the Ctrl frames that next_frame reads in
// sequence.
sim::PsnServicesConfig console_config(bool ps5) {
  sim::PsnServicesConfig config;
  config.ps5 = ps5;
  config.nickname = ps5 ? "PS5-Sim" : "PS4-Sim";
  config.session.login_pin = "4321";
  config.session.heartbeat_ms = 60000;  // no heartbeat to step over
  return config;
}

struct Fixture {
  // set_join_values makes these random values the ones the console accepts for registration. The
  // members below are built in declaration order, so services needs keys, config and events first,
  // transport needs services, and rudp needs transport and sink.
  explicit Fixture(bool ps5 = true) : config(console_config(ps5)) {
    EXPECT_EQ(key_material_generate_random(&keys), QUORIN_ERR_SUCCESS);
    random_bytes(values.data1.data(), 16);
    random_bytes(values.data2.data(), 16);
    random_bytes(values.console_key.data(), 16);
    services.set_join_values(values);
  }
  QuorinKeyMaterial keys;
  sim::PsnServicesConfig config;
  Events events;
  sim::PsnJoinValues values;
  sim::PsnServices services{keys, config, [this](const std::string& l) { events.add(l); }};
  ServicesTransport transport{services};
  LogSink sink;
  Rudp rudp{transport, &sink.log};
};

std::string text_of(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

// The span views t's storage, so t must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(const std::string& t) {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// The registration as the client makes it through PSN, under the given values.
QuorinError regist(Fixture& f, const sim::PsnJoinValues& values, RegistResult* result, RegistReplyHeader* header,
                   std::int32_t target = kTarget) {
  // Errors chain: the first failing step's error is returned, and the later steps are skipped. The
  // cipher returned by the build is the one that decrypts the reply.
  RegistParams params;
  params.target = target;
  params.psn_account_id = std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
  params.keys = &f.keys;
  RegistPsnKeys psn;
  psn.keys = sim::psn_regist_keys(values);
  psn.host = "192.168.10.2";
  params.psn_keys = psn;
  std::uint8_t ambassador[16];
  random_bytes(ambassador, sizeof ambassador);
  std::vector<std::uint8_t> request, reply;
  std::size_t header_size = 0;
  RpCipher cipher;
  QuorinError err = regist_request_build(&f.sink.log, params, ambassador, &request, &header_size, &cipher);
  if (err == QUORIN_ERR_SUCCESS) err = rudp_request(f.rudp, request, reply, RudpAfterReply::close);
  if (err == QUORIN_ERR_SUCCESS) err = regist_reply_parse(&f.sink.log, text_of(reply), &cipher, target, header, result);
  return err;
}

// Each iteration uses a fresh Fixture, so the PS5 and PS4 consoles share no state.
TEST(PsnConsoleServices, RegistrationOpensOnlyUnderThePsnSessionsValues) {
  // Through PSN a session registers a PS5 with target 1000100 and a PS4 with 1000.
  for (const auto& [ps5, target, nickname] :
       {std::tuple{true, QUORIN_TARGET_PS5_1, "PS5-Sim"}, std::tuple{false, QUORIN_TARGET_PS4_10, "PS4-Sim"}}) {
    SCOPED_TRACE(nickname);
    Fixture f(ps5);
    sim::PsnJoinValues other = f.values;
    // Flipping one bit of the console's key is enough to make the registration be refused.
    other.console_key[0] ^= 1;
    RegistResult result;
    RegistReplyHeader header;
    EXPECT_EQ(regist(f, other, &result, &header, target), QUORIN_ERR_UNKNOWN);
    EXPECT_EQ(header.code, 403);
    EXPECT_EQ(header.application_reason, 0x80108b09u);

    // Same fixture as the refused attempt, so a refusal does not block a later registration under
    // the right values.
    ASSERT_EQ(regist(f, f.values, &result, &header, target), QUORIN_ERR_SUCCESS);
    EXPECT_STREQ(result.console_nickname, nickname);
    EXPECT_NE(result.regist_key[0], 0);
  }
}

TEST(PsnConsoleServices, SessionThenCtrlOnTheSameRudpUntilTheSwitch) {
  Fixture f;
  RegistResult keys;
  RegistReplyHeader header;
  ASSERT_EQ(regist(f, f.values, &keys, &header), QUORIN_ERR_SUCCESS);

  // The data path is up before the session asks to switch.
  platform::UdpSocket data = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  ASSERT_EQ(data.bind(platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.1"), 0)), 0);
  f.services.attach_data(std::move(data));
  EXPECT_TRUE(f.events.wait("psn data path: network test waiting"));

  std::string key_hex;
  // Hex stops at the first zero byte, up to 16 bytes; e.g. key bytes 1a 2b 00 … give "1a2b".
  for (std::size_t i = 0; i < 16 && keys.regist_key[i] != 0; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", keys.regist_key[i]);
    key_hex += b;
  }
  const std::string session_request =
      "GET /sie/ps5/rp/sess/init HTTP/1.1\r\nHost: 203.0.113.2:9295\r\nUser-Agent: remoteplay Windows\r\n"
      "Connection: close\r\nContent-Length: 0\r\nRP-Registkey: " +
      key_hex + "\r\nRp-Version: 1.0\r\n\r\n";
  std::vector<std::uint8_t> reply;
  ASSERT_EQ(rudp_request(f.rudp, bytes_of(session_request), reply, RudpAfterReply::close), QUORIN_ERR_SUCCESS);
  const std::string session_reply = text_of(reply);
  HttpResponse parsed;
  ASSERT_EQ(http_response_parse(&parsed, session_reply.data(), session_reply.size()), QUORIN_ERR_SUCCESS);
  ASSERT_EQ(parsed.code, 200) << session_reply;
  const std::string_view* nonce_b64 = parsed.find("RP-Nonce");
  ASSERT_TRUE(nonce_b64);
  std::uint8_t nonce[16];
  // nonce_size goes in as the buffer's capacity and comes back as the decoded length.
  std::size_t nonce_size = sizeof nonce;
  ASSERT_EQ(base64_decode(nonce_b64->data(), nonce_b64->size(), nonce, &nonce_size), QUORIN_ERR_SUCCESS);

  RpCipher cipher;
  ASSERT_EQ(rp_cipher_init_session(&cipher, &f.keys, kTarget, nonce, keys.rp_key), QUORIN_ERR_SUCCESS);
  std::uint64_t send_counter = 0;
  // Each call takes the next send counter, so the assignment order below fixes them: auth 0, did
  // 1, os_type 2, start_bitrate 3, streaming_type 4.
  auto header_value = [&](std::vector<std::uint8_t> plain) {
    rp_cipher_encrypt(&cipher, send_counter++, plain.data(), plain.data(), plain.size());
    char out[64];
    base64_encode(plain.data(), plain.size(), out, sizeof out);
    return std::string(out);
  };
  CtrlRequestValues v;
  v.target = kTarget;
  v.host_text = "203.0.113.2";
  v.port = 9295;
  v.auth = header_value({keys.regist_key, keys.regist_key + 16});
  std::vector<std::uint8_t> did(32, 0);
  const std::uint8_t did_start[] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
  std::copy(std::begin(did_start), std::end(did_start), did.begin());
  v.did = header_value(did);
  // The trailing zero is part of the encrypted value, making it 10 bytes.
  v.os_type = header_value({'W', 'i', 'n', '1', '0', '.', '0', '.', '0', 0});
  v.start_bitrate = header_value({0, 0, 0, 0});
  v.streaming_type = header_value({1, 0, 0, 0});
  // send_counter goes from 5 to 6, leaving counter 5 unused until the PIN.
  ++send_counter;  // a PS5 reached through PSN skips one before its request
  std::string ctrl_request;
  ASSERT_EQ(ctrl_request_format(v, &ctrl_request), QUORIN_ERR_SUCCESS);
  std::uint16_t ack = 0;
  // keep leaves the RUDP connection open, so the console's Ctrl frames arrive on it afterwards.
  ASSERT_EQ(rudp_request(f.rudp, bytes_of(ctrl_request), reply, RudpAfterReply::keep, &ack), QUORIN_ERR_SUCCESS);
  EXPECT_EQ(text_of(reply).rfind("HTTP/1.1 200 OK\r\nRP-Server-Type: ", 0), 0u) << text_of(reply);
  // Ctrl payloads therefore decrypt starting from counter 1.
  std::uint64_t recv_counter = 1;  // the server type took the first

  // The console's frames, one per Ctrl Message after its counter.
  auto next_frame = [&](std::uint16_t* type, std::vector<std::uint8_t>* payload) {
    // Tries up to five receives and returns the first Ctrl Message (subtype 0x02) that is long
    // enough; other messages in that batch are dropped. The first two bytes come before the Ctrl
    // frame header. The type is read big-endian from bytes 6–7, and the payload starts at byte 10.
    for (int i = 0; i < 5; ++i) {
      std::vector<RudpMessage> messages;
      if (f.rudp.receive(kRudpExchangeBufferSize, messages) != QUORIN_ERR_SUCCESS) continue;
      for (const RudpMessage& m : messages) {
        if (m.subtype != 0x02 || m.data.size() < 2 + kCtrlFrameHeaderSize) continue;
        *type = static_cast<std::uint16_t>(m.data[6] << 8 | m.data[7]);
        payload->assign(m.data.begin() + 10, m.data.end());
        // An empty payload leaves recv_counter unchanged, so an empty frame does not shift the
        // counters for later frames.
        if (!payload->empty())
          rp_cipher_decrypt(&cipher, recv_counter++, payload->data(), payload->data(), payload->size());
        return true;
      }
    }
    return false;
  };
  // The counter is passed in rather than taken from send_counter, because the PIN is encrypted
  // with a counter other than the one it uses up.
  auto send_frame = [&](std::uint16_t type, std::vector<std::uint8_t> payload, std::uint64_t counter) {
    std::vector<std::uint8_t> frame(kCtrlFrameHeaderSize);
    ctrl_frame_header(type, static_cast<std::uint32_t>(payload.size()), frame.data());
    rp_cipher_encrypt(&cipher, counter, payload.data(), payload.data(), payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return f.rudp.send_ctrl_message(frame);
  };

  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
  ASSERT_TRUE(next_frame(&type, &payload));
  EXPECT_EQ(type, CTRL_MSG_LOGIN_PIN_REQUEST);
  // The PIN takes the next counter but is encrypted with the one below.
  const std::uint64_t pin_counter = send_counter++;
  // With the numbers above, pin_counter is 6 and the PIN is encrypted with 5, the counter the skip
  // left unused; send_counter moves on to 7.
  ASSERT_EQ(send_frame(CTRL_MSG_LOGIN_PIN_REP, {'4', '3', '2', '1'}, pin_counter - 1), QUORIN_ERR_SUCCESS);
  ASSERT_TRUE(next_frame(&type, &payload));
  EXPECT_EQ(type, CTRL_MSG_LOGIN);
  EXPECT_EQ(payload, std::vector<std::uint8_t>{0});
  ASSERT_TRUE(next_frame(&type, &payload));
  EXPECT_EQ(type, CTRL_MSG_SESSION_ID);
  ASSERT_FALSE(payload.empty());
  EXPECT_EQ(payload[0], 'J');

  // A keyboard enable shares the switch's frame header and still counts
  // as Ctrl.
  const std::vector<std::uint8_t> keyboard = {0, 0, 0, 1, 0, 0, 0x05, 0xAE, 0, 0, 0, 0, 0, 0, 0, 0};
  // Encrypted with counter 7; send_counter becomes 8.
  ASSERT_EQ(send_frame(CTRL_MSG_KEYBOARD_ENABLE_TOGGLE, keyboard, send_counter++), QUORIN_ERR_SUCCESS);
  // This event shows the console decrypted the frame with the expected counter and handled it as
  // Ctrl.
  EXPECT_TRUE(f.events.wait("ctrl recv type=0xd (keyboard-enable)"));

  // The switch acknowledgement has an empty payload, so reading it uses no receive counter.
  ASSERT_EQ(f.rudp.send_switch_to_stream(), QUORIN_ERR_SUCCESS);
  ASSERT_TRUE(next_frame(&type, &payload));
  EXPECT_EQ(type, CTRL_MSG_SWITCH_ACK);
  EXPECT_TRUE(payload.empty());
  // The data path reports its stream waiting only after the switch, following the network test
  // event seen earlier.
  EXPECT_TRUE(f.events.wait("psn data path: stream waiting"));
}

TEST(PsnConsoleServices, WithheldKeysLeaveTheRegistrationUnanswered) {
  Fixture f;
  // set_fault returns false for a fault name it does not know, which would make the rest of the
  // test meaningless.
  ASSERT_TRUE(f.services.set_fault("regist-withhold-keys"));
  RegistResult result;
  RegistReplyHeader header;
  // Only failure is required, not a particular error; the event line confirms that the withheld
  // keys were the cause.
  EXPECT_NE(regist(f, f.values, &result, &header), QUORIN_ERR_SUCCESS);
  EXPECT_TRUE(f.events.wait("regist over psn withheld"));
}

}  // namespace
