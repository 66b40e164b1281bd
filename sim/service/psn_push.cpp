/*
 * Serves the push-notification WebSocket over a TLS stream. AcceptUpgrade answers the HTTP
 * upgrade, then Run starts reading and blocks its caller until the socket has ended and every
 * outstanding asynchronous operation has finished. Reads feed Parse, which unmasks client frames
 * and hands whole messages and control frames to Frame. Send, Frame and the ping timer queue
 * server frames through Write, and Flush writes them one at a time. pending_ counts operations in
 * flight under mutex_, each balanced by Done, and End marks the socket ended, cancels timers and
 * shuts the TCP socket down.
 */
#include "psn_push.h"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "accounts.h"
#include "psn_text.h"

namespace service_sim {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

// Both a single frame and a message reassembled from fragments are refused above this size.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kPingDelayMs = 1000;

std::string Sha1(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

}  // namespace

PushSocket::PushSocket(TlsStream& tls, const Faults& faults) : tls_(tls), faults_(faults) {}

bool PushSocket::AcceptUpgrade(const HttpRequest& request, TlsStream& tls) {
  const std::string key(request["Sec-WebSocket-Key"]);
  http::response<http::empty_body> res{http::status::switching_protocols, request.version()};
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  // The accept value is Base64 of SHA-1 over the client's key joined with the WebSocket
  // handshake's fixed suffix. The np-pushpacket subprotocol is set whatever the client asked for.
  res.set("Sec-WebSocket-Accept", Base64(Sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")));
  res.set("Sec-WebSocket-Protocol", "np-pushpacket");
  boost::system::error_code ec;
  http::write(tls, res, ec);
  return !ec;
}

void PushSocket::Run() {
  {
    std::lock_guard lock(mutex_);
    // Counted before posting, so the count already includes the read that the posted handler
    // starts.
    ++pending_;  // the first read, started below (sends may already be pending)
  }
  net::post(tls_.get_executor(), [self = shared_from_this()] {
    self->Read();
    // Our own ping, to see the client answer it with the same payload.
    auto& timer = self->timers_.emplace_back(self->tls_.get_executor());
    {
      std::lock_guard lock(self->mutex_);
      ++self->pending_;
    }
    timer.expires_after(std::chrono::milliseconds(kPingDelayMs));
    timer.async_wait([self](const boost::system::error_code& ec) {
      if (!ec && !self->ended()) {
        self->ping_payload_ = "service-sim " + RandomToken(4);
        self->Write(0x9, self->ping_payload_);
      }
      self->Done();
    });
  });
  std::unique_lock lock(mutex_);
  // Returns only after End has run and every counted operation has called Done, so no handler is
  // still using the stream.
  idle_.wait(lock, [this] { return ended_ && pending_ == 0; });
}

bool PushSocket::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void PushSocket::Send(std::vector<std::string> texts, int delay_ms) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ++pending_;
  }
  net::post(tls_.get_executor(), [self = shared_from_this(), texts = std::move(texts), delay_ms]() mutable {
    // A zero or negative delay writes the texts at once; otherwise a timer holds them, and if End
    // cancels the timer they are dropped.
    if (delay_ms <= 0) {
      for (const std::string& text : texts) self->Write(0x1, text);
      self->Done();
      return;
    }
    auto& timer = self->timers_.emplace_back(self->tls_.get_executor());
    timer.expires_after(std::chrono::milliseconds(delay_ms));
    timer.async_wait([self, texts = std::move(texts)](const boost::system::error_code& ec) {
      if (!ec) {
        for (const std::string& text : texts) self->Write(0x1, text);
      }
      self->Done();
    });
  });
}

void PushSocket::Read() {
  tls_.async_read_some(net::buffer(chunk_),
                       [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                         if (ec) {
                           self->End("push socket closed (" + ec.message() + ")");
                         } else {
                           // Bytes accumulate in in_, so a frame split across reads is parsed once
                           // it is complete.
                           self->in_.append(self->chunk_, n);
                           self->Parse();
                           // Each further read is counted before it starts; this handler's own
                           // count is released by the Done below.
                           if (!self->ended()) {
                             {
                               std::lock_guard lock(self->mutex_);
                               ++self->pending_;
                             }
                             self->Read();
                           }
                         }
                         self->Done();
                       });
}

// Client frames: FIN and opcode, the mask bit (always set by a client), the
// length in 7, 16 or 64 bits, the 4-byte mask, the masked payload.
void PushSocket::Parse() {
  for (;;) {
    if (in_.size() < 2) return;
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
    const bool fin = byte(0) & 0x80;
    const int opcode = byte(0) & 0x0f;
    // A client frame without a mask ends the connection.
    if (!(byte(1) & 0x80)) return End("push frame from the client without a mask");
    std::uint64_t length = byte(1) & 0x7f;
    std::size_t at = 2;
    // 126 means a 16-bit length follows and 127 a 64-bit one, both big-endian; for example, bytes
    // 0xFE 0x01 0x00 give length 256, with the mask at offset 4.
    if (length == 126 || length == 127) {
      const std::size_t bytes = length == 126 ? 2 : 8;
      if (in_.size() < at + bytes) return;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | byte(at + i);
      at += bytes;
    }
    if (length > kMaxMessage) return End("push frame of " + std::to_string(length) + " bytes");
    // An incomplete frame waits for more bytes, and nothing is consumed.
    if (in_.size() < at + 4 + length) return;
    std::string payload = in_.substr(at + 4, length);
    // Each payload byte is XORed with mask byte i mod 4, where the mask sits at in_[at] to
    // in_[at+3].
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in_[at + i % 4]);
    in_.erase(0, at + 4 + length);
    // Control frames (opcode 8 and up) are handled at once, even between the fragments of a data
    // message, and leave message_ untouched.
    if (opcode >= 0x8) {
      Frame(opcode, payload);
    } else {
      // Opcode 0 continues the current message, while a new data opcode starts one.
      if (opcode != 0) {
        message_opcode_ = opcode;
        message_.clear();
      }
      message_ += payload;
      if (message_.size() > kMaxMessage) return End("push message over 64 KiB");
      if (fin) Frame(message_opcode_, message_);
    }
    if (ended()) return;
  }
}

void PushSocket::Frame(int opcode, const std::string& payload) {
  switch (opcode) {
    case 0x9:
      if (faults_.Has("psn-no-pong")) {
        PrintLine("psn push ping left unanswered (psn-no-pong)");
      } else {
        Write(0xA, payload);
        PrintLine("psn push ping answered");
      }
      break;
    case 0xA:
      // A pong is judged only while our own ping is outstanding; other pongs are ignored.
      if (!ping_payload_.empty()) {
        PrintLine(payload == ping_payload_ ? "psn push pong ok" : "psn push pong with another payload");
        ping_payload_.clear();
      }
      break;
    case 0x8:
      // Echoes only the 2-byte status code, if there is one. Write then marks closing, and Flush
      // ends the socket once this frame is out.
      Write(0x8, payload.substr(0, 2));
      PrintLine("psn push close from the client");
      break;
    default: PrintLine("psn push message of " + std::to_string(payload.size()) + " bytes from the client ignored");
  }
}

void PushSocket::Write(int opcode, const std::string& payload) {
  if (closing_ || ended()) return;
  // Server frames are unmasked and always FIN. The length takes the shortest form: under 126 in
  // the header byte, under 65536 in 16 bits, otherwise 64 bits.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    frame += {static_cast<char>(126), static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(payload.size() >> shift));
  }
  frame += payload;
  out_.push_back(std::move(frame));
  // After a close frame, further writes are dropped.
  if (opcode == 0x8) closing_ = true;
  Flush();
}

void PushSocket::Flush() {
  // Only one write runs at a time, and the front of out_ stays alive until its handler pops it.
  if (writing_ || out_.empty()) return;
  writing_ = true;
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  net::async_write(tls_, net::buffer(out_.front()),
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->writing_ = false;
                     self->out_.pop_front();
                     if (ec) {
                       self->End("push write failed (" + ec.message() + ")");
                     } else if (self->out_.empty() && self->closing_) {
                       self->End("push socket closed");
                     } else {
                       self->Flush();
                     }
                     self->Done();
                   });
}

void PushSocket::End(const std::string& why) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
  }
  PrintLine(why);
  // Cancelled timers run their handlers with an error, so queued sends and the ping are skipped
  // but still call Done.
  for (auto& timer : timers_) timer.cancel();
  boost::system::error_code ignored;
  // Wakes a read that is still waiting.
  boost::beast::get_lowest_layer(tls_).shutdown(net::ip::tcp::socket::shutdown_both, ignored);
}

void PushSocket::Done() {
  std::lock_guard lock(mutex_);
  --pending_;
  // Only the last Done after End wakes Run.
  if (ended_ && pending_ == 0) idle_.notify_all();
}

}  // namespace service_sim
