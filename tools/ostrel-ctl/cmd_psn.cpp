// ostrel-ctl psn: the PlayStation Network sign-in that internet play needs,
// kept in the launcher's psn.dat so that either program signs in for both.
// The PSN values come from the launcher's config.ini.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ctl.h"
#include "data_folder.h"
#include "platform/secret_vault.h"
#include "psn_client.h"
#include "secret_files.h"
#include "settings.h"
#include "wipe.h"

namespace ctl {

namespace {

void usage() {
  std::fputs(
      "usage: ostrel-ctl psn sign-in [--redirect URL] [--folder DIR]\n"
      "       ostrel-ctl psn sign-out [--folder DIR]\n"
      "       ostrel-ctl psn status [--folder DIR]\n"
      "       ostrel-ctl psn consoles [--folder DIR] [--token ACCESS_TOKEN]\n"
      "  sign-in   prints the PlayStation sign-in address to open in a browser, then takes the address the\n"
      "            browser ends on (pasted on the terminal, or --redirect URL) and keeps the sign-in\n"
      "  sign-out  forgets the kept sign-in\n"
      "  status    says whether a sign-in is kept and renews its token to check it\n"
      "  consoles  lists the account's consoles through the engine (OSE_PSN_API_HOST names the web API)\n"
      "  DIR is the launcher's data folder (config.ini, psn.dat); by default the launcher's own\n",
      stderr);
}

// The sign-in of one data folder, driven on this thread (no worker).
class Session {
 public:
  // Builds the vault and settings from the folder's files before the client, which gets the
  // settings' OAuth values, the path of the kept sign-in and a pointer to vault_. With run_worker
  // false, the client does its work on this thread, when Step is called. Log lines go to stdout.
  explicit Session(const std::string& folder)
      : vault_(corvane::DataVaultOptions(folder)), settings_(corvane::LoadSettings(folder + "/config.ini")) {
    corvane::PsnSeams seams;
    seams.run_worker = false;
    // The line is printed with an explicit length because a string_view need not end in a null
    // character.
    seams.log = [](std::string_view line) { std::printf("%.*s\n", static_cast<int>(line.size()), line.data()); };
    path_ = folder + "/" + std::string(corvane::kPsnFile.name);
    client_ = std::make_unique<corvane::PsnClient>(
        corvane::PsnConfig{corvane::PsnOAuthConfig{settings_.psn_auth_host, settings_.psn_redirect_host,
                                                   settings_.psn_client_id, settings_.psn_client_secret},
                           path_, &vault_},
        std::move(seams));
    client_->Start();
  }
  corvane::PsnClient& client() { return *client_; }
  const std::string& path() const { return path_; }

  // The outcome of the exchange just made: 0 signed in, 1 with the reason.
  int Report() {
    // Any state other than signed in counts as failure, and the client's error text is printed to
    // stderr.
    if (client_->State() != corvane::kPsnSignedIn) {
      std::fprintf(stderr, "%s\n", client_->ErrorText().c_str());
      return 1;
    }
    std::printf("signed in to PlayStation Network; the sign-in is kept in %s\n", path_.c_str());
    return 0;
  }

 private:
  // Members are built in declaration order, so vault_ and settings_ exist before client_ is made
  // from them. They are destroyed in reverse order, so client_ goes first and never holds a
  // pointer to a destroyed vault_.
  platform::SecretVault vault_;
  corvane::LauncherSettings settings_;
  std::string path_;
  std::unique_ptr<corvane::PsnClient> client_;
};

// Options are taken before the leftover check, so any unknown argument gives usage and 2. Missing
// PSN values in config.ini stop the sign-in before any address is printed.
int psn_sign_in(Args& args) {
  const std::string folder = args.take_option("--folder").value_or(corvane::DataFolder());
  std::optional<std::string> redirect = args.take_option("--redirect");
  if (!args.rest.empty()) {
    usage();
    return 2;
  }
  Session s(folder);
  if (const std::string missing = s.client().MissingConfiguration(); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  std::string pasted;
  if (redirect) {
    pasted = std::move(*redirect);
    // The --redirect text is moved into pasted, and whatever the move left in the optional is
    // wiped.
    corvane::Wipe(*redirect);
  } else {
    std::printf(
        "Open this address in a browser and sign in with the PlayStation account that is signed in on the PS5:\n\n"
        "%s\n\n"
        "After signing in, the page shows \"redirect\". Copy the whole address from the browser's address bar and "
        "paste it here:\n",
        s.client().SignInPageAddress().c_str());
    // Flushed so the address and prompt are on screen before getline blocks for input.
    std::fflush(stdout);
    if (!std::getline(std::cin, pasted)) {
      std::fprintf(stderr, "no address was pasted\n");
      return 1;
    }
  }
  // Step runs the exchange only when the pasted address held a code. Otherwise Report prints the
  // client's error and returns 1.
  const bool has_code = s.client().SubmitPasted(pasted);  // wipes pasted
  if (has_code) s.client().Step();
  return s.Report();
}

int psn_sign_out(Args& args) {
  const std::string folder = args.take_option("--folder").value_or(corvane::DataFolder());
  if (!args.rest.empty()) {
    usage();
    return 2;
  }
  Session s(folder);
  s.client().SignOut();
  std::printf("Signed out of PlayStation Network.\n");
  return 0;
}

int psn_status(Args& args) {
  const std::string folder = args.take_option("--folder").value_or(corvane::DataFolder());
  if (!args.rest.empty()) {
    usage();
    return 2;
  }
  Session s(folder);
  // With no kept sign-in, status returns 1 without stepping the client. Otherwise Step renews the
  // token, and Report tells whether that worked.
  if (s.client().State() == corvane::kPsnSignedOut) {
    std::printf("not signed in to PlayStation Network (no sign-in kept in %s)\n", s.path().c_str());
    return 1;
  }
  s.client().Step();
  return s.Report();
}

}  // namespace

// Returns an empty string on failure and sets *error, which must not be null. Each call builds its
// own Session, so the kept sign-in is read again every time.
std::string psn_access_token(const std::string& folder, std::string* error) {
  Session s(folder);
  if (s.client().State() == corvane::kPsnSignedOut) {
    *error = "not signed in to PlayStation Network (sign in with \"ostrel-ctl psn sign-in\")";
    return {};
  }
  s.client().Step();
  std::string token = s.client().AccessToken();
  if (token.empty()) *error = s.client().ErrorText();
  return token;
}

// A token given with --token is used as it stands. Otherwise one is filled in from the kept
// sign-in. On failure the error goes to stdout, token is left holding an empty string, and the
// result is false.
bool given_or_kept_psn_token(std::optional<std::string>& token, const std::string& folder) {
  if (token) return true;
  std::string error;
  token = psn_access_token(folder, &error);
  if (!token->empty()) return true;
  std::printf("%s\n", error.c_str());
  return false;
}

int cmd_psn(Args& args) {
  // The first leftover argument names the subcommand and is removed before dispatch. An empty or
  // unknown name gives usage and 2.
  const std::string sub = args.rest.empty() ? std::string() : args.rest.front();
  if (!args.rest.empty()) args.rest.erase(args.rest.begin());
  // Each subcommand takes its own options from what is left.
  if (sub == "sign-in") return psn_sign_in(args);
  if (sub == "sign-out") return psn_sign_out(args);
  if (sub == "status") return psn_status(args);
  if (sub == "consoles") return cmd_psn_consoles(args);
  usage();
  return 2;
}

}  // namespace ctl
