/*
 * Runs the console's side of the Takion stream as the peer's handler. Incoming messages are parsed
 * as protobuf and dispatched by type. The big message is decrypted with the session cipher from
 * StreamConfig, matched against the launch spec template, and its signature checked; the console
 * then answers with the bang, installs GKCrypt on the peer and sends the stream info. The media
 * stream is built from the launch spec's numbers, started when the client acknowledges the stream
 * info, and stopped on disconnect or a new connection. Media packets and control lines reach the
 * peer by posting work to its thread, and media_ is swapped under media_mutex_.
 */
#include "stream_console.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstring>
#include <sstream>

#include "frame_times.h"
#include "pb_wire.h"
#include "platform/clock.h"
#include "quorin/base64.h"
#include "quorin/hex.h"

namespace sim {

namespace {

// Milliseconds from the monotonic clock, used only to space heartbeats.
std::uint64_t now_ms() {
  return platform::monotonic_ns() / 1000000;
}

// Message types and payload fields of the Takion schema.
constexpr std::uint64_t kBig = 0, kBang = 1, kHeartbeat = 3, kCorruptFrame = 5, kDisconnect = 8, kStreamInfo = 13,
                        kStreamInfoAck = 14, kControllerConnection = 21, kIdrRequest = 25;

// With stream-video-with-bang on, send_video sends this many packets as one frame: units 0 to 63
// with a total word of 63.
constexpr int kVideoWithBangPackets = 64;

// A message that carries only its type, as a varint in field 1; heartbeats use it.
std::string message(std::uint64_t type) {
  return PbWriter().varint(1, type).data();
}

// The reason goes as bytes field 1 nested in field 10, the same layout on_message reads from a
// client's disconnect.
std::string disconnect_message(const std::string& reason) {
  return PbWriter().varint(1, kDisconnect).message(10, PbWriter().bytes(1, reason)).data();
}

// Lower-case hex, two characters per byte; the buffer holds the two digits plus snprintf's NUL.
std::string to_hex(std::string_view bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof(b), "%02x", c);
    out += b;
  }
  return out;
}

// Reads two characters per byte and drops a trailing odd character, so "abc" gives the single byte
// 0xab; a pair that does not start with a hex digit gives 0.
std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// A fixed stand-in for the encoder's parameter sets, one per resolution.
std::string video_header(std::uint32_t width, std::uint32_t height) {
  // Width and height go in big-endian, two bytes each, so each resolution gets a distinct header;
  // 1280x720 puts 0x05 0x00 0x02 0xd0 there.
  std::string h = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f};
  h.push_back(static_cast<char>(width >> 8));
  h.push_back(static_cast<char>(width));
  h.push_back(static_cast<char>(height >> 8));
  h.push_back(static_cast<char>(height));
  h += std::string{0, 0, 0, 1, 0x68, static_cast<char>(0xee), 0x3c, static_cast<char>(0x80)};
  return h;
}

// The frame index when this video packet is its frame's last source unit (the
// one that lets a client complete the frame when nothing was lost), else -1.
int frame_completed_by(const AvPacket& packet) {
  AvPacketInfo info;
  if (!av_packet_info(packet, &info) || !info.video) return -1;
  // The low 10 bits of the unit word count FEC units, and the last source unit sits just before
  // them: with 10 units in total and 2 FEC units, unit index 7 completes the frame.
  const std::uint32_t fec = get32(&packet[5]) & 0x3ff;
  return info.unit_index + fec + 1 == info.units_total ? info.frame_index : -1;
}

}  // namespace

bool set_stream_fault(StreamFaults& f, std::string_view assignment) {
  // Any "=0" turns the fault off, while a bare name or any other value turns it on, so
  // "stream-info-early" and "stream-info-early=1" both enable it. The name is the text up to the
  // first '='.
  const bool on = assignment.find("=0") == std::string_view::npos;
  const std::string_view name = assignment.substr(0, assignment.find('='));
  if (name == "stream-version-refused")
    f.version_refused = on;
  else if (name == "stream-audio-header-13")
    f.audio_header_13 = on;
  else if (name == "stream-info-early")
    f.stream_info_early = on;
  else if (name == "stream-video-with-bang")
    f.video_with_bang = on;
  else
    return false;
  return true;
}

const char* stream_faults_usage() {
  return "  stream-version-refused     the bang refuses the client's version\n"
         "  stream-audio-header-13     a 13-byte audio header in the stream info\n"
         "  stream-info-early          send the stream info before the bang\n"
         "  stream-video-with-bang     send video packets right behind the bang\n";
}

// Every byte outside the markers must match exactly, fixed member values included. The PS5 form
// adds adaptiveStreamMode and two '@' words, one for the video codec and one for the dynamic
// range.
std::string stream_launch_spec_template(bool ps5, int) {
  // The '#' markers come in this order: width, height, maxFps, bwKbpsSent, mtu, rtt, minBandwidth.
  std::string t =
      "{\"sessionId\":\"sessionId4321\","
      "\"streamResolutions\":[{\"resolution\":{\"width\":#,\"height\":#},\"maxFps\":#,\"score\":10}],"
      "\"network\":{\"bwKbpsSent\":#,\"bwLoss\":0.001000,\"mtu\":#,\"rtt\":#,\"ports\":[53,2053]},"
      "\"slotId\":1,"
      "\"appSpecification\":{\"minFps\":30,\"minBandwidth\":#,\"extTitleId\":\"ps3\",\"version\":1,"
      "\"timeLimit\":1,\"startTimeout\":100,\"afkTimeout\":100,\"afkTimeoutDisconnect\":100},"
      "\"konan\":{\"ps3AccessToken\":\"accessToken\",\"ps3RefreshToken\":\"refreshToken\"},"
      "\"requestGameSpecification\":{\"model\":\"bravia_tv\",\"platform\":\"android\",\"audioChannels\":\"5.1\","
      "\"language\":\"sp\",\"acceptButton\":\"X\",\"connectedControllers\":[\"xinput\",\"ds3\",\"ds4\"],"
      "\"yuvCoefficient\":\"bt601\",\"videoEncoderProfile\":\"hw4.1\",\"audioEncoderProfile\":\"audio1\"";
  if (ps5) t += ",\"adaptiveStreamMode\": \"resize\"";
  t += "},\"userProfile\":{\"onlineId\":\"psnId\",\"npId\":\"npId\",\"region\":\"US\",\"languagesUsed\":[\"en\",\"jp\"]"
       "},";
  if (ps5) t += "\"videoCodec\":\"@\",\"dynamicRange\":\"@\",";
  t += "\"handshakeKey\":\"$\"}";
  return t;
}

bool stream_launch_spec_match(std::string_view text, std::string_view pattern, std::vector<std::uint64_t>* numbers,
                              std::string* key, std::string* error) {
  // i walks the text while p walks the pattern. Each marker consumes a run of text; every other
  // pattern character must equal the next text byte.
  std::size_t i = 0;
  std::vector<std::string> words;
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    const char c = pattern[p];
    std::size_t start = i;
    // '#' takes the longest run of ASCII digits.
    if (c == '#') {
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i == start) break;
      std::uint64_t v = 0;
      std::from_chars(text.data() + start, text.data() + i, v);
      numbers->push_back(v);
    } else if (c == '$' || c == '@') {
      while (i < text.size() && text[i] != '"') ++i;
      // The '$' run is the handshake key; the '@' runs are kept for the codec check below.
      if (c == '$')
        key->assign(text.substr(start, i - start));
      else
        words.emplace_back(text.substr(start, i - start));
    } else {
      if (i >= text.size() || text[i] != c) {
        *error = "launch spec differs at byte " + std::to_string(i) + " (expected '" + std::string(1, c) + "')";
        return false;
      }
      ++i;
    }
    if (i == start && c == '#') {
      *error = "launch spec: no number at byte " + std::to_string(i);
      return false;
    }
  }
  // The whole text must be consumed, so trailing bytes fail even when the pattern itself matched.
  if (i != text.size()) {
    *error = "launch spec: " + std::to_string(text.size() - i) + " bytes after the end";
    return false;
  }
  // Only the PS5 template yields two words. The codec must be avc or hevc and the range SDR or
  // HDR, with HDR allowed only for hevc: hevc/HDR passes, avc/HDR fails.
  if (words.size() == 2) {
    const bool hdr = words[1] == "HDR";
    if ((words[0] != "avc" && words[0] != "hevc") || (words[1] != "SDR" && !hdr) || (hdr && words[0] != "hevc")) {
      *error = "launch spec: bad videoCodec/dynamicRange";
      return false;
    }
  }
  return true;
}

StreamConsole::StreamConsole(StreamConfig config, StreamFaults& faults, TakionFaults& takion_faults,
                             MediaSettings& media, TakionPeer::EventSink events)
    : config_(std::move(config)),
      faults_(faults),
      events_(events),
      peer_("stream", takion_faults, events),
      media_settings_(media) {}

bool StreamConsole::start(const platform::SockAddr& bind, std::string* error) {
  return peer_.start(bind, this, error);
}

// A fresh connection starts outside streaming, with the feedback report re-armed and any old media
// stopped.
void StreamConsole::on_connected() {
  streaming_ = false;
  feedback_packets_ = 0;
  stop_media();
}

// Resets under the lock, so stop() on another thread never sees media_ halfway through a reset.
void StreamConsole::stop_media() {
  std::lock_guard lock(media_mutex_);
  if (media_) media_->stop();
  media_.reset();
}

void StreamConsole::on_packet(const std::uint8_t* buf, std::size_t size) {
  // The low four bits of the first byte give the packet type.
  const std::uint8_t type = buf[0] & 0xf;
  // Only the first feedback packet (type 1, 6 or 5) of each connection is reported; on_connected
  // resets the counter.
  if (size && (type == 1 || type == 6 || type == 5) && feedback_packets_++ == 0)
    events_("stream feedback type " + std::to_string(type));
  if (!media_ || size == 0) return;
  // Feedback payloads start at 12, microphone units after the audio header.
  std::vector<std::uint8_t> packet(buf, buf + size);
  // Decrypts in place on a copy. Feedback starts at byte 12, and audio (type 3) after a 20-byte
  // header on PS5 or a 19-byte one otherwise; type 5 passes on as received.
  if (type == 1 || type == 6)
    peer_.decrypt_received(packet.data(), packet.size(), 12);
  else if (type == 3)
    peer_.decrypt_received(packet.data(), packet.size(), config_.ps5 ? 20 : 19);
  media_->on_client_packet(packet.data(), packet.size());
}

void StreamConsole::configure_media(std::string_view launch_spec, const std::vector<std::uint64_t>& numbers) {
  stop_media();
  // Nothing is built when media is switched off or fewer than four numbers were matched; the old
  // stream has already been stopped by then.
  if (media_settings_.off.load() || numbers.size() < 4) return;
  VideoEncoderConfig video;
  video.width = static_cast<int>(numbers[0]);
  video.height = static_cast<int>(numbers[1]);
  // A maxFps of 0 falls back to 30 fps; the bitrate comes from the spec's bwKbpsSent.
  video.fps = numbers[2] > 0 ? static_cast<int>(numbers[2]) : 30;
  video.bitrate_kbps = static_cast<int>(numbers[3]);
  // Only the text "videoCodec":"hevc" selects H.265; anything else, including no codec member,
  // gives H.264.
  video.codec =
      launch_spec.find("\"videoCodec\":\"hevc\"") != std::string_view::npos ? VideoCodec::H265 : VideoCodec::H264;
  // The media stream hands its packets to this callback, which queues the send on the peer's
  // thread instead of sending from the caller's thread.
  auto send = [this](AvPacket packet, std::size_t offset) {
    peer_.post([this, p = std::move(packet), offset]() mutable {
      // Stamped just before the completing unit goes out: a client may finish
      // the frame before this thread runs again.
      const int completes = frame_completed_by(p);
      // frame_times is optional, and only a unit that completes a video frame is stamped.
      if (completes >= 0 && media_settings_.frame_times)
        media_settings_.frame_times->sent(static_cast<std::uint16_t>(completes), platform::monotonic_ns());
      peer_.send_av(std::move(p), offset);
    });
  };
  auto media = std::make_unique<MediaStream>(media_settings_, config_.ps5, send, events_);
  std::string error;
  // When configure fails, media_ stays empty, so the stream info falls back to the fixed headers.
  if (!media->configure(video, &error)) {
    events_("media: " + error);
    return;
  }
  // Only the swap is locked; building and configuring happen outside the lock.
  std::lock_guard lock(media_mutex_);
  media_ = std::move(media);
}

void StreamConsole::on_tick() {
  if (!streaming_) return;
  const std::uint64_t now = now_ms();
  // While streaming, sends one heartbeat on channel 1 once at least 1000 ms have passed since the
  // last one.
  if (now - last_heartbeat_ms_ >= 1000) {
    last_heartbeat_ms_ = now;
    send_pb(message(kHeartbeat), 1);
  }
}

void StreamConsole::on_message(std::uint8_t data_type, std::string_view bytes) {
  // Only data type 0 carries protobuf messages; other types are reported and dropped.
  if (data_type != 0) {
    events_("stream data type " + std::to_string(data_type));
    return;
  }
  const auto fields = pb_parse(bytes);
  const PbField* type = fields ? pb_find(*fields, 1) : nullptr;
  // Field 1 must be a varint type. A message that fails to parse, or lacks that field, is logged
  // in hex.
  if (!type || type->wire != 0) {
    events_("stream bad message " + to_hex(bytes));
    return;
  }
  // Each case reads its payload from its own field number: big 2, stream info 15, controller
  // connection 22, disconnect 10, corrupt frame 6.
  switch (type->value) {
    case kBig: {
      const PbField* big = pb_find(*fields, 2);
      if (!big) {
        events_("stream big without payload");
        return;
      }
      handle_big(big->bytes);
      break;
    }
    case kHeartbeat: events_("stream heartbeat"); break;
    case kStreamInfo: {
      const PbField* info = pb_find(*fields, 15);
      const auto inner = info ? pb_parse(info->bytes) : std::nullopt;
      const PbField* audio = inner ? pb_find(*inner, 2) : nullptr;
      events_("stream microphone " + (audio ? to_hex(audio->bytes) : std::string("none")));
      break;
    }
    case kStreamInfoAck:
      events_("stream streaminfo-ack");
      // The client's acknowledgement of the stream info starts both the heartbeats and the media
      // stream.
      streaming_ = true;
      if (media_) media_->start();
      break;
    case kControllerConnection: {
      const PbField* cc = pb_find(*fields, 22);
      const auto inner = cc ? pb_parse(cc->bytes) : std::nullopt;
      const PbField* connected = inner ? pb_find(*inner, 2) : nullptr;
      const PbField* ctype = inner ? pb_find(*inner, 3) : nullptr;
      events_("stream controller connected=" + std::to_string(connected ? connected->value : 0) +
              " type=" + std::to_string(ctype ? ctype->value : 0));
      break;
    }
    case kDisconnect: {
      const PbField* d = pb_find(*fields, 10);
      const auto inner = d ? pb_parse(d->bytes) : std::nullopt;
      const PbField* reason = inner ? pb_find(*inner, 1) : nullptr;
      events_("stream disconnect \"" + std::string(reason ? reason->bytes : "") + "\"");
      // After a disconnect, no heartbeats go out until another stream info acknowledgement
      // arrives.
      streaming_ = false;
      stop_media();
      break;
    }
    case kCorruptFrame: {
      const PbField* c = pb_find(*fields, 6);
      const auto inner = c ? pb_parse(c->bytes) : std::nullopt;
      const PbField* s = inner ? pb_find(*inner, 1) : nullptr;
      const PbField* e = inner ? pb_find(*inner, 2) : nullptr;
      events_("stream corrupt " + std::to_string(s ? s->value : 0) + " " + std::to_string(e ? e->value : 0));
      // Like a console, start afresh from a key frame after lost frames.
      if (media_) media_->request_idr();
      break;
    }
    case kIdrRequest:
      events_("stream idr-request");
      if (media_) media_->request_idr();
      break;
    default: events_("stream message " + std::to_string(type->value));
  }
}

void StreamConsole::handle_big(std::string_view payload) {
  const auto f = pb_parse(payload);
  const PbField* version = f ? pb_find(*f, 1) : nullptr;
  const PbField* session_id = f ? pb_find(*f, 2) : nullptr;
  const PbField* spec = f ? pb_find(*f, 3) : nullptr;
  const PbField* encrypted_key = f ? pb_find(*f, 4) : nullptr;
  const PbField* pub = f ? pb_find(*f, 5) : nullptr;
  const PbField* sig = f ? pb_find(*f, 6) : nullptr;
  // All six fields must be present before any of them is checked.
  if (!version || !session_id || !spec || !encrypted_key || !pub || !sig) {
    events_("stream big incomplete");
    return;
  }
  // The version must be 12 on PS5 and 9 otherwise, and the encrypted key field must be exactly
  // four zero bytes.
  const std::uint64_t expected_version = config_.ps5 ? 12 : 9;
  if (version->value != expected_version || encrypted_key->bytes != std::string(4, '\0')) {
    events_("stream big bad version or key");
    return;
  }
  // Base64 never decodes to more bytes than its text, so a buffer of the text's size is enough;
  // decoded_size then becomes the real length.
  std::vector<std::uint8_t> decoded(spec->bytes.size());
  std::size_t decoded_size = decoded.size();
  quorin::RpCipher cipher;
  if (quorin::base64_decode(spec->bytes.data(), spec->bytes.size(), decoded.data(), &decoded_size) !=
          quorin::QUORIN_ERR_SUCCESS ||
      !config_.session_cipher || !config_.session_cipher(&cipher)) {
    events_("stream big: launch spec not decodable");
    return;
  }
  // Encrypting zeros from offset 0 yields the cipher's key stream, and XOR with it recovers the
  // plain launch spec.
  std::vector<std::uint8_t> key_stream(decoded_size, 0);
  quorin::rp_cipher_encrypt(&cipher, 0, key_stream.data(), key_stream.data(), decoded_size);
  for (std::size_t i = 0; i < decoded_size; ++i) decoded[i] ^= key_stream[i];
  // The spec must end in a NUL; the NUL is left out of the text that gets matched.
  if (decoded_size == 0 || decoded[decoded_size - 1] != 0) {
    events_("stream big: launch spec without its NUL");
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(decoded.data()), decoded_size - 1);
  std::vector<std::uint64_t> numbers;
  std::string key_b64, error;
  if (!stream_launch_spec_match(text, stream_launch_spec_template(config_.ps5, 0), &numbers, &key_b64, &error)) {
    events_("stream big: " + error);
    return;
  }
  std::uint8_t handshake_key[16];
  // The key text must decode to exactly 16 bytes.
  std::size_t key_size = sizeof(handshake_key);
  if (quorin::base64_decode(key_b64.data(), key_b64.size(), handshake_key, &key_size) != quorin::QUORIN_ERR_SUCCESS ||
      key_size != 16) {
    events_("stream big: bad handshakeKey");
    return;
  }
  // The client signs its point with the handshake key.
  unsigned char mac[32];
  unsigned mac_len = 0;
  // HMAC-SHA256 runs over the client's public key bytes under the handshake key, and the signature
  // field must equal the result byte for byte.
  HMAC(EVP_sha256(), handshake_key, 16, reinterpret_cast<const unsigned char*>(pub->bytes.data()), pub->bytes.size(),
       mac, &mac_len);
  if (sig->bytes.size() != mac_len || std::memcmp(sig->bytes.data(), mac, mac_len) != 0) {
    events_("stream big: bad ECDH signature");
    return;
  }
  // numbers[4] and numbers[5] are mtu and rtt, following the template's marker order.
  events_("stream big ok width=" + std::to_string(numbers[0]) + " height=" + std::to_string(numbers[1]) +
          " mtu=" + std::to_string(numbers[4]) + " rtt=" + std::to_string(numbers[5]) +
          " session=" + std::string(session_id->bytes));

  // Media is configured before either stream info send, so the info carries the encoder's own size
  // and header.
  configure_media(text, numbers);
  if (faults_.stream_info_early.load()) send_stream_info();
  quorin::QuorinECDH ecdh;
  std::uint8_t secret[32], own_key[128], own_sig[32];
  std::size_t own_key_size = sizeof(own_key), own_sig_size = sizeof(own_sig);
  // The shared secret is derived from the client's public key. The console's own public key is
  // signed with the same handshake key for the bang.
  if (quorin::ecdh_init(&ecdh) != quorin::QUORIN_ERR_SUCCESS ||
      quorin::ecdh_derive_secret(&ecdh, secret, reinterpret_cast<const std::uint8_t*>(pub->bytes.data()),
                                 pub->bytes.size()) != quorin::QUORIN_ERR_SUCCESS ||
      quorin::ecdh_get_local_pub_key(&ecdh, own_key, &own_key_size, handshake_key, own_sig, &own_sig_size) !=
          quorin::QUORIN_ERR_SUCCESS) {
    events_("stream big: ECDH failed");
    return;
  }
  // A refused bang is still sent, but no cipher is installed and nothing else follows.
  const bool accepted = !faults_.version_refused.load();
  send_bang(accepted, own_key, own_key_size, own_sig, own_sig_size);
  if (!accepted) return;
  auto send = std::make_unique<quorin::QuorinGKCrypt>();
  auto recv = std::make_unique<quorin::QuorinGKCrypt>();
  // The send and receive contexts are both keyed from the handshake key and the secret; they
  // differ only in their index argument.
  if (quorin::gkcrypt_init(send.get(), nullptr, 0, 3, handshake_key, secret) != quorin::QUORIN_ERR_SUCCESS ||
      quorin::gkcrypt_init(recv.get(), nullptr, 0, 2, handshake_key, secret) != quorin::QUORIN_ERR_SUCCESS) {
    events_("stream: GKCrypt failed");
    return;
  }
  // The bang was handed to the peer before this point. The stream info and any early video go out
  // after the contexts are installed.
  peer_.set_crypt(std::move(send), std::move(recv));
  // The secret is wiped once both contexts have been initialized from it.
  std::memset(secret, 0, sizeof(secret));
  events_("stream bang sent");
  // A console may start its video before the client has read the stream info.
  if (faults_.video_with_bang.load()) send_video(kVideoWithBangPackets);
  if (!faults_.stream_info_early.load()) send_stream_info();
}

void StreamConsole::send_bang(bool accepted, const std::uint8_t* key, std::size_t key_size, const std::uint8_t* sig,
                              std::size_t sig_size) {
  PbWriter bang;
  // Field 4 tells the client whether its version was accepted; fields 8 and 9 carry the console's
  // public key and its signature.
  bang.varint(1, 0)
      .varint(2, 0)
      .varint(3, 1)
      .varint(4, accepted ? 1 : 0)
      .bytes(5, "")
      .bytes(8, std::string_view(reinterpret_cast<const char*>(key), key_size))
      .bytes(9, std::string_view(reinterpret_cast<const char*>(sig), sig_size));
  // The bang is nested in field 3 of a kBang message sent on channel 1.
  send_pb(PbWriter().varint(1, kBang).message(3, bang).data(), 1);
}

void StreamConsole::send_stream_info() {
  PbWriter info;
  const std::uint32_t sizes[][2] = {{1280, 720}, {1920, 1080}};
  // With media, sends one resolution entry built from the encoder's config and header; without
  // media, sends the two fixed sizes with generated headers.
  if (media_) {
    const auto& header = media_->video_header();
    info.message(1, PbWriter()
                        .varint(1, static_cast<std::uint64_t>(media_->video_config().width))
                        .varint(2, static_cast<std::uint64_t>(media_->video_config().height))
                        .bytes(3, std::string_view(reinterpret_cast<const char*>(header.data()), header.size())));
  } else {
    for (const auto& s : sizes)
      info.message(1, PbWriter().varint(1, s[0]).varint(2, s[1]).bytes(3, video_header(s[0], s[1])));
  }
  // 2 channels, 16 bits, 48000 Hz, 480 samples per frame.
  std::string audio = {2, 16, 0, 0, static_cast<char>(0xbb), static_cast<char>(0x80), 0, 0, 1, static_cast<char>(0xe0),
                       0, 0,  0, 0};
  // stream-audio-header-13 drops the last byte, shortening the 14-byte header to 13.
  if (faults_.audio_header_13.load()) audio.pop_back();
  info.bytes(2, audio);
  // The stream info is nested in field 15, the same field on_message reads from the client's.
  send_pb(PbWriter().varint(1, kStreamInfo).message(15, info).data(), 1);
  events_("stream streaminfo sent");
}

void StreamConsole::send_video(int count) {
  // Version 9/12 video header: type, packet index, frame index, the unit word,
  // codec, tag, key position, header word, adaptive stream index; payload at 21.
  for (int i = 0; i < count; ++i) {
    // Each packet has 21 header bytes and 100 payload bytes, each payload byte equal to its own
    // offset (21 to 120).
    std::vector<std::uint8_t> p(21 + 100, 0);
    p[0] = 2;
    // The packet index counts every packet sent and wraps at 16 bits; the frame index rises once
    // per call.
    put16(&p[1], video_packet_index_++);
    put16(&p[3], video_frame_index_);
    const std::uint32_t unit = static_cast<std::uint32_t>(i), total = static_cast<std::uint32_t>(count) - 1;
    // Puts the unit index in the top 11 bits, count minus 1 from bit 10, and zero FEC units in the
    // low 10 bits; with count 64, unit 5 gives (5 << 21) | (63 << 10).
    put32(&p[5], (unit << 21) | (total << 10));
    p[9] = 6;
    for (std::size_t b = 21; b < p.size(); ++b) p[b] = static_cast<std::uint8_t>(b);
    peer_.send_av(std::move(p), 21);
  }
  ++video_frame_index_;
}

bool StreamConsole::control(const std::string& line) {
  std::istringstream in(line);
  std::string word, what;
  in >> word >> what;
  if (word != "stream") return false;
  std::string rest;
  std::getline(in, rest);
  // Both words and one separating space are removed; rest keeps everything after them.
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  if (what == "disconnect") {
    // An empty reason falls back to a fixed text.
    const std::string reason = rest.empty() ? "Server shutting down" : rest;
    // control only queues work here, and the message and media stop run later on the peer's
    // thread.
    peer_.post([this, reason] {
      send_pb(disconnect_message(reason), 1);
      streaming_ = false;
      stop_media();
    });
  } else if (what == "rumble" || what == "pad17" || what == "pad25" || what == "trigger") {
    // rumble goes as data type 7, trigger as 11, and pad17 and pad25 both as 9, each with the hex
    // bytes as payload on channel 1.
    const std::uint8_t type = what == "rumble" ? 7 : what == "trigger" ? 11 : 9;
    std::vector<std::uint8_t> bytes = from_hex(rest);
    peer_.post([this, type, bytes] {
      peer_.send_message(type, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 1);
    });
  } else if (what == "haptics") {
    // "N" or "N HEX": N frames of the counting pattern, or each HEX's bytes.
    std::istringstream words(rest);
    int n = 0;
    std::string content;
    words >> n >> content;
    std::vector<std::uint8_t> frame = from_hex(content);
    // A frame over 255 bytes rejects the whole line, returning false even though the word matched.
    if (frame.size() > 255) return false;
    peer_.post([this, n, frame] {
      // Haptics go out only on PS5 with a media stream, and a count outside 1 to 1023 becomes 1.
      if (media_ && config_.ps5) media_->send_haptics(n > 0 && n < 1024 ? n : 1, frame);
    });
  } else if (what == "video") {
    // A non-numeric or out-of-range count also becomes a single packet.
    const int n = std::atoi(rest.c_str());
    peer_.post([this, n] { send_video(n > 0 && n < 1024 ? n : 1); });
  } else {
    return false;
  }
  return true;
}

}  // namespace sim
