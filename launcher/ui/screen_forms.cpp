// Settings, linking a console, adding a remote console and the PlayStation
// Network panel.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "link_result_record.h"
#include "log.h"
#include "ostrel/link_messages.h"
#include "ostrel/messages.h"
#include "ostrel/wire.h"
#include "platform/hex.h"
#include "screens.h"
#include "wipe.h"

namespace corvane {

using namespace ui;
using ostrel::Msg;
using ostrel::msg_type;

namespace {

// DrawLinkScreen cancels a link attempt once it is older than two minutes.
constexpr std::int64_t kLinkTimeoutMs = 120000;
// Maps the Quality choice index to bitrate in kbit/s. Index 0 is Auto and stores bitrate 0.
constexpr std::int32_t kBitrates[] = {0, 8000, 15000, 25000, 40000};

}  // namespace

int QualityIndex(const LauncherSettings& s) {
  // Auto always shows as index 0. A stored bitrate that matches no row also shows as 0, so a
  // bitrate of 10000 appears as Auto.
  if (s.auto_quality) return 0;
  for (int i = 1; i < 5; i++)
    if (kBitrates[i] == s.bitrate) return i;
  return 0;
}

void ApplyQualityIndex(LauncherSettings& s, int index) {
  s.auto_quality = index == 0;
  // The index decides both fields: 0 turns auto on with bitrate 0, and any other index turns auto
  // off with that row's bitrate.
  s.bitrate = kBitrates[std::clamp(index, 0, 4)];
}

void Screens::DrawSettings() {
  kit_.Backdrop(false);
  LauncherSettings& s = *env_.settings;
  // The form is at most 900 wide and leaves room for the 480-wide info panel drawn at x+w+60.
  const float x = 96, w = std::min(900.0f, kit_.width() - 700);
  float y = 150;
  kit_.Text(kLabel, "S T R E A M", x, y, palette::kAccent);
  y += 34;
  static const std::vector<std::string> kRes = {"720p", "1080p"}, kFps = {"30 fps", "60 fps"},
                                        kQuality = {"Auto (learns your network)", "8 Mbps (weak Wi-Fi)", "15 Mbps",
                                                    "25 Mbps", "40 Mbps (cable)"},
                                        kCodec = {"H.264", "HEVC (sharper, same bandwidth)"};
  const float rh = 60, gap = 70;
  // Any resolution of 1080 or more shows as 1080p and anything else as 720p. Picking writes back
  // exactly 720 or 1080.
  int res = s.resolution >= 1080 ? 1 : 0;
  if (kit_.Choice("set.res", {x, y, w, rh}, "Resolution", res, kRes))
    s.resolution = res ? 1080 : 720, settings_dirty_ = true;
  y += gap;
  int fps = s.fps >= 60 ? 1 : 0;
  if (kit_.Choice("set.fps", {x, y, w, rh}, "Frame rate", fps, kFps)) s.fps = fps ? 60 : 30, settings_dirty_ = true;
  y += gap;
  int q = QualityIndex(s);
  if (kit_.Choice("set.bitrate", {x, y, w, rh}, "Quality", q, kQuality))
    ApplyQualityIndex(s, q), settings_dirty_ = true;
  y += gap;
  int codec = s.codec == kCodecHevc ? 1 : 0;
  if (kit_.Choice("set.codec", {x, y, w, rh}, "Codec", codec, kCodec))
    s.codec = codec ? kCodecHevc : kCodecH264, settings_dirty_ = true;
  y += gap + 20;
  kit_.Text(kLabel, "P E R F O R M A N C E", x, y, palette::kAccent);
  y += 34;
  // Each toggle marks the settings dirty when flipped and moves y down, so toggles stack in call
  // order. The return value lets a caller react at once.
  auto toggle = [&](const char* id, const char* label, bool& v) {
    const bool flipped = kit_.Toggle(id, {x, y, w, rh}, label, v);
    settings_dirty_ |= flipped;
    y += gap;
    return flipped;
  };
  toggle("set.hw", "Decode on the graphics card", s.hardware_decode);
  if (toggle("set.smooth", "Smooth motion (even frames, matched refresh)", s.smooth_motion)) OnSmoothMotionToggled();
  // VSync is applied to the renderer right away, except in snapshot mode.
  if (toggle("set.vsync", "VSync (smoother; off = lowest latency)", s.vsync) && !env_.snapshot)
    SDL_RenderSetVSync(kit_.renderer(), s.vsync ? 1 : 0);
  toggle("set.prio", "Wi-Fi priority for game traffic", s.priority);
  if (toggle("set.full", "Full screen", s.fullscreen)) ApplyFullscreen();
  toggle("set.stats", "Show stream stats (F3)", s.show_stats);

  const float ix = x + w + 60;
  float iy = 184;
  kit_.FillRoundRect({ix, iy, 480, 420}, 24, Fade(palette::kPanel, 0.7));
  const std::string version =
      env_.snapshot ? "snapshot" : (env_.engine && env_.engine->ready() ? env_.engine->version() : "");
  kit_.Text(kBody, "Engine " + (version.empty() ? std::string("not running") : version), ix + 28, iy + 28,
            palette::kText);
  kit_.Text(kBody, std::to_string(env_.links->consoles.size()) + " PS5 linked", ix + 28, iy + 70, palette::kMuted);
  const char* tip[] = {"Stutter usually means Wi-Fi. For the best", "stream, connect both the PS5 and this PC",
                       "by cable, or use 5 GHz Wi-Fi close to the", "router."};
  for (int i = 0; i < 4; i++)
    kit_.Text(kSmall, tip[i], ix + 28, iy + 130 + 32 * static_cast<float>(i), palette::kMuted);
  iy += 450;
  // ControllerTestStep returns -1 when no test runs. The button is disabled while a test runs or
  // when no controller is connected.
  const bool testing = svc_.media->ControllerTestStep() != -1;
  const bool can_test = svc_.media->ControllerConnected() && !testing;
  if (kit_.Button("set.test", {ix, iy, 480, 60}, testing ? "Testing controller..." : "Test triggers & haptics",
                  ButtonStyle::kSecondary, can_test)) {
    svc_.media->StartControllerTest(kit_.clock());
    kit_.ShowToast("Pull L2 and R2: they should push back, then vibrate.", palette::kAccent);
  }
  iy += 76;
  if (!env_.links->consoles.empty() &&
      kit_.Button("set.unlink", {ix, iy, 480, 60}, "Forget all links", ButtonStyle::kDanger)) {
    // Links are saved at once, unlike the settings, which are only marked dirty.
    env_.links->RemoveAll();
    SaveLinksNow();
    kit_.ShowToast("All PS5 links removed.", palette::kWarning);
  }
  // The Back button sits under the last toggle, at the y the toggles left behind.
  if (kit_.Button("set.back", {x, y + 10, 200, 60}, "Back", ButtonStyle::kSecondary) || kit_.TakeBack())
    SetScreen(kHome);
}

// ---- link ----

void Screens::OpenLink(const ConsoleEntry& console, int mode) {
  // The previous attempt's code and Account ID are wiped. Mode 0 links with a code, mode 1 only
  // saves the Account ID, and mode 2 links through PSN.
  link_console_ = console;
  link_mode_ = mode;
  Wipe(link_code_);
  Wipe(link_account_);
  link_status_.clear();
  link_error_ = false;
  SetScreen(kLink);
  // Focus goes to the Account ID when none is saved or in mode 1, and to the code otherwise.
  kit_.FocusNext(!env_.links->account_id_set || mode == 1 ? "link.account" : "link.code");
}

void Screens::OpenPsnLink(const PsnConsole& console) {
  ConsoleEntry entry;
  // The key is "psn:" plus the console id in hex. The entry is marked remote and internet because
  // it is reached through the account.
  entry.key = "psn:" + platform::hex_encode(console.id);
  entry.name = console.name;
  entry.remote = entry.internet = true;
  entry.ps5 = console.ps5;
  link_psn_console_ = console;
  OpenLink(entry, 2);
}

void Screens::CancelLink(const std::string& status) {
  // Only a running attempt sends LinkCancel and restores the watch list. The status is set either
  // way, and an empty status clears the error.
  if (linking_) {
    linking_ = false;
    if (env_.engine && !env_.snapshot) env_.engine->host().SendEmpty(msg_type(Msg::LinkCancel));
    SendWatchList();
  }
  link_status_ = status;
  link_error_ = !status.empty();
}

void Screens::LinkGo() {
  std::array<std::uint8_t, 8> account{};
  // A typed Account ID wins over the saved one. With neither, linking stops with a prompt.
  if (!link_account_.empty()) {
    auto decoded = DecodeAccountId(link_account_);
    if (!decoded) {
      link_status_ = "The Account ID is 12 characters and ends with \"=\".";
      link_error_ = true;
      return;
    }
    account = *decoded;
  } else if (env_.links->account_id_set) {
    account = env_.links->account_id;
  } else {
    link_status_ = "Enter your PSN Account ID.";
    link_error_ = true;
    return;
  }
  // Mode 1 saves the Account ID and returns home without contacting the console.
  if (link_mode_ == 1) {
    env_.links->account_id = account;
    env_.links->account_id_set = true;
    SaveLinksNow();
    Wipe(link_account_);
    SetScreen(kHome);
    kit_.ShowToast("Account ID saved.", palette::kSuccess);
    return;
  }
  if (link_mode_ == 2) {
    LinkThroughPsn(account);
    return;
  }
  // The code must be exactly eight ASCII digits, so stoul below cannot fail and the pin fits in 32
  // bits.
  const bool digits = link_code_.size() == 8 &&
                      std::all_of(link_code_.begin(), link_code_.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    link_status_ = "The code shown on the PS5 is exactly 8 digits.";
    link_error_ = true;
    return;
  }
  // Watching stops before the request. The send failure, the result handler and CancelLink each
  // send the watch list again.
  if (env_.engine) env_.engine->StopWatching();
  ostrel::LinkLocal request;
  request.address = link_console_.address;
  request.target = link_console_.target;
  request.psn_account_id = account;
  request.pin = static_cast<std::uint32_t>(std::stoul(link_code_));
  OutgoingMessage m = ostrel::build_link_local(request);
  if (!Send(m)) {
    link_status_ = "Could not talk to the streaming engine.";
    link_error_ = true;
    SendWatchList();
    return;
  }
  // The Account ID is kept pending and saved only when the console accepts the link in
  // OnLinkResult.
  pending_account_id_ = account;
  account_id_pending_ = true;
  linking_ = true;
  link_started_ms_ = NowMs();
  link_status_ = "Linking with the PS5...";
  link_error_ = false;
}

void Screens::LinkThroughPsn(const std::array<std::uint8_t, 8>& account) {
  PsnState psn = svc_.psn->State();
  // Without a token, the sign-in's own error is shown when it has one.
  if (psn.token.empty()) {
    link_status_ = psn.error.empty() ? "Still signing in to PlayStation Network. Try again in a moment." : psn.error;
    link_error_ = true;
    return;
  }
  ostrel::LinkPsn request;
  request.psn_token = std::move(psn.token);
  Wipe(psn.token);
  request.console_id = link_psn_console_.id;
  request.ps5 = link_psn_console_.ps5;
  request.psn_account_id = account;
  OutgoingMessage m = ostrel::build_link_psn(request);
  if (!Send(m)) {
    link_status_ = "Could not talk to the streaming engine.";
    link_error_ = true;
    return;
  }
  pending_account_id_ = account;
  account_id_pending_ = true;
  linking_ = true;
  link_started_ms_ = NowMs();
  link_status_ = "Linking with the PS5 through PlayStation Network...";
  link_error_ = false;
}

void Screens::OnLinkResult(const EngineMessage& msg) {
  // A result arriving after a cancel or timeout is ignored, because linking_ is already false.
  if (!linking_) return;
  linking_ = false;
  const auto result = ostrel::read_link_result(msg.payload);
  if (!result) {
    link_status_ = "The PS5's answer was incomplete. Try again.";
    link_error_ = true;
    SendWatchList();
    return;
  }
  if (result->ok) {
    LinkedConsole lc = FromLinkResult(*result);
    // A result without a name takes the name of the console entry the screen was opened for.
    if (lc.name.empty()) lc.name = link_console_.name;
    if (account_id_pending_) {
      env_.links->account_id = pending_account_id_;
      env_.links->account_id_set = true;
      account_id_pending_ = false;
    }
    env_.links->AddOrReplace(lc);
    const bool saved = SaveLinksNow();
    if (saved)
      kit_.ShowToast("Linked with " + lc.name + ".", palette::kSuccess);
    else
      kit_.ShowToast("Linked, but the link could not be saved.", palette::kWarning);
    // The home card whose id matches the new link's MAC-derived id becomes the selection.
    for (const auto& c : cards_)
      if (c.console_id == ConsoleId(lc.mac)) selected_key_ = c.key;
    Wipe(link_code_);
    Wipe(link_account_);
    SetScreen(kHome);
    SendWatchList();
    return;
  }
  // Known reason codes get a specific message, and any other code shows the result's own message.
  switch (result->app_reason) {
    case 0x80108B02: link_status_ = "The PS5 does not know this Account ID."; break;
    case 0x80108B09: link_status_ = "The code was wrong. Check the 8 digits on the PS5."; break;
    case 0x80108B10: link_status_ = "Remote Play is in use on that PS5."; break;
    case 0x80108B11: link_status_ = "The PS5 needs a system update."; break;
    case 0x80108B15: link_status_ = "Remote Play crashed on the PS5. Try again."; break;
    default: link_status_ = "Linking failed: " + result->message; break;
  }
  // A "no-answer" code overrides whatever the reason switch chose.
  if (result->code == "no-answer") link_status_ = "The PS5 did not answer. Is it on and on this network?";
  link_error_ = true;
  SendWatchList();
}

void Screens::DrawLinkScreen() {
  kit_.Backdrop(false);
  // The timeout is checked only while this screen is drawn.
  if (linking_ && NowMs() - link_started_ms_ > kLinkTimeoutMs) CancelLink("The PS5 did not answer in time.");
  const float x = 96, w = 720;
  float y = 150;
  kit_.Text(kLabel,
            link_mode_ == 0   ? "L I N K   A   P S 5"
            : link_mode_ == 2 ? "L I N K   T H R O U G H   P S N"
                              : "O N E   M O R E   T H I N G",
            x, y, palette::kAccent);
  kit_.Text(kHeading, link_console_.name.empty() ? "PlayStation 5" : link_console_.name, x, y + 30, palette::kText);
  y += 120;
  if (link_mode_ == 0) {
    kit_.Text(kBody, "On the PS5 open Settings › System › Remote Play › Link Device. Enter the 8-digit code it shows.",
              x, y, palette::kMuted);
    y += 56;
  } else if (link_mode_ == 2) {
    kit_.Text(kBody,
              "The PS5 must be on (or in rest mode), signed in to this PlayStation account, with Remote Play on.", x, y,
              palette::kMuted);
    kit_.Text(kBody, "No code is needed: it hands over its keys through PlayStation Network.", x, y + 34,
              palette::kMuted);
    y += 90;
  }
  kit_.Text(kLabel, "P S N   A C C O U N T   I D   ( B A S E 6 4 )", x, y, palette::kMuted);
  // The field's return value counts like a press of the Link button.
  bool go = kit_.TextField(
      "link.account", {x, y + 28, w, 64}, link_account_,
      env_.links->account_id_set ? "Saved ✓  (type to replace)" : "12 characters, ends with =", true, 16);
  y += 116;
  if (link_mode_ == 0) {
    kit_.Text(kLabel, "8 - D I G I T   C O D E", x, y, palette::kMuted);
    kit_.TextField("link.code", {x, y + 28, w, 64}, link_code_, "00000000", false, 8);
    y += 116;
  }
  if (!link_status_.empty()) {
    float sx = x;
    if (linking_) {
      Spinner(x + 14, y + 16, 12);
      sx += 40;
    }
    kit_.Text(kBody, link_status_, sx, y, link_error_ ? palette::kError : palette::kMuted);
  }
  y += 56;
  go |= kit_.Button("link.go", {x, y, 240, 64}, link_mode_ == 1 ? "Save" : "Link", ButtonStyle::kPrimary, !linking_);
  // linking_ is checked again so that neither the field nor the button starts a second attempt
  // while one runs.
  if (go && !linking_) LinkGo();
  const bool cancel = kit_.Button("link.cancel", {x + 260, y, 200, 64}, "Cancel", ButtonStyle::kSecondary);
  // The back key is ignored while linking. Cancel still works then and sends LinkCancel through
  // CancelLink.
  const bool back = screen_ == kLink && !linking_ && kit_.TakeBack();
  if (screen_ == kLink && (cancel || back)) {
    CancelLink("");
    Wipe(link_code_);
    Wipe(link_account_);
    SetScreen(kHome);
  }
}

// ---- remote console ----

void Screens::DrawRemote() {
  kit_.Backdrop(false);
  const float x = 96, w = 760;
  float y = 150;
  DrawHeading(x, y, "P L A Y   F R O M   A N Y W H E R E", "Add remote console");
  y += 120;
  kit_.Text(kBody, "Enter the public address of the place where the PS5 is (its IP or a DDNS name).", x, y,
            palette::kMuted);
  kit_.Text(kBody, "The router there must forward TCP 9295 and UDP 9296, 9297 and 9302 to that PS5.", x, y + 34,
            palette::kMuted);
  y += 96;
  kit_.Text(kLabel, "A D D R E S S", x, y, palette::kMuted);
  kit_.TextField("remote.address", {x, y + 28, w, 64}, remote_address_, "203.0.113.7  or  myhome.example.net", false,
                 128);
  y += 116;
  kit_.Text(kLabel, "N A M E", x, y, palette::kMuted);
  kit_.TextField("remote.name", {x, y + 28, w, 64}, remote_name_, "e.g. Station 3", false, 40);
  y += 116;
  const auto& linked = env_.links->consoles;
  std::vector<std::string> names;
  for (const auto& lc : linked) names.push_back(lc.name.empty() ? ConsoleId(lc.mac) : lc.name);
  if (linked.empty()) {
    kit_.Text(kBody, "Link the PS5 at home first: its keys are needed to play remotely.", x, y, palette::kWarning);
  } else {
    kit_.Choice("remote.link", {x, y, w, 60}, "Which linked PS5", remote_link_index_, names);
  }
  y += 90;
  if (kit_.Button("remote.add", {x, y, 220, 64}, "Add", ButtonStyle::kPrimary,
                  !remote_address_.empty() && !linked.empty())) {
    auto& rcs = env_.settings->remote_consoles;
    // Adding an address that is already listed replaces that entry instead of duplicating it.
    std::erase_if(rcs, [&](const RemoteConsole& rc) { return rc.address == remote_address_; });
    const auto& lc =
        linked[static_cast<std::size_t>(std::clamp(remote_link_index_, 0, static_cast<int>(linked.size()) - 1))];
    rcs.push_back({remote_address_, ConsoleId(lc.mac), remote_name_});
    SaveSettingsNow();
    // The new console becomes the home screen's selection under its "remote:" key.
    selected_key_ = "remote:" + remote_address_;
    SendWatchList();
    kit_.ShowToast("Remote console added.", palette::kSuccess);
    remote_address_.clear();
    remote_name_.clear();
    SetScreen(kHome);
    return;
  }
  if (kit_.Button("remote.cancel", {x + 240, y, 200, 64}, "Cancel", ButtonStyle::kSecondary) || kit_.TakeBack()) {
    SetScreen(kHome);
    return;
  }
  // A selected remote console can be removed here; the key after "remote:" (7 characters) is its
  // address.
  if (selected_key_.rfind("remote:", 0) == 0) {
    const std::string address = selected_key_.substr(7);
    std::string name = "selected";
    for (const auto& rc : env_.settings->remote_consoles)
      if (rc.address == address && !rc.name.empty()) name = rc.name;
    if (kit_.Button("remote.remove", {x + 460, y, 300, 64}, "Remove " + name, ButtonStyle::kDanger)) {
      std::erase_if(env_.settings->remote_consoles, [&](const RemoteConsole& rc) { return rc.address == address; });
      found_.Remove(selected_key_);
      selected_key_.clear();
      SaveSettingsNow();
      SetScreen(kHome);
    }
  }
}

// ---- PlayStation Network ----

void Screens::DrawPsn() {
  kit_.Backdrop(false);
  const float x = 96, w = 900;
  float y = 150;
  DrawHeading(x, y, "P L A Y   F R O M   A N Y W H E R E", "PlayStation Network");
  y += 120;
  kit_.Text(kBody, "Play on your linked PS5 from any network. Sign in with the PlayStation account that is signed in",
            x, y, palette::kMuted);
  kit_.Text(kBody, "on that PS5. You sign in on Sony's own page: CORVANE never sees your password.", x, y + 34,
            palette::kMuted);
  y += 100;
  const PsnState psn = svc_.psn->State();
  bool home = false;
  if (psn.phase == PsnState::kSignedIn) {
    kit_.Text(kBold, "Signed in ✓", x, y, palette::kSuccess);
    y += 50;
    if (!psn.list_arrived) {
      kit_.Text(kBody, "Looking for your PS5 on the account...", x, y, palette::kMuted);
      y += 40;
    }
    for (std::size_t i = 0; i < psn.consoles.size(); ++i) {
      const PsnConsole& c = psn.consoles[i];
      kit_.Text(kBody, c.name, x, y, palette::kText);
      kit_.Text(kBody, c.remote_play ? "Remote Play on" : "Remote Play off: turn it on in the PS5 settings", x + 320, y,
                c.remote_play ? palette::kSuccess : palette::kWarning);
      // A PS5 that is not linked yet can be linked from here, away from home.
      const bool linked = std::any_of(env_.links->consoles.begin(), env_.links->consoles.end(),
                                      [&](const LinkedConsole& l) { return !c.name.empty() && l.name == c.name; });
      if (linked) {
        kit_.Text(kBody, "Linked ✓", x + 900, y, palette::kSuccess);
      } else if (c.remote_play && kit_.Button("psn.link." + std::to_string(i), {x + 900, y - 12, 160, 52}, "Link",
                                              ButtonStyle::kSecondary)) {
        OpenPsnLink(c);
        // Returning at once stops the rest of this screen from drawing after the switch to the
        // link screen.
        return;
      }
      y += 56;
    }
    y += 20;
    home = kit_.Button("psn.done", {x, y, 220, 64}, "Done", ButtonStyle::kPrimary);
    if (kit_.Button("psn.signout", {x + 240, y, 220, 64}, "Sign out", ButtonStyle::kDanger)) {
      svc_.psn->SignOut();
      kit_.ShowToast("Signed out of PlayStation Network.", palette::kAccent);
    }
  } else if (psn.phase == PsnState::kSigningIn) {
    Spinner(x + 16, y + 16, 14);
    kit_.Text(kBody, "Signing in to PlayStation Network", x + 44, y, palette::kMuted);
    y += 60;
    home = kit_.Button("psn.back", {x, y, 200, 64}, "Back", ButtonStyle::kSecondary);
  } else {
    if (kit_.Button("psn.open", {x, y, 380, 64}, "Open PlayStation sign-in", ButtonStyle::kSecondary)) {
      const std::string err = svc_.psn->OpenSignIn();
      if (!err.empty()) kit_.ShowToast(err, palette::kError);
    }
    y += 90;
    kit_.Text(kBody, "After signing in, the page shows \"redirect\". Copy the whole address from the browser's", x, y,
              palette::kMuted);
    kit_.Text(kBody, "address bar and paste it here (Ctrl+V).", x, y + 34, palette::kMuted);
    y += 80;
    kit_.TextField("psn.address", {x, y, w, 64}, psn_address_, svc_.psn->AddressPlaceholder(), false, 4096);
    y += 80;
    if (!psn.error.empty()) {
      kit_.Text(kBody, psn.error, x, y, palette::kError);
      y += 40;
    }
    if (kit_.Button("psn.connect", {x, y, 220, 64}, "Connect", ButtonStyle::kPrimary, !psn_address_.empty())) {
      const std::string err = svc_.psn->Connect(psn_address_);
      // The pasted address is wiped right after Connect whatever the outcome. A refusal appears as
      // the state's error on later frames.
      Wipe(psn_address_);
      if (!err.empty()) kit_.ShowToast(err, palette::kWarning);
    }
    home = kit_.Button("psn.cancel", {x + 240, y, 200, 64}, "Back", ButtonStyle::kSecondary);
  }
  // This button shows in every phase and switches to the remote-address form with its address
  // field focused.
  if (kit_.Button("psn.address.mode", {kit_.width() - 96 - 380, 270, 380, 60}, "Use an address instead",
                  ButtonStyle::kSecondary)) {
    Wipe(psn_address_);
    SetScreen(kRemote);
    kit_.FocusNext("remote.address");
    return;
  }
  // Leaving by Done, Back or the back key wipes the pasted address.
  if (home || kit_.TakeBack()) {
    Wipe(psn_address_);
    SetScreen(kHome);
  }
}

}  // namespace corvane
