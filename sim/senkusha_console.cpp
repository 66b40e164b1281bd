/*
 * Plays the console side of the network test on a TakionPeer: on_message answers the protobuf
 * control messages (protocol request, the opening message, echo switching, MTU probes and the
 * client's MTU report), and on_packet echoes raw audio packets. Echo and probing state set by
 * on_message decides what on_packet sends back. The two path MTUs in SenkushaConfig stand for the
 * network in each direction: probes and echoes that would not fit are dropped silently.
 */
#include "senkusha_console.h"

#include <charconv>

#include "pb_wire.h"

namespace sim {

namespace {
constexpr std::uint64_t kBig = 0, kBang = 1, kSenkusha = 12, kProtocolRequest = 31, kProtocolRequestAck = 32;
// An IPv4 header (20 bytes) plus a UDP header (8 bytes).
constexpr std::size_t kIpUdpHeaders = 28;
constexpr std::size_t kV7VideoHeader = 21;
}  // namespace

// A bare name sets the value 1, so "senkusha-off" turns the test off; "senkusha-mtu-in=1400" needs
// the whole text after '=' to be a number, or it fails.
bool set_senkusha_option(SenkushaConfig& c, std::string_view assignment) {
  const std::size_t eq = assignment.find('=');
  const std::string_view name = assignment.substr(0, eq);
  int value = 1;
  if (eq != std::string_view::npos) {
    const std::string_view text = assignment.substr(eq + 1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
  }
  if (name == "senkusha-mtu-in")
    c.mtu_in = value;
  else if (name == "senkusha-mtu-out")
    c.mtu_out = value;
  else if (name == "senkusha-off")
    c.off = value != 0;
  else
    return false;
  return true;
}

const char* senkusha_options_usage() {
  return "  senkusha-mtu-in=N          path MTU console to client (default 1454)\n"
         "  senkusha-mtu-out=N         path MTU client to console (default 1454)\n"
         "  senkusha-off               leave the network test unanswered\n";
}

SenkushaConsole::SenkushaConsole(SenkushaConfig& config, TakionFaults& takion_faults, TakionPeer::EventSink events)
    : config_(config), events_(events), peer_("senkusha", takion_faults, events) {}

bool SenkushaConsole::start(const platform::SockAddr& bind, std::string* error) {
  return peer_.start(bind, this, error);
}

void SenkushaConsole::on_message(std::uint8_t data_type, std::string_view bytes) {
  // Only data type 0 carries these protobuf messages; others are ignored.
  if (data_type != 0) return;
  const auto fields = pb_parse(bytes);
  const PbField* type = fields ? pb_find(*fields, 1) : nullptr;
  if (!type) {
    events_("senkusha bad message");
    return;
  }
  switch (type->value) {
    case kProtocolRequest: {
      const PbField* req = pb_find(*fields, 31);
      const auto inner = req ? pb_parse(req->bytes) : std::nullopt;
      const PbField* v = inner ? pb_find(*inner, 1) : nullptr;
      events_("senkusha protocol request " + std::to_string(v ? v->value : 0));
      peer_.send_message(0, PbWriter().varint(1, kProtocolRequestAck).message(32, PbWriter().varint(1, 9)).data(), 1);
      break;
    }
    case kBig: {
      PbWriter bang;
      bang.varint(1, 0).varint(2, 0).varint(3, 1).varint(4, 1).bytes(5, "");
      peer_.send_message(0, PbWriter().varint(1, kBang).message(3, bang).data(), 1);
      events_("senkusha bang sent");
      break;
    }
    case kSenkusha: {
      const PbField* p = pb_find(*fields, 14);
      const auto s = p ? pb_parse(p->bytes) : std::nullopt;
      const PbField* command = s ? pb_find(*s, 1) : nullptr;
      if (!command) break;
      if (command->value == 0) {
        const PbField* echo = pb_find(*s, 2);
        const auto e = echo ? pb_parse(echo->bytes) : std::nullopt;
        const PbField* enable = e ? pb_find(*e, 1) : nullptr;
        // Echo stays off unless the enable field is present and nonzero.
        echo_ = enable && enable->value;
        events_(std::string("senkusha echo ") + (echo_ ? "on" : "off"));
      } else if (command->value == 1) {
        const PbField* m = pb_find(*s, 3);
        const auto mf = m ? pb_parse(m->bytes) : std::nullopt;
        const PbField* id = mf ? pb_find(*mf, 1) : nullptr;
        const PbField* size = mf ? pb_find(*mf, 2) : nullptr;
        // A requested size must cover the IP, UDP and video headers and fit in 1500 bytes, or the
        // probe is ignored.
        if (!id || !size || size->value < kIpUdpHeaders + kV7VideoHeader || size->value > 1500) break;
        if (size->value > static_cast<std::uint64_t>(config_.mtu_in.load())) break;  // the path drops it
        // The reply is sized without IP and UDP headers: a requested size of 1454 sends a
        // 1426-byte packet, led by a type byte, a running index and the probe's id.
        std::vector<std::uint8_t> r(size->value - kIpUdpHeaders, 0);
        r[0] = 2;
        put16(&r[1], video_index_++);
        put16(&r[3], static_cast<std::uint16_t>(id->value));
        peer_.send_raw(r.data(), r.size());
      } else if (command->value == 4) {
        const PbField* m = pb_find(*s, 5);
        const auto mf = m ? pb_parse(m->bytes) : std::nullopt;
        const PbField* id = mf ? pb_find(*mf, 1) : nullptr;
        const PbField* mtu = mf ? pb_find(*mf, 2) : nullptr;
        events_("senkusha client mtu id=" + std::to_string(id ? id->value : 0) +
                " mtu=" + std::to_string(mtu ? mtu->value : 0));
        // Probing is on only while the client reports id 1; any other report turns it off and gets
        // no answer.
        probing_ = id && id->value == 1;
        if (probing_) {
          PbWriter answer;
          answer.varint(1, 1).varint(2, mtu ? mtu->value : 0).varint(3, 1);
          peer_.send_message(
              0, PbWriter().varint(1, kSenkusha).message(14, PbWriter().varint(1, 4).message(5, answer)).data(), 8);
        }
      }
      break;
    }
    default: events_("senkusha message " + std::to_string(type->value));
  }
}

void SenkushaConsole::on_packet(const std::uint8_t* buf, std::size_t size) {
  // Pings and MTU probes: audio packets echoed back while echo is on.
  if ((buf[0] & 0xf) != 3 || !(echo_ || probing_)) return;
  // Measured with IP and UDP headers: with mtu_out 1454 an echo of more than 1426 bytes is
  // dropped, as the path would.
  if (size + kIpUdpHeaders > static_cast<std::size_t>(config_.mtu_out.load())) return;
  peer_.send_raw(buf, size);
}

}  // namespace sim
