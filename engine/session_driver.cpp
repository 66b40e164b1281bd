/*
 * Runs one console play session at a time for the client's frames. set_up builds a PlaySession,
 * fills the library's session parameters from the request, installs static callbacks that forward
 * video, audio, haptics, display and event data as frames, then starts the session directly or
 * through an InternetConnect thread. A stats thread reports about once a second while connected.
 * The on_* handlers act only at the right stage (set up, connected, keyboard open). In link mode
 * outcomes go to LinkModeReports instead of SessionState frames.
 */
#include "session_driver.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internet_play.h"
#include "networks.h"
#include "orientation.h"
#include "ostrel/media_messages.h"
#include "ostrel/messages.h"
#include "ostrel/session_messages.h"
#include "platform/clock.h"
#include "platform/packet_priority.h"
#include "platform/secret_vault.h"
#include "platform/thread.h"
#include "quorin/diagnostics.h"
#include "quorin/stream_values.h"
#include "session_audio.h"
#include "session_rules.h"

namespace ostrel {

namespace {

// The client's loss setting is capped at 1000, which becomes a fraction of at most 1.0 below.
constexpr std::uint32_t kMaxLoss = 1000;
// 1920 bytes are 960 16-bit samples, 480 stereo pairs: one microphone frame as start_microphone
// sets it up.
constexpr std::size_t kMicFrameBytes = 1920;
constexpr std::size_t kMicFrameSamples = kMicFrameBytes / 2;
constexpr auto kStatsTick = std::chrono::milliseconds(50);
// 20 ticks of 50 ms send stats about once a second, while a stop is noticed within one tick.
constexpr int kStatsTicksPerReport = 20;
constexpr auto kRestModeWait = std::chrono::milliseconds(300);  // at most, for the request to leave
// Frames forwarded on the library's threads are copied once, never wiped:
// they hold pictures and sound, no secrets.
constexpr auto kNoWipe = MessageBuilder::Wipe::kNo;

struct HolepunchFini {
  void operator()(quorin::HolepunchSession* s) const { quorin::quorin_holepunch_session_fini(s); }
};

// The library's media threads run at the highest priority the system
// grants, asked once per thread.
void raise_media_thread_once() {
  // The flag is thread_local: each media thread raises its priority on its first frame, and later
  // frames only read the flag.
  thread_local bool raised = false;
  if (raised) return;
  raised = true;
  platform::raise_thread_priority_time_critical();
}

}  // namespace

struct PlaySession {
  PlaySession(FrameWriter& w, EngineLog& l) : writer(w), log(l) {}

  FrameWriter& writer;
  EngineLog& log;
  SessionDriver::StreamSocketFn stream_socket;
  // Set in link mode: the reports go to the link driver.
  LinkModeReports* link = nullptr;

  // Over the internet; outlives the library session, which uses it.
  std::unique_ptr<quorin::HolepunchSession, HolepunchFini> holepunch;
  // The library keeps the session's layout to itself: it lives on the heap.
  quorin::QuorinSessionPtr session_owner = quorin::session_new();
  // session_owner is declared just above, so it is initialised before this reference binds to it.
  quorin::QuorinSession& session = *session_owner;
  std::unique_ptr<SessionAudio> audio;
  OrientationTracker orientation;
  std::array<std::uint8_t, 32> console_id{};

  bool set_up = false;
  // started tells stop whether session_stop and session_join are needed; over the internet it is
  // set only once InternetConnect's thread has started the library session.
  std::atomic<bool> started{false};  // set by the internet thread over the internet
  std::atomic<bool> connected{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> keyboard_open{false};
  bool mic_connected = false;
  bool mic_on = false;
  bool priority_wanted = false;
  // The exchange makes marking happen at most once per session, even if connected events repeat.
  std::atomic<bool> priority_marked{false};
  std::atomic<std::uint32_t> channels{2};
  std::atomic<std::uint8_t> haptics_intensity{0};
  std::atomic<std::uint8_t> trigger_intensity{0};
  std::atomic<std::uint64_t> failed_frames{0};
  std::atomic<std::uint64_t> keyframe_requests{0};

  std::mutex stats_mu;
  std::condition_variable stats_cv;
  std::thread stats;
  // Declared last: joined before anything it uses goes.
  std::unique_ptr<InternetConnect> internet;

  // In link mode only Ended reports and Progress reports with text are passed on; Streaming and
  // empty progress are dropped, and nothing goes to the writer.
  void report(SessionStateKind state, bool failed, const std::string& text, const std::string& code) {
    if (link) {
      if (state == SessionStateKind::Ended)
        link->link_ended(text, code);
      else if (state == SessionStateKind::Progress && !text.empty())
        link->link_progress(text);
      return;
    }
    MessageBuilder m = build_session_state({state, failed, text, code});
    writer.send(m);
  }

  void mark_stream() {
    if (priority_marked.exchange(true)) return;
    // Without a stream_socket function, or when it gives a negative descriptor, nothing is marked
    // and the reason is logged as a warning.
    const int fd = stream_socket ? stream_socket(&session) : -1;
    platform::MarkOutcome outcome;
    if (fd < 0)
      outcome.text = "the stream's socket is not open";
    else
      outcome = platform::mark_socket(fd, platform::traffic_class_from_env());
    if (outcome.marked)
      log.log(LogLevel::Info, "Packet priority: what this PC sends to the console is marked (%s)",
              outcome.text.c_str());
    else
      log.log(LogLevel::Warning, "Packet priority: not marked, the stream runs as usual (%s)", outcome.text.c_str());
  }

  void send_intensities() {
    MessageBuilder m = build_feedback_intensity(
        {static_cast<Intensity>(haptics_intensity.load()), static_cast<Intensity>(trigger_intensity.load())});
    writer.send(m);
  }

  // The end's text, code and failure flag come from EndOfSession. It combines the quit reason, the
  // console's reason string, the library diagnostics read at this moment and the login-refused
  // flag.
  void on_quit(const quorin::SessionEvent& e) {
    connected = false;
    SessionEndFacts facts;
    facts.reason = e.quit.reason;
    facts.console_reason = e.quit.reason_str ? e.quit.reason_str : "";
    const quorin::QuorinDiagnostics diagnostics = quorin::diagnostics_read();
    facts.psn_keys_timeout = diagnostics.psn_keys_timeout;
    facts.rp_application_reason = diagnostics.rp_application_reason;
    facts.login_refused = log.login_refused().load();
    const SessionEnd end = EndOfSession(facts);
    log.log(LogLevel::Info, "Session ended: %s%s%s; spurious socket wakeups: %lu", end.text.c_str(),
            end.code.empty() ? "" : ", code ", end.code.c_str(),
            static_cast<unsigned long>(diagnostics.spurious_wakeups));
    report(SessionStateKind::Ended, end.failed, end.text, end.code);
  }

  void on_event(const quorin::SessionEvent& e) {
    switch (e.type) {
      case quorin::SESSION_EVENT_CONNECTED:
        connected = true;
        if (priority_wanted) mark_stream();
        report(SessionStateKind::Streaming, false, "", "");
        break;
      case quorin::SESSION_EVENT_LOGIN_PIN_REQUEST: {
        MessageBuilder m = build_pin_request(e.login_pin_request.pin_incorrect);
        writer.send(m);
        break;
      }
      case quorin::SESSION_EVENT_REGIST:
        if (link && e.regist) link->link_registered(*e.regist);
        break;
      case quorin::SESSION_EVENT_NICKNAME_RECEIVED: {
        MessageBuilder m = build_text_message(Msg::ConsoleNickname,
                                              std::string_view(e.nickname, strnlen(e.nickname, sizeof(e.nickname))));
        writer.send(m);
        break;
      }
      case quorin::SESSION_EVENT_KEYBOARD_OPEN:
      case quorin::SESSION_EVENT_KEYBOARD_TEXT_CHANGE: {
        const bool open = e.type == quorin::SESSION_EVENT_KEYBOARD_OPEN;
        // keyboard_open is set only on open and cleared only on remote close; text changes leave
        // it as it is, and the keyboard handlers check it.
        if (open) keyboard_open = true;
        MessageBuilder m = build_text_message(open ? Msg::KeyboardOpen : Msg::KeyboardTextChanged,
                                              e.keyboard.text ? std::string_view(e.keyboard.text) : std::string_view());
        writer.send(m);
        break;
      }
      case quorin::SESSION_EVENT_KEYBOARD_REMOTE_CLOSE:
        keyboard_open = false;
        writer.send_empty(Msg::KeyboardClosed);
        break;
      case quorin::SESSION_EVENT_RUMBLE: {
        MessageBuilder m = build_rumble({e.rumble.left, e.rumble.right});
        writer.send(m);
        break;
      }
      case quorin::SESSION_EVENT_QUIT: on_quit(e); break;
      case quorin::SESSION_EVENT_TRIGGER_EFFECTS: {
        TriggerEffects t;
        t.type_left = e.trigger_effects.type_left;
        t.type_right = e.trigger_effects.type_right;
        std::copy(std::begin(e.trigger_effects.left), std::end(e.trigger_effects.left), t.left.begin());
        std::copy(std::begin(e.trigger_effects.right), std::end(e.trigger_effects.right), t.right.begin());
        MessageBuilder m = build_trigger_effects(t);
        writer.send(m);
        break;
      }
      case quorin::SESSION_EVENT_HAPTIC_INTENSITY:
        haptics_intensity = MapIntensity(e.intensity);
        send_intensities();
        break;
      case quorin::SESSION_EVENT_TRIGGER_INTENSITY:
        trigger_intensity = MapIntensity(e.intensity);
        send_intensities();
        break;
      case quorin::SESSION_EVENT_VIDEO_FRAME_LOSS:
        failed_frames++;
        // When the library has not already asked for a key frame, one is requested here and the
        // video is marked as waiting for it. Both cases count as a key-frame request in the stats.
        if (!e.video_frame_loss.idr_requested) {
          quorin::session_request_idr(&session);
          quorin::session_set_video_waiting_for_idr(&session, true);
        }
        keyframe_requests++;
        break;
      default: break;
    }
  }

  static void event_cb(const quorin::SessionEvent* e, void* user) { static_cast<PlaySession*>(user)->on_event(*e); }

  // Called on a library thread once per video frame; the arrival time is taken before the priority
  // raise and the message building.
  static bool video_cb(const std::uint8_t* buf, std::size_t size, std::int32_t lost, bool recovered, void* user) {
    const std::uint64_t now = platform::monotonic_ns();
    raise_media_thread_once();
    auto* self = static_cast<PlaySession*>(user);
    MessageBuilder m = build_video_frame({now, lost, recovered, {buf, size}});
    self->writer.send(m);
    return true;
  }

  static void audio_format_cb(std::uint32_t channels, std::uint32_t rate, void* user) {
    auto* self = static_cast<PlaySession*>(user);
    self->channels = channels;
    MessageBuilder m = build_audio_format({channels, rate});
    self->writer.send(m);
  }

  static void audio_frame_cb(const std::int16_t* pcm, std::size_t samples_per_channel, void* user) {
    raise_media_thread_once();
    auto* self = static_cast<PlaySession*>(user);
    // The size is samples per channel times the channel count from audio_format_cb times 2, e.g.
    // 480 stereo samples give 1920 bytes. Before any format arrives, channels is 2.
    const std::size_t bytes = samples_per_channel * self->channels.load() * 2;
    MessageBuilder m(msg_type(Msg::AudioSamples), kFrameHeaderSize + bytes, kNoWipe);
    m.bytes({reinterpret_cast<const std::uint8_t*>(pcm), bytes});
    self->writer.send(m);
  }

  // The haptics header is ignored; no format message is sent for haptics.
  static void haptics_header_cb(const quorin::QuorinAudioHeader*, void*) {}

  static void haptics_frame_cb(const std::uint8_t* buf, std::size_t size, void* user) {
    // Empty haptics frames are dropped without a message.
    if (size == 0) return;
    raise_media_thread_once();
    auto* self = static_cast<PlaySession*>(user);
    MessageBuilder m(msg_type(Msg::HapticsSamples), kFrameHeaderSize + size, kNoWipe);
    m.bytes({buf, size});
    self->writer.send(m);
  }

  static void display_cb(void* user, bool blocked) {
    auto* self = static_cast<PlaySession*>(user);
    MessageBuilder m = build_display_blocked(blocked);
    self->writer.send(m);
  }

  void stats_main() {
    platform::set_thread_name("Session Stats");
    int ticks = 0;
    std::unique_lock lock(stats_mu);
    // With the predicate, wait_for returns true only once stop_requested is set, which ends the
    // loop; every timeout counts as a tick.
    while (!stats_cv.wait_for(lock, kStatsTick, [this] { return stop_requested.load(); })) {
      if (++ticks < kStatsTicksPerReport) continue;
      ticks = 0;
      if (connected) send_stats();
    }
  }

  void send_stats() {
    const std::uint64_t rtt = quorin::session_round_trip_us(&session);
    StreamStats stats;
    quorin::session_packet_stats(&session, &stats.packets_received, &stats.packets_lost);
    // The round trip is clamped to 32 bits, so any value above 0xffffffff microseconds is sent as
    // 0xffffffff.
    stats.rtt_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, 0xffffffffu));
    stats.failed_frames = failed_frames.load();
    stats.keyframe_requests = keyframe_requests.load();
    stats.console_kbps = quorin::stream_target_bitrate();
    MessageBuilder m = build_stream_stats(stats);
    writer.send(m);
  }
};

SessionDriver::SessionDriver(FrameWriter& writer, EngineLog& log, const quorin::QuorinKeyMaterial* keys,
                             std::string keys_error, quorin::QuorinPsnHosts hosts, quorin::QuorinStunSettings stun)
    : writer_(writer),
      log_(log),
      keys_(keys),
      keys_error_(std::move(keys_error)),
      hosts_(std::move(hosts)),
      stun_(std::move(stun)) {}

SessionDriver::~SessionDriver() {
  stop(false);
}

void SessionDriver::report_ended_before_start(const std::string& text, bool link_mode) {
  log_.log(LogLevel::Error, "%s", text.c_str());
  if (link_mode) {
    if (link_reports_) link_reports_->link_ended(text, "");
    return;
  }
  MessageBuilder m = build_session_state({SessionStateKind::Ended, true, text, ""});
  writer_.send(m);
}

void SessionDriver::on_start(PayloadReader& r) {
  // Link mode ends first, so that the stop of a link's session reports nothing.
  if (link_reports_) link_reports_->link_mode_cleared();
  // Any earlier session, normal or link, is torn down before the request is read, so even a bad
  // request ends the previous session.
  stop(false);
  const auto request = ReadSessionRequest(r);
  if (!request) return report_ended_before_start("bad session request", false);
  if (NetSandbox() && !SandboxAllows(*request))
    return report_ended_before_start("sandbox: only consoles on this PC", false);
  set_up(*request, false);
}

void SessionDriver::set_up(const SessionStart& request, bool link_mode) {
  play_ = std::make_unique<PlaySession>(writer_, log_);
  PlaySession& p = *play_;
  p.stream_socket = stream_socket_;
  if (link_mode) p.link = link_reports_;
  p.console_id = request.console_id;
  // Diagnostics and the login-refused flag are reset for each session, so on_quit reads only this
  // session's values.
  quorin::diagnostics_reset();
  log_.login_refused() = false;
  p.orientation.reset();

  const quorin::QuorinVideoProfile profile =
      ChooseVideoProfile(request.height, request.fps, request.bitrate, request.codec);
  quorin::SessionParams params;
  params.ps5 = request.ps5;
  params.host = request.address;
  std::memcpy(params.regist_key, request.regist_key.data(), sizeof(params.regist_key));
  std::memcpy(params.rp_key, request.rp_key.data(), sizeof(params.rp_key));
  std::memcpy(params.psn_account_id, request.psn_account_id.data(), sizeof(params.psn_account_id));
  params.video_profile = profile;
  params.allow_downgrade = true;
  const SessionStartOptions options = request.options_or_defaults();
  // Link mode turns off the keyboard, the minimum bitrate and packet priority, and sets
  // register_only.
  params.keyboard_enabled = options.keyboard && !link_mode;
  params.dualsense_enabled = request.dualsense;
  params.disabled_media = 0;
  params.register_only = link_mode;
  // Example: a loss_max of 50 gives 0.05, and anything above 1000 gives 1.0.
  params.reported_loss_max = std::min(options.loss_max, kMaxLoss) / 1000.0;
  params.video_receiver_option = 1;  // a key frame when error correction fails
  params.keys = keys_;
  // A zero session_port_ leaves params.port as SessionParams sets it.
  if (session_port_) params.port = session_port_;

  const std::uint32_t bitrate = static_cast<std::uint32_t>(profile.bitrate);
  // The minimum never exceeds the profile's bitrate: a profile bitrate of 10000 with a minimum of
  // 15000 gives 10000.
  const std::uint32_t min_bitrate = link_mode ? 0 : std::min(bitrate, options.min_bitrate);
  quorin::stream_set_minimum_bitrate(min_bitrate);
  // Both are library-wide values set again for each session; the target starts at 0 and is read
  // back by send_stats.
  quorin::stream_set_target_bitrate(0);
  p.priority_wanted = options.packet_priority && !link_mode;

  if (request.internet) {
    // The holepunch is owned by PlaySession and released in stop only after session_fini, since
    // the library session uses it.
    p.holepunch.reset(quorin::quorin_holepunch_session_init(&hosts_, request.psn_token, log_.quorin()));
    if (!p.holepunch) {
      play_.reset();
      return report_ended_before_start("could not start a PSN session", link_mode);
    }
    quorin::quorin_holepunch_session_set_stun(p.holepunch.get(), stun_);
    // The library session runs its registration, session request and Ctrl
    // over the control path the internet thread punches.
    params.holepunch = p.holepunch.get();
  }
  // This check comes after the holepunch is made, so play_.reset also frees the holepunch through
  // HolepunchFini.
  if (!keys_) {
    play_.reset();
    return report_ended_before_start("session init failed: " + keys_error_, link_mode);
  }
  const quorin::QuorinError err = quorin::session_init(&p.session, &params, log_.quorin());
  // The keys are wiped from the parameter copy right after init, whether it succeeded or not.
  platform::secure_zero(params.regist_key, sizeof(params.regist_key));
  platform::secure_zero(params.rp_key, sizeof(params.rp_key));
  if (err != quorin::QUORIN_ERR_SUCCESS) {
    play_.reset();
    return report_ended_before_start(std::string("session init failed: ") + quorin::quorin_error_string(err),
                                     link_mode);
  }
  // From here on stop calls session_fini, even if starting fails later.
  p.set_up = true;

  // Every sink and callback gets &p as user data; it stays valid until stop resets play_, after
  // the session is joined and finished.
  p.audio = make_session_audio(log_.quorin(), &PlaySession::audio_format_cb, &PlaySession::audio_frame_cb, &p);
  quorin::session_set_audio_sink(&p.session, p.audio->sink());
  quorin::session_set_haptics_sink(&p.session, {&p, &PlaySession::haptics_header_cb, &PlaySession::haptics_frame_cb});
  quorin::session_set_video_sample_cb(&p.session, &PlaySession::video_cb, &p);
  quorin::session_set_event_cb(&p.session, &PlaySession::event_cb, &p);
  quorin::session_set_display_state_cb(&p.session, &PlaySession::display_cb, &p);

  log_.log(LogLevel::Info, "%s", ConnectingLine(request, bitrate).c_str());
  if (const std::string options = SessionOptionsLine(request, min_bitrate, link_mode); !options.empty())
    log_.log(LogLevel::Info, "%s", options.c_str());
  p.report(SessionStateKind::Progress, false, "", "");

  if (request.internet) {
    // On failure start_internet has already torn the session down and reported it, so nothing more
    // is done here.
    if (!start_internet(p, request)) return;
  } else if (const quorin::QuorinError start = quorin::session_start(&p.session); start != quorin::QUORIN_ERR_SUCCESS) {
    quorin::session_fini(&p.session);
    play_.reset();
    return report_ended_before_start(std::string("could not start session: ") + quorin::quorin_error_string(start),
                                     link_mode);
  } else {
    p.started = true;
  }
  // The stats thread starts in both paths; over the internet it starts before the session has, and
  // send_stats runs only once connected.
  p.stats = std::thread([&p] { p.stats_main(); });
}

bool SessionDriver::start_internet(PlaySession& p, const SessionStart& request) {
  auto report = [&p](bool failed, const std::string& text, const std::string& code) {
    p.report(failed ? SessionStateKind::Ended : SessionStateKind::Progress, failed, text, code);
  };
  auto start_session = [&p] {
    const quorin::QuorinError err = quorin::session_start(&p.session);
    if (err == quorin::QUORIN_ERR_SUCCESS) p.started = true;
    return err;
  };
  // report and start_session capture p by reference; stop joins InternetConnect's thread before p
  // is destroyed.
  p.internet = std::make_unique<InternetConnect>(log_, p.holepunch.get(), request.console_id, request.ps5,
                                                 std::move(report), std::move(start_session));
  if (p.internet->start()) return true;
  const bool link_mode = p.link != nullptr;
  // The link flag and the failure are taken before stop, because stop destroys p.
  const InternetFailure failure = internet_failure("session start", "session-start", quorin::QUORIN_ERR_THREAD);
  stop(false);
  if (link_mode) {
    if (link_reports_) link_reports_->link_ended(failure.text, failure.code);
  } else {
    MessageBuilder m = build_session_state({SessionStateKind::Ended, true, failure.text, failure.code});
    writer_.send(m);
  }
  return false;
}

// The order matters. The stats thread is joined first, since it reads the session; the internet
// thread next, since it may start the session; then the library session is stopped and joined
// before fini. The holepunch goes after fini because the session used it.
void SessionDriver::stop(bool acknowledge) {
  if (play_) {
    PlaySession& p = *play_;
    p.connected = false;
    {
      // stop_requested is set under stats_mu, so the stats thread cannot miss the notify between
      // checking its predicate and waiting.
      std::lock_guard lock(p.stats_mu);
      p.stop_requested = true;
    }
    p.stats_cv.notify_all();
    if (p.stats.joinable()) p.stats.join();
    if (p.internet) p.internet->cancel_and_join();
    if (p.started) {
      quorin::session_stop(&p.session);
      quorin::session_join(&p.session);
    }
    if (p.set_up) quorin::session_fini(&p.session);
    p.holepunch.reset();
    play_.reset();
  }
  // Only the client's stop message passes true; teardown for a new start or after a failure sends
  // no SessionStopped.
  if (acknowledge) writer_.send_empty(Msg::SessionStopped);
}

void SessionDriver::stop_link_mode() {
  if (play_ && play_->link) stop(false);
}

void SessionDriver::on_stop(PayloadReader& r) {
  const bool rest = read_session_stop(r.rest());
  // Rest mode is asked only when the stop requests it and the session has started and is
  // connected.
  if (rest && play_ && play_->started && play_->connected) {
    // The stop cancels Ctrl's writes still waiting: the request must have
    // left first. The wait ends as soon as it has, and never takes longer
    // than the pause the stop allows for it.
    quorin::QuorinError err = quorin::session_goto_bed(&play_->session);
    if (err == quorin::QUORIN_ERR_SUCCESS)
      err = quorin::session_flush_ctrl(&play_->session, static_cast<int>(kRestModeWait.count()));
    log_.log(LogLevel::Info, "Rest mode asked of the console before stopping (%s)",
             err == quorin::QUORIN_ERR_SUCCESS ? "sent" : quorin::quorin_error_string(err));
  }
  stop(true);
}

void SessionDriver::on_controller_state(PayloadReader& r) {
  // Controller state is dropped until the session is connected, and reports that do not read are
  // ignored.
  if (!play_ || !play_->connected) return;
  auto report = ReadControllerReport(r);
  if (!report) return;
  // Motion updates the tracker first, then apply writes the tracked orientation into the state
  // that is sent.
  if (report->has_motion) play_->orientation.update(report->gyro, report->accel, report->timestamp_us);
  play_->orientation.apply(report->state);
  quorin::session_set_controller_state(&play_->session, &report->state);
}

void SessionDriver::on_login_pin(PayloadReader& r) {
  if (!play_ || !play_->set_up) return;
  // The PIN is passed as bytes without a terminator, and the local copy is wiped afterwards.
  std::string pin = read_text_message(r.rest()).value_or("");
  quorin::session_set_login_pin(&play_->session, reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
  platform::secure_zero(pin.data(), pin.size());
}

void SessionDriver::on_keyframe_request() {
  if (!play_ || !play_->connected) return;
  quorin::session_request_idr(&play_->session);
  play_->keyframe_requests++;
}

void SessionDriver::on_microphone_switch(PayloadReader& r) {
  if (!play_ || !play_->connected) return;
  PlaySession& p = *play_;
  const bool on = read_microphone_switch(r.rest());
  // The microphone connects once per session. A failed connect logs a warning and leaves it off,
  // so the next switch-on tries again.
  if (on && !p.mic_connected) {
    if (quorin::session_connect_microphone(&p.session) != quorin::QUORIN_ERR_SUCCESS ||
        !p.audio->start_microphone(&p.session)) {
      log_.log(LogLevel::Warning, "The console did not take the microphone");
      return;
    }
    p.mic_connected = true;
    log_.log(LogLevel::Info, "Microphone connected");
  }
  // A switch-off before any successful connect does nothing.
  if (p.mic_connected) {
    quorin::session_toggle_microphone(&p.session, on);
    p.mic_on = on;
  }
}

void SessionDriver::on_microphone_audio(PayloadReader& r) {
  if (!play_ || !play_->connected || !play_->mic_on) return;
  const auto bytes = r.rest();
  std::array<std::int16_t, kMicFrameSamples> frame;
  // Only whole 1920-byte frames are encoded and any remainder is dropped, e.g. 4000 bytes give two
  // frames and 160 bytes are lost.
  for (std::size_t pos = 0; pos + kMicFrameBytes <= bytes.size(); pos += kMicFrameBytes) {
    std::memcpy(frame.data(), bytes.data() + pos, kMicFrameBytes);
    play_->audio->encode_microphone(frame.data());
  }
}

void SessionDriver::on_keyboard_text(PayloadReader& r) {
  if (!play_ || !play_->connected || !play_->keyboard_open) return;
  const std::string text = CutKeyboardText(r.string_view());
  quorin::session_keyboard_set_text(&play_->session, text.c_str());
}

// Accept and reject apply only while the keyboard is open; keyboard_open is not cleared here, only
// by the console's close event.
void SessionDriver::on_keyboard_close(bool accept) {
  if (!play_ || !play_->connected || !play_->keyboard_open) return;
  if (accept)
    quorin::session_keyboard_accept(&play_->session);
  else
    quorin::session_keyboard_reject(&play_->session);
}

}  // namespace ostrel
