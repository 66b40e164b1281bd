/*
 * Drives the console's side of a session that is reached over a line-based TCP link. Run splits
 * the link into lines: a join opens the control path and sends an OFFER, and the client's messages
 * then take each path through OFFER and ACCEPT. Each path learns its public address from one STUN
 * binding, probes the client's candidates through a ProbePeer and, once accepted, hands the Ctrl
 * callback (control path) or its socket (data path) to PsnServices. The data path opens only after
 * the control path is up, and a new session's join tears both down.
 */
#include "psn_console.h"

#include <json-c/json.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "linking.h"
#include "platform/net_stream.h"
#include "probe_peer.h"
#include "psn_candidates.h"
#include "psn_services.h"
#include "quorin/hex.h"

namespace sim {

namespace {

constexpr int kStunWaitMs = 3000;
constexpr int kLinkWaitMs = 10000;
constexpr std::uint32_t kStunCookie = 0x2112A442;

// Flushing after each line makes it appear at once when stdout is a pipe, where it would otherwise
// be buffered.
void event(const std::string& line) {
  std::printf("console-sim: psn %s\n", line.c_str());
  std::fflush(stdout);
}

// The services' own lines (registration, session, Ctrl, stream) read as
// they do on the local network.
void service_event(const std::string& line) {
  std::printf("console-sim: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  // Leaves room for four characters per three bytes plus the terminating NUL the encoder writes:
  // 20 bytes need 29, and the result is cut to the 28 returned.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Decodes into exactly out.size() bytes; false when the text is shorter.
template <std::size_t N>
bool unbase64(const std::string& text, std::array<std::uint8_t, N>& out) {
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so a
  // 28-character text for a 20-byte id yields 21 and passes; only the first N bytes are kept.
  std::vector<unsigned char> buf(text.size() / 4 * 3 + 3);
  const int n =
      EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < static_cast<int>(N)) return false;
  std::memcpy(out.data(), buf.data(), N);
  return true;
}

std::optional<platform::SockAddr> parse_host_port(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto ip = platform::parse_ipv4(text.substr(0, colon));
  const int port = std::atoi(text.c_str() + colon + 1);
  if (!ip || port <= 0 || port > 65535) return std::nullopt;
  return platform::SockAddr::ipv4(*ip, static_cast<std::uint16_t>(port));
}

// One Binding Request from `socket`; the address the server saw.
std::optional<platform::SockAddr> stun_binding(platform::UdpSocket& socket, const platform::SockAddr& server,
                                               std::mt19937& random) {
  std::array<std::uint8_t, 20> request{};
  request[1] = 0x01;  // Binding Request, no attributes
  // Bytes 4 to 7 hold the fixed STUN magic cookie, and bytes 8 to 19 a random twelve-byte
  // transaction id.
  for (int i = 0; i < 4; ++i) request[4 + i] = static_cast<std::uint8_t>(kStunCookie >> (24 - 8 * i));
  for (int i = 8; i < 20; ++i) request[i] = static_cast<std::uint8_t>(random());
  if (socket.send_to(request, server) != 0) return std::nullopt;
  for (;;) {
    // Each wait lasts up to three seconds; a reply with the wrong type, length, cookie or id is
    // skipped and the wait starts again.
    if (platform::wait_readable(socket.fd(), nullptr, kStunWaitMs) != platform::WaitResult::kReady) return std::nullopt;
    std::uint8_t in[512];
    int error = 0;
    const long n = socket.recv_from(in, nullptr, &error);
    if (n < 20 || in[0] != 0x01 || in[1] != 0x01 || (in[2] << 8 | in[3]) + 20 != n ||
        std::memcmp(&in[4], &request[4], 16) != 0) {
      continue;
    }
    for (long at = 20; at + 4 <= n;) {
      const int type = in[at] << 8 | in[at + 1];
      const int length = in[at + 2] << 8 | in[at + 3];
      const long value = at + 4;
      if (value + length > n) break;
      // Takes the first IPv4 mapped address. The XOR form (0x0020) is unmasked with the cookie,
      // whose top two bytes also mask the port, and the plain form (0x0001) is read as it is.
      if ((type == 0x0020 || type == 0x0001) && length == 8 && in[value + 1] == 0x01) {
        const bool x = type == 0x0020;
        std::uint8_t a[4];
        for (int i = 0; i < 4; ++i) a[i] = in[value + 4 + i] ^ (x ? request[4 + i] : 0);
        const std::uint16_t port = static_cast<std::uint16_t>((in[value + 2] ^ (x ? request[4] : 0)) << 8 |
                                                              (in[value + 3] ^ (x ? request[5] : 0)));
        std::uint32_t be = 0;
        std::memcpy(&be, a, 4);
        return platform::SockAddr::ipv4(be, port);
      }
      // Attribute values are padded to four bytes, so a length of 5 moves on by 4 + 8.
      at = value + ((length + 3) & ~3);
    }
    // A valid reply without a usable address ends the binding; no further reply is waited for.
    return std::nullopt;
  }
}

// One path (control or data): its socket, the candidates it offers and, once
// the client's offer is in, its probes and the RUDP it answers.
struct Path {
  bool data = false;
  platform::UdpSocket socket;
  platform::SockAddr public_addr, lan_addr;
  std::unique_ptr<ProbePeer> peer;
  std::vector<SimCandidate> client_candidates;
  bool up = false;
};

class PsnConsole {
 public:
  PsnConsole(platform::TcpStream link, platform::SockAddr stun, PsnServices& services)
      : link_(std::move(link)), stun_(stun), services_(services) {
    std::random_device seed;
    random_.seed(seed());
    // Draws a session id from 1 to 65534: a draw of 0 gives 1 and one of 0xfffd gives 0xfffe, so
    // the id is never 0.
    sid_ = static_cast<std::uint16_t>(1 + random_() % 0xfffe);
    for (std::uint8_t& b : hashed_id_) b = static_cast<std::uint8_t>(random_());
  }

  // Bytes wait in pending until a newline completes a line, so a line split across reads is
  // handled whole. Returns 0 when the link closes and 1 when a line is refused.
  int Run() {
    std::string pending;
    std::uint8_t buf[4096];
    for (;;) {
      int error = 0;
      const long n = link_.recv_some(buf, -1, nullptr, &error);
      if (n <= 0) {
        event("link closed");
        return 0;
      }
      pending.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!OnLine(line)) return 1;
      }
    }
  }

 private:
  bool OnLine(const std::string& line) {
    // "join SESSION ACCOUNT PLATFORM [DATA1 DATA2 KEY]": the last three in
    // hexadecimal, the values the registration through PSN is keyed by.
    const std::vector<std::string> words = Split(line, 7);
    // A join matches only for a session other than the current one; a repeated join for the same
    // session falls through and ends Run as an unexpected line.
    if ((words.size() == 4 || words.size() == 7) && words[0] == "join" && words[1] != session_) {
      // A new session of the client's (a play after a registration): the
      // last one's paths are over; the keys it handed out stay.
      if (paths_ > 0) EndPaths();
      session_ = words[1];
      account_ = words[2];
      platform_ = words[3];
      if (words.size() == 7) {
        PsnJoinValues values;
        // If any of the three hex values fails to decode, the line is refused and Run ends.
        if (!quorin::hex_decode_exact(words[4], values.data1) || !quorin::hex_decode_exact(words[5], values.data2) ||
            !quorin::hex_decode_exact(words[6], values.console_key)) {
          return Bad(line);
        }
        services_.set_join_values(values);
      }
      event("joins session " + session_);
      // Starts the control path only; the data path waits for the control path's ACCEPT.
      return OpenPath(false) && SendOffer();
    }
    const std::vector<std::string> message = Split(line, 3);
    if (message.size() == 3 && message[0] == "message") {
      // A message that arrives before any join, or for another session, is ignored rather than
      // ending Run.
      if (message[1] == session_ && paths_ > 0) return OnMessage(message[2]);
      event("message for another session ignored");
      return true;
    }
    return Bad(line);
  }

  // The first fields - 1 words, and the rest of the line as the last field.
  static std::vector<std::string> Split(const std::string& line, std::size_t fields) {
    // For example, splitting message S {"a": 1} into 3 fields gives "message", "S" and {"a": 1},
    // so the JSON keeps its spaces; a line with fewer spaces yields fewer words.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (out.size() + 1 < fields) {
      const std::size_t space = line.find(' ', at);
      if (space == std::string::npos) break;
      out.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    out.push_back(line.substr(at));
    return out;
  }

  bool Bad(const std::string& line) {
    event("unexpected line from the link: " + line);
    return false;
  }

  // Valid only while paths_ is 1 or 2; it returns the most recently opened path.
  Path& Current() { return path_[paths_ - 1]; }

  void EndPaths() {
    // Ctrl sends through the control path's peer: it lets go first.
    services_.attach_control(nullptr);
    // Resetting a Path destroys its ProbePeer, which joins the peer's thread, and drops any socket
    // the path still holds.
    for (Path& p : path_) p = Path{};
    paths_ = 0;
    // Set back to 0, so the next OFFER carries peerSid 0 until the client's offer arrives.
    client_sid_ = 0;
  }

  bool OpenPath(bool data) {
    // There are at most two paths, control then data; the count rises before the socket opens.
    if (paths_ == static_cast<int>(path_.size())) return false;
    Path& p = path_[paths_++];
    p.data = data;
    p.socket = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
    // Binding to port 0 lets the system pick the local port, whose mapping the STUN binding then
    // reports.
    if (!p.socket.valid() || p.socket.bind(platform::SockAddr::ipv4(0, 0)) != 0) {
      event("cannot open a UDP socket");
      return false;
    }
    const auto seen = stun_binding(p.socket, stun_, random_);
    if (!seen) {
      event("STUN server did not answer");
      return false;
    }
    p.public_addr = *seen;
    // The address on the home network: the one a socket aimed at the
    // internet goes out from.
    platform::UdpSocket probe = platform::UdpSocket::open(platform::AddrFamily::kIPv4);
    // Connecting a UDP socket sends nothing; it only picks the route, whose local address is read
    // back, and the path socket's own port replaces that socket's port.
    probe.connect(stun_);
    p.lan_addr = probe.local_address().value_or(platform::SockAddr{});
    p.lan_addr.port = p.socket.local_address()->port;
    event(std::string(data ? "data" : "control") + " candidates " + platform::format_address(p.public_addr) + ":" +
          std::to_string(p.public_addr.port) + " " + platform::format_address(p.lan_addr) + ":" +
          std::to_string(p.lan_addr.port));
    return true;
  }

  SimConnRequest Request(std::vector<SimCandidate> candidates, int nat_type) {
    SimConnRequest r;
    r.sid = sid_;
    r.peer_sid = client_sid_;
    std::array<std::uint8_t, 16> skey{};
    // Only a nonzero NAT type gets random key bytes: SendOffer passes 2 and OnAccept passes 0.
    if (nat_type != 0) {
      for (std::uint8_t& b : skey) b = static_cast<std::uint8_t>(random_());
    }
    r.skey = base64(skey.data(), skey.size());
    r.nat_type = nat_type;
    r.candidates = std::move(candidates);
    r.default_route_mac = "02:00:00:5e:10:01";
    r.account_id = account_;
    r.platform = platform_;
    r.local_hashed_id = base64(hashed_id_.data(), hashed_id_.size());
    return r;
  }

  bool SendOffer() {
    const Path& p = Current();
    std::vector<SimCandidate> c = {
        {"STATIC", platform::format_address(p.public_addr), "0.0.0.0", p.public_addr.port, 0},
        {"LOCAL", platform::format_address(p.lan_addr), "0.0.0.0", p.lan_addr.port, 0},
    };
    return Send("OFFER", ++request_id_, sim_conn_request_json(Request(std::move(c), 2)));
  }

  bool Send(const std::string& action, int request_id, const std::string& conn_request) {
    // A sent line looks like message S {"action":"OFFER","reqId":1,"error":0,"connRequest":{...}},
    // with the connection request embedded as raw JSON and ended by a newline.
    const std::string text = "{\"action\":\"" + action + "\",\"reqId\":" + std::to_string(request_id) +
                             ",\"error\":0,\"connRequest\":" + conn_request + "}";
    const std::string line = "message " + session_ + " " + text + "\n";
    return link_.send_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), 5000, nullptr) ==
           0;
  }

  bool OnMessage(const std::string& text) {
    std::unique_ptr<json_object, decltype(&json_object_put)> root(json_tokener_parse(text.c_str()), json_object_put);
    json_object *action = nullptr, *req = nullptr, *conn = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "action", &action) ||
        !json_object_object_get_ex(root.get(), "reqId", &req) ||
        !json_object_object_get_ex(root.get(), "connRequest", &conn)) {
      event("unreadable message " + text);
      return false;
    }
    const std::string name = json_object_get_string(action);
    const int id = json_object_get_int(req);
    event("got " + name + " reqId=" + std::to_string(id));
    // RESULT acknowledges one of ours and needs no reply, and TERMINATE ends Run with status 1.
    // Every other action gets a RESULT with the same reqId before it is handled, and an unknown
    // action stops there.
    if (name == "RESULT") return true;
    if (name == "TERMINATE") return false;
    if (!Send("RESULT", id, "{}")) return false;
    if (name == "OFFER") return OnOffer(text);
    if (name == "ACCEPT") return OnAccept();
    return true;
  }

  bool OnOffer(const std::string& text) {
    // The connection request's own reader wants it as the client wrote it:
    // escaped, as it sits inside the payload string.
    const std::size_t at = text.find("\"connRequest\":") + 14;
    // The offset 14 is the length of "connRequest":, and the substring drops the final character,
    // the outer object's closing brace; escaping every quote then turns {"sid":1} into
    // {\"sid\":1}, as the reader expects.
    std::string escaped;
    for (const char ch : text.substr(at, text.size() - at - 1)) {
      if (ch == '"') escaped.push_back('\\');
      escaped.push_back(ch);
    }
    std::string why;
    const auto request = sim_conn_request_read(escaped, &why);
    if (!request) {
      event("client's offer unreadable: " + why);
      return false;
    }
    // Only the low 16 bits of the client's sid are kept, which matches the two sid bytes in each
    // probe.
    client_sid_ = static_cast<std::uint16_t>(request->sid);
    std::array<std::uint8_t, 20> client_id{};
    if (!unbase64(request->local_hashed_id, client_id)) {
      event("client's hashed id unreadable");
      return false;
    }
    Path& p = Current();
    p.client_candidates = request->candidates;
    std::vector<platform::SockAddr> targets;
    // A candidate whose address is not an IPv4 literal is kept for OnAccept's type lookup but is
    // not probed.
    for (const SimCandidate& c : request->candidates) {
      const auto ip = platform::parse_ipv4(c.addr);
      if (ip) targets.push_back(platform::SockAddr::ipv4(*ip, static_cast<std::uint16_t>(c.port)));
    }
    const ProbePeer::Identity identity{hashed_id_, client_id, sid_, client_sid_};
    if (p.data) {
      // The data path carries Takion once punched; the services take its socket then.
      p.peer = std::make_unique<ProbePeer>(std::move(p.socket), identity);
    } else {
      PsnServices* services = &services_;
      // The control path's non-probe datagrams go to the services, and the services send back
      // through this peer, which stays alive until EndPaths detaches it.
      p.peer = std::make_unique<ProbePeer>(std::move(p.socket), identity, [services](std::span<const std::uint8_t> d) {
        return services->on_control_datagram(d);
      });
      ProbePeer* peer = p.peer.get();
      services_.attach_control([peer](std::span<const std::uint8_t> d) { return peer->SendToOther(d); });
    }
    p.peer->Start(std::move(targets));
    event(std::string(p.data ? "data" : "control") + " probing " + std::to_string(request->candidates.size()) +
          " candidates");
    return true;
  }

  bool OnAccept() {
    Path& p = Current();
    // Our ACCEPT names the client's address that answered us, with our own
    // public one in its mapped fields.
    SimCandidate chosen{"DERIVED", "0.0.0.0", "0.0.0.0", 0, 0};
    if (const auto answered = p.peer ? p.peer->first_answered() : std::nullopt) {
      chosen.addr = platform::format_address(*answered);
      chosen.port = answered->port;
      for (const SimCandidate& c : p.client_candidates) {
        if (c.addr == chosen.addr && c.port == chosen.port) chosen.type = c.type;
      }
    }
    chosen.mapped_addr = platform::format_address(p.public_addr);
    chosen.mapped_port = p.public_addr.port;
    // The client starts its network test as soon as our ACCEPT is in: the
    // test must hold the data socket by then.
    if (p.data && p.peer) services_.attach_data(p.peer->TakeSocket());
    if (!Send("ACCEPT", ++request_id_, sim_conn_request_json(Request({chosen}, 0)))) return false;
    p.up = true;
    event(std::string(p.data ? "data" : "control") + " path up " + chosen.type + " " + chosen.addr + ":" +
          std::to_string(chosen.port));
    if (p.data) return true;
    // Once the control path is up, the data path is opened and offered the same way; the data
    // path's ACCEPT ends the sequence.
    return OpenPath(true) && SendOffer();
  }

  platform::TcpStream link_;
  platform::SockAddr stun_;
  PsnServices& services_;
  std::mt19937 random_;
  std::uint16_t sid_ = 0;
  std::uint16_t client_sid_ = 0;
  std::array<std::uint8_t, 20> hashed_id_{};
  int request_id_ = 0;
  std::string session_, account_, platform_;
  std::array<Path, 2> path_;
  int paths_ = 0;
};

}  // namespace

// Returns 0 when the link closed, 1 when the link could not be reached or a line or message was
// refused, and 2 for bad arguments, keys or faults.
int psn_console_main(const std::vector<std::string>& args) {
  std::optional<platform::SockAddr> link_addr, stun;
  std::string keys_file;
  PsnServicesConfig config;
  std::vector<std::string> faults;
  bool usage = false;
  // Arguments come in flag and value pairs. An odd count, an unknown flag or a --kind other than
  // ps5 or ps4 prints the usage. Later flags win, so --name followed by --kind resets the
  // nickname.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) {
      usage = true;
      break;
    }
    const std::string& v = args[i + 1];
    if (a == "--psn-link") {
      link_addr = parse_host_port(v);
    } else if (a == "--psn-stun") {
      stun = parse_host_port(v);
    } else if (a == "--keys") {
      keys_file = v;
    } else if (a == "--kind" && (v == "ps5" || v == "ps4")) {
      config.ps5 = v == "ps5";
      config.nickname = config.ps5 ? "PS5-Sim" : "PS4-Sim";
    } else if (a == "--name") {
      config.nickname = v;
    } else if (a == "--mac") {
      usage = usage || !quorin::hex_decode_exact(v, config.mac);
    } else if (a == "--login-pin") {
      config.session.login_pin = v;
    } else if (a == "--heartbeat-ms") {
      // Values below 1, and non-numbers that atoi reads as 0, become 1 ms.
      config.session.heartbeat_ms = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--fault") {
      faults.push_back(v);
    } else {
      usage = true;
    }
  }
  // Both --psn-link and --psn-stun are required, and an address that fails to parse counts as
  // missing.
  if (usage || !link_addr || !stun) {
    std::fprintf(stderr,
                 "usage: console-sim --psn-link IPV4:PORT --psn-stun IPV4:PORT [--keys FILE] [--kind ps5|ps4]\n"
                 "                   [--name NAME] [--mac HEX12] [--login-pin PIN] [--heartbeat-ms MS]\n"
                 "                   [--fault NAME=VALUE]...\n"
                 "faults:\n%s",
                 PsnServices::faults_usage().c_str());
    return 2;
  }
  // Without key material the console still punches both paths; what needs
  // the keys (registration, Ctrl) is refused then.
  quorin::QuorinKeyMaterial keys;
  std::string error;
  if (!keys_file.empty() && !load_key_material(keys_file, &keys, &error)) {
    std::fprintf(stderr, "console-sim: %s\n", error.c_str());
    return 2;
  }
  PsnServices services(keys, config, service_event);
  for (const std::string& fault : faults) {
    if (!services.set_fault(fault)) {
      std::fprintf(stderr, "console-sim: unknown fault %s\n", fault.c_str());
      return 2;
    }
  }
  int link_error = 0;
  platform::TcpStream link = platform::TcpStream::connect(*link_addr, kLinkWaitMs, nullptr, &link_error);
  if (!link.valid()) {
    event("cannot reach the PSN link: " + std::string(std::strerror(link_error)));
    return 1;
  }
  event("linked to " + platform::format_address(*link_addr));
  // The console lives only inside this lambda, so it is destroyed after services.stop(), and its
  // peers and sockets outlast Ctrl's last use of them.
  const int status = [&] {
    PsnConsole console(std::move(link), *stun, services);
    const int ended = console.Run();
    // Ctrl sends through the control path's socket, which the console owns.
    services.stop();
    return ended;
  }();
  return status;
}

}  // namespace sim
