// ostrel-ctl play: plays a linked console without the launcher's window,
// printing the session's progress and a line of statistics once a second,
// and optionally recording what arrives.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ctl.h"
#include "data_folder.h"
#include "links.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/search_messages.h"
#include "ostrel/session_messages.h"
#include "platform/files.h"
#include "platform/secure_wipe.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "play_input.h"
#include "recorder.h"

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::Msg;
using ostrel::msg_type;

// How long the local search waits for the console to answer before play gives up with exit 1.
constexpr int kSearchMs = 5000;
// After SessionStop the engine has this long to answer with SessionStopped; otherwise play ends
// with exit 1.
constexpr int kStopWaitMs = 10000;
// Each Take waits this long, so the stop conditions and input times are checked about twenty times
// a second.
constexpr int kPollMs = 50;
// How long --seconds waits for the stream before it gives up: over the
// internet the connection steps alone can take most of a minute.
constexpr double kStreamWaitSeconds = 120;
// The --input file is read whole into memory, up to 16 MiB.
constexpr std::size_t kMaxInputFile = 16 * 1024 * 1024;

void usage() {
  std::fputs(
      "usage: ostrel-ctl play NAME|ADDRESS [--height H] [--fps F] [--bitrate K] [--codec h264|hevc|hevc-hdr]\n"
      "                       [--seconds S] [--record FILE] [--pin PIN] [--input FILE] [--rest] [--store FILE]\n"
      "                       [--verbose] [--internet [--psn-console NAME|ID] [--token T] [--folder DIR]]\n"
      "  NAME|ADDRESS  a linked console by its name, or the address of a linked console\n"
      "  --internet    reach the linked console NAME through PlayStation Network with the kept PSN sign-in\n"
      "                (ostrel-ctl psn sign-in); --psn-console names it as 'ostrel-ctl psn consoles' lists\n"
      "                it when its name there differs\n"
      "  --height H    picture height: 360, 540, 720 (default) or 1080\n"
      "  --fps F       30 or 60 (default)\n"
      "  --bitrate K   kbit/s (default: the resolution's own)\n"
      "  --seconds S   end after S seconds of stream (default: until Ctrl-C); a session that has not\n"
      "                started streaming within 120 seconds more is ended too\n"
      "  --record FILE write a Matroska file with the video as received and the decoded sound\n"
      "  --pin PIN     the console's login PIN (asked for on the terminal when needed otherwise)\n"
      "  --input FILE  controller states to send, one per line: TIME BUTTONS [L2 R2 [LX LY RX RY]]\n"
      "                TIME seconds since streaming began; BUTTONS hexadecimal client bits (0 cross,\n"
      "                1 circle, 2 square, 3 triangle, 4-7 up down left right, 8 L1, 9 R1, 10 L3, 11 R3,\n"
      "                12 options, 13 share, 14 PS, 15 touch pad); L2 R2 0-255; sticks -32768..32767;\n"
      "                '#' starts a comment\n"
      "  --rest        ask the console to go to rest mode when the play ends\n"
      "  --verbose     print every line of the engine and its protocol library\n"
      "exit codes: 0 played and ended, 1 the session failed, 2 wrong input\n",
      stderr);
}

// Unlike the link command's parse_u32, it refuses a leading minus, which strtoul would otherwise
// accept by negating the value.
bool parse_u32(const std::string& text, std::uint32_t* out) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end || v > 0xffffffffUL) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

bool looks_like_ipv4(const std::string& s) {
  unsigned a, b, c, d;
  char tail;
  return std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 &&
         d < 256;
}

// Ids compared without regard to letter case; strings of different lengths never match.
bool same_id(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The parsed command line. The defaults follow the usage text: 720 lines at 60 fps with h264, and
// bitrate 0 for the resolution's own.
struct PlayOptions {
  std::string console;
  std::uint32_t height = 720, fps = 60, bitrate = 0;
  // 0 h264, 1 hevc, 2 hevc-hdr, as parse_options sets it.
  std::uint8_t codec = 0;
  double seconds = 0;  // 0: until Ctrl-C
  std::string record, pin, input, store;
  bool rest = false;
  bool verbose = false;
  bool internet = false;
  std::string psn_console, folder;
  // Left empty without --token, in which case internet play falls back to the kept sign-in in
  // folder.
  std::optional<std::string> token;
};

// Valued options are taken first, then the three flags, so exactly one argument must be left over:
// the console.
bool parse_options(Args& args, PlayOptions* o, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  if (auto v = args.take_option("--height"); v && !parse_u32(*v, &o->height)) return fail("--height takes a number");
  if (auto v = args.take_option("--fps"); v && !parse_u32(*v, &o->fps)) return fail("--fps takes a number");
  if (auto v = args.take_option("--bitrate"); v && !parse_u32(*v, &o->bitrate))
    return fail("--bitrate takes kbit/s as a number");
  if (auto v = args.take_option("--codec")) {
    if (*v == "h264")
      o->codec = 0;
    else if (*v == "hevc")
      o->codec = 1;
    else if (*v == "hevc-hdr")
      o->codec = 2;
    else
      return fail("--codec is h264, hevc or hevc-hdr");
  }
  if (auto v = args.take_option("--seconds")) {
    char* end = nullptr;
    o->seconds = std::strtod(v->c_str(), &end);
    // Trailing text or a value not above zero, NaN included, is refused, so 0 ("until Ctrl-C")
    // cannot be given explicitly.
    if (*end || !(o->seconds > 0)) return fail("--seconds takes a positive number");
  }
  o->record = args.take_option("--record").value_or("");
  o->pin = args.take_option("--pin").value_or("");
  o->input = args.take_option("--input").value_or("");
  o->store = args.take_option("--store").value_or("");
  o->psn_console = args.take_option("--psn-console").value_or("");
  o->folder = args.take_option("--folder").value_or(corvane::DataFolder());
  o->token = args.take_option("--token");
  if (o->token && o->token->empty()) return fail("--token takes the access token");
  for (auto [flag, value] :
       {std::pair{"--rest", &o->rest}, std::pair{"--verbose", &o->verbose}, std::pair{"--internet", &o->internet}}) {
    if (auto it = std::find(args.rest.begin(), args.rest.end(), flag); it != args.rest.end()) {
      *value = true;
      args.rest.erase(it);
    }
  }
  // A leftover starting with '-' is reported as an unknown option, and with several leftovers the
  // last one is named.
  if (args.rest.size() != 1 || args.rest[0].empty() || args.rest[0][0] == '-')
    return fail(args.rest.empty() ? "name or address of the console missing" : "unknown option " + args.rest.back());
  o->console = args.rest[0];
  // Internet play needs the linked console's keys by name, so an address is refused here. cmd_play
  // relies on this to have linked set.
  if (o->internet && looks_like_ipv4(o->console)) return fail("--internet plays a linked console by its name");
  return true;
}

// The PIN is never shown: typed on the terminal with its echo off, or, with
// no terminal, read from standard input with the prompt on standard error.
// Nothing when the user gives up (Ctrl-C, end of input).
std::optional<std::string> ask_terminal(const char* prompt) {
  // The terminal is opened directly, so the PIN can be typed even when standard input is
  // redirected. termination_requested lets Ctrl-C end the read.
  const platform::UniqueFd tty = platform::open_terminal();
  if (tty) return platform::read_hidden_line(tty.get(), prompt, platform::termination_requested);
  std::fprintf(stderr, "%s\n", prompt);
  return platform::read_hidden_line(0, "", platform::termination_requested);
}

// What arrives over a second, for the statistics line.
struct Counters {
  // frames, recovered and bytes cover the time since the last statistics line and are zeroed after
  // it; total_frames counts for the whole play.
  std::uint64_t frames = 0, recovered = 0, bytes = 0;
  std::uint64_t total_frames = 0;
};

// Pairs the engine's StreamStats with this client's own counts. The bitrate comes from the bytes
// since the last line: 1,250,000 bytes give 1,250,000 × 8 / 1000 = 10000 kbit/s. A payload that
// does not read leaves the counters untouched.
void print_stats(const corvane::EngineMessage& msg, Counters& c) {
  const auto stats = ostrel::read_stream_stats(msg.payload);
  if (!stats) return;
  std::printf(
      "stats: frames %llu (%llu in all), packets %llu lost %llu, failed frames %llu, recovered by FEC %llu, "
      "key-frame requests %llu, round trip %.1f ms, bitrate %llu kbit/s (console %u)\n",
      static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.total_frames),
      static_cast<unsigned long long>(stats->packets_received), static_cast<unsigned long long>(stats->packets_lost),
      static_cast<unsigned long long>(stats->failed_frames), static_cast<unsigned long long>(c.recovered),
      static_cast<unsigned long long>(stats->keyframe_requests), stats->rtt_us / 1000.0,
      static_cast<unsigned long long>(c.bytes * 8 / 1000), stats->console_kbps);
  std::fflush(stdout);
  c.frames = c.recovered = c.bytes = 0;
}

// Over the internet `address` is empty and `psn` names the console on PSN.
void send_start(EngineLink& link, const PlayOptions& o, const std::string& address, bool ps5,
                const corvane::LinkedConsole& console, const corvane::LinkStore& store, std::string psn_token = {},
                const ostrel::PsnDevice* psn = nullptr) {
  // For local play psn is null, address is where the search found the console and the token stays
  // empty.
  ostrel::SessionStart start;
  start.address = address;
  if (psn) {
    start.internet = true;
    start.psn_token = std::move(psn_token);
    start.console_id = psn->id;
  }
  start.ps5 = ps5;
  // The keys come from the linked console, and the account id from the store whether or not
  // account_id_set is true.
  start.regist_key = console.regist_key;
  start.rp_key = console.rp_key;
  start.psn_account_id = store.account_id;
  start.height = o.height;
  start.fps = o.fps;
  start.bitrate = o.bitrate;
  start.codec = o.codec;
  // The session options are sent with their default values.
  start.options.emplace();
  corvane::OutgoingMessage m = ostrel::build_session_start(start);
  // The Send result is not checked here; an engine that went away shows up as Alive being false in
  // the main loop.
  link.host().Send(m);
}

// The thread_local string keeps the returned pointer valid until the next call on the same thread,
// long enough for the printf it is passed to.
const char* text_of(const corvane::EngineMessage& msg) {
  static thread_local std::string s;
  s = ostrel::read_text_message(msg.payload).value_or("");
  return s.c_str();
}

}  // namespace

// Everything the user gave is checked before the engine starts: options, the --input file, the
// console in the store and the --record file. Wrong input therefore exits 2 without connecting.
// Play then starts through PSN or after a local search, and the loop runs until SessionStopped
// follows a stop request or the engine goes away.
int cmd_play(Args& args) {
  PlayOptions o;
  std::string error;
  if (!parse_options(args, &o, &error)) {
    std::fprintf(stderr, "ostrel-ctl play: %s\n", error.c_str());
    usage();
    return 2;
  }
  std::vector<TimedControllerState> input;
  if (!o.input.empty()) {
    std::string text;
    // Reads at most kMaxInputFile bytes; a larger or unreadable file is a usage error.
    if (!platform::read_file(o.input, kMaxInputFile, &text, &error)) {
      std::fprintf(stderr, "ostrel-ctl play: --input %s: %s\n", o.input.c_str(), error.c_str());
      return 2;
    }
    if (!parse_play_input(text, &input, &error)) {
      std::fprintf(stderr, "ostrel-ctl play: --input %s: %s\n", o.input.c_str(), error.c_str());
      return 2;
    }
  }

  Links links(o.store);
  if (!open_links(links, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const bool by_address = looks_like_ipv4(o.console);
  const corvane::LinkedConsole* linked = nullptr;
  if (!by_address) {
    // Names must match exactly, letter case included. With duplicate names the last one wins,
    // since the loop does not stop at the first.
    for (const auto& c : links.store().consoles)
      if (c.name == o.console) linked = &c;
    if (!linked) {
      std::fprintf(stderr, "ostrel-ctl play: no linked console is named '%s' (see ostrel-ctl links)\n",
                   o.console.c_str());
      return 2;
    }
  }

  std::unique_ptr<Recorder> recorder;
  if (!o.record.empty()) {
    // The height is rounded up to 360, 540, 720 or 1080, and the width follows at 16:9. 600 gives
    // 720 with 720 × 16 / 9 = 1280, and 1080 gives 1920. Both hevc codecs record as kHevc.
    const int height = o.height <= 360 ? 360 : o.height <= 540 ? 540 : o.height <= 720 ? 720 : 1080;
    recorder = Recorder::open(o.record, o.codec == 0 ? Recorder::Video::kH264 : Recorder::Video::kHevc, height * 16 / 9,
                              height, &error);
    if (!recorder) {
      std::fprintf(stderr, "ostrel-ctl play: --record: %s\n", error.c_str());
      return 2;
    }
  }

  // Caught before the engine starts, so Ctrl-C anywhere below turns into a stop request instead of
  // killing the process.
  platform::catch_termination_signals();
  EngineLink link(args.engine);
  if (!link.ready()) return 1;

  if (o.internet) {
    if (!given_or_kept_psn_token(o.token, o.folder)) return 1;
    // The token is moved out of the options, so only this copy has to be wiped later.
    std::string token = std::move(*o.token);
    platform::secure_wipe(*o.token);
    // --psn-console names the console on PSN when that name differs from the linked name.
    const auto device = find_psn_console(link, token, o.psn_console.empty() ? o.console : o.psn_console);
    if (!device) {
      platform::secure_wipe(token);
      return 1;
    }
    // Refused before any session is started when the PSN entry has Remote Play off.
    if (!device->remote_play) {
      platform::secure_wipe(token);
      std::printf("Remote Play is off on '%s' (Settings › System › Remote Play)\n", device->name.c_str());
      return 1;
    }
    // linked is set here because parse_options refuses --internet with an address, so NAME was
    // found in the store above.
    std::printf("playing '%s' over the internet\n", linked->name.c_str());
    std::fflush(stdout);
    // An empty address together with the device makes send_start ask for an internet session.
    send_start(link, o, "", device->ps5, *linked, links.store(), std::move(token), &*device);
    platform::secure_wipe(token);
  } else {
    // The search tells where the console is, whether it is awake, and (for
    // an address) which linked console answers there.
    corvane::OutgoingMessage search =
        ostrel::build_search_start(by_address ? std::vector<std::string>{o.console} : std::vector<std::string>{});
    // By name the search is given no address, and the answer is matched to the linked console
    // through its MAC.
    link.host().Send(search);
    std::optional<ostrel::FoundConsole> found;
    const auto search_end = Clock::now() + std::chrono::milliseconds(kSearchMs);
    while (!found && Clock::now() < search_end && !platform::termination_requested()) {
      // Each wait lasts up to 200 ms, until a match turns up, the five seconds run out or Ctrl-C
      // is pressed.
      auto msg = link.wait_for(msg_type(Msg::ConsolesFound), kPollMs * 4);
      if (!msg) continue;
      for (const auto& c : ostrel::read_consoles_found(msg->payload).value_or(std::vector<ostrel::FoundConsole>{})) {
        // An address must match exactly, and a name matches host_id against ConsoleId(mac)
        // regardless of case. Within one reply the last match wins.
        const bool match = by_address ? c.address == o.console : same_id(c.host_id, corvane::ConsoleId(linked->mac));
        if (match) found = c;
      }
    }
    // The search is stopped whether or not the console answered.
    link.host().SendEmpty(msg_type(Msg::SearchStop));
    if (!found) {
      std::fprintf(stderr, "ostrel-ctl play: %s did not answer the search\n", o.console.c_str());
      return 1;
    }
    if (by_address) {
      // For an address, the linked console is only known now, from the host id that answered
      // there.
      linked = links.store().Find(found->host_id);
      if (!linked) {
        std::fprintf(stderr, "ostrel-ctl play: the console at %s ('%s') is not linked (ostrel-ctl link %s PIN)\n",
                     o.console.c_str(), found->name.c_str(), o.console.c_str());
        return 2;
      }
    }
    // A console in rest mode gets no session start.
    if (found->state == ostrel::ConsoleState::Standby) {
      std::fprintf(stderr, "ostrel-ctl play: '%s' is in rest mode; wake it first (ostrel-ctl wake --address %s)\n",
                   found->name.c_str(), found->address.c_str());
      return 1;
    }

    std::printf("playing '%s' at %s\n", found->name.c_str(), found->address.c_str());
    std::fflush(stdout);
    // A target of 1000000 or more is treated as a PS5: the default 1000100 is, and --ps4's 1000 is
    // not.
    send_start(link, o, found->address, linked->target >= 1000000, *linked, links.store());
  }

  // The start of the wait for the stream, used by the --seconds limit until streaming begins.
  const auto started = Clock::now();
  std::optional<Clock::time_point> streaming_since;
  std::size_t next_input = 0;
  bool pin_used = false;
  bool stopping = false;
  Clock::time_point stop_deadline{};
  int exit_code = 0;
  Counters counters;

  // Only the first call sends SessionStop and starts the ten-second wait for SessionStopped; later
  // calls do nothing.
  auto request_stop = [&](bool rest) {
    if (stopping) return;
    stopping = true;
    stop_deadline = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
    corvane::OutgoingMessage stop = ostrel::build_session_stop(rest);
    link.host().Send(stop);
  };

  while (link.host().Alive()) {
    if (!stopping) {
      if (platform::termination_requested()) request_stop(o.rest);
      // The play's length counts from the stream, not from the connection steps before it.
      const auto since = streaming_since.value_or(started);
      // Example with --seconds 30: before streaming the stop comes 150 s after started. If
      // streaming began at 20 s, it comes at 50 s instead, after 30 s of stream.
      const double limit = o.seconds + (streaming_since ? 0 : kStreamWaitSeconds);
      if (o.seconds > 0 && Clock::now() - since >= std::chrono::duration<double>(limit)) request_stop(o.rest);
    } else if (Clock::now() > stop_deadline) {
      // An earlier failure keeps its exit code; otherwise the unconfirmed stop makes it 1.
      std::fprintf(stderr, "ostrel-ctl play: the engine did not confirm the stop\n");
      exit_code = exit_code ? exit_code : 1;
      break;
    }
    // States that are due are sent in file order. Sending halts at the first state not yet due,
    // and nothing is sent before streaming or after a stop request.
    while (streaming_since && !stopping && next_input < input.size() &&
           Clock::now() - *streaming_since >= std::chrono::duration<double>(input[next_input].seconds)) {
      auto m = controller_state_message(input[next_input++]);
      link.host().Send(m);
    }

    auto msg = link.host().Take(kPollMs);
    if (!msg) continue;
    switch (static_cast<Msg>(msg->type)) {
      // Level 0 always prints. Levels 1 and 2 print unless the text starts with "[quorin] " (rfind
      // from position 0 tests that prefix). Higher levels need --verbose.
      case Msg::LogLine:
        // The engine's own lines and every error; the library's chatter only with --verbose.
        if (const auto line = corvane::ReadLogLine(*msg);
            line && (o.verbose || line->level == 0 || (line->level <= 2 && line->text.rfind("[quorin] ", 0) != 0)))
          print_log_line(*msg);
        break;
      case Msg::SessionState: {
        const auto state = ostrel::read_session_state(msg->payload);
        if (!state) break;
        const std::string& text = state->text;
        const std::string& code = state->code;
        if (state->state == ostrel::SessionStateKind::Progress) {
          std::printf("session: connecting%s%s\n", text.empty() ? "" : ": ", text.c_str());
        } else if (state->state == ostrel::SessionStateKind::Streaming) {
          std::printf("session: streaming\n");
          // Only the first Streaming state sets the start, so --seconds and input times count from
          // the stream's first start.
          if (!streaming_since) streaming_since = Clock::now();
        } else if (state->state == ostrel::SessionStateKind::Ended) {
          if (state->failed) {
            std::printf("session failed: %s (code %s)\n", text.c_str(), code.empty() ? "none" : code.c_str());
            exit_code = 1;
          } else {
            std::printf("session ended: %s\n", text.c_str());
          }
          // An ended session is stopped without asking for rest mode, even with --rest; a failed
          // end has already set exit code 1.
          request_stop(false);
        }
        std::fflush(stdout);
        break;
      }
      case Msg::VideoFrame: {
        const auto frame = ostrel::read_video_frame(msg->payload);
        if (!frame) break;
        // Both the per-line and the whole-play counts go up; bytes feeds the statistics line's
        // bitrate.
        counters.frames++;
        counters.total_frames++;
        counters.bytes += frame->bytes.size();
        if (frame->recovered) counters.recovered++;
        // The frame is recorded as received, with the time it arrived.
        if (recorder) recorder->video(frame->bytes, frame->receive_time);
        break;
      }
      case Msg::AudioFormat: {
        const auto format = ostrel::read_audio_format(msg->payload);
        if (!format) break;
        std::printf("audio: %u channels, %u Hz\n", format->channels, format->rate);
        // The recorder learns the channel count and rate before any samples are written.
        if (recorder) recorder->audio_format(format->channels, format->rate);
        break;
      }
      case Msg::AudioSamples:
        if (recorder) recorder->audio(msg->payload);
        break;
      case Msg::PinRequest: {
        const bool wrong = ostrel::read_pin_request(msg->payload).value_or(false);
        std::optional<std::string> pin;
        // The --pin value is offered once. Any later request, such as one after a wrong PIN, is
        // asked on the terminal.
        if (!o.pin.empty() && !pin_used) {
          pin = o.pin;
          pin_used = true;
        } else {
          pin = ask_terminal(wrong ? "wrong PIN; the console's login PIN: " : "the console's login PIN: ");
        }
        // Ctrl-C or end of input at the prompt stops the session, with rest mode if --rest was
        // given.
        if (!pin) {
          std::printf("no login PIN given: stopping\n");
          request_stop(o.rest);
          break;
        }
        corvane::OutgoingMessage m = ostrel::build_text_message(Msg::LoginPin, *pin);
        link.host().Send(m);
        // The PIN's characters are overwritten as soon as the message has been sent.
        std::fill(pin->begin(), pin->end(), '\0');
        break;
      }
      case Msg::ConsoleNickname: std::printf("console: %s\n", text_of(*msg)); break;
      case Msg::DisplayBlocked:
        std::printf("display %s\n", ostrel::read_display_blocked(msg->payload).value_or(false)
                                        ? "blocked (protected content)"
                                        : "free again");
        break;
      case Msg::Rumble: {
        const auto rumble = ostrel::read_rumble(msg->payload).value_or(ostrel::Rumble{});
        std::printf("rumble %u %u\n", rumble.left, rumble.right);
        break;
      }
      case Msg::TriggerEffects: {
        const auto effects = ostrel::read_trigger_effects(msg->payload).value_or(ostrel::TriggerEffects{});
        std::printf("trigger effects %u %u\n", effects.type_left, effects.type_right);
        break;
      }
      case Msg::FeedbackIntensity: {
        const auto intensity = ostrel::read_feedback_intensity(msg->payload).value_or(ostrel::FeedbackIntensity{});
        std::printf("intensity: haptics %u, triggers %u\n", static_cast<unsigned>(intensity.haptics),
                    static_cast<unsigned>(intensity.triggers));
        break;
      }
      case Msg::KeyboardOpen: std::printf("keyboard open: %s\n", text_of(*msg)); break;
      case Msg::KeyboardTextChanged: std::printf("keyboard text: %s\n", text_of(*msg)); break;
      case Msg::KeyboardClosed: std::printf("keyboard closed\n"); break;
      case Msg::StreamStats: print_stats(*msg, counters); break;
      // Only a SessionStopped that follows this client's stop request ends the loop; others are
      // ignored.
      case Msg::SessionStopped:
        // Jumping past the check below keeps a confirmed stop from being reported as the engine
        // stopping.
        if (stopping) goto done;
        break;
      default: break;
    }
    std::fflush(stdout);
  }
  // The engine went away without being asked to stop, which counts as a failed session.
  if (!stopping) {
    std::fprintf(stderr, "ostrel-ctl play: the engine stopped\n");
    exit_code = 1;
  }
done:
  if (recorder) {
    // The frame count is taken before finish, which closes the recording.
    const std::uint64_t frames = recorder->video_frames();
    if (recorder->finish(&error))
      std::printf("recorded %llu video frames to %s\n", static_cast<unsigned long long>(frames), o.record.c_str());
    else
      std::fprintf(stderr, "ostrel-ctl play: --record: %s\n", error.c_str());
  }
  // 0 when the session ended normally; 1 when it failed, the stop was not confirmed or the engine
  // stopped.
  return exit_code;
}

}  // namespace ctl
