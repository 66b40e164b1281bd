// What the screens ask of the services beside them: the account service
// (account_service.h, its stand-in for snapshot mode), the PC's Wi-Fi, and
// the subsystems that are not part of this build yet: PSN sign-in, cloud
// play and the media path (video, sound, controllers). Each has
// a stand-in that answers honestly that it is not available, so no button on
// a screen does nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "account_service.h"
#include "platform/secure_wipe.h"
#include "settings.h"

namespace ostrel {
class MessageBuilder;
}

namespace corvane {

struct EngineMessage;

inline constexpr const char* kNotInThisBuild = " is not available in this build.";

struct PsnConsole {
  std::string name;
  std::array<std::uint8_t, 32> id{};
  bool remote_play = false;
  bool ps5 = true;
};

struct PsnState {
  enum Phase { kSignedOut, kSigningIn, kSignedIn } phase = kSignedOut;
  std::string error;
  bool list_arrived = false;
  std::vector<PsnConsole> consoles;
  std::string token;  // the session wipes its own copy

  PsnState() = default;
  PsnState(const PsnState&) = default;
  PsnState& operator=(const PsnState&) = default;
  ~PsnState() { platform::secure_wipe(token); }
};

class PsnService {
 public:
  virtual ~PsnService() = default;
  virtual PsnState State() const { return {}; }
  // Opens the sign-in page; the toast's text when that failed, else empty.
  virtual std::string OpenSignIn() { return std::string("PlayStation Network sign-in") + kNotInThisBuild; }
  // Hands over the pasted address; a refusal shows as the state's error.
  virtual std::string Connect(const std::string& /*redirect*/) {
    return std::string("PlayStation Network sign-in") + kNotInThisBuild;
  }
  virtual void SignOut() {}
  // The beginning of the redirect address followed by "...", for the empty field.
  virtual std::string AddressPlaceholder() const { return "https://..."; }
  // Each frame: the console list is asked for with each new token, through
  // send while the engine is ready.
  virtual void Frame(bool /*engine_ready*/, const std::function<bool(ostrel::MessageBuilder&)>& /*send*/) {}
  // The engine's console list (130).
  virtual void OnConsoleList(const EngineMessage& /*msg*/) {}
};

// The PC's Wi-Fi as the quality advisor sees it: the description of the
// connection ("Wi-Fi <band>, signal <n>%, <rate> Mbps", empty on a cable) and
// the streaming mode a play keeps on. App owns the real one; without it the
// PC counts as cabled.
class WifiState {
 public:
  virtual ~WifiState() = default;
  virtual std::string Description() const { return {}; }
  // Reads the description again (after every play).
  virtual void Reread() {}
  virtual void StreamingOn() {}
  virtual void StreamingOff() {}
};

// Controller state as the media path reports it.
struct PadState {
  bool connected = false;
  std::uint32_t buttons = 0;  // the report's button bits
  bool changed = false;
  std::array<std::uint8_t, 57> report{};
};

// What became of one access unit handed to the video path.
enum class UnitResult {
  kQueued,     // on its way to the decoder
  kDataLost,   // queued, but data was lost since the previous unit: a keyframe is due
  kNoDecoder,  // no decoder runs, so nothing was taken
};

// The kind of play, for the bounds of smooth motion's hold.
enum class PacingPath {
  kHome,          // a console on the home network
  kInternet,      // internet play, and cloud play with a console address given
  kCloudWebsite,  // cloud play through the website
};

// Where one shown picture's time went, in ms.
struct PictureStages {
  double transit = 0;  // the engine's hand-over until the launcher handed the unit to the decoder
  double queue = 0;    // waiting for the decoder
  double decode = 0;
  double hold = 0;  // decoded until taken for showing (smooth motion's buffer, or the next frame)
};

// What the advisor and the overlay read of the video path.
struct VideoFigures {
  int width = 0, height = 0;
  bool hevc = false;
  bool hardware = false;
  double last_decode_ms = 0;
  double hold_ms = 0;  // smooth motion's current hold
};

// Video, sound and controllers.
class StreamMedia {
 public:
  virtual ~StreamMedia() = default;
  // The text of the top bar's controller pill.
  virtual std::string ControllerPill() const { return "No controller"; }
  virtual bool ControllerConnected() const { return false; }
  // False when no decoder can start for the codec.
  virtual bool StartVideo(std::int32_t /*codec*/) { return false; }
  virtual void StopAll() {}
  virtual void ResetVideo() {}
  // Handed the engine's sound and controller feedback messages (142 to 147).
  virtual void OnMessage(std::uint16_t /*type*/, const std::vector<std::uint8_t>& /*payload*/) {}
  // One non-empty access unit of a video message; transit_ms is the time
  // since the engine handed it over.
  virtual UnitResult SubmitVideo(std::span<const std::uint8_t> /*unit*/, double /*transit_ms*/ = 0) {
    return UnitResult::kNoDecoder;
  }
  // Takes the picture due now into the streaming texture; true when a new one was.
  virtual bool UploadPicture() { return false; }
  // The stages of the picture the last UploadPicture showed.
  virtual PictureStages ShownStages() const { return {}; }
  virtual VideoFigures Figures() const { return {}; }
  // Pictures dropped unseen since the last call (read and cleared at once).
  virtual std::uint32_t TakeDropped() { return 0; }
  virtual bool HardwareDecodesHevc() { return false; }
  // Smooth motion for this play (at its start and whenever the setting changes).
  virtual void ConfigurePacing(bool /*smooth*/, std::int32_t /*fps*/, PacingPath /*path*/) {}
  // A display refresh that suits the stream while playing in full screen,
  // and the desktop's again.
  virtual void MatchRefresh(std::int32_t /*fps*/) {}
  virtual void RestoreRefresh() {}
  // Draws the current picture over the whole output; false before the first.
  virtual bool DrawVideo() { return false; }
  virtual PadState ReadPad() { return {}; }
  virtual void SetStreaming(bool) {}
  // The report that says nothing is pressed (sent when the menu opens).
  virtual std::array<std::uint8_t, 57> NeutralReport() const {
    std::array<std::uint8_t, 57> r{};
    r[14] = r[19] = 255;  // no fingers on the touchpad
    return r;
  }
  // Controller feedback (trigger effects, rumble, haptics) reset at the start
  // and the end of every play; at the end the haptics device closes too.
  virtual void ResetFeedback(bool /*play_ended*/) {}
  // Every main-loop iteration while streaming: the rumble that stands in for haptics.
  virtual void FeedbackTick() {}
  // The settings screen's controller test on the interface clock (seconds):
  // its step (-1 idle), its start, and one frame, true on the frame it ends.
  virtual int ControllerTestStep() const { return -1; }
  virtual void StartControllerTest(double /*now_s*/) {}
  virtual bool StepControllerTest(double /*now_s*/) { return false; }
};

}  // namespace corvane
