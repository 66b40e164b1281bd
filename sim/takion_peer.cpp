/*
 * Runs one UDP port's Takion endpoint on its own thread. run waits up to 10 ms for a datagram,
 * passes it to handle, then runs posted work, flushes a held packet and resends unacked data.
 * handle checks the MAC once connected, sends type-0 packets to handle_control (init, cookie,
 * data, data ack) and other types to the handler. Every outgoing packet passes through transmit,
 * which applies the loss, duplicate and reorder faults from a seeded generator. reserve advances
 * the send key position, and check_mac rebuilds the 64-bit receive position from each packet's low
 * 32 bits.
 */
#include "takion_peer.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread.h"
#include "quorin/random.h"

namespace sim {

namespace {

constexpr std::size_t kHeader = 13;  // packet header before the chunk
constexpr std::size_t kChunkHeader = 4;
constexpr std::uint8_t kChunkData = 0, kChunkInit = 1, kChunkInitAck = 2, kChunkDataAck = 3, kChunkCookie = 10,
                       kChunkCookieAck = 11;
// An unacked data chunk goes out again after this long, for up to 25 resends.
constexpr std::uint64_t kResendMs = 200;

std::uint64_t now_ms() {
  return platform::monotonic_ns() / 1000000;
}

// Tag and key position offsets by packet type.
bool offsets(std::uint8_t type, std::size_t* tag, std::size_t* key) {
  switch (type) {
    case 0: *tag = 5, *key = 9; return true;
    case 1:
    case 6: *tag = 8, *key = 4; return true;
    case 2:
    case 3: *tag = 10, *key = 14; return true;
    case 5: *tag = 7, *key = 11; return true;
    // With no offsets for a type, check_mac drops every packet of it once keys exist.
    default: return false;
  }
}

bool serial_before_or_equal(std::uint32_t a, std::uint32_t b) {
  // Compares through the wrapped difference: a=0xfffffffe, b=1 gives 3, so true; swapped it gives
  // -3, so false.
  return std::int32_t(b - a) >= 0;
}

}  // namespace

bool set_takion_fault(TakionFaults& f, std::string_view assignment) {
  const std::size_t eq = assignment.find('=');
  const std::string_view name = assignment.substr(0, eq);
  // With no '=' the value is 1, so a bare "takion-second-init-ack" switches it on and "=0"
  // switches it off.
  long value = 1;
  if (eq != std::string_view::npos) {
    const std::string_view text = assignment.substr(eq + 1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A negative value, trailing text or a non-number rejects the whole assignment.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return false;
  }
  // Large values are clamped before the int cast: "takion-loss=250000" stores 100000.
  const int v = static_cast<int>(value > 100000 ? 100000 : value);
  if (name == "takion-no-init-ack")
    f.no_init_ack = v;
  else if (name == "takion-inbound-streams")
    f.inbound_streams = v;
  else if (name == "takion-second-init-ack")
    f.second_init_ack = v != 0;
  else if (name == "takion-bad-mac")
    f.bad_mac_percent = v;
  else if (name == "takion-no-data-ack")
    f.no_data_ack = v != 0;
  else if (name == "takion-loss")
    f.loss_percent = v;
  else if (name == "takion-reorder")
    f.reorder_percent = v;
  else if (name == "takion-dup")
    f.dup_percent = v;
  else if (name == "takion-seed")
    f.seed = static_cast<std::uint32_t>(v);
  else
    return false;
  return true;
}

const char* takion_faults_usage() {
  return "  takion-no-init-ack=N       ignore the first N inits\n"
         "  takion-inbound-streams=N   inbound streams in the init ack (default 100)\n"
         "  takion-second-init-ack     repeat the init ack before the cookie ack\n"
         "  takion-bad-mac=PERCENT     share of packets sent with a broken MAC\n"
         "  takion-no-data-ack         never acknowledge data\n"
         "  takion-loss=PERCENT, takion-reorder=PERCENT, takion-dup=PERCENT, takion-seed=N\n";
}

TakionPeer::TakionPeer(std::string name, TakionFaults& faults, EventSink events)
    : name_(std::move(name)), faults_(faults), events_(std::move(events)) {}

bool TakionPeer::start(const platform::SockAddr& bind, Handler* handler, std::string* error) {
  handler_ = handler;
  int e = 0;
  sock_ = platform::UdpSocket::open(bind.family, &e);
  if (!sock_.valid() || sock_.set_reuse_address(true) != 0 || sock_.bind(bind) != 0) {
    *error = name_ + ": cannot bind UDP port " + std::to_string(bind.port);
    return false;
  }
  // The generator is seeded only here and in start_on, so a seed set later takes effect at the
  // next start.
  rng_.seed(faults_.seed.load());
  thread_ = std::thread([this] { run(); });
  return true;
}

void TakionPeer::start_on(platform::UdpSocket socket, Handler* handler) {
  handler_ = handler;
  sock_ = std::move(socket);
  rng_.seed(faults_.seed.load());
  thread_ = std::thread([this] { run(); });
}

void TakionPeer::stop() {
  // Cancelling wakes wait_readable, and the join comes before the close so run never touches a
  // closed socket.
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
  sock_.close();
}

platform::UdpSocket TakionPeer::stop_and_release() {
  stop_.cancel();
  if (thread_.joinable()) thread_.join();
  return std::move(sock_);
}

void TakionPeer::post(std::function<void()> fn) {
  // run swaps the queue out under this lock and runs it outside it, so a posted function can post
  // again and it runs one pass later.
  std::lock_guard lock(post_mutex_);
  posted_.push_back(std::move(fn));
}

// Drops keys and key positions so the next handshake starts untagged; the client address and tags
// are set again by the init that follows.
void TakionPeer::reset_connection() {
  connected_ = false;
  reorder_.clear();
  unacked_.clear();
  assembling_.clear();
  assembling_active_ = false;
  crypt_send_.reset();
  crypt_recv_.reset();
  key_pos_out_ = key_pos_in_ = 0;
  macs_ok_ = 0;
  reported_bad_mac_ = false;
  held_.clear();
}

void TakionPeer::set_crypt(std::unique_ptr<quorin::QuorinGKCrypt> send, std::unique_ptr<quorin::QuorinGKCrypt> recv) {
  crypt_send_ = std::move(send);
  crypt_recv_ = std::move(recv);
  // check_mac lets untagged resends of chunks up to this tsn through.
  last_tsn_before_crypt_ = tsn_in_next_ - 1;
}

void TakionPeer::transmit(const std::uint8_t* buf, std::size_t size) {
  // Nothing goes out until an init has named a client.
  if (!have_client_) return;
  // One draw each for loss, duplicate and reorder; a lost packet neither goes out nor flushes a
  // held one.
  std::uniform_int_distribution<int> pct(0, 99);
  if (pct(rng_) < faults_.loss_percent.load()) return;
  const int copies = pct(rng_) < faults_.dup_percent.load() ? 2 : 1;
  // Only one packet is held at a time; it follows the next packet sent, or goes out at the end of
  // the current run pass.
  if (held_.empty() && pct(rng_) < faults_.reorder_percent.load()) {
    held_.assign(buf, buf + size);  // goes out after the next one
    return;
  }
  for (int i = 0; i < copies; ++i) sock_.send_to({buf, size}, client_);
  if (!held_.empty()) {
    sock_.send_to(held_, client_);
    held_.clear();
  }
}

void TakionPeer::send_raw(const std::uint8_t* buf, std::size_t size) {
  transmit(buf, size);
}

std::uint64_t TakionPeer::reserve(std::size_t size) {
  if (!crypt_send_) return 0;
  const std::uint64_t pos = key_pos_out_;
  // Rounds up to whole 16-byte blocks: size 17 advances by 32, size 32 by 32. Without keys it
  // returns 0 and nothing advances.
  key_pos_out_ += size + (16 - size % 16) % 16;
  return pos;
}

void TakionPeer::tag(std::uint8_t* buf, std::size_t size, std::size_t tag_off, std::size_t key_off,
                     std::uint64_t key_pos, bool hide_key_pos) {
  // The MAC covers the packet with a zero tag and, when hidden, a zero key field; the key field is
  // put back before sending. Without keys the tag stays zero.
  std::memset(buf + tag_off, 0, 4);
  put32(buf + key_off, static_cast<std::uint32_t>(key_pos));
  if (!crypt_send_) return;
  std::uint8_t key_field[4];
  std::memcpy(key_field, buf + key_off, 4);
  if (hide_key_pos) std::memset(buf + key_off, 0, 4);
  std::uint8_t mac[4] = {};
  quorin::gkcrypt_gmac(crypt_send_.get(), key_pos, buf, size, mac);
  std::memcpy(buf + key_off, key_field, 4);
  std::uniform_int_distribution<int> pct(0, 99);
  // The bad-MAC fault flips bits in the first tag byte after the MAC is computed.
  if (pct(rng_) < faults_.bad_mac_percent.load()) mac[0] ^= 0x5a;
  std::memcpy(buf + tag_off, mac, 4);
}

void TakionPeer::send_control(std::uint8_t chunk, std::uint8_t flags, const std::uint8_t* payload, std::size_t size,
                              bool tagged) {
  // Byte 0 is type 0, 1–4 the client's tag, 5–8 the tag, 9–12 the key position, 13 the chunk type,
  // 14 the flags, 15–16 the chunk length including its 4-byte header.
  std::vector<std::uint8_t> p(kHeader + kChunkHeader + size);
  p[0] = 0;
  put32(&p[1], client_tag_);
  p[13] = chunk;
  p[14] = flags;
  put16(&p[15], static_cast<std::uint16_t>(size + kChunkHeader));
  if (size) std::memcpy(&p[17], payload, size);
  // Init acks and cookie acks go out untagged; data acks are tagged once keys exist.
  if (tagged) tag(p.data(), p.size(), 5, 9, reserve(p.size()), true);
  transmit(p.data(), p.size());
}

void TakionPeer::send_message(std::uint8_t data_type, std::string_view bytes, std::uint16_t channel) {
  // Payload: tsn at 0, channel at 4, two zero bytes, data type at 8, then the bytes.
  std::vector<std::uint8_t> payload(9 + bytes.size());
  // Outgoing tsns start at the own tag chosen at init.
  const std::uint32_t tsn = tsn_out_++;
  put32(&payload[0], tsn);
  put16(&payload[4], channel);
  payload[8] = data_type;
  std::memcpy(&payload[9], bytes.data(), bytes.size());
  std::vector<std::uint8_t> p(kHeader + kChunkHeader + payload.size());
  put32(&p[1], client_tag_);
  p[13] = kChunkData;
  // Flag bit 1 marks a final fragment (deliver_data ends a message on it), so each message goes as
  // one chunk.
  p[14] = 1;
  put16(&p[15], static_cast<std::uint16_t>(payload.size() + kChunkHeader));
  std::memcpy(&p[17], payload.data(), payload.size());
  const std::uint64_t key_pos = reserve(bytes.size());
  tag(p.data(), p.size(), 5, 9, key_pos, true);
  transmit(p.data(), p.size());
  // Kept with its key position until a cumulative ack covers it; run retags it with that same
  // position at each resend.
  unacked_[tsn] = Outgoing{std::move(p), key_pos, now_ms(), 0};
}

void TakionPeer::send_av(std::vector<std::uint8_t> packet, std::size_t payload_offset) {
  const std::size_t payload = packet.size() > payload_offset ? packet.size() - payload_offset : 0;
  // Sixteen extra bytes are reserved and the XOR starts 16 past the position: a 100-byte payload
  // reserves 116, rounded to 128.
  const std::uint64_t key_pos = reserve(payload + 16);
  if (crypt_send_ && payload) quorin::gkcrypt_xor(crypt_send_.get(), key_pos + 16, &packet[payload_offset], payload);
  // The key field stays visible in the MAC here; check_mac zeroes it only for types 0 and 5.
  tag(packet.data(), packet.size(), 10, 14, key_pos, false);
  transmit(packet.data(), packet.size());
}

bool TakionPeer::check_mac(std::vector<std::uint8_t>& d) {
  // Without receive keys every packet passes.
  if (!crypt_recv_) return true;
  const std::uint8_t type = d[0] & 0xf;
  std::size_t tag_off = 0, key_off = 0;
  if (!offsets(type, &tag_off, &key_off) || d.size() < key_off + 4 || d.size() < tag_off + 4) return false;
  std::uint8_t mac[4], key_field[4];
  std::memcpy(mac, &d[tag_off], 4);
  std::memcpy(key_field, &d[key_off], 4);
  const std::uint32_t low = get32(key_field);
  // Resends of chunks sent before the keys existed carry no tag.
  if (type == 0 && d.size() >= 21 && d[13] == kChunkData && get32(mac) == 0 && low == 0 &&
      serial_before_or_equal(get32(&d[17]), last_tsn_before_crypt_))
    return true;
  // The nearest 64-bit position to the last one.
  std::uint64_t pos = (key_pos_in_ & ~0xffffffffull) | low;
  // Picks the candidate within 2^31 of the last position: with last 0x1FFFFFFF0 and low 0x10,
  // 0x100000010 is too far behind and becomes 0x200000010. With last 0x200000010 and low
  // 0xFFFFFFF0, 0x2FFFFFFF0 is too far ahead and becomes 0x1FFFFFFF0.
  if (pos + 0x80000000ull < key_pos_in_)
    pos += 0x100000000ull;
  else if (pos > key_pos_in_ + 0x80000000ull && pos >= 0x100000000ull)
    pos -= 0x100000000ull;
  // Zeroes what tag zeroed before its GMAC, then restores both fields so the handler sees the
  // packet as received.
  std::memset(&d[tag_off], 0, 4);
  if (type == 0 || type == 5) std::memset(&d[key_off], 0, 4);
  std::uint8_t expected[4] = {};
  quorin::gkcrypt_gmac(crypt_recv_.get(), pos, d.data(), d.size(), expected);
  std::memcpy(&d[tag_off], mac, 4);
  std::memcpy(&d[key_off], key_field, 4);
  if (std::memcmp(mac, expected, 4) != 0) {
    // Reported once per connection; reset_connection clears the flag.
    if (!reported_bad_mac_) events_(name_ + " bad-mac type " + std::to_string(type));
    reported_bad_mac_ = true;
    return false;
  }
  // Only a good MAC moves the position, which decrypt_received then uses for this packet.
  key_pos_in_ = pos;
  ++macs_ok_;
  return true;
}

// Chunks are stored with their flags as a trailing byte.
void TakionPeer::deliver_data(std::uint32_t tsn_received) {
  bool any = false;
  // Drains consecutive tsns from the reorder map. The first chunk of a message carries the type at
  // byte 8 and data from 9; later chunks are joined from byte 8.
  for (auto it = reorder_.find(tsn_in_next_); it != reorder_.end(); it = reorder_.find(tsn_in_next_)) {
    std::vector<std::uint8_t> chunk = std::move(it->second);
    reorder_.erase(it);
    ++tsn_in_next_;
    any = true;
    const std::uint8_t chunk_flags = chunk.back();
    chunk.pop_back();
    if (!assembling_active_) {
      assembling_type_ = chunk[8];
      assembling_.assign(reinterpret_cast<const char*>(chunk.data() + 9), chunk.size() - 9);
      assembling_active_ = true;
    } else {
      assembling_.append(reinterpret_cast<const char*>(chunk.data() + 8), chunk.size() - 8);
    }
    if (chunk_flags & 1) {
      assembling_active_ = false;
      handler_->on_message(assembling_type_, assembling_);
    }
  }
  // A repeat of something delivered is acked again: our ack may have been lost.
  if ((any || serial_before_or_equal(tsn_received, tsn_in_next_ - 1)) && !faults_.no_data_ack.load()) {
    std::uint8_t ack[12];
    put32(ack, tsn_in_next_ - 1);
    put32(ack + 4, 102400);
    put16(ack + 8, 0);
    put16(ack + 10, 0);
    send_control(kChunkDataAck, 0, ack, sizeof(ack), true);
  }
}

void TakionPeer::handle_control(std::vector<std::uint8_t>& d, const platform::SockAddr& from) {
  // The length field must equal the bytes after the 13-byte header.
  if (d.size() < kHeader + kChunkHeader || get16(&d[15]) != d.size() - kHeader) return;
  const std::uint32_t tag_field = get32(&d[1]);
  const std::uint8_t chunk = d[13];
  const std::uint8_t flags = d[14];
  const std::uint8_t* payload = &d[17];
  const std::size_t size = d.size() - 17;
  if (chunk == kChunkInit) {
    if (tag_field != 0 || size != 16) return;
    // The ignore count is never reset, so it spans all clients.
    if (inits_ignored_ < faults_.no_init_ack.load()) {
      ++inits_ignored_;
      events_(name_ + " init ignored");
      return;
    }
    // A repeated init, even from the same client, restarts the connection.
    if (handler_) handler_->on_new_client();
    reset_connection();
    client_ = from;
    have_client_ = true;
    // The client's tag comes from payload bytes 0–3 and its first tsn from bytes 12–15.
    client_tag_ = get32(payload);
    tsn_in_next_ = get32(payload + 12);
    // Never zero, so a packet matching the own tag cannot carry the zero tag field that inits must
    // have.
    do own_tag_ = quorin::random_u32();
    while (own_tag_ == 0);
    tsn_out_ = own_tag_;
    quorin::random_bytes(cookie_, sizeof(cookie_));
    std::uint8_t ack[48];
    put32(ack, own_tag_);
    put32(ack + 4, 102400);
    put16(ack + 8, 100);
    put16(ack + 10, static_cast<std::uint16_t>(faults_.inbound_streams.load()));
    put32(ack + 12, own_tag_);
    std::memcpy(ack + 16, cookie_, 32);
    send_control(kChunkInitAck, 0, ack, sizeof(ack), false);
    events_(name_ + " init");
    return;
  }
  // After an init, only the same address with our tag gets through.
  if (!have_client_ || !(from == client_) || tag_field != own_tag_) return;
  if (chunk == kChunkCookie) {
    // The cookie must echo the 32 random bytes sent in the init ack.
    if (size != 32 || std::memcmp(payload, cookie_, 32) != 0) {
      events_(name_ + " bad cookie");
      return;
    }
    if (faults_.second_init_ack.load()) {
      std::uint8_t ack[48] = {};
      put32(ack, own_tag_);
      put32(ack + 4, 102400);
      put16(ack + 8, 100);
      put16(ack + 10, 100);
      put32(ack + 12, own_tag_);
      std::memcpy(ack + 16, cookie_, 32);
      // The repeated ack always announces 100 inbound streams, whatever the fault setting.
      send_control(kChunkInitAck, 0, ack, sizeof(ack), false);
    }
    send_control(kChunkCookieAck, 0, nullptr, 0, false);
    // A repeated cookie gets another cookie ack, but on_connected runs once.
    if (!connected_) {
      connected_ = true;
      events_(name_ + " connected");
      handler_->on_connected();
    }
    return;
  }
  // Data and acks count only once connected.
  if (!connected_) return;
  if (chunk == kChunkData) {
    if (size < 9) return;
    std::vector<std::uint8_t> copy(payload, payload + size);
    copy.push_back(flags);
    const std::uint32_t tsn = get32(payload);
    // Older tsns are not stored but still reach deliver_data so they get acked again; emplace
    // keeps the first copy of a duplicate.
    if (serial_before_or_equal(tsn_in_next_, tsn)) reorder_.emplace(tsn, std::move(copy));
    deliver_data(tsn);
    return;
  }
  if (chunk == kChunkDataAck && size == 12) {
    const std::uint32_t cumulative = get32(payload);
    for (auto it = unacked_.begin(); it != unacked_.end();)
      it = serial_before_or_equal(it->first, cumulative) ? unacked_.erase(it) : std::next(it);
  }
}

void TakionPeer::handle(std::vector<std::uint8_t>& d, const platform::SockAddr& from) {
  if (d.empty()) return;
  const std::uint8_t type = d[0] & 0xf;
  // Only the connected client's packets are MAC-checked, so a new client's init gets through
  // untagged.
  if (have_client_ && from == client_ && connected_ && !check_mac(d)) return;
  if (type == 0)
    handle_control(d, from);
  else if (connected_ && from == client_)
    handler_->on_packet(d.data(), d.size());
}

void TakionPeer::run() {
  platform::set_thread_name("Sim Takion");
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    // The 10 ms limit keeps posted work, resends and on_tick running without traffic.
    const platform::WaitResult w = platform::wait_readable(sock_.fd(), &stop_, 10);
    if (w == platform::WaitResult::kCanceled || w == platform::WaitResult::kError) break;
    if (w == platform::WaitResult::kReady) {
      platform::SockAddr from;
      int e = 0;
      const long n = sock_.recv_from(buf, &from, &e);
      if (n > 0) {
        std::vector<std::uint8_t> d(buf.begin(), buf.begin() + n);
        handle(d, from);
      }
    }
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(post_mutex_);
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    // A packet held back for reordering goes out at the latest one pass later.
    if (!held_.empty() && have_client_) {
      sock_.send_to(held_, client_);
      held_.clear();
    }
    if (connected_) {
      const std::uint64_t now = now_ms();
      for (auto it = unacked_.begin(); it != unacked_.end();) {
        Outgoing& out = it->second;
        if (now - out.last_ms < kResendMs) {
          ++it;
          continue;
        }
        // tries counts resends: resends 1 to 25 go out, and the 26th due one drops the chunk.
        if (++out.tries > 25) {
          it = unacked_.erase(it);
          continue;
        }
        out.last_ms = now;
        // A chunk sent before the keys existed stays untagged.
        if (get32(&out.packet[5]) != 0 || get32(&out.packet[9]) != 0 || out.key_pos != 0)
          tag(out.packet.data(), out.packet.size(), 5, 9, out.key_pos, true);
        transmit(out.packet.data(), out.packet.size());
        ++it;
      }
      // Runs once per pass, only while connected.
      handler_->on_tick();
    }
  }
}

}  // namespace sim
