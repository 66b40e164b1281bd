/*
 * Routes each client request by type, either to the engine's own handlers or to the search, wake,
 * link, PSN device-list and session drivers. The engine's own handlers parse the payload, build a
 * reply and send it through the writer. Types outside the client set are logged once each.
 * Shutdown stops the session, link, search and device list in that order.
 */
#include "engine.h"

#include <algorithm>

#include "ostrel/engine_messages.h"
#include "ostrel/messages.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "quorin/random.h"

namespace ostrel {

namespace {
// Caps unknown_types_: once 32 distinct types are held, further new ones are neither stored nor
// logged.
constexpr std::size_t kUnknownTypeMemory = 32;
}

void Engine::dispatch(std::uint16_t type, PayloadReader& payload) {
  if (!is_client_msg(type)) {
    on_unknown(type);
    return;
  }
  switch (static_cast<Msg>(type)) {
    case Msg::Hello: on_hello(payload); break;
    case Msg::SearchStart: search_.on_search_start(payload); break;
    case Msg::SearchStop: search_.stop(); break;
    case Msg::Wake: wake_.on_wake(payload); break;
    case Msg::LinkLocal: link_.on_link_local(payload); break;
    case Msg::LinkCancel: link_.cancel(); break;
    case Msg::LinkPsn: link_.on_link_psn(payload); break;
    case Msg::PsnDeviceList: psn_devices_.on_request(payload); break;
    case Msg::MakeDeviceId: on_make_device_id(payload); break;
    case Msg::SessionStart: session_.on_start(payload); break;
    case Msg::SessionStop: session_.on_stop(payload); break;
    case Msg::ControllerState: session_.on_controller_state(payload); break;
    case Msg::LoginPin: session_.on_login_pin(payload); break;
    case Msg::KeyframeRequest: session_.on_keyframe_request(); break;
    case Msg::MicrophoneSwitch: session_.on_microphone_switch(payload); break;
    case Msg::MicrophoneAudio: session_.on_microphone_audio(payload); break;
    case Msg::KeyboardText: session_.on_keyboard_text(payload); break;
    case Msg::KeyboardAccept: session_.on_keyboard_close(true); break;
    case Msg::KeyboardReject: session_.on_keyboard_close(false); break;
    case Msg::PipeProbe: on_pipe_probe(payload); break;
    // Client types without a case get no reply and no log line.
    default:
      // Known requests whose drivers are not part of this engine build yet.
      break;
  }
}

void Engine::shutdown() {
  // false matches the header's rule that shutdown sends no stop acknowledgement.
  session_.stop(false);
  link_.cancel();
  search_.stop();
  psn_devices_.shutdown();
}

void Engine::on_hello(PayloadReader& r) {
  const std::uint32_t version = read_hello(r.rest());
  // A matching version logs nothing; the reply carries this engine's version in every case.
  if (version < kProtocolVersion) {
    log_.log(LogLevel::Warning,
             "The client speaks protocol %u, older than this engine's %u: it works as before, and what "
             "came after its version stays off. Update the client to use it",
             version, kProtocolVersion);
  } else if (version > kProtocolVersion) {
    log_.log(LogLevel::Warning,
             "The client speaks protocol %u, newer than this engine's %u: messages and options this engine "
             "does not know are ignored. Update the engine to use them",
             version, kProtocolVersion);
  }
  MessageBuilder reply = build_hello_reply({kProtocolVersion, kEngineVersionText});
  writer_.send(reply);
}

void Engine::on_make_device_id(PayloadReader& r) {
  DeviceIdReply answer;
  answer.request = read_make_device_id(r.rest());
  std::uint8_t random[16];
  // A nonzero result counts as failure; the reply is still sent, with device_id left empty, so
  // every request gets an answer. On success the 16 bytes add 32 hex characters after the prefix.
  if (quorin::random_bytes(random, sizeof(random)) == 0) {
    answer.device_id = std::string(kDeviceIdPrefix) + platform::hex_encode(random);
  }
  MessageBuilder reply = build_device_id_reply(answer);
  writer_.send(reply);
}

void Engine::on_pipe_probe(PayloadReader& r) {
  const PipeProbe probe = read_pipe_probe(r.rest());
  // Echoes the token and size, adding the engine's monotonic time.
  MessageBuilder reply = build_pipe_probe_reply({probe.token, platform::monotonic_ns(), probe.size});
  writer_.send(reply);
}

void Engine::on_unknown(std::uint16_t type) {
  // The duplicate check comes before the cap, so types already seen stay quiet either way.
  if (std::find(unknown_types_.begin(), unknown_types_.end(), type) != unknown_types_.end()) return;
  if (unknown_types_.size() >= kUnknownTypeMemory) return;
  unknown_types_.push_back(type);
  log_.log(LogLevel::Warning, "Message %u is not known to this engine (protocol %u): ignored", type, kProtocolVersion);
}

}  // namespace ostrel
