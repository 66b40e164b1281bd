// The console's stream on UDP 9296: the big message (its launch spec
// decrypted and checked member by member, the client's ECDH
// signature checked), the bang with the console's own key pair, the stream
// info, heartbeats, and what the control input asks for (disconnect, rumble,
// pad info, trigger effects, AV packets). Every message the client sends is
// reported in one event line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "media_stream.h"
#include "quorin/ecdh.h"
#include "quorin/rpcrypt.h"
#include "takion_peer.h"

namespace sim {

struct StreamFaults {
  std::atomic<bool> version_refused{false};
  std::atomic<bool> audio_header_13{false};
  std::atomic<bool> stream_info_early{false};  // before the bang
  std::atomic<bool> video_with_bang{false};    // video packets right behind the bang
};

// Applies "stream-NAME[=VALUE]"; false when it names none.
bool set_stream_fault(StreamFaults& faults, std::string_view assignment);
const char* stream_faults_usage();

struct StreamConfig {
  bool ps5 = true;
  // Makes the session cipher of the session the console accepted last; false
  // when there is none.
  std::function<bool(quorin::RpCipher* out)> session_cipher;
};

// The launch specification the console expects, with '#' for a decimal number
// and '$' for the Base64 handshake key; exact otherwise.
std::string stream_launch_spec_template(bool ps5, int codec);
// Matches text against the template; on success fills the numbers in order
// and the key text. On failure *error tells where.
bool stream_launch_spec_match(std::string_view text, std::string_view pattern, std::vector<std::uint64_t>* numbers,
                              std::string* key, std::string* error);

class StreamConsole : public TakionPeer::Handler {
 public:
  StreamConsole(StreamConfig config, StreamFaults& faults, TakionFaults& takion_faults, MediaSettings& media,
                TakionPeer::EventSink events);
  ~StreamConsole() override { stop(); }

  bool start(const platform::SockAddr& bind, std::string* error);
  void start_on(platform::UdpSocket socket) { peer_.start_on(std::move(socket), this); }
  void stop() {
    // The media thread posts to the peer: it ends first.
    {
      std::lock_guard lock(media_mutex_);
      if (media_) media_->stop();
    }
    peer_.stop();
  }

  // "stream disconnect [REASON]", "stream rumble A B C", "stream pad17 HEX",
  // "stream pad25 HEX", "stream trigger HEX", "stream video N", "stream haptics N [HEX]". False when
  // the line is none of these.
  bool control(const std::string& line);

  void on_connected() override;
  void on_new_client() override { stop_media(); }
  void on_message(std::uint8_t data_type, std::string_view bytes) override;
  void on_packet(const std::uint8_t* buf, std::size_t size) override;
  void on_tick() override;

 private:
  void handle_big(std::string_view payload);
  void send_bang(bool accepted, const std::uint8_t* key, std::size_t key_size, const std::uint8_t* sig,
                 std::size_t sig_size);
  void send_stream_info();
  void send_pb(const std::string& message, std::uint16_t channel) { peer_.send_message(0, message, channel); }
  void send_video(int count);
  // Ends the picture and sound: a session that is over gets nothing more,
  // and a new client's handshake is not flooded with the old stream.
  void stop_media();
  // The real picture and sound for the stream the big message asked for.
  void configure_media(std::string_view launch_spec, const std::vector<std::uint64_t>& numbers);

  StreamConfig config_;
  StreamFaults& faults_;
  TakionPeer::EventSink events_;
  TakionPeer peer_;
  bool streaming_ = false;
  std::uint64_t last_heartbeat_ms_ = 0;
  std::uint16_t video_packet_index_ = 0;
  std::uint16_t video_frame_index_ = 0;
  std::uint64_t feedback_packets_ = 0;
  MediaSettings& media_settings_;
  // Only the peer's thread replaces media_; stop() reads it from another thread.
  std::mutex media_mutex_;
  std::unique_ptr<MediaStream> media_;
};

}  // namespace sim
