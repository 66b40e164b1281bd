// console-sim: a simulated PS5 or PS4 on this machine, for trying the engine
// without a console and for the tests. Each protocol the console speaks is
// one module; they share the console's state and the fault-injection layer.
//
// Control lines on standard input: "state ready|standby", "silent on|off",
// "app NAME", "app-id TITLEID", "fault NAME=VALUE", "quit", and for a session's
// Ctrl "kb-open TEXT", "kb-text TEXT", "kb-close", "display N", "restrict HEX",
// "heartbeat". Events go to standard output, one line each, starting with
// "console-sim: ".
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "console_state.h"
#include "discovery_responder.h"
#include "faults.h"
#include "frame_times.h"
#include "linking.h"
#include "platform/net_socket.h"
#include "platform/pipe_io.h"
#include "platform/thread.h"
#include "psn_console.h"
#include "quorin/discovery.h"
#include "session_responder.h"
#include "stream_ports.h"

namespace {

// Written only by the signal handlers and polled by the main loop every 20 ms; the handlers just
// set a sig_atomic_t and do nothing else.
volatile std::sig_atomic_t g_signal_quit = 0;
volatile std::sig_atomic_t g_signal_toggle_silent = 0;

extern "C" void on_quit_signal(int) {
  g_signal_quit = 1;
}
extern "C" void on_toggle_signal(int) {
  g_signal_toggle_silent = 1;
}

std::mutex g_out_mutex;

// One mutex keeps lines from the threads of all modules whole, and the flush sends each line at
// once to a process reading the pipe.
void event(const std::string& line) {
  std::lock_guard lock(g_out_mutex);
  std::printf("console-sim: %s\n", line.c_str());
  std::fflush(stdout);
}

void usage() {
  // The five %s slots take, in order, the linking options, the generic faults, the registration
  // faults, the session faults and the stream-port usage.
  std::fprintf(
      stderr,
      "usage: console-sim [options]\n"
      "  --kind ps5|ps4          console kind (default ps5)\n"
      "  --name NAME             host name (default PS5-Sim / PS4-Sim)\n"
      "  --host-id HEX12         host id, the console's MAC as 12 hex digits\n"
      "  --system-version V      system version number (default 08050001 / 08000000)\n"
      "  --app NAME              running application's name\n"
      "  --app-id TITLEID        running application's title id\n"
      "  --state ready|standby   power state at start (default ready)\n"
      "  --bind ADDR             local address to answer on (default 0.0.0.0)\n"
      "  --port N                discovery port (default 9302 for a PS5, 987 for a PS4)\n"
      "  --regist-key HEX        registration key whose credential wakes the console (1-8 hex digits)\n"
      "  --wake-delay-ms MS      time from wake packet to ready (default 500)\n"
      "  --request-port N        host-request-port announced (default 9295)\n"
      "  --login-pin PIN         ask for this login PIN over Ctrl before the session id\n"
      "  --heartbeat-ms MS       Ctrl heartbeat request interval (default 1000)\n"
      "  --psn-link IPV4:PORT --psn-stun IPV4:PORT  the console's part in an internet session through\n"
      "                          the local PSN's console link (these two options only)\n"
      "  --frame-times FILE      write each video frame's hash and send time (monotonic ns) to FILE\n"
      "%s"
      "  --fault NAME=VALUE      inject a fault (repeatable):\n%s%s%s%s"
      "control on stdin: state ready|standby, silent on|off, app NAME, app-id TITLEID, fault NAME=VALUE, quit,\n"
      "  kb-open TEXT, kb-text TEXT, kb-close, display N, restrict HEX, heartbeat\n"
      "SIGUSR1 toggles silence; SIGINT/SIGTERM end the program.\n",
      sim::linking_usage(), sim::Faults::describe(), sim::regist_faults_usage(), sim::session_faults_usage(),
      sim::StreamPorts::usage());
}

struct Options {
  sim::ConsoleIdentity identity;
  sim::PowerState power = sim::PowerState::kReady;
  std::string bind = "0.0.0.0";
  // -1 means not given; main then takes discovery_port for the console's kind.
  int port = -1;
  int wake_delay_ms = 500;
  // The name and version defaults depend on --kind, which may come later on the command line, so
  // they are filled in only after parsing.
  bool name_given = false;
  bool version_given = false;
};

bool parse_number(const char* text, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Accepts only a whole decimal from 0 to 1000000; empty text, trailing characters or a negative
  // value fail, and callers add tighter limits such as 65535 for ports.
  if (!*text || *end || v < 0 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// Handles one control line; false to quit.
bool control(const std::string& line, sim::ConsoleState& state, sim::Faults& faults, sim::RegistFaults& regist_faults,
             sim::SessionFaults& session_faults, sim::SessionResponder& sessions, sim::StreamPorts& stream_ports) {
  if (line == "quit") return false;
  // The session responder and the stream ports see each line first; only lines that neither takes
  // reach the commands below.
  if (sessions.control(line)) return true;
  if (stream_ports.control(line)) return true;
  if (line == "state ready") {
    state.set_power(sim::PowerState::kReady);
  } else if (line == "state standby") {
    state.set_power(sim::PowerState::kStandby);
  } else if (line == "silent on" || line == "silent off") {
    faults.set_silent(line == "silent on");
    event(line == "silent on" ? "silent" : "answering");
  } else if (line.rfind("app ", 0) == 0) {
    // "app" keeps the current title id and "app-id" keeps the current name, so each changes one
    // field.
    state.set_app(line.substr(4), state.identity().app_titleid);
    event(line);
  } else if (line.rfind("app-id ", 0) == 0) {
    state.set_app(state.identity().app_name, line.substr(7));
    event(line);
  } else if (line.rfind("fault ", 0) == 0) {
    std::string error;
    // The first fault set that accepts the name takes it, in the same order as for --fault; only
    // faults.set fills error, so an unknown name reports its "unknown fault" message.
    if (sim::set_regist_fault(regist_faults, line.substr(6)) ||
        sim::set_session_fault(session_faults, line.substr(6)) || stream_ports.set_fault(line.substr(6)) ||
        faults.set(line.substr(6), &error))
      event("fault " + line.substr(6));
    else
      event("error: " + error);
  } else if (!line.empty()) {
    // Empty lines fall through every branch and are ignored without an event.
    event("error: unknown command: " + line);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The console's part in an internet session through PSN is a mode of its own.
  if (argc > 1 && std::strcmp(argv[1], "--psn-link") == 0) return sim::psn_console_main({argv + 1, argv + argc});
  Options opt;
  // Outlives the stream ports, whose threads write to it.
  std::unique_ptr<sim::FrameTimes> frame_times;
  sim::Faults faults;
  sim::RegistFaults regist_faults;
  sim::SessionFaults session_faults;
  sim::SessionConfig session_config;
  sim::LinkingOptions linking_options;
  sim::StreamPorts stream_ports(event);
  std::string regist_key;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // v is the next argument or null at the end; need() consumes it by advancing i and exits with
    // status 2 when it is missing.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto need = [&]() -> const char* {
      if (!v) {
        std::fprintf(stderr, "console-sim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      i++;
      return v;
    };
    std::string option_error;
    // Linking options are tried first; a result of 2 skips the value as well, through i += used -
    // 1 plus the loop's own increment.
    if (const int used = sim::parse_linking_option(a, v, &linking_options, &option_error); used != 0) {
      if (used < 0) {
        std::fprintf(stderr, "console-sim: %s\n", option_error.c_str());
        // Bad command lines end with status 2; failures to open a file or socket end with status
        // 1.
        return 2;
      }
      i += used - 1;
      continue;
    }
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--kind") {
      const std::string k = need();
      if (k != "ps5" && k != "ps4") {
        usage();
        return 2;
      }
      opt.identity.kind = k == "ps5" ? sim::ConsoleKind::kPs5 : sim::ConsoleKind::kPs4;
    } else if (a == "--name") {
      opt.identity.name = need();
      opt.name_given = true;
    } else if (a == "--host-id") {
      opt.identity.host_id = need();
    } else if (a == "--system-version") {
      opt.identity.system_version = need();
      opt.version_given = true;
    } else if (a == "--app") {
      opt.identity.app_name = need();
    } else if (a == "--app-id") {
      opt.identity.app_titleid = need();
    } else if (a == "--state") {
      const std::string s = need();
      if (s != "ready" && s != "standby") {
        usage();
        return 2;
      }
      opt.power = s == "ready" ? sim::PowerState::kReady : sim::PowerState::kStandby;
    } else if (a == "--bind") {
      opt.bind = need();
    } else if (a == "--port") {
      // parse_number allows up to 1000000, so the 65535 limit for a port is checked here.
      if (!parse_number(need(), &opt.port) || opt.port > 65535) {
        usage();
        return 2;
      }
    } else if (a == "--regist-key") {
      regist_key = need();
    } else if (a == "--wake-delay-ms") {
      if (!parse_number(need(), &opt.wake_delay_ms)) {
        usage();
        return 2;
      }
    } else if (a == "--request-port") {
      int p = 0;
      if (!parse_number(need(), &p) || p > 65535) {
        usage();
        return 2;
      }
      opt.identity.request_port = static_cast<std::uint16_t>(p);
    } else if (a == "--login-pin") {
      session_config.login_pin = need();
    } else if (a == "--heartbeat-ms") {
      // A zero interval is rejected here, although parse_number accepts 0.
      if (!parse_number(need(), &session_config.heartbeat_ms) || session_config.heartbeat_ms == 0) {
        usage();
        return 2;
      }
    } else if (a == "--frame-times") {
      std::string error;
      // The file is created as soon as this option is parsed, even when a later argument ends the
      // program.
      frame_times = sim::FrameTimes::open(need(), &error);
      if (!frame_times) {
        std::fprintf(stderr, "console-sim: %s\n", error.c_str());
        return 1;
      }
      stream_ports.set_frame_times(frame_times.get());
    } else if (a == "--fault") {
      std::string error;
      const std::string assignment = need();
      // Same order as the control input's fault command; only faults.set's message is printed when
      // no set accepts the name.
      if (!sim::set_regist_fault(regist_faults, assignment) && !sim::set_session_fault(session_faults, assignment) &&
          !stream_ports.set_fault(assignment) && !faults.set(assignment, &error)) {
        std::fprintf(stderr, "console-sim: %s\n", error.c_str());
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  const bool ps5 = opt.identity.kind == sim::ConsoleKind::kPs5;
  if (!opt.name_given) opt.identity.name = ps5 ? "PS5-Sim" : "PS4-Sim";
  if (!opt.version_given) opt.identity.system_version = ps5 ? "08050001" : "08000000";
  // The default host id also serves as the MAC for linking when --mac is not given.
  if (opt.identity.host_id.empty()) opt.identity.host_id = ps5 ? "F0F0F0000005" : "F0F0F0000004";
  if (!regist_key.empty()) {
    // An empty --regist-key leaves the credential unset; any text that discovery_wake_credential
    // rejects ends the program.
    opt.identity.credential = quorin::discovery_wake_credential(regist_key);
    if (!opt.identity.credential) {
      std::fprintf(stderr, "console-sim: --regist-key must be 1 to 8 hexadecimal digits\n");
      return 2;
    }
  }
  const auto bind_addr = platform::parse_ipv4(opt.bind);
  if (!bind_addr) {
    std::fprintf(stderr, "console-sim: --bind needs an IPv4 address\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(opt.port >= 0 ? opt.port : sim::discovery_port(opt.identity.kind));

  // The handlers are installed only after parsing, so a signal during parsing still has its
  // default effect.
  std::signal(SIGINT, on_quit_signal);
  std::signal(SIGTERM, on_quit_signal);
  std::signal(SIGUSR1, on_toggle_signal);
  platform::ignore_broken_pipe_signal();

  sim::ConsoleState state(opt.identity, opt.power);
  sim::DiscoveryResponder discovery(state, faults, event);
  std::string error;
  // Discovery starts first; a bind failure returns before linking or the stream ports start.
  if (!discovery.start(platform::SockAddr::ipv4(*bind_addr, port), std::chrono::milliseconds(opt.wake_delay_ms),
                       &error)) {
    std::fprintf(stderr, "console-sim: %s\n", error.c_str());
    return 1;
  }
  sim::Linking linking(state, regist_faults, event);
  session_config.ps5 = ps5;
  // The issued-keys lambda asks linking at each call, so a session sees keys handed out after it
  // was built; the last lambda lets a session put the console into standby.
  sim::SessionResponder sessions(
      linking.keys(), session_config, session_faults, [&linking] { return linking.issued(); }, event,
      [&state] { state.set_power(sim::PowerState::kStandby); });
  // Set before linking.start, as Linking requires, so that GET requests on the registration port
  // reach the session responder.
  linking.set_get_handler(
      [&sessions](platform::TcpStream stream, const std::string& header) { sessions.take(std::move(stream), header); });
  if (!linking.start(linking_options, *bind_addr, &error)) {
    std::fprintf(stderr, "console-sim: %s\n", error.c_str());
    return 1;
  }
  // Set before the stream ports start, so every stream port can ask the session responder for the
  // session's cipher.
  stream_ports.set_session_cipher([&sessions](quorin::RpCipher* out) { return sessions.session_cipher(out); });
  if (!stream_ports.start(*bind_addr, ps5, &error)) {
    std::fprintf(stderr, "console-sim: %s\n", error.c_str());
    return 1;
  }
  event(std::string(sim::kind_name(opt.identity.kind)) + " '" + opt.identity.name + "' listening on " + opt.bind + ":" +
        std::to_string(port) + (opt.power == sim::PowerState::kReady ? ", ready" : ", standby"));

  std::atomic<bool> quit{false};
  platform::CancelToken stop_control;
  // Control input has its own thread, so the main loop keeps polling signals and power changes
  // while a read blocks.
  std::thread control_thread([&] {
    platform::set_thread_name("Sim control");
    std::string pending;
    char buf[512];
    for (;;) {
      const long n = platform::read_some(0, {reinterpret_cast<std::uint8_t*>(buf), sizeof(buf)}, stop_control);
      if (n <= 0) return;  // end of input leaves the console running
      // Reads arrive in pieces of any size; pending keeps a partial line until its newline comes,
      // and one read may hold several lines.
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Drops a trailing carriage return so that CRLF input matches the commands.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!control(line, state, faults, regist_faults, session_faults, sessions, stream_ports)) {
          // The main loop sees the flag within one 20 ms pass and shuts down.
          quit = true;
          return;
        }
      }
    }
  });

  // Each pass sleeps 20 ms, so a signal, a quit or a power change takes up to that long to be
  // acted on.
  while (!quit && !g_signal_quit) {
    if (g_signal_toggle_silent) {
      g_signal_toggle_silent = 0;
      faults.set_silent(!faults.silent());
      event(faults.silent() ? "silent" : "answering");
    }
    sim::PowerState now;
    // Power changes made on other threads, such as the session's standby callback or the state
    // command, are announced from this one place.
    if (state.take_power_change(&now)) event(now == sim::PowerState::kReady ? "ready" : "standby");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Cancelling wakes the blocked read; without it join would wait for more input.
  stop_control.cancel();
  control_thread.join();
  // All module threads are stopped here, before main returns and destroys the objects they use.
  stream_ports.stop();
  linking.stop();
  sessions.stop();
  discovery.stop();
  event("stopped");
  return 0;
}
