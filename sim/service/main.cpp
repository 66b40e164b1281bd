// service-sim: the account backend, the website's agent endpoint and the
// realtime WebSocket over HTTPS and WSS on loopback, with a test authority
// made at start and faults injected on request.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "agent_endpoint.h"
#include "faults.h"
#include "picture.h"
#include "platform/pipe_io.h"
#include "platform/thread.h"
#include "psn_options.h"
#include "psn_side.h"
#include "server.h"
#include "test_ca.h"

namespace {

using namespace service_sim;

// Prints the options and the stdin control words, then one line per entry of the kFaults table,
// adding "; values" and the permitted values only when that entry's values string is non-empty;
// PrintPsnUsage appends the PSN options.
void Usage() {
  std::printf(
      "usage: service-sim --apikey KEY [options]\n"
      "  --bind ADDRESS         listen address (default 127.0.0.1)\n"
      "  --port N               listen port (default: any free port, printed)\n"
      "  --cert-dir DIR         where ca.pem is written (default: a new folder in the temporary folder)\n"
      "  --apikey KEY           the publishable key every account request and the realtime URL carry\n"
      "  --user ID,EMAIL,PASSWORD[,NAME[,AVATAR]]\n"
      "                         a user (repeatable); AVATAR is a storage path \"ID/file.png\", an https\n"
      "                         address, or \"SELF/pictures/NAME\" for this service's own picture address\n"
      "  --expires-in S         lifetime of each access token (default 3600)\n"
      "  --website-code CODE=ID a one-time website sign-in code for a user (repeatable)\n"
      "  --agent-token TOKEN    the bearer token the agent heartbeat needs\n"
      "  --known-console ID     a console id the website knows (repeatable; none: all known)\n"
      "  --picture FILE         the avatar's bytes (default: a small generated PNG)\n"
      "  --slow-ms MS           how long the slow fault holds an answer (default 20000)\n"
      "  --fault NAME[=VALUE]   a fault from the start (repeatable)\n"
      "control on stdin: fault NAME[=VALUE], clear [NAME], expire (access tokens end now), quit\n"
      "faults:\n");
  for (std::size_t i = 0; i < kFaultCount; ++i) {
    std::printf("  %-16s %s%s%s\n", kFaults[i].name, kFaults[i].what, *kFaults[i].values ? "; values " : "",
                kFaults[i].values);
  }
  PrintPsnUsage();
}

// Splits at every separator and keeps empty fields, so "a,,b" gives "a", "" and "b" and an empty
// text gives one empty field; the last field is the substr from pos to npos, which takes the rest
// of the text.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = text.find(sep, pos);
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

// Applies one stdin control line and returns false only for "quit". "fault NAME[=VALUE]" reports
// whether Faults::Set accepted the setting, "clear NAME" prints the same confirmation for any
// name, an empty line does nothing and any other line is reported while the service keeps running.
bool Control(const std::string& line, Faults& faults, Accounts& accounts) {
  if (line == "quit") return false;
  if (line.rfind("fault ", 0) == 0) {
    const std::string setting = line.substr(6);
    PrintLine(faults.Set(setting) ? "fault " + setting + " set" : "unknown fault " + setting);
  } else if (line == "clear") {
    faults.ClearAll();
    PrintLine("faults cleared");
  } else if (line.rfind("clear ", 0) == 0) {
    faults.Clear(line.substr(6));
    PrintLine("fault " + line.substr(6) + " cleared");
  } else if (line == "expire") {
    accounts.ExpireAccessTokens();
    PrintLine("access tokens expired");
  } else if (!line.empty()) {
    PrintLine("unknown control line: " + line);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions server_options;
  AccountOptions accounts;
  PsnOptions psn_options;
  Faults faults;
  std::string cert_dir, agent_token, picture_file;
  std::set<std::string> known;
  // An option that takes a value matches only when another argument follows, so such an option
  // given last falls through to the unknown-option error and exit status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    // value() advances i past the argument it consumes, so the loop's own ++i then lands on the
    // next option.
    auto value = [&] { return std::string(argv[++i]); };
    if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a == "--bind" && has_value) {
      server_options.bind = value();
    } else if (a == "--port" && has_value) {
      server_options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--cert-dir" && has_value) {
      cert_dir = value();
    } else if (a == "--apikey" && has_value) {
      // The account backend and the server both get the same key.
      accounts.apikey = server_options.apikey = value();
    } else if (a == "--user" && has_value) {
      // Split keeps empty fields, so "u1,a@b,pw,,x" is five fields with an empty name; three to
      // five fields are accepted, and a missing name or avatar becomes "".
      const std::vector<std::string> f = Split(value(), ',');
      if (f.size() < 3 || f.size() > 5) {
        std::fprintf(stderr, "service-sim: --user takes ID,EMAIL,PASSWORD[,NAME[,AVATAR]]\n");
        return 2;
      }
      accounts.users.push_back({f[0], f[1], f[2], f.size() > 3 ? f[3] : "", f.size() > 4 ? f[4] : ""});
    } else if (a == "--expires-in" && has_value) {
      accounts.expires_in = std::atoi(argv[++i]);
    } else if (a == "--website-code" && has_value) {
      const std::string v = value();
      const std::size_t eq = v.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "service-sim: --website-code takes CODE=USER_ID\n");
        return 2;
      }
      // Only the first '=' splits, so the user id may itself contain '='; a code given twice keeps
      // the later user id.
      accounts.website_codes[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--agent-token" && has_value) {
      agent_token = value();
    } else if (a == "--known-console" && has_value) {
      known.insert(value());
    } else if (a == "--picture" && has_value) {
      picture_file = value();
    } else if (a == "--slow-ms" && has_value) {
      server_options.slow_ms = std::atoi(argv[++i]);
    } else if (a.rfind("--psn-", 0) == 0 && has_value) {
      std::string psn_error;
      if (!ParsePsnOption(a, value(), psn_options, &psn_error)) {
        std::fprintf(stderr, "service-sim: %s (see --help)\n", psn_error.c_str());
        return 2;
      }
    } else if (a == "--fault" && has_value) {
      const std::string setting = value();
      if (!faults.Set(setting)) {
        std::fprintf(stderr, "service-sim: unknown fault %s (see --help)\n", setting.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "service-sim: unknown option %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  // Checked after all options are read, so --apikey may appear anywhere on the command line.
  if (accounts.apikey.empty()) {
    std::fprintf(stderr, "service-sim: --apikey is required (tests make their own)\n");
    return 2;
  }
  // Without --picture the avatar is an 8×8 PNG of a single colour made in memory.
  if (picture_file.empty()) {
    accounts.picture = MakePng(8, 8, 0x2a, 0x7f, 0xd4);
  } else {
    std::ifstream in(picture_file, std::ios::binary);
    accounts.picture.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A stream that has failed without reaching end of file, as when the file cannot be opened, is
    // reported as unreadable.
    if (!in && !in.eof()) {
      std::fprintf(stderr, "service-sim: cannot read %s\n", picture_file.c_str());
      return 1;
    }
  }

  // The CA certificate and both host keys must all be present before anything is written or
  // served.
  const TestAuthority authority = MakeTestAuthority();
  if (authority.ca_pem.empty() || authority.this_host.key_pem.empty() || authority.other_host.key_pem.empty()) {
    std::fprintf(stderr, "service-sim: could not make the test certificates\n");
    return 1;
  }
  std::error_code fs_error;
  // With no --cert-dir, a new folder named "service-sim-" plus a random token is made under the
  // system temporary folder.
  if (cert_dir.empty()) {
    cert_dir = (std::filesystem::temp_directory_path() / ("service-sim-" + RandomToken(6))).string();
  }
  // Errors from create_directories go into fs_error instead of being thrown; a folder that could
  // not be made then shows up as the failed write of ca.pem below.
  std::filesystem::create_directories(cert_dir, fs_error);
  const std::string ca_path = (std::filesystem::path(cert_dir) / "ca.pem").string();
  {
    // trunc replaces any earlier ca.pem; the inner scope closes the file before its path is
    // printed.
    std::ofstream out(ca_path, std::ios::binary | std::ios::trunc);
    out << authority.ca_pem;
    if (!out) {
      std::fprintf(stderr, "service-sim: cannot write %s\n", ca_path.c_str());
      return 1;
    }
  }

  // The accounts need the origin for "SELF" avatars, which needs the port.
  std::unique_ptr<Accounts> account_backend;
  std::unique_ptr<AgentEndpoint> agent;
  // The handler dereferences account_backend and agent, which are only made after Listen; they are
  // set before Run, which serves the requests. The accounts are asked first, then the agent
  // endpoint, and anything else gets a JSON 404.
  Server server(server_options, authority, faults, [&](const Request& request) {
    if (auto reply = account_backend->Handle(request)) return *reply;
    if (auto reply = agent->Handle(request)) return *reply;
    return JsonReply(404, R"({"error":"not found"})", "no such path");
  });
  std::string error;
  if (!server.Listen(&error)) {
    std::fprintf(stderr, "service-sim: %s\n", error.c_str());
    return 1;
  }
  const std::string host =
      server_options.bind.find(':') != std::string::npos ? "[" + server_options.bind + "]" : server_options.bind;
  accounts.origin = "https://" + host + ":" + std::to_string(server.port());
  account_backend = std::make_unique<Accounts>(accounts, faults);
  agent = std::make_unique<AgentEndpoint>(agent_token, known, faults);

  std::unique_ptr<PsnSide> psn;
  if (psn_options.enabled) {
    psn = std::make_unique<PsnSide>(psn_options, authority, faults, server_options);
    if (!psn->Start(&error)) {
      std::fprintf(stderr, "service-sim: %s\n", error.c_str());
      return 1;
    }
  }

  // These stdout lines give a test the CA file, the users and the origin to connect to.
  PrintLine("ca " + ca_path);
  for (const User& u : accounts.users) PrintLine("user " + u.id + " " + u.email);
  PrintLine("listening on " + accounts.origin);

  platform::CancelToken stop_control;
  // Reads stdin in chunks and keeps any partial text in pending until its newline arrives, so a
  // command split across reads still works; a trailing CR is removed for CRLF input.
  std::thread control([&] {
    platform::set_thread_name("Service control");
    std::string pending;
    char buf[512];
    for (;;) {
      const long n = platform::read_some(0, {reinterpret_cast<std::uint8_t*>(buf), sizeof(buf)}, stop_control);
      if (n <= 0) return;  // end of input leaves the service running
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "psn-expire" is handled here because only this lambda holds the PSN side; without PSN it
        // falls through to Control and is reported as unknown.
        if (line == "psn-expire" && psn) {
          psn->ExpireAccessTokens();
          PrintLine("psn access tokens expired");
          continue;
        }
        // "quit" stops the server, which lets Run return on the main thread.
        if (!Control(line, faults, *account_backend)) {
          server.Stop();
          return;
        }
      }
    }
  });
  // Run blocks until the server is stopped; the control reader is then cancelled and joined before
  // the server and the PSN side are stopped.
  server.Run();
  stop_control.cancel();
  control.join();
  server.Stop();
  if (psn) psn->Stop();
  PrintLine("stopped");
  return 0;
}
