// A session's connection to a console reached through PSN: RUDP on the
// hole-punching session's control socket carries the automatic registration,
// the session request and Ctrl; the data path is punched on the same
// hole-punching session and handed to the network test and the stream.
//
// Thread-safety: the session thread drives it (registration, session
// request, data hole, switch); Ctrl sends and receives over rudp() once the
// session thread's exchanges are over, so one thread receives at a time;
// stop() may come from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "quorin/holepunch.h"
#include "quorin/log.h"
#include "remote/rudp.h"
#include "remote/rudp_socket.h"
#include "session_psn.h"

namespace quorin {

class HolepunchPsnConnection : public SessionPsnConnection {
 public:
  // The hole-punching session must outlive the connection; it keeps
  // ownership of both punched sockets. Its control path may still be punched
  // after this: an owner sets the session up first and starts it once the
  // path is up, so the session thread opens RUDP on it when it starts
  // (register_console).
  HolepunchPsnConnection(HolepunchSession* holepunch, const QuorinLog* log);
  ~HolepunchPsnConnection() override;
  HolepunchPsnConnection(const HolepunchPsnConnection&) = delete;
  HolepunchPsnConnection& operator=(const HolepunchPsnConnection&) = delete;

  std::string host_text() const override;
  std::uint16_t port() const override;
  QuorinError register_console(QuorinSession* session, std::unique_lock<std::mutex>& lock) override;
  QuorinError exchange_session_request(QuorinSession* session, const std::string& request,
                                       std::string* reply_header) override;
  QuorinError create_data_offer(QuorinSession* session) override;
  QuorinError punch_data_hole(QuorinSession* session, int* data_socket) override;
  QuorinError send_switch_to_stream(QuorinSession* session) override;
  Rudp* rudp() override { return rudp_.get(); }
  void stop() override;

 private:
  // RUDP on the control socket and the console's address, from the
  // hole-punching session as it is now.
  void open();
  void stop_transport();

  HolepunchSession* holepunch_;
  const QuorinLog* log_;
  std::string console_addr_;
  std::uint16_t console_port_ = 0;
  std::unique_ptr<RudpSocketTransport> transport_;
  std::unique_ptr<Rudp> rudp_;  // after the transport: destroyed first
  std::mutex stop_mutex_;       // guards the two below and the transport's stop
  bool stopped_ = false;
  bool punching_ = false;
};

}  // namespace quorin
