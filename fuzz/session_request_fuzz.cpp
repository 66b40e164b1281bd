// The session requests the client sends over the pipe: SessionStart (40),
// ControllerState (42) and KeyboardText (47).
#include <cstddef>
#include <cstdint>

#include "ostrel/wire.h"
#include "session_rules.h"

// Each reader gets its own PayloadReader over the same bytes, so what one reader takes does not
// move where the next one starts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  {
    ostrel::PayloadReader r(bytes);
    // Only a request that reads correctly goes on to the sandbox check, the profile choice and the
    // two line builders. Each of them is given the request's own fields.
    if (const auto request = ostrel::ReadSessionRequest(r)) {
      ostrel::SandboxAllows(*request);
      ostrel::ChooseVideoProfile(request->height, request->fps, request->bitrate, request->codec);
      ostrel::ConnectingLine(*request, request->bitrate);
      ostrel::SessionOptionsLine(*request, request->options_or_defaults().min_bitrate, false);
    }
  }
  {
    ostrel::PayloadReader r(bytes);
    ostrel::ReadControllerReport(r);
  }
  {
    ostrel::PayloadReader r(bytes);
    ostrel::CutKeyboardText(r.string_view());
  }
  return 0;
}
