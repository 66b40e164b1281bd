// The console's side of linking: answers the registration search on UDP and
// the registration request on TCP, checks the PIN it shows, and hands out its
// keys in an encrypted reply.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net_socket.h"
#include "platform/net_stream.h"
#include "platform/pipe_io.h"
#include "quorin/key_material.h"
#include "quorin/rpcrypt.h"

namespace sim {

// Faults of the linking exchange, each read afresh for every request.
struct RegistFaults {
  std::atomic<bool> no_search_answer{false};   // ignore registration searches
  std::atomic<bool> no_listener{false};        // take no TCP connection (set before start)
  std::atomic<bool> unreadable_reply{false};   // answer 200 with content that does not decrypt
  std::atomic<bool> incomplete_reply{false};   // announce more content than is sent, then close
  std::atomic<bool> reply_without_mac{false};  // leave the MAC out of the reply
  std::atomic<bool> no_content_length{false};  // answer 200 without a Content-Length
  std::atomic<bool> withhold_keys{false};      // through PSN: leave the registration request unanswered
};

// What the console hands out when a link succeeds; kept across runs so that
// later wakes and sessions use the same keys.
struct IssuedKeys {
  std::string regist_key;  // 8 hexadecimal characters; its value is the wake credential
  std::array<std::uint8_t, 16> rp_key{};
  std::uint32_t rp_key_type = 2;
};

struct RegistConfig {
  bool ps5 = true;
  std::string nickname;
  std::array<std::uint8_t, 6> mac{};
  std::uint32_t pin = 0;  // the code the console shows
};

// The decrypted inner header of a request, and the cipher that answers it.
struct RegistRequest {
  std::int32_t target = 0;
  std::string inner_header;
};

// Recovers the request the client sent: works out the client's target from
// the path and RP-Version, unwraps the ambassador, derives the cipher from the
// PIN (or, for a request that came through PSN, from the values the session
// there carried: psn_keys) and decrypts the inner header into *request. False
// when the request cannot be taken apart at all (a wrong PIN still succeeds,
// with a garbled inner header).
bool open_regist_request(const quorin::QuorinKeyMaterial& keys, std::string_view header,
                         std::span<const std::uint8_t> payload, std::uint32_t pin, quorin::RpCipher* cipher,
                         RegistRequest* request, const quorin::RpCipherPsnKeys* psn_keys = nullptr);

// Splits a registration request (header, blank line, payload) as it arrives
// in one piece through PSN. False when the header has no end or the payload
// is shorter than its Content-Length.
bool split_regist_request(std::span<const std::uint8_t> request, std::string* header,
                          std::vector<std::uint8_t>* payload);

class RegistResponder {
 public:
  using EventSink = std::function<void(const std::string& line)>;
  // Called when a link succeeds; returns the keys to hand out (the same ones every time).
  using KeySource = std::function<IssuedKeys()>;

  RegistResponder(const quorin::QuorinKeyMaterial& keys, RegistConfig config, RegistFaults& faults,
                  KeySource key_source, EventSink events);
  RegistResponder(const RegistResponder&) = delete;
  RegistResponder& operator=(const RegistResponder&) = delete;
  ~RegistResponder() { stop(); }

  // Takes the GET requests (sessions and Ctrl) that arrive on the same
  // port: the connection and the request's header. Set before start.
  using GetHandler = std::function<void(platform::TcpStream stream, const std::string& header)>;
  void set_get_handler(GetHandler handler) { get_handler_ = std::move(handler); }

  // The whole reply (header and encrypted content) to one registration
  // request; a refusal when the PIN (or the PSN values) do not open it.
  // *linked tells whether the reply hands out the keys.
  std::string answer(const std::string& header, std::span<const std::uint8_t> payload,
                     const quorin::RpCipherPsnKeys* psn_keys, bool* linked = nullptr);

  // Listens on local (UDP for the search, TCP for the request, same port;
  // port 0 picks a free one).
  bool start(const platform::SockAddr& local, std::string* error);
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  void run_search();
  void run_requests();
  void serve(platform::TcpStream& stream);
  std::string reply_content(const IssuedKeys& issued) const;

  const quorin::QuorinKeyMaterial& keys_;
  RegistConfig config_;
  RegistFaults& faults_;
  KeySource key_source_;
  EventSink events_;
  GetHandler get_handler_;
  platform::UdpSocket udp_;
  platform::TcpListener listener_;
  std::optional<platform::CancelToken> stop_;
  std::uint16_t port_ = 0;
  std::thread search_thread_;
  std::thread request_thread_;
};

}  // namespace sim
