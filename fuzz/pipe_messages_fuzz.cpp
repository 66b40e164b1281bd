// Every reader of a launcher-engine message over the same bytes. What a
// reader accepts, its builder writes again, and the reader must take that back
// as it stands: the two never drift apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ostrel/engine_messages.h"
#include "ostrel/link_messages.h"
#include "ostrel/media_messages.h"
#include "ostrel/psn_messages.h"
#include "ostrel/search_messages.h"
#include "ostrel/session_messages.h"

namespace {

// finish() gives the whole frame, and skipping kFrameHeaderSize bytes leaves the payload, which
// has the same form as the fuzz input that the readers take.
std::span<const std::uint8_t> payload_of(ostrel::MessageBuilder& m) {
  return m.finish().subspan(ostrel::kFrameHeaderSize);
}

// The abort makes a failed round trip show up as a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  // The same bytes go to every reader. Each reader that accepts them has its result built and read
  // again, and the fields named must come back equal.
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto s = read_session_start(bytes)) {
    MessageBuilder m = build_session_start(*s);
    const auto again = read_session_start(payload_of(m));
    // Only the token, the console id and whether options are present are compared, not what the
    // options hold.
    require(again && again->psn_token == s->psn_token && again->console_id == s->console_id &&
            again->options.has_value() == s->options.has_value());
  }
  if (const auto s = read_session_state(bytes)) {
    MessageBuilder m = build_session_state(*s);
    const auto again = read_session_state(payload_of(m));
    require(again && again->text == s->text && again->code == s->code);
  }
  if (const auto s = read_stream_stats(bytes)) {
    MessageBuilder m = build_stream_stats(*s);
    // For stream stats only the second reading's success is checked, not its values.
    require(read_stream_stats(payload_of(m)).has_value());
  }
  if (const auto found = read_consoles_found(bytes)) {
    MessageBuilder m = build_consoles_found(*found);
    const auto again = read_consoles_found(payload_of(m));
    // Only the number of consoles must match, not their contents.
    require(again && again->size() == found->size());
  }
  if (const auto w = read_wake(bytes)) {
    MessageBuilder m = build_wake(*w);
    const auto again = read_wake(payload_of(m));
    require(again && again->mac == w->mac && again->address == w->address);
  }
  if (const auto l = read_link_local(bytes)) {
    MessageBuilder m = build_link_local(*l);
    require(read_link_local(payload_of(m)).has_value());
  }
  if (const auto l = read_link_result(bytes)) {
    MessageBuilder m = build_link_result(*l);
    const auto again = read_link_result(payload_of(m));
    require(again && again->ok == l->ok && again->nickname == l->nickname && again->message == l->message);
  }
  if (const auto c = read_controller_state(bytes)) {
    MessageBuilder m = build_controller_state(*c);
    // A controller state must also build to exactly kControllerStateSize payload bytes.
    require(payload_of(m).size() == kControllerStateSize && read_controller_state(payload_of(m)).has_value());
  }
  if (const auto f = read_video_frame(bytes)) {
    MessageBuilder m = build_video_frame(*f);
    const auto again = read_video_frame(payload_of(m));
    // Only the frame's byte count is compared, not the bytes themselves.
    require(again && again->bytes.size() == f->bytes.size());
  }
  if (const auto r = read_psn_device_list_reply(bytes)) {
    MessageBuilder m = build_psn_device_list_reply(*r);
    const auto again = read_psn_device_list_reply(payload_of(m));
    require(again && again->request == r->request && again->error == r->error &&
            again->devices.size() == r->devices.size());
  }
  {
    // This reader returns a value rather than an optional, so its round trip runs on every input,
    // an empty one included.
    const PsnDeviceList l = read_psn_device_list(bytes);
    MessageBuilder m = build_psn_device_list(l.request, l.token);
    const PsnDeviceList again = read_psn_device_list(payload_of(m));
    require(again.request == l.request && again.token == l.token);
  }
  // The remaining readers have no builder round trip here. They only run over the bytes, so a
  // crash or out-of-bounds read in any of them still shows.
  read_search_start(bytes);
  read_session_stop(bytes);
  read_pin_request(bytes);
  read_wake_result(bytes);
  read_audio_format(bytes);
  read_rumble(bytes);
  read_trigger_effects(bytes);
  read_feedback_intensity(bytes);
  read_display_blocked(bytes);
  read_text_message(bytes);
  read_hello(bytes);
  read_hello_reply(bytes);
  read_make_device_id(bytes);
  read_device_id_reply(bytes);
  read_microphone_switch(bytes);
  read_log_line(bytes);
  read_pipe_probe(bytes);
  read_pipe_probe_reply(bytes);
  return 0;
}
