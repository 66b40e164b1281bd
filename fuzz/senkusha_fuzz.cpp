// Senkusha's handling of what the console sends, through an offline Takion:
// the protobuf messages each waiting state expects (bang, protocol request
// ack, client MTU command) or not, data acks, pongs and MTU responses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "senkusha.h"
#include "session_internal.h"
#include "takion_fuzz_packets.h"
#include "takion_message.h"

namespace {

using namespace quorin;

std::vector<std::uint8_t> message(fuzz::Input& in) {
  auto msg = takion_message_new(0);
  switch (in.u8() % 5) {
    case 0:
      msg->type = TAKION_MESSAGE_BANG;
      msg->has_bang_payload = in.u8() & 1;
      break;
    case 1: msg->type = TAKION_MESSAGE_PROTOCOL_REQUEST_ACK; break;
    case 2: {
      msg->type = TAKION_MESSAGE_SENKUSHA;
      msg->has_senkusha_payload = true;
      SenkushaPayload& p = msg->senkusha_payload;
      static constexpr std::uint32_t kCommands[] = {0, 1, 4, 7};
      p.command = kCommands[in.u8() % 4];
      p.has_client_mtu_command = in.u8() & 1;
      p.client_mtu_command.id = in.u8() % 4;
      p.client_mtu_command.mtu = in.u16();
      p.client_mtu_command.state = in.u8() & 1;
      break;
    }
    case 3: msg->type = in.u8(); break;
    default: {  // bytes as they come
      const auto raw = in.piece(300);
      return {raw.begin(), raw.end()};
    }
  }
  std::vector<std::uint8_t> out;
  takion_message_encode(*msg, &out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  QuorinSession session;
  QuorinSenkusha* senkusha = nullptr;
  senkusha_init(&senkusha, &session);
  const std::uint32_t tag_remote = in.u32();
  if (senkusha_open_offline(senkusha, tag_remote) != QUORIN_ERR_SUCCESS) {
    senkusha_fini(senkusha);
    return 0;
  }
  QuorinTakion* takion = senkusha_offline_takion(senkusha);
  const std::uint32_t sent_base = in.u32();
  fuzz::Console console;
  console.tsn = tag_remote;

  static constexpr int kStates[] = {3, 4, 5, 6, 7, 8};
  SenkushaOfflineWait wait;
  for (unsigned n = 0; n < 48 && !in.empty(); ++n) {
    const std::uint8_t op = in.u8();
    switch (op % 5) {
      case 0: {  // what the run waits for next; a data ack wait has sent a chunk
        wait.state = kStates[in.u8() % 6];
        wait.data_ack_seq_num = sent_base + n;
        wait.pong_frame_index = in.u8() % 2;
        wait.pong_unit_index = in.u8() % 10;
        wait.pong_tag = in.u32();
        wait.mtu_id = in.u8() % 8;
        if (wait.state == 4)
          takion->internal->send_buffer->push(wait.data_ack_seq_num, std::vector<std::uint8_t>(20, 0));
        senkusha_expect_offline(senkusha, wait);
        break;
      }
      case 1: console.send(takion, fuzz::data_packet(takion->tag_local, console.tsn++, 1, 0, message(in))); break;
      case 2: {  // a data ack for what was sent
        std::uint8_t ack[12] = {};
        fuzz::put_be32(ack, wait.data_ack_seq_num + in.u8() % 3 - 1);
        console.send(takion, fuzz::control_packet(takion->tag_local, 3, 0, ack));
        break;
      }
      case 3: {  // a pong or an MTU response, mostly for what is expected
        const bool video = in.u8() & 1;
        const std::uint8_t shape = in.u8();
        const std::uint16_t frame = (shape & 3) ? (video ? wait.mtu_id : wait.pong_frame_index) : in.u16();
        const std::uint32_t unit = (shape & 12) ? wait.pong_unit_index : in.u8();
        std::vector<std::uint8_t> rest(video ? 3 : 0, 0);
        std::uint8_t tag[8] = {};
        fuzz::put_be32(tag + 4, (shape & 48) ? wait.pong_tag : in.u32());
        rest.insert(rest.end(), tag, tag + 8);
        const auto more = in.piece(1200);
        rest.insert(rest.end(), more.begin(), more.end());
        // Some are cut short of the tag.
        rest.resize(rest.size() - std::min<std::size_t>(rest.size(), (shape >> 6) * 4u));
        console.send(takion, fuzz::av_packet(video, false, 0, frame, (unit << 21) | (2047u << 10), 255, rest));
        break;
      }
      default: {
        const auto raw = in.piece(1500);
        console.send(takion, std::vector<std::uint8_t>(raw.begin(), raw.end()));
        break;
      }
    }
  }
  senkusha_fini(senkusha);
  return 0;
}
