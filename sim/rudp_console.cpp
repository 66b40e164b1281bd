/*
 * Simulates the console end of RUDP over single datagrams: rudp_wire_split cuts a datagram into
 * messages (two-byte size field, four-byte magic, two-byte type, data) and rudp_wire_append builds
 * them. RudpConsole::on_datagram dispatches on the first message's type, checks the client's bytes
 * against what the console sent earlier (init value, cookie, expected acknowledgement), records
 * what it saw in its public vectors, and returns at most one reply datagram. Every message the
 * console sends takes the next value of one shared counter, and each Cookie Response or Ctrl
 * Message resets expected_ack_. RudpConsoleSocket feeds one RudpConsole from a loopback socket on
 * its own thread.
 */
#include "rudp_console.h"

#include <algorithm>
#include <cstdio>

#include "platform/thread.h"

namespace sim {

namespace {

constexpr std::uint32_t kMagic = 0x244F244F;
constexpr std::uint16_t kInitRequest = 0x8030;
constexpr std::uint16_t kInitResponse = 0xD000;
constexpr std::uint16_t kCookieRequest = 0x9030;
constexpr std::uint16_t kCookieResponse = 0xA030;
constexpr std::uint16_t kSessionMessage = 0x2030;
constexpr std::uint16_t kCtrlMessage = 0x0230;
constexpr std::uint16_t kAck = 0x2430;
constexpr std::uint16_t kFinish = 0xC000;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::string hex16(const char* what, unsigned v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s %04x", what, v);
  return buf;
}

}  // namespace

std::optional<std::vector<RudpWireMessage>> rudp_wire_split(std::span<const std::uint8_t> datagram) {
  std::vector<RudpWireMessage> out;
  std::size_t at = 0;
  // Each pass needs at least a full eight-byte header; at never exceeds the size, so the
  // subtraction cannot wrap.
  while (datagram.size() - at >= 8) {
    const std::uint8_t* p = datagram.data() + at;
    RudpWireMessage m;
    m.size_field = be16(p);
    // The low twelve bits give the whole message length, header included: 0xC00C means 12 bytes,
    // so 4 bytes of data. The top four flag bits are checked in on_datagram, not here.
    const std::size_t length = m.size_field & 0x0FFF;
    // A bad length or magic stops the reading but keeps the messages already read; nullopt comes
    // only when the first one fails.
    if (length < 8 || length > datagram.size() - at) break;
    if ((static_cast<std::uint32_t>(p[2]) << 24 | p[3] << 16 | p[4] << 8 | p[5]) != kMagic) break;
    m.type = be16(p + 6);
    m.data.assign(p + 8, p + length);
    out.push_back(std::move(m));
    at += length;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void rudp_wire_append(std::vector<std::uint8_t>& datagram, std::uint16_t type, std::span<const std::uint8_t> data) {
  const std::size_t length = 8 + data.size();
  // The length is written into twelve bits under the 0xC flag nibble, so data longer than 4087
  // bytes would lose its high bits.
  datagram.push_back(static_cast<std::uint8_t>(0xC0 | ((length >> 8) & 0x0F)));
  datagram.push_back(static_cast<std::uint8_t>(length));
  datagram.insert(datagram.end(), {0x24, 0x4F, 0x24, 0x4F});
  datagram.push_back(static_cast<std::uint8_t>(type >> 8));
  datagram.push_back(static_cast<std::uint8_t>(type));
  datagram.insert(datagram.end(), data.begin(), data.end());
}

// counter_ is declared after config_, so config_ is already filled when first_counter is read.
RudpConsole::RudpConsole(RudpConsoleConfig config) : config_(std::move(config)), counter_(config_.first_counter) {
  // A fixed cookie of 16 bytes, so the Cookie Request can be compared with what Init handed out.
  for (int i = 0; i < 16; ++i) cookie_.push_back(static_cast<std::uint8_t>(0xA0 + i * 7));
}

std::vector<std::uint8_t> RudpConsole::counter_bytes(std::uint16_t c) const {
  return {static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
}

std::vector<std::vector<std::uint8_t>> RudpConsole::on_datagram(std::span<const std::uint8_t> datagram) {
  std::vector<std::vector<std::uint8_t>> out;
  auto messages = rudp_wire_split(datagram);
  if (!messages) {
    problems.push_back("datagram without a message");
    return out;
  }
  for (const RudpWireMessage& m : *messages) {
    if ((m.size_field & 0xF000) != 0xC000) problems.push_back(hex16("size field without its flags", m.size_field));
  }
  const RudpWireMessage& first = messages->front();
  std::vector<std::uint8_t> reply;

  auto check_init_data = [&](const RudpWireMessage& m) {
    static constexpr std::uint8_t kMiddle[] = {0x0B, 0x01, 0x01, 0x00, 0x01, 0x00};
    if (m.data.size() < 14 || !std::equal(std::begin(kMiddle), std::end(kMiddle), m.data.begin() + 2) ||
        m.data[12] != 0x05 || m.data[13] != 0x82) {
      problems.push_back("malformed init data");
      return false;
    }
    return true;
  };

  switch (first.type) {
    case kInitRequest: {
      if (!check_init_data(first)) break;
      // A new Init clears any request left open, so Acks can produce Finish again.
      kept_open_ = false;
      init_value_ =
          static_cast<std::uint32_t>(first.data[8]) << 24 | first.data[9] << 16 | first.data[10] << 8 | first.data[11];
      std::vector<std::uint8_t> data = counter_bytes(next_counter());
      data.insert(data.end(), {0, 0, 0, 0, 0, 0});
      data.insert(data.end(), cookie_.begin(), cookie_.end());
      // Counter, six zero bytes, then the cookie from offset 8; resize truncates or zero-pads to
      // init_data_size.
      data.resize(static_cast<std::size_t>(config_.init_data_size));
      rudp_wire_append(reply, kInitResponse, data);
      if (config_.extra_message_after_init) {
        const std::vector<std::uint8_t> extra = counter_bytes(next_counter());
        rudp_wire_append(reply, kAck, extra);
      }
      break;
    }
    case kCookieRequest: {
      if (!check_init_data(first)) break;
      const std::uint32_t value =
          static_cast<std::uint32_t>(first.data[8]) << 24 | first.data[9] << 16 | first.data[10] << 8 | first.data[11];
      if (value != init_value_) problems.push_back("cookie request with another init value");
      const std::vector<std::uint8_t> cookie(first.data.begin() + 14, first.data.end());
      // The part of the cookie that survived the resize: the default of 24 gives 16 bytes, the
      // full cookie; 12 gives 4; anything up to 8 expects no cookie at all.
      const std::size_t cookie_size = config_.init_data_size > 8 ? config_.init_data_size - 8 : 0;
      if (cookie != std::vector<std::uint8_t>(cookie_.begin(), cookie_.begin() + std::min(cookie_size, cookie_.size())))
        problems.push_back("cookie request with a wrong cookie");
      const std::uint16_t c = next_counter();
      // With first_counter 0x1234, Init answers with 0x1234 and this reply uses 0x1235, so the
      // next Session Message must acknowledge 0x1236 (one later when extra_message_after_init took
      // a counter).
      expected_ack_ = static_cast<std::uint16_t>(c + 1);
      std::vector<std::uint8_t> data = counter_bytes(c);
      data.insert(data.end(), {0x00, 0x00});
      rudp_wire_append(reply, kCookieResponse, data);
      break;
    }
    case kSessionMessage: {
      // A request comes as a 4-byte Session Message and a Ctrl Message
      // with the same counter in one datagram.
      if (messages->size() != 2 || first.data.size() != 4 || (*messages)[1].type != kCtrlMessage ||
          (*messages)[1].data.size() < 2 || be16(first.data.data()) != be16((*messages)[1].data.data())) {
        problems.push_back("malformed session message datagram");
        break;
      }
      // Bytes 2 and 3 of the Session Message are what the client acknowledges; a mismatch is
      // recorded but the request is still served.
      if (!expected_ack_ || be16(first.data.data() + 2) != *expected_ack_)
        problems.push_back(hex16("session message acknowledging", be16(first.data.data() + 2)));
      const RudpWireMessage& ctrl = (*messages)[1];
      requests.emplace_back(ctrl.data.begin() + 2, ctrl.data.end());
      // With no handler the reply is a Ctrl Message carrying only its counter.
      std::optional<std::vector<std::uint8_t>> answer =
          config_.handler ? config_.handler(requests.back()) : std::vector<std::uint8_t>{};
      // nullopt sends nothing now and marks the connection open, which suppresses Finish on later
      // Acks.
      if (!answer) {
        kept_open_ = true;
        break;
      }
      const std::uint16_t c = next_counter();
      expected_ack_ = static_cast<std::uint16_t>(c + 1);
      std::vector<std::uint8_t> data = counter_bytes(c);
      data.insert(data.end(), answer->begin(), answer->end());
      rudp_wire_append(reply, kCtrlMessage, data);
      break;
    }
    case kAck: {
      if (first.data.size() != 6 || first.data[4] != 0x00 || first.data[5] != 0x92) {
        problems.push_back("malformed ack");
        break;
      }
      acked.push_back(be16(first.data.data() + 2));
      // Every well-formed Ack is recorded, but Finish follows only when allowed and no request is
      // pending.
      if (config_.finish_on_ack && !kept_open_) {
        ++finishes;
        rudp_wire_append(reply, kFinish, counter_bytes(next_counter()));
      }
      break;
    }
    case kCtrlMessage: {
      if (first.data.size() < 2) {
        problems.push_back("ctrl message without a counter");
        break;
      }
      const std::uint16_t c = be16(first.data.data());
      ctrl_counters.push_back(c);
      if (config_.on_ctrl)
        config_.on_ctrl(std::span(first.data).subspan(2));
      else
        ctrl_frames.emplace_back(first.data.begin() + 2, first.data.end());
      if (!config_.ack_ctrl_messages) break;
      // Acknowledges with the number it expects next, in bytes 2 and 3.
      std::vector<std::uint8_t> data = counter_bytes(next_counter());
      // For a Ctrl Message with counter 0x0010 the Ack carries the console's own counter, then 00
      // 11, then the two fixed trailing bytes.
      const std::vector<std::uint8_t> next = counter_bytes(static_cast<std::uint16_t>(c + 1));
      data.insert(data.end(), next.begin(), next.end());
      data.insert(data.end(), {0x00, 0x92});
      rudp_wire_append(reply, kAck, data);
      break;
    }
    default: problems.push_back(hex16("unexpected type", first.type)); break;
  }
  if (!reply.empty()) out.push_back(std::move(reply));
  return out;
}

std::vector<std::uint8_t> RudpConsole::ctrl_message(std::span<const std::uint8_t> bytes) {
  const std::uint16_t c = next_counter();
  // The client's next acknowledgement is checked against this message, as for a reply produced in
  // on_datagram.
  expected_ack_ = static_cast<std::uint16_t>(c + 1);
  std::vector<std::uint8_t> data = counter_bytes(c);
  data.insert(data.end(), bytes.begin(), bytes.end());
  std::vector<std::uint8_t> datagram;
  rudp_wire_append(datagram, kCtrlMessage, data);
  return datagram;
}

RudpConsoleSocket::RudpConsoleSocket(RudpConsoleConfig config) : console_(std::move(config)) {
  socket_ = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
  // On any setup failure no thread starts and ok() reports false.
  if (!socket_.valid() || !cancel_.valid()) return;
  // Port 0 lets the system choose; the chosen address is read back before the thread starts so
  // address() is ready as soon as construction returns.
  if (socket_.bind(platform::SockAddr::ipv4(*platform::parse_ipv4("127.0.0.1"), 0)) != 0) {
    socket_.close();
    return;
  }
  address_ = *socket_.local_address();
  thread_ = std::thread([this] { run(); });
}

RudpConsoleSocket::~RudpConsoleSocket() {
  // Cancelling wakes the infinite wait in run, so the join returns.
  cancel_.cancel();
  if (thread_.joinable()) thread_.join();
}

void RudpConsoleSocket::run() {
  platform::set_thread_name("Sim Rudp");
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    const platform::WaitResult w = platform::wait_readable(socket_.fd(), &cancel_, -1);
    // Anything other than readiness, cancellation included, ends the thread.
    if (w != platform::WaitResult::kReady) return;
    platform::SockAddr from;
    int error = 0;
    const long n = socket_.recv_from(buf, &from, &error);
    // A failed receive is skipped rather than ending the loop.
    if (n < 0) continue;
    std::vector<std::vector<std::uint8_t>> replies;
    {
      std::lock_guard lock(mutex_);
      // Only the state machine runs under the lock; sending happens after it is released, so
      // inspect is not held up by the socket.
      replies = console_.on_datagram(std::span(buf.data(), static_cast<std::size_t>(n)));
    }
    // Replies go to whichever address the datagram came from.
    for (const auto& r : replies) socket_.send_to(r, from);
  }
}

}  // namespace sim
