// The account backend's realtime service as cloud play uses it: Phoenix
// channel messages over the WebSocket. A join on any topic is answered, a
// broadcast goes to every other connection joined on its topic, heartbeats
// are answered, and a topic can be closed under a client (phx_close). Every
// message is checked against what the launcher must send, and a message that
// breaks the rules is named on standard output ("realtime bad ...").
//
// Threads: Serve is called on each connection's own thread and blocks until
// the connection ends. The reads, writes and relaying of every connection
// run as asynchronous operations on the sockets' io_context, which the
// server runs on one thread; that thread alone touches the topics.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "faults.h"

namespace service_sim {

using Wss = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

class RealtimeRelay {
 public:
  explicit RealtimeRelay(const Faults& faults) : faults_(faults) {}

  // Serves one accepted WebSocket until it ends.
  void Serve(Wss& ws);

  // One connection's state; only this file's source knows its insides.
  struct Peer;

 private:
  void OnText(const std::shared_ptr<Peer>& peer, const std::string& text);
  void Join(const std::shared_ptr<Peer>& peer, const nlohmann::json& message);
  void Broadcast(const std::shared_ptr<Peer>& peer, const nlohmann::json& message);
  void Leave(const std::shared_ptr<Peer>& peer, const std::string& topic);
  // Sends phx_close to everyone on the topic and empties it.
  void CloseTopic(const std::string& topic, const std::string& why);
  // A phx_reply, with the reply faults applied.
  void Reply(const std::shared_ptr<Peer>& peer, const std::string& topic, const nlohmann::json& ref, bool ok,
             const std::string& reason);
  void Forget(const std::shared_ptr<Peer>& peer);

  const Faults& faults_;
  std::map<std::string, std::set<std::shared_ptr<Peer>>> topics_;  // on the io thread only
};

// Why a join breaks the rules, or "" when it is one as the launcher sends it.
std::string CheckJoin(const nlohmann::json& message);

}  // namespace service_sim
