// Senkusha: round-trip time and MTU in both directions, over a Takion
// connection of its own to the console's port 9297.
#include "senkusha.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "byte_order.h"
#include "handshake_step.h"
#include "input_record.h"
#include "platform/clock.h"
#include "quorin/random.h"
#include "senkusha_search.h"
#include "session_internal.h"
#include "takion.h"
#include "takion_internal.h"
#include "takion_message.h"

namespace quorin {

namespace {

using ULL = unsigned long long;
using std::chrono::milliseconds;

// Fixed UDP port of the console's Senkusha service; senkusha_run puts it in place of the session's
// console port.
constexpr std::uint16_t kSenkushaPort = 9297;
// Protocol version handed to Takion for both the live and the offline connection;
// kSenkushaBigVersion is the separate number sent in the protocol request and in the big message.
constexpr std::uint8_t kSenkushaTakionVersion = 7;
constexpr std::uint32_t kSenkushaBigVersion = 9;
constexpr unsigned kPingCount = 10;
// Size in bytes of each RTT probe; the tag is written at offset 22, so any probe needs at least 26
// bytes.
constexpr std::size_t kPingSize = 548;
// IPv4 (20) plus UDP (8) header bytes, subtracted from an MTU to get the size of the probe's
// payload.
constexpr std::size_t kIpUdpHeaders = 28;
// kMessageTimeout bounds waits for protobuf replies and data acks, kPongTimeout bounds each RTT
// ping, and kConnectTimeout bounds the Takion connect.
constexpr auto kMessageTimeout = milliseconds(5000);
constexpr auto kPongTimeout = milliseconds(1000);
constexpr auto kConnectTimeout = milliseconds(30000);
// Takion channels: setup messages go on the control channel, echo and MTU commands on the Senkusha
// channel.
constexpr std::uint16_t kChannelControl = 1;
constexpr std::uint16_t kChannelSenkusha = 8;

// What the run thread is waiting for; the numbers match SenkushaOfflineWait::state, and the
// handlers act only on events that fit the current state.
enum SenkushaState {
  kIdle = 0,
  kWaitConnect = 1,
  kWaitBang = 3,
  kWaitDataAck = 4,
  kWaitProtocolAck = 5,
  kWaitPong = 6,
  kWaitMtu = 7,
  kWaitClientMtu = 8,
};

}  // namespace

// State shared by the thread in senkusha_run and the Takion event callback; mutex guards step and
// the expectation fields, and cond is notified after every event.
struct QuorinSenkusha {
  QuorinSession* session = nullptr;
  const QuorinLog* log = nullptr;
  std::unique_ptr<QuorinTakion> takion;

  std::mutex mutex;
  std::condition_variable cond;
  HandshakeStep step;        // kIdle at first
  bool should_stop = false;  // nothing sets it; a session stop waits for the run
  // Sequence number whose data ack completes kWaitDataAck.
  std::uint32_t data_ack_seq_num_expected = 0;
  // Frame index, unit index and tag that a pong must carry in kWaitPong.
  std::uint16_t pong_frame_index = 0;
  std::uint32_t pong_unit_index = 0;
  std::uint32_t pong_tag = 0;
  // Id that an MTU response's frame index, or a client MTU command's id, must match.
  std::uint32_t mtu_id = 0;
  // Arrival time of the matched pong, written by the callback and read by ping_test under the
  // mutex.
  std::uint64_t pong_time_us = 0;
};

namespace {

// Microseconds from the monotonic clock, so RTT differences are unaffected by wall-clock changes.
std::uint64_t now_us() {
  return platform::monotonic_ns() / 1000;
}

void enter(QuorinSenkusha* s, int state) {
  s->step.enter(state);
}

// TIMEOUT, SUCCESS for a finished state, else UNKNOWN.
QuorinError wait(QuorinSenkusha* s, std::unique_lock<std::mutex>& lock, milliseconds timeout) {
  return handshake_step_wait(s->cond, lock, s->step, s->step.state, timeout, s->should_stop);
}

// Decodes a protobuf data message and, depending on the current state, marks the step finished or
// failed; a decode failure, or a message in any other state, changes nothing, so the waiter runs
// on to its timeout.
void handle_message(QuorinSenkusha* s, const std::uint8_t* buf, std::size_t size) {
  record_input("senkusha_message", {buf, size});
  auto msg = takion_message_new(0);
  if (!takion_message_decode(buf, size, msg.get())) {
    QUORIN_LOGE(s->log, "Senkusha failed to decode data protobuf");
    return;
  }
  switch (s->step.state) {
    case kWaitBang:
      if (msg->type == TAKION_MESSAGE_BANG && msg->has_bang_payload) {
        s->step.finished = true;
      } else {
        QUORIN_LOGE(s->log, "Senkusha expected bang payload but received something else");
        s->step.failed = true;
      }
      break;
    case kWaitProtocolAck:
      if (msg->type == TAKION_MESSAGE_PROTOCOL_REQUEST_ACK) {
        s->step.finished = true;
      } else {
        QUORIN_LOGE(s->log, "Senkusha expected protocol request ack but received something else");
        s->step.failed = true;
      }
      break;
    case kWaitClientMtu:
      // In kWaitClientMtu a Senkusha command 1 message is passed over without failing the wait;
      // only command 4 with the expected id finishes it, and anything else fails it.
      if (msg->type == TAKION_MESSAGE_SENKUSHA && msg->has_senkusha_payload && msg->senkusha_payload.command == 1)
        break;
      if (msg->type == TAKION_MESSAGE_SENKUSHA && msg->has_senkusha_payload && msg->senkusha_payload.command == 4 &&
          msg->senkusha_payload.has_client_mtu_command && msg->senkusha_payload.client_mtu_command.id == s->mtu_id) {
        QUORIN_LOGI(s->log, "Senkusha received expected Client MTU Command");
        s->step.finished = true;
      } else {
        QUORIN_LOGE(s->log, "Senkusha expected Client MTU Command with matching id but received something else");
        s->step.failed = true;
      }
      break;
    default: break;
  }
}

// Matches an AV packet against the pong or MTU response being waited for; mismatches are logged
// and ignored rather than failing the step, so a stray packet from an earlier attempt does not end
// the wait.
void handle_av(QuorinSenkusha* s, const QuorinTakionAVPacket* p) {
  if (s->step.state == kWaitPong) {
    // A pong must be audio, carry the expected indices, and hold more than 7 bytes so that the tag
    // at offsets 4 to 7 can be read.
    if (p->is_video || p->frame_index != s->pong_frame_index || p->unit_index != s->pong_unit_index ||
        p->data_size <= 7) {
      QUORIN_LOGW(s->log, "Senkusha received invalid Pong %u/%u, size: %#llx", static_cast<unsigned>(p->frame_index),
                  static_cast<unsigned>(p->unit_index), static_cast<ULL>(p->data_size));
      return;
    }
    if (load_be32(p->data + 4) != s->pong_tag) {
      QUORIN_LOGW(s->log, "Senkusha received Pong with invalid tag");
      return;
    }
    // The arrival time is stored before finished is set, so the waiter that wakes on finished
    // reads this pong's time.
    s->pong_time_us = now_us();
    s->step.finished = true;
  } else if (s->step.state == kWaitMtu) {
    // An MTU response must be video with a frame index equal to the current request id; its size
    // is not checked.
    if (!p->is_video || p->frame_index != s->mtu_id) {
      QUORIN_LOGW(s->log, "Senkusha received invalid MTU response %u, size: %#llx, is video: %d",
                  static_cast<unsigned>(p->frame_index), static_cast<ULL>(p->data_size), p->is_video ? 1 : 0);
      return;
    }
    s->step.finished = true;
  }
}

// Takion's event callback: runs each handler under the mutex, then wakes every waiter, and each
// waiter rechecks the step's flags.
void takion_event(const QuorinTakionEvent* event, void* user) {
  auto* s = static_cast<QuorinSenkusha*>(user);
  std::lock_guard lock(s->mutex);
  switch (event->type) {
    case QUORIN_TAKION_EVENT_CONNECTED:
    case QUORIN_TAKION_EVENT_DISCONNECTED:
      // Connection events count only while waiting to connect; CONNECTED finishes the step and
      // DISCONNECTED fails it.
      if (s->step.state == kWaitConnect)
        (event->type == QUORIN_TAKION_EVENT_CONNECTED ? s->step.finished : s->step.failed) = true;
      break;
    case QUORIN_TAKION_EVENT_DATA:
      // Only data type 0 goes to the protobuf decoder; other data types are dropped.
      if (event->data.data_type == 0) handle_message(s, event->data.buf, event->data.buf_size);
      break;
    case QUORIN_TAKION_EVENT_DATA_ACK:
      // Only the ack for the reserved sequence number completes the wait; acks of other messages
      // are ignored.
      if (s->step.state == kWaitDataAck && event->data_ack.seq_num == s->data_ack_seq_num_expected)
        s->step.finished = true;
      break;
    case QUORIN_TAKION_EVENT_AV: handle_av(s, event->av); break;
  }
  s->cond.notify_all();
}

// Encodes a message and sends it on the given channel, returning UNKNOWN if encoding fails and
// otherwise Takion's send result; out_seq, when given, is passed through to takion_send_data.
QuorinError send_message(QuorinSenkusha* s, const TakionMessage& msg, std::uint16_t channel, const char* encode_error,
                         std::uint32_t* out_seq = nullptr) {
  std::vector<std::uint8_t> bytes;
  if (!takion_message_encode(msg, &bytes)) {
    QUORIN_LOGE(s->log, "%s", encode_error);
    return QUORIN_ERR_UNKNOWN;
  }
  return takion_send_data(s->takion.get(), 1, channel, bytes.data(), bytes.size(), out_seq);
}

// Sends a senkusha command and waits for Takion's data ack of it.
QuorinError send_command_acked(QuorinSenkusha* s, const TakionMessage& msg) {
  std::vector<std::uint8_t> bytes;
  if (!takion_message_encode(msg, &bytes)) {
    QUORIN_LOGE(s->log, "Senkusha echo command protobuf encoding failed");
    return QUORIN_ERR_UNKNOWN;
  }
  // The step is entered before the send, so an ack that arrives at once is already expected.
  std::unique_lock lock(s->mutex);
  enter(s, kWaitDataAck);
  // The ack can arrive before the send returns; reserve the number first.
  {
    std::lock_guard seq(s->takion->seq_num_local_mutex);
    s->data_ack_seq_num_expected = s->takion->seq_num_local;
  }
  // The mutex is released during the send so that takion_event can lock it and record the ack.
  lock.unlock();
  QuorinError err = takion_send_data(s->takion.get(), 1, kChannelSenkusha, bytes.data(), bytes.size(), nullptr);
  lock.lock();
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(s->log, "Senkusha failed to send echo command");
    enter(s, kIdle);
    return err;
  }
  err = wait(s, lock, kMessageTimeout);
  if (err == QUORIN_ERR_TIMEOUT)
    QUORIN_LOGE(s->log, "Senkusha data ack for echo command receive timeout");
  else if (err != QUORIN_ERR_SUCCESS)
    QUORIN_LOGE(s->log, "Senkusha failed to receive data ack for echo command");
  // Every path after a successful send returns to idle, so late acks no longer match.
  enter(s, kIdle);
  return err;
}

// Senkusha command 0 switches echo, and the console's data ack confirms it; ping_test turns echo
// on before its pings and off after them.
QuorinError send_echo(QuorinSenkusha* s, bool enable) {
  auto msg = takion_message_new(TAKION_MESSAGE_SENKUSHA);
  msg->has_senkusha_payload = true;
  msg->senkusha_payload.command = 0;
  msg->senkusha_payload.has_echo_command = true;
  msg->senkusha_payload.echo_command.enable = enable;
  return send_command_acked(s, *msg);
}

// The 18-byte version 7 audio header of pings and probes, then zero, the tag.
void format_probe(std::uint8_t* buf, std::size_t size, std::uint32_t unit_index, std::uint32_t tag) {
  std::memset(buf, 0, size);
  buf[0] = QUORIN_TAKION_PACKET_AUDIO;
  // unit index in bits 31 to 21, units in frame 2048 (stored minus one) in bits 20 to 10
  store_be32(buf + 5, (unit_index << 21) | (2047u << 10));
  buf[9] = 255;
  store_be32(buf + 22, tag);
}

// Sends one tagged probe and waits for its pong. SUCCESS with the arrival
// time, TIMEOUT, or another failure.
QuorinError ping(QuorinSenkusha* s, std::uint8_t* buf, std::size_t size, std::uint32_t unit_index, milliseconds timeout,
                 std::uint64_t* sent_us, bool fill) {
  // A fresh random tag for each probe means a late pong from an earlier probe with the same unit
  // index fails the tag check.
  const std::uint32_t tag = random_u32();
  format_probe(buf, size, unit_index, tag);
  // MTU probes fill the bytes after the tag with a repeating six-letter pattern; RTT probes leave
  // them zero.
  if (fill)
    for (std::size_t i = 26; i < size; ++i) buf[i] = static_cast<std::uint8_t>("QUORIN"[(i - 26) % 6]);
  std::unique_lock lock(s->mutex);
  // Expectations are set under the mutex before sending, so a pong that arrives before
  // takion_send_raw returns is still matched.
  enter(s, kWaitPong);
  s->pong_frame_index = 0;
  s->pong_unit_index = unit_index;
  s->pong_tag = tag;
  *sent_us = now_us();
  // A send failure becomes NETWORK, which both callers treat as fatal, while a TIMEOUT only costs
  // that attempt.
  if (takion_send_raw(s->takion.get(), buf, size) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(s->log, "Senkusha failed to send ping");
    enter(s, kIdle);
    return QUORIN_ERR_NETWORK;
  }
  const QuorinError err = wait(s, lock, timeout);
  enter(s, kIdle);
  return err;
}

// Enables echo, sends kPingCount probes one at a time, and averages the RTT over the pongs
// received. Timeouts and other receive errors skip a probe; a send failure ends the test at once
// without turning echo off. Example: pongs of 2000 and 3000 us with eight timeouts give 5000 / 2 =
// 2500 us.
QuorinError ping_test(QuorinSenkusha* s, std::uint64_t* out_rtt_us) {
  const QuorinLog* log = s->log;
  QUORIN_LOGI(log, "Senkusha Ping Test with count %u starting", kPingCount);
  if (send_echo(s, true) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha Ping Test failed because sending echo command (true) failed");
    return QUORIN_ERR_UNKNOWN;
  }
  QUORIN_LOGI(log, "Senkusha enabled echo");
  std::uint64_t total_us = 0;
  unsigned pongs = 0;
  std::uint8_t buf[kPingSize];
  QuorinError send_failure = QUORIN_ERR_SUCCESS;
  for (unsigned i = 0; i < kPingCount; ++i) {
    QUORIN_LOGI(log, "Senkusha sending Ping %u of test index %u", i, 0u);
    std::uint64_t sent = 0;
    const QuorinError err = ping(s, buf, sizeof(buf), i, kPongTimeout, &sent, false);
    if (err == QUORIN_ERR_NETWORK) {
      send_failure = err;
      break;
    }
    if (err == QUORIN_ERR_TIMEOUT) {
      QUORIN_LOGW(log, "Senkusha pong receive timeout");
      continue;
    }
    if (err != QUORIN_ERR_SUCCESS) {
      QUORIN_LOGE(log, "Senkusha failed to receive pong");
      continue;
    }
    std::uint64_t arrived;
    {
      std::lock_guard lock(s->mutex);
      arrived = s->pong_time_us;
    }
    // Both times come from now_us, so the difference is the round trip in microseconds, including
    // the callback's delay.
    const std::uint64_t rtt = arrived - sent;
    QUORIN_LOGI(log, "Senkusha received Pong, RTT = %.3f ms", static_cast<double>(rtt) / 1000.0);
    total_us += rtt;
    ++pongs;
  }
  if (send_failure != QUORIN_ERR_SUCCESS) return send_failure;
  if (send_echo(s, false) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha Ping Test failed because sending echo command (false) failed");
    return QUORIN_ERR_UNKNOWN;
  }
  QUORIN_LOGI(log, "Senkusha disabled echo");
  // Zero pongs is a failure, which also keeps the average below from dividing by zero.
  if (pongs == 0) {
    QUORIN_LOGE(log, "Senkusha Ping test did not receive a single Pong");
    return QUORIN_ERR_UNKNOWN;
  }
  *out_rtt_us = total_us / pongs;
  QUORIN_LOGI(log, "Senkusha determined average RTT = %.3f ms", static_cast<double>(*out_rtt_us) / 1000.0);
  return QUORIN_ERR_SUCCESS;
}

// Asks the console to send packets of the size the search chooses and records whether one arrives,
// trying up to kSenkushaMtuTries times per size until SenkushaMtuSearch is done; the inbound MTU
// is the search's good() value.
QuorinError mtu_in_test(QuorinSenkusha* s, milliseconds timeout, std::uint32_t* out_mtu) {
  const QuorinLog* log = s->log;
  QUORIN_LOGI(log, "Senkusha starting MTU in test with min %u, max %u, retries %u, timeout %llu ms", kSenkushaMtuMin,
              kSenkushaMtuMax, kSenkushaMtuTries, static_cast<ULL>(timeout.count()));
  SenkushaMtuSearch search(kSenkushaMtuMax);
  std::uint32_t id = 0;
  while (!search.done()) {
    const std::uint32_t size = search.size();
    bool ok = false;
    for (unsigned attempt = 0; attempt < kSenkushaMtuTries && !ok; ++attempt) {
      // Every attempt gets a new id, so a response to an earlier timed-out request cannot satisfy
      // this one.
      ++id;
      auto msg = takion_message_new(TAKION_MESSAGE_SENKUSHA);
      msg->has_senkusha_payload = true;
      msg->senkusha_payload.command = 1;
      msg->senkusha_payload.has_mtu_command = true;
      msg->senkusha_payload.mtu_command.id = id;
      msg->senkusha_payload.mtu_command.requested_mtu = size;
      // State and id are set before the send so that an immediate response is matched; the mutex
      // is dropped while sending.
      std::unique_lock lock(s->mutex);
      enter(s, kWaitMtu);
      s->mtu_id = id;
      lock.unlock();
      // A send or encoding failure aborts the whole test, unlike a timeout, which retries.
      if (send_message(s, *msg, kChannelSenkusha, "Senkusha MTU protobuf encoding failed") != QUORIN_ERR_SUCCESS) {
        QUORIN_LOGE(log, "Senkusha failed to send MTU command");
        return QUORIN_ERR_UNKNOWN;
      }
      QUORIN_LOGI(log, "Senkusha MTU request %u (min %u, max %u), id %u, attempt %u", size, search.good(), search.bad(),
                  id, attempt);
      lock.lock();
      const QuorinError err = wait(s, lock, timeout);
      enter(s, kIdle);
      if (err == QUORIN_ERR_TIMEOUT) {
        QUORIN_LOGW(log, "Senkusha MTU %u timeout", size);
        continue;
      }
      if (err != QUORIN_ERR_SUCCESS) QUORIN_LOGE(log, "Senkusha failed to receive MTU response");
      ok = true;
    }
    if (ok) QUORIN_LOGI(log, "Senkusha MTU %u success", size);
    search.result(ok);
  }
  *out_mtu = search.good();
  QUORIN_LOGI(log, "Senkusha determined inbound MTU %u", *out_mtu);
  return QUORIN_ERR_SUCCESS;
}

// Builds Senkusha command 4 with the given id, MTU and state, always including mtu_down; with
// acked set it waits for Takion's data ack, otherwise it only sends.
QuorinError send_client_mtu(QuorinSenkusha* s, std::uint32_t id, std::uint32_t mtu, bool state, std::uint32_t mtu_down,
                            bool acked) {
  auto msg = takion_message_new(TAKION_MESSAGE_SENKUSHA);
  msg->has_senkusha_payload = true;
  msg->senkusha_payload.command = 4;
  msg->senkusha_payload.has_client_mtu_command = true;
  SenkushaClientMtuCommand& c = msg->senkusha_payload.client_mtu_command;
  c.id = id;
  c.mtu = mtu;
  c.state = state;
  c.has_mtu_down = true;
  c.mtu_down = mtu_down;
  if (acked) return send_command_acked(s, *msg);
  return send_message(s, *msg, kChannelSenkusha, "Senkusha client MTU protobuf encoding failed");
}

// Announces inbound_mtu with client MTU command id 1 and waits for the console's command 4 with
// the same id. It then searches downward from inbound_mtu, sending filled probes of each size and
// waiting for their pongs. Finally it reports with command id 2 and search.bad(), waiting for the
// ack.
QuorinError mtu_out_test(QuorinSenkusha* s, std::uint32_t inbound_mtu, milliseconds timeout, std::uint32_t* out_mtu) {
  const QuorinLog* log = s->log;
  // Out-of-range input is rejected before anything is sent.
  if (inbound_mtu < kSenkushaMtuMin || inbound_mtu > kSenkushaMtuMax) return QUORIN_ERR_INVALID_DATA;
  QUORIN_LOGI(log, "Senkusha starting MTU out test with min %u, max %u, retries %u, timeout %llu ms", kSenkushaMtuMin,
              kSenkushaMtuMax, kSenkushaMtuTries, static_cast<ULL>(timeout.count()));
  std::unique_lock lock(s->mutex);
  // kWaitClientMtu with id 1 is entered before sending, so the console's reply, which
  // handle_message checks against mtu_id, is not missed.
  enter(s, kWaitClientMtu);
  s->mtu_id = 1;
  lock.unlock();
  if (send_client_mtu(s, 1, inbound_mtu, true, inbound_mtu, false) != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha failed to send client MTU command");
    return QUORIN_ERR_UNKNOWN;
  }
  QUORIN_LOGI(log, "Senkusha sent initial client MTU command");
  lock.lock();
  QuorinError err = wait(s, lock, kMessageTimeout);
  enter(s, kIdle);
  lock.unlock();
  if (err == QUORIN_ERR_TIMEOUT) {
    QUORIN_LOGE(log, "Senkusha Client MTU Command from server receive timeout");
    return err;
  }
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha failed to receive Client MTU command");
    return err;
  }

  SenkushaMtuSearch search(inbound_mtu);
  std::vector<std::uint8_t> buf(kSenkushaMtuMax);
  while (!search.done()) {
    const std::uint32_t size = search.size();
    bool ok = false;
    for (unsigned attempt = 0; attempt < kSenkushaMtuTries && !ok; ++attempt) {
      QUORIN_LOGI(log, "Senkusha MTU %u out ping attempt %u", size, attempt);
      std::uint64_t sent = 0;
      // size counts the IP and UDP headers, and the probe is only the UDP payload; for example,
      // 1454 - 28 = 1426 bytes.
      const std::size_t datagram = size - kIpUdpHeaders;
      // attempt serves as the unit index, and the pong must echo both it and the tag.
      err = ping(s, buf.data(), datagram, attempt, timeout, &sent, true);
      if (err == QUORIN_ERR_NETWORK) return err;
      if (err == QUORIN_ERR_TIMEOUT) {
        QUORIN_LOGW(log, "Senkusha MTU pong %u timeout", size);
        continue;
      }
      if (err != QUORIN_ERR_SUCCESS) QUORIN_LOGE(log, "Senkusha failed to receive MTU pong");
      ok = true;
    }
    if (ok) QUORIN_LOGI(log, "Senkusha MTU ping %u success", size);
    search.result(ok);
  }
  *out_mtu = search.good();
  QUORIN_LOGI(log, "Senkusha determined outbound MTU %u", *out_mtu);
  QUORIN_LOGI(log, "Senkusha sending final Client MTU Command");
  // The final command carries search.bad() with state false and waits for the data ack.
  return send_client_mtu(s, 2, search.bad(), false, inbound_mtu, true);
}

}  // namespace

// Allocates the Senkusha state and takes the log from the session; the Takion connection is made
// only in senkusha_run.
QuorinError senkusha_init(QuorinSenkusha** senkusha, QuorinSession* session) {
  auto s = std::make_unique<QuorinSenkusha>();
  s->session = session;
  s->log = session->log;
  *senkusha = s.release();
  return QUORIN_ERR_SUCCESS;
}

// Takes ownership and deletes the state, along with any Takion connection it still holds.
void senkusha_fini(QuorinSenkusha* senkusha) {
  std::unique_ptr<QuorinSenkusha> owned(senkusha);
}

// Runs the connect, the protocol version request, big and bang, the ping test, then the inbound
// and outbound MTU tests, in that order, each waiting on the step. Once takion_open succeeds,
// every exit goes through finish, which shuts Takion down.
QuorinError senkusha_run(QuorinSenkusha* s, std::uint32_t* out_inbound_mtu, std::uint32_t* out_outbound_mtu,
                         std::uint64_t* out_rtt_us, int psn_data_socket) {
  const QuorinLog* log = s->log;
  QuorinTakionConnectParams params;
  params.log = log;
  // The session's console address is reused with the Senkusha port; dont_fragment means oversize
  // probes are dropped rather than fragmented.
  params.addr = s->session->console_addr;
  params.addr.port = kSenkushaPort;
  params.dont_fragment = true;
  params.cb = takion_event;
  params.cb_user = s;
  params.enable_crypt = false;
  params.dualsense_enabled = s->session->params.dualsense_enabled;
  params.protocol_version = kSenkushaTakionVersion;
  // close_socket is true only when no socket is passed in, that is, when psn_data_socket is
  // negative.
  params.close_socket = psn_data_socket < 0;

  s->takion = std::make_unique<QuorinTakion>();
  std::unique_lock lock(s->mutex);
  // The connect state is entered before takion_open, so a CONNECTED event raised during the open
  // is counted.
  enter(s, kWaitConnect);
  lock.unlock();
  QuorinError err = takion_open(s->takion.get(), &params, psn_data_socket);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha connect failed");
    s->takion.reset();
    return err;
  }
  // Shuts down and releases the Takion connection, then returns result; used for every exit once
  // the open has succeeded.
  auto finish = [&](QuorinError result) {
    takion_shutdown(s->takion.get());
    QUORIN_LOGI(log, "Senkusha closed takion");
    s->takion.reset();
    return result;
  };
  lock.lock();
  err = wait(s, lock, kConnectTimeout);
  if (err == QUORIN_ERR_TIMEOUT) QUORIN_LOGE(log, "Senkusha connect timeout");
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha Takion connect failed");
    lock.unlock();
    return finish(err);
  }

  QUORIN_LOGI(log, "Setting takion versions");
  // Entered while the lock from the connect wait is still held, so no event slips in between the
  // two states.
  enter(s, kWaitProtocolAck);
  lock.unlock();
  auto request = takion_message_new(TAKION_MESSAGE_PROTOCOL_REQUEST);
  request->has_takion_protocol_request = true;
  request->takion_protocol_request.versions_count = 1;
  request->takion_protocol_request.versions[0] = kSenkushaBigVersion;
  err = send_message(s, *request, kChannelControl, "Senkusha set version protobuf encoding failed");
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha failed to set takion version");
    return finish(err);
  }
  lock.lock();
  err = wait(s, lock, kMessageTimeout);
  lock.unlock();
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, err == QUORIN_ERR_TIMEOUT ? "Senkusha set takion version receive timeout"
                                               : "Senkusha didn't receive protocol request ack");
    return finish(err);
  }
  QUORIN_LOGI(log, "Senkusha successfully set takion version");

  QUORIN_LOGI(log, "Senkusha sending big");
  lock.lock();
  enter(s, kWaitBang);
  lock.unlock();
  auto big = takion_message_new(TAKION_MESSAGE_BIG);
  big->has_big_payload = true;
  big->big_payload.takion_version = kSenkushaBigVersion;
  err = send_message(s, *big, kChannelControl, "Senkusha big protobuf encoding failed");
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha failed to send big");
    return finish(err);
  }
  lock.lock();
  err = wait(s, lock, kMessageTimeout);
  enter(s, kIdle);
  lock.unlock();
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, err == QUORIN_ERR_TIMEOUT ? "Senkusha bang receive timeout" : "Senkusha didn't receive bang");
    return finish(err);
  }
  QUORIN_LOGI(log, "Senkusha successfully received bang");

  std::uint64_t rtt_us = 0;
  err = ping_test(s, &rtt_us);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha Ping Test failed");
    return finish(err);
  }
  // The MTU tests' timeout for each attempt comes from the measured RTT through
  // senkusha_mtu_timeout_ms.
  const milliseconds timeout(senkusha_mtu_timeout_ms(rtt_us));
  std::uint32_t inbound = 0, outbound = 0;
  err = mtu_in_test(s, timeout, &inbound);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha MTU in test failed");
    return finish(err);
  }
  err = mtu_out_test(s, inbound, timeout, &outbound);
  if (err != QUORIN_ERR_SUCCESS) {
    QUORIN_LOGE(log, "Senkusha MTU out test failed");
    return finish(err);
  }

  QUORIN_LOGI(log, "Senkusha is disconnecting");
  auto disconnect = takion_message_new(TAKION_MESSAGE_DISCONNECT);
  disconnect->has_disconnect_payload = true;
  std::snprintf(disconnect->disconnect_payload.reason, sizeof(disconnect->disconnect_payload.reason),
                "Client Disconnecting");
  // The disconnect's send result is not checked; the outputs are filled and the run succeeds
  // either way.
  send_message(s, *disconnect, kChannelControl, "Senkusha disconnect protobuf encoding failed");
  *out_inbound_mtu = inbound;
  *out_outbound_mtu = outbound;
  *out_rtt_us = rtt_us;
  return finish(QUORIN_ERR_SUCCESS);
}

// ---- offline (fuzz target) -------------------------------------------------

QuorinError senkusha_open_offline(QuorinSenkusha* s, std::uint32_t tag_remote) {
  // Offline open for the fuzz target: the same callback and Takion version as a live run, but no
  // address or socket, and tag_remote is handed to takion_open_offline.
  QuorinTakionConnectParams params;
  params.log = s->log;
  params.cb = takion_event;
  params.cb_user = s;
  params.protocol_version = kSenkushaTakionVersion;
  s->takion = std::make_unique<QuorinTakion>();
  return takion_open_offline(s->takion.get(), &params, tag_remote);
}

// Exposes the offline Takion so the fuzz target can feed it datagrams.
QuorinTakion* senkusha_offline_takion(QuorinSenkusha* s) {
  return s->takion.get();
}

// Sets, under the mutex, the state and the expectation fields that the handlers compare against,
// as the run would before a wait.
void senkusha_expect_offline(QuorinSenkusha* s, const SenkushaOfflineWait& wait) {
  std::lock_guard lock(s->mutex);
  enter(s, wait.state);
  s->data_ack_seq_num_expected = wait.data_ack_seq_num;
  s->pong_frame_index = wait.pong_frame_index;
  s->pong_unit_index = wait.pong_unit_index;
  s->pong_tag = wait.pong_tag;
  s->mtu_id = wait.mtu_id;
}

}  // namespace quorin
