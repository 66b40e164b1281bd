// The launcher-engine message catalogue: every type that crosses the pipes.
// Types 1 to 99 go from the client to the engine, 100 to 199 back.
#pragma once

#include <cstdint>

#include "ostrel/version.h"  // kProtocolVersion, kEngineVersion, kEngineVersionText

namespace ostrel {

// Gives each message type that crosses the launcher-engine pipes a fixed 16-bit code. msg_type
// turns an enumerator into that code for MessageBuilder, and msg_name turns a received code back
// into its catalogue name. is_client_msg uses that lookup to accept only known codes below 100.
// Codes are grouped by tens (search 10s, linking 20s, device lists 30s, session 40s), and several
// replies sit 100 above their request, as LinkLocal 20 and LinkResult 120 or MakeDeviceId 31 and
// DeviceIdReply 131. Both sides of the pipe use these numbers, so renumbering an enumerator
// changes the protocol.
enum class Msg : std::uint16_t {
  // client to engine
  Hello = 1,
  SearchStart = 10,
  SearchStop = 11,
  Wake = 12,
  LinkLocal = 20,
  LinkCancel = 21,
  LinkPsn = 22,
  PsnDeviceList = 30,
  MakeDeviceId = 31,
  SessionStart = 40,
  SessionStop = 41,
  ControllerState = 42,
  LoginPin = 43,
  KeyframeRequest = 44,
  MicrophoneSwitch = 45,
  MicrophoneAudio = 46,
  KeyboardText = 47,
  KeyboardAccept = 48,
  KeyboardReject = 49,
  PipeProbe = 50,

  // engine to client
  HelloReply = 101,
  LogLine = 102,
  ConsolesFound = 110,
  WakeResult = 111,
  LinkResult = 120,
  LinkProgress = 121,
  PsnDeviceListReply = 130,
  DeviceIdReply = 131,
  SessionState = 140,
  VideoFrame = 141,
  AudioFormat = 142,
  AudioSamples = 143,
  HapticsSamples = 144,
  Rumble = 145,
  TriggerEffects = 146,
  FeedbackIntensity = 147,
  PinRequest = 148,
  ConsoleNickname = 149,
  DisplayBlocked = 150,
  StreamStats = 151,
  SessionStopped = 152,
  KeyboardOpen = 153,
  KeyboardTextChanged = 154,
  KeyboardClosed = 155,
  PipeProbeReply = 160,
};

// Each builder in the message headers passes its type through here to get the 16-bit code the
// frame carries.
constexpr std::uint16_t msg_type(Msg m) {
  return static_cast<std::uint16_t>(m);
}

// The catalogue name of a type ("Hello", "VideoFrame", ...), or null for a
// type that is not in the catalogue.
constexpr const char* msg_name(std::uint16_t type) {
  // Any 16-bit value may be cast, since the enum's underlying type is uint16_t. The switch has no
  // default, so a value without an enumerator falls through to the null return.
  switch (static_cast<Msg>(type)) {
    case Msg::Hello: return "Hello";
    case Msg::SearchStart: return "SearchStart";
    case Msg::SearchStop: return "SearchStop";
    case Msg::Wake: return "Wake";
    case Msg::LinkLocal: return "LinkLocal";
    case Msg::LinkCancel: return "LinkCancel";
    case Msg::LinkPsn: return "LinkPsn";
    case Msg::PsnDeviceList: return "PsnDeviceList";
    case Msg::MakeDeviceId: return "MakeDeviceId";
    case Msg::SessionStart: return "SessionStart";
    case Msg::SessionStop: return "SessionStop";
    case Msg::ControllerState: return "ControllerState";
    case Msg::LoginPin: return "LoginPin";
    case Msg::KeyframeRequest: return "KeyframeRequest";
    case Msg::MicrophoneSwitch: return "MicrophoneSwitch";
    case Msg::MicrophoneAudio: return "MicrophoneAudio";
    case Msg::KeyboardText: return "KeyboardText";
    case Msg::KeyboardAccept: return "KeyboardAccept";
    case Msg::KeyboardReject: return "KeyboardReject";
    case Msg::PipeProbe: return "PipeProbe";
    case Msg::HelloReply: return "HelloReply";
    case Msg::LogLine: return "LogLine";
    case Msg::ConsolesFound: return "ConsolesFound";
    case Msg::WakeResult: return "WakeResult";
    case Msg::LinkResult: return "LinkResult";
    case Msg::LinkProgress: return "LinkProgress";
    case Msg::PsnDeviceListReply: return "PsnDeviceListReply";
    case Msg::DeviceIdReply: return "DeviceIdReply";
    case Msg::SessionState: return "SessionState";
    case Msg::VideoFrame: return "VideoFrame";
    case Msg::AudioFormat: return "AudioFormat";
    case Msg::AudioSamples: return "AudioSamples";
    case Msg::HapticsSamples: return "HapticsSamples";
    case Msg::Rumble: return "Rumble";
    case Msg::TriggerEffects: return "TriggerEffects";
    case Msg::FeedbackIntensity: return "FeedbackIntensity";
    case Msg::PinRequest: return "PinRequest";
    case Msg::ConsoleNickname: return "ConsoleNickname";
    case Msg::DisplayBlocked: return "DisplayBlocked";
    case Msg::StreamStats: return "StreamStats";
    case Msg::SessionStopped: return "SessionStopped";
    case Msg::KeyboardOpen: return "KeyboardOpen";
    case Msg::KeyboardTextChanged: return "KeyboardTextChanged";
    case Msg::KeyboardClosed: return "KeyboardClosed";
    case Msg::PipeProbeReply: return "PipeProbeReply";
  }
  // Reached for codes outside the catalogue, such as 13 or 200.
  return nullptr;
}

// A client-to-engine type the engine knows (handled now or by a later driver).
constexpr bool is_client_msg(std::uint16_t type) {
  // Both tests are needed: 50 passes, 101 fails on the range even though it has a name, and 13
  // fails because it has no name.
  return type < 100 && msg_name(type) != nullptr;
}

// LogLine levels.
enum class LogLevel : std::uint8_t { Error = 0, Warning = 1, Info = 2, Other = 3 };

// SessionState states.
enum class SessionStateKind : std::uint8_t { Progress = 1, Streaming = 2, Ended = 3 };

// 4 × 1024 × 1024 = 4194304 bytes. read_pipe_probe clamps the requested size to this, so a
// PipeProbeReply carries at most that many zero bytes after its 16-byte head.
inline constexpr std::uint32_t kProbeMaxSize = 4u * 1024 * 1024;
// As DeviceIdReply describes it, a device id starts with this text and is followed by 32 lowercase
// hex digits.
inline constexpr const char* kDeviceIdPrefix = "0000000700410080";

}  // namespace ostrel
