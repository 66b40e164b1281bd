// Writes the seeds of the fuzz targets whose inputs no console session
// carries: the launcher-engine messages, registration.dat, the remote path's
// datagrams, the console's connection request and STUN answers. Each comes
// from the writer its reader meets in use, filled with test values.
//
//   fuzz-seed-writer FOLDER   (writes FOLDER/<target>/<n>)
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "link_store.h"
#include "ostrel/engine_messages.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/search_messages.h"
#include "ostrel/session_messages.h"
#include "platform/files.h"
#include "remote/candidate.h"
#include "remote/probe_packet.h"
#include "remote/rudp_message.h"

namespace {

// Seeds puts each target's seeds in their own subfolder. One counter names the files across all
// targets, so file names are unique for the whole run but have gaps within one target. For
// example, the first frame goes to frame_cut_fuzz/0 and its payload goes to pipe_messages_fuzz/1.
class Seeds {
 public:
  explicit Seeds(std::string folder) : folder_(std::move(folder)) {}

  // The target folder is created before every write. If the folder or the file cannot be made, the
  // run ends at once with status 1, so it never finishes with only part of the seeds written.
  void add(const std::string& target, std::span<const std::uint8_t> bytes) {
    const std::string dir = folder_ + "/" + target;
    if (!platform::make_dirs(dir) ||
        !platform::write_file(dir + "/" + std::to_string(count_++), bytes, platform::FileAccess::kShared)) {
      std::fprintf(stderr, "fuzz-seed-writer: cannot write into %s\n", dir.c_str());
      std::exit(1);
    }
  }
  // The string's characters are written as raw bytes with no terminator, so the seed is exactly
  // text.size() bytes long.
  void add(const std::string& target, const std::string& text) {
    add(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // A whole frame for the frame cutter, its payload for the message readers.
  void message(ostrel::MessageBuilder m, bool session_request = false) {
    // finish() gives the whole frame with its header. subspan(kFrameHeaderSize) cuts the header
    // off, so the message readers get only the payload.
    const std::span<const std::uint8_t> frame = m.finish();
    add("frame_cut_fuzz", frame);
    add("pipe_messages_fuzz", frame.subspan(ostrel::kFrameHeaderSize));
    // Only the requests the session target reads also pass true: SessionStart, ControllerState and
    // KeyboardText.
    if (session_request) add("session_request_fuzz", frame.subspan(ostrel::kFrameHeaderSize));
  }

 private:
  std::string folder_;
  // The counter is shared by every target, as add() shows.
  unsigned count_ = 0;
};

// Fills N bytes with from, from+1 and so on, wrapping modulo 256. For example, counting<8>(9)
// gives 9 through 16 and counting<16>(0x40) gives 0x40 through 0x4f. Keys and ids made this way
// are never all zero, and each one can be told apart.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t from) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(from + i);
  return a;
}

void pipe_messages(Seeds& s) {
  using namespace ostrel;
  // Two starts are written. The PS5 one has 1080p60, a bitrate, codec 1, DualSense and options.
  // The other has 720p30 with bitrate and codec 0 and no options, so the reader gets input both
  // with and without the options block.
  for (const bool ps5 : {true, false}) {
    SessionStart start;
    start.address = "192.0.2.7";
    start.ps5 = ps5;
    start.regist_key = counting<16>(1);
    start.rp_key = counting<16>(0x40);
    start.psn_account_id = counting<8>(9);
    start.height = ps5 ? 1080 : 720;
    start.fps = ps5 ? 60 : 30;
    start.bitrate = ps5 ? 15000 : 0;
    start.codec = ps5 ? 1 : 0;
    start.dualsense = ps5;
    if (ps5) start.options = SessionStartOptions{0, 50, true, true};
    s.message(build_session_start(start), true);
  }
  // The internet start has a PSN token and a 32-byte console id and no address or keys.
  SessionStart internet;
  internet.internet = true;
  internet.psn_token = "token-for-tests";
  internet.console_id = counting<32>(0x61);
  internet.height = 720;
  internet.fps = 60;
  s.message(build_session_start(internet), true);

  // The controller state mixes a negative stick value, the top value 32767, one touch and a gyro
  // reading, so several fields are non-zero.
  ControllerState pad;
  pad.buttons = 0x1003;
  pad.l2 = 200;
  pad.left_x = -12000;
  pad.right_y = 32767;
  pad.touches[0] = {1, 960, 540};
  pad.gyro = {0.5f, -0.25f, 1.0f};
  s.message(build_controller_state(pad), true);
  s.message(build_text_message(Msg::KeyboardText, "Hello, console"), true);

  s.message(build_session_state({SessionStateKind::Streaming, false, "Streaming", ""}));
  s.message(build_session_state({SessionStateKind::Ended, true, "The console ended the session", "80108b09"}));
  s.message(build_session_stop(true));
  s.message(build_pin_request(true));
  StreamStats stats;
  stats.packets_received = 123456;
  stats.packets_lost = 12;
  stats.failed_frames = 3;
  stats.keyframe_requests = 1;
  {
    MessageBuilder m = build_stream_stats(stats);
    const std::span<const std::uint8_t> frame = m.finish();
    s.add("stream_stats_fuzz", frame.subspan(kFrameHeaderSize));
    s.add("frame_cut_fuzz", frame);
    s.add("pipe_messages_fuzz", frame.subspan(kFrameHeaderSize));
  }

  s.message(build_search_start({"192.0.2.7", "198.51.100.20"}));
  FoundConsole found;
  found.host_id = "AABBCCDDEEFF";
  found.system_version = "09060000";
  found.running_app = "Astro Bot";
  found.ps5 = true;
  // std::span(&found, 1) passes the single console as a list of one.
  s.message(build_consoles_found(std::span(&found, 1)));
  WakeRequest wake;
  wake.regist_key = counting<16>(3);
  s.message(build_wake(wake));
  s.message(build_wake_result({true, "", "192.0.2.1", 1, 1, "sent"}));

  LinkLocal link;
  link.address = "192.0.2.7";
  link.target = 1000100;
  link.psn_account_id = counting<8>(9);
  link.pin = 24681357;
  s.message(build_link_local(link));
  LinkResult linked;
  linked.ok = true;
  linked.nickname = "PS5-123";
  linked.regist_key = counting<16>(1);
  linked.rp_key = counting<16>(0x40);
  s.message(build_link_result(linked));
  LinkResult refused;
  refused.message = "The code was wrong";
  refused.code = "80108b02";
  s.message(build_link_result(refused));

  VideoFrame frame;
  frame.receive_time = 123456789;
  frame.frames_lost = 1;
  frame.recovered = true;
  static constexpr std::uint8_t kSlice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
  frame.bytes = kSlice;
  s.message(build_video_frame(frame));
  s.message(build_audio_format({2, 48000}));
  s.message(build_rumble({0x80, 0x20}));
  TriggerEffects triggers;
  triggers.type_left = 0x21;
  triggers.left = counting<10>(1);
  s.message(build_trigger_effects(triggers));
  s.message(build_feedback_intensity({Intensity::Strong, Intensity::Weak}));
  s.message(build_microphone_switch(true));
  s.message(build_display_blocked(true));
  s.message(build_hello());
  s.message(build_hello_reply({kProtocolVersion, "ostrel-engine 1.0.0"}));
  s.message(build_log_line(LogLevel::Info, "session", "Streaming started"));
  s.message(build_make_device_id(7));
  s.message(build_device_id_reply({7, ""}));
  s.message(build_pipe_probe({42, 64}));
}

// The store grows inside the loop and is serialized after each push. The first seed holds only the
// PS5 console and the second holds both consoles.
void registration_dat(Seeds& s) {
  corvane::LinkStore store;
  store.account_id = counting<8>(9);
  for (const bool ps5 : {true, false}) {
    corvane::LinkedConsole c;
    c.target = ps5 ? 1000100 : 1000;
    c.mac = counting<6>(ps5 ? 0xa0 : 0xb0);
    c.regist_key = counting<16>(1);
    c.rp_key = counting<16>(0x40);
    c.key_type = 2;
    c.pin = 24681357;
    c.name = ps5 ? "PS5-123" : "PS4-456";
    store.consoles.push_back(c);
    s.add("registration_dat_fuzz", corvane::SerializeLinks(store));
  }
}

// The internet path's console bytes. The connection request is written by
// our writer with its quotes unescaped, as the console's reaches the reader.
void remote(Seeds& s) {
  quorin::ConnectionRequest request;
  request.sid = 1234;
  request.peer_sid = 5678;
  request.skey = counting<16>(0);
  request.nat_type = 2;
  request.local_hashed_id = counting<20>(0x30);
  quorin::Candidate local;
  local.type = quorin::CandidateType::LOCAL;
  local.addr = "192.168.1.20";
  local.port = 9303;
  quorin::Candidate stun = local;
  stun.type = quorin::CandidateType::STATIC;
  stun.addr = "203.0.113.5";
  stun.mapped_addr = "192.168.1.20";
  stun.mapped_port = 9303;
  request.candidates = {local, stun};
  // Two requests are written. The first has both candidates and peer_sid 5678. After resize(1) and
  // peer_sid 0, the second has only the local candidate and a zero peer sid.
  for (int n = 0; n < 2; ++n) {
    std::string text;
    for (const char c : quorin::connection_request_json(request, 1234567890)) {
      if (c != '\\') text.push_back(c);
    }
    s.add("candidate_json_fuzz", text);
    request.candidates.resize(1);
    request.peer_sid = 0;
  }

  const std::uint8_t payload[] = {0x12, 0x34, 0x56, 0x78, 0x9a};
  // Each listed type gets its own datagram holding one message with the same five-byte payload.
  for (const std::uint16_t type : {0xD000, 0xA030, 0x2030, 0x0230, 0x2430, 0xC000, 0x242E, 0x022F}) {
    std::vector<std::uint8_t> datagram;
    quorin::rudp_append_message(datagram, type, payload);
    s.add("rudp_datagram_fuzz", datagram);
  }
  // A session datagram and a probe request are also seeds for the same RUDP target. The two hashed
  // ids are filled with different bytes so they cannot be mixed up.
  s.add("rudp_datagram_fuzz", quorin::rudp_session_datagram(7, 6, std::span(payload)));
  quorin::HashedId local_id{}, peer_id{};
  local_id.fill(0x11);
  peer_id.fill(0x22);
  s.add("rudp_datagram_fuzz", quorin::probe_request(local_id, peer_id, 1, 2, quorin::ProbeRequestId{}));
}

// Binding answers as a STUN server writes them: XOR-MAPPED-ADDRESS for IPv4
// and IPv6, the older MAPPED-ADDRESS, and an error answer.
void stun(Seeds& s) {
  // Builds a STUN message: the 2-byte type, a length that starts at zero, the magic cookie, a
  // 12-byte transaction id 0x70 to 0x7b, and one attribute as type, 16-bit length and value.
  const auto answer = [](std::uint16_t type, std::uint16_t attribute, std::vector<std::uint8_t> value) {
    std::vector<std::uint8_t> m = {
        static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xa4, 0x42};
    for (int i = 0; i < 12; ++i) m.push_back(static_cast<std::uint8_t>(0x70 + i));
    m.push_back(static_cast<std::uint8_t>(attribute >> 8));
    m.push_back(static_cast<std::uint8_t>(attribute));
    m.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    m.push_back(static_cast<std::uint8_t>(value.size()));
    m.insert(m.end(), value.begin(), value.end());
    // The length is the body after the 20-byte header. Only the low byte is written, so this holds
    // only for bodies under 256 bytes. For example, the IPv4 answer is 20 + 4 + 8 = 32 bytes,
    // which gives 12.
    m[3] = static_cast<std::uint8_t>(m.size() - 20);
    return m;
  };
  // 203.0.113.5:50123, and the same port at 2001:db8::5, each xored with
  // the cookie (and the transaction id for IPv6).
  s.add("stun_response_fuzz", answer(0x0101, 0x0020, {0, 1, 0xe2, 0xd9, 0xea, 0x12, 0xd5, 0x47}));
  std::vector<std::uint8_t> v6 = {0, 2, 0xe2, 0xd9, 0x20, 0x01, 0x0d, 0xb8};
  for (int i = 0; i < 11; ++i) v6.push_back(0);
  v6.push_back(5);
  // The mask is the cookie followed by the transaction id bytes that answer writes. If one of them
  // changes, the other must change too, or the IPv6 address will no longer decode to 2001:db8::5.
  const std::uint8_t mask[16] = {0x21, 0x12, 0xa4, 0x42, 0x70, 0x71, 0x72, 0x73,
                                 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x7b};
  for (int i = 0; i < 16; ++i) v6[4 + i] ^= mask[i];
  s.add("stun_response_fuzz", answer(0x0101, 0x0020, v6));
  // MAPPED-ADDRESS carries the same address and port without the xor.
  s.add("stun_response_fuzz", answer(0x0101, 0x0001, {0, 1, 0xc3, 0xcb, 203, 0, 113, 5}));
  // An error answer with an ERROR-CODE attribute: class 4, number 0, and a four-character reason.
  s.add("stun_response_fuzz", answer(0x0111, 0x0009, {0, 0, 4, 0, 'B', 'a', 'd', ' '}));
}

}  // namespace

// Returns 2 when the argument count is wrong and 0 on success. The order of the calls below
// changes only the file numbers, because all targets share one counter.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fuzz-seed-writer FOLDER\n", stderr);
    return 2;
  }
  Seeds seeds(argv[1]);
  pipe_messages(seeds);
  registration_dat(seeds);
  remote(seeds);
  stun(seeds);
  return 0;
}
