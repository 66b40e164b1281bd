// The console's end of a Takion connection on one UDP port: the handshake
// (init ack with a cookie it checks, cookie ack), data chunks both ways with
// its own reorder, reassembly, acks and resends, and the GMAC of every packet
// once keys exist. Written from the packet layouts alone; only the library's
// GKCrypt is shared.
//
// One thread ("Sim Takion") per port runs everything; the handler is called
// on it, and other threads hand work over with post().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "quorin/gkcrypt.h"

namespace sim {

struct TakionFaults {
  std::atomic<int> no_init_ack{0};        // ignore the first N inits
  std::atomic<int> inbound_streams{100};  // announced in the init ack
  std::atomic<bool> second_init_ack{false};
  std::atomic<int> bad_mac_percent{0};  // share of tagged packets sent with a broken tag
  std::atomic<bool> no_data_ack{false};
  std::atomic<int> loss_percent{0};
  std::atomic<int> reorder_percent{0};
  std::atomic<int> dup_percent{0};
  std::atomic<std::uint32_t> seed{1};
};

// Applies "takion-NAME[=VALUE]"; false when it names none.
bool set_takion_fault(TakionFaults& faults, std::string_view assignment);
const char* takion_faults_usage();

// Big-endian helpers for the console's packet writing.
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
inline std::uint16_t get16(const std::uint8_t* p) {
  return std::uint16_t((p[0] << 8) | p[1]);
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

class TakionPeer {
 public:
  using EventSink = std::function<void(const std::string& line)>;

  struct Handler {
    virtual ~Handler() = default;
    virtual void on_connected() {}
    // A client's init: whatever went on with an earlier one is over.
    virtual void on_new_client() {}
    // A whole message (fragments joined) with its data type.
    virtual void on_message(std::uint8_t data_type, std::string_view bytes) = 0;
    // Any other packet type, after its MAC was checked.
    virtual void on_packet(const std::uint8_t* buf, std::size_t size) { (void)buf, (void)size; }
    virtual void on_tick() {}
  };

  TakionPeer(std::string name, TakionFaults& faults, EventSink events);
  ~TakionPeer() { stop(); }
  TakionPeer(const TakionPeer&) = delete;
  TakionPeer& operator=(const TakionPeer&) = delete;

  bool start(const platform::SockAddr& bind, Handler* handler, std::string* error);
  // Runs on a socket that is already open (a path punched through PSN).
  void start_on(platform::UdpSocket socket, Handler* handler);
  void stop();
  // Stops and hands the socket back, open, for the next peer on the path.
  platform::UdpSocket stop_and_release();
  // Runs fn on the peer thread.
  void post(std::function<void()> fn);

  // Peer thread only.
  void send_message(std::uint8_t data_type, std::string_view bytes, std::uint16_t channel);
  // Tags (when keys exist) and sends an AV packet; with keys the payload from
  // payload_offset is encrypted first.
  void send_av(std::vector<std::uint8_t> packet, std::size_t payload_offset);
  // Sends as is (no tag), through the loss and reorder faults.
  void send_raw(const std::uint8_t* buf, std::size_t size);
  // send: index 3 (the client's receiving side); recv: index 2.
  void set_crypt(std::unique_ptr<quorin::QuorinGKCrypt> send, std::unique_ptr<quorin::QuorinGKCrypt> recv);
  bool has_crypt() const { return crypt_send_ != nullptr; }
  // Decrypts the payload (from `offset`) of the packet handed to on_packet,
  // at the key position its MAC was checked with (peer thread).
  void decrypt_received(std::uint8_t* buf, std::size_t size, std::size_t offset) {
    if (crypt_recv_ && size > offset)
      quorin::gkcrypt_xor(crypt_recv_.get(), key_pos_in_ + 16, buf + offset, size - offset);
  }
  std::uint64_t macs_checked() const { return macs_ok_; }

 private:
  struct Outgoing {
    std::vector<std::uint8_t> packet;  // tagged afresh at each send
    std::uint64_t key_pos = 0;
    std::uint64_t last_ms = 0;
    int tries = 0;
  };
  void run();
  void handle(std::vector<std::uint8_t>& d, const platform::SockAddr& from);
  void handle_control(std::vector<std::uint8_t>& d, const platform::SockAddr& from);
  void deliver_data(std::uint32_t tsn_received);
  bool check_mac(std::vector<std::uint8_t>& d);
  void tag(std::uint8_t* buf, std::size_t size, std::size_t tag_off, std::size_t key_off, std::uint64_t key_pos,
           bool hide_key_pos);
  std::uint64_t reserve(std::size_t size);
  void send_control(std::uint8_t chunk, std::uint8_t flags, const std::uint8_t* payload, std::size_t size, bool tagged);
  void transmit(const std::uint8_t* buf, std::size_t size);
  void reset_connection();

  std::string name_;
  TakionFaults& faults_;
  EventSink events_;
  Handler* handler_ = nullptr;
  platform::UdpSocket sock_;
  platform::CancelToken stop_;
  std::thread thread_;
  std::mutex post_mutex_;
  std::vector<std::function<void()>> posted_;

  // Connection (peer thread).
  platform::SockAddr client_;
  bool have_client_ = false;
  bool connected_ = false;
  std::uint32_t client_tag_ = 0;
  std::uint32_t own_tag_ = 0;
  std::uint8_t cookie_[32] = {};
  int inits_ignored_ = 0;
  std::uint32_t tsn_out_ = 0;
  std::uint32_t tsn_in_next_ = 0;
  std::uint32_t last_tsn_before_crypt_ = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> reorder_;  // chunk payloads by tsn
  std::map<std::uint32_t, Outgoing> unacked_;
  std::string assembling_;
  std::uint8_t assembling_type_ = 0;
  bool assembling_active_ = false;
  std::unique_ptr<quorin::QuorinGKCrypt> crypt_send_;
  std::unique_ptr<quorin::QuorinGKCrypt> crypt_recv_;
  std::uint64_t key_pos_out_ = 0;
  std::uint64_t key_pos_in_ = 0;
  std::uint64_t macs_ok_ = 0;
  bool reported_bad_mac_ = false;
  std::mt19937 rng_;
  std::vector<std::uint8_t> held_;  // a packet held back for reordering
};

}  // namespace sim
