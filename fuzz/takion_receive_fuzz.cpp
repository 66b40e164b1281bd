// Takion's receive path after the header parsers, on an offline connection
// (no socket, no thread): data chunks through the reorder queue to the data
// events and the acks, data acks against the send buffer, video through its
// reorder queue, audio and haptics, packets held until the keys arrive, and
// the GMAC check of every packet once they have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "takion_fuzz_packets.h"

namespace {

using namespace quorin;

// What every event hands over must lie inside what the receive path owns.
void on_event(const QuorinTakionEvent* event, void*) {
  volatile std::uint8_t sink = 0;
  if (event->type == QUORIN_TAKION_EVENT_DATA) {
    for (std::size_t i = 0; i < event->data.buf_size; ++i) sink = sink ^ event->data.buf[i];
  } else if (event->type == QUORIN_TAKION_EVENT_AV) {
    const QuorinTakionAVPacket* p = event->av;
    for (std::size_t i = 0; i < p->data_size; ++i) sink = sink ^ p->data[i];
  }
}

// The console's key for what it sends (the client's receiving key). The
// values are made up for fuzzing; any key does.
QuorinGKCrypt* console_key() {
  static QuorinGKCrypt* crypt = [] {
    static QuorinGKCrypt c;
    const std::uint8_t handshake_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(0xa0 + i);
    if (gkcrypt_init(&c, nullptr, 0, 3, handshake_key, secret) != QUORIN_ERR_SUCCESS) std::abort();
    return &c;
  }();
  return crypt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  QuorinTakionConnectParams params;
  params.cb = on_event;
  static constexpr std::uint8_t kVersions[] = {7, 9, 12};
  params.protocol_version = kVersions[in.u8() % 3];
  const std::uint8_t flags = in.u8();
  params.enable_crypt = flags & 1;
  params.disabled_media = (flags >> 1) & 3;
  const std::uint32_t tag_remote = in.u32();

  QuorinTakion takion;
  if (takion_open_offline(&takion, &params, tag_remote) != QUORIN_ERR_SUCCESS) return 0;

  // Chunks the client has sent, for the console's acks to take back.
  const std::uint32_t sent_base = in.u32();
  const unsigned sent = in.u8() % 18;
  for (unsigned i = 0; i < sent; ++i)
    takion.internal->send_buffer->push(sent_base + i, std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(i)));

  fuzz::Console console;
  console.tsn = tag_remote;
  std::uint16_t video_index = in.u16();
  const unsigned keyed_after = in.u8() % 40;
  static constexpr std::uint8_t kDataTypes[] = {0, 7, 9, 11, 3};

  for (unsigned n = 0; n < 96 && !in.empty(); ++n) {
    if (n == keyed_after) {
      takion_set_crypt(&takion, nullptr, console_key());
      console.crypt = console_key();
    }
    const std::uint8_t op = in.u8();
    const bool good_tag = (op & 0xf0) != 0xf0;
    switch (op % 6) {
      case 0: {  // a data chunk at, just before or a little ahead of the expected tsn
        const std::uint32_t tsn = console.tsn + static_cast<std::int8_t>(in.u8() % 24 - 4);
        const std::uint8_t chunk_flags = (in.u8() & 7) == 0 ? in.u8() : 1;
        const std::uint8_t type = kDataTypes[in.u8() % 5];
        auto p = fuzz::data_packet(takion.tag_local, tsn, chunk_flags, type, in.piece(1300));
        if (tsn == console.tsn) ++console.tsn;
        console.send(&takion, std::move(p), good_tag);
        break;
      }
      case 1: {  // a data ack, mostly well formed
        std::uint8_t ack[14] = {};
        fuzz::put_be32(ack, sent_base + in.u8() % 24 - 3);
        fuzz::put_be32(ack + 4, in.u32());
        const std::uint8_t shape = in.u8();
        fuzz::put_be16(ack + 8, (shape & 3) == 0 ? in.u16() : 0);
        fuzz::put_be16(ack + 10, (shape & 12) == 0 ? in.u16() : 0);
        const std::size_t ack_size = (shape & 0x30) == 0 ? in.u8() % 15 : 12;
        console.send(&takion, fuzz::control_packet(takion.tag_local, 3, 0, {ack, ack_size}), good_tag);
        break;
      }
      case 2:    // video near the expected packet index
      case 3: {  // audio or haptics
        const bool video = op % 6 == 2;
        const std::uint16_t index = static_cast<std::uint16_t>(video_index + static_cast<std::int8_t>(in.u8()));
        if (video && index == video_index) ++video_index;
        const std::uint8_t shape = in.u8();
        auto p = fuzz::av_packet(video, shape & 1, index, in.u16(), in.u32(), in.u8(), in.piece(1400));
        console.send(&takion, std::move(p), good_tag);
        break;
      }
      case 4: {  // any chunk type with any payload, sometimes to the wrong tag
        const std::uint32_t tag = (op & 0x80) ? in.u32() : takion.tag_local;
        const std::uint8_t chunk_type = in.u8();
        const std::uint8_t chunk_flags = in.u8();
        console.send(&takion, fuzz::control_packet(tag, chunk_type, chunk_flags, in.piece(200)), good_tag);
        break;
      }
      default: {  // bytes as they come
        const auto raw = in.piece(1500);
        console.send(&takion, std::vector<std::uint8_t>(raw.begin(), raw.end()), good_tag);
        break;
      }
    }
  }
  takion_shutdown(&takion);
  return 0;
}
