// The home screen: header, account panel, console cards and the play button.
#include <SDL_image.h>

#include <algorithm>
#include <cmath>

#include "log.h"
#include "platform/utf8.h"
#include "screens.h"

namespace corvane {

using namespace ui;

namespace {
// Each card's left edge sits kCardStep to the right of the previous one, which leaves a 32 px gap
// after every 380 px card; the card at index 2 starts 824 px after the first.
constexpr float kCardW = 380, kCardH = 270, kCardStep = 412;
// Interval between automatic account refreshes while the home screen is shown, in milliseconds.
constexpr std::int64_t kAccountRefreshMs = 60000;

// If there is no space, find returns npos and substr keeps the whole string, so "Ana Lee" gives
// "Ana" and "Ana" stays "Ana".
std::string FirstWord(const std::string& s) {
  return s.substr(0, s.find(' '));
}
}  // namespace

// Tries the owner label first, then the profile's display name, then the part of the email before
// '@'. An email with no '@' comes back whole, and so does one that starts with '@', because the
// part before it is empty.
std::string Screens::DisplayName() const {
  if (owner_mode_) return "Owner";
  if (!account_.display_name.empty()) return account_.display_name;
  const std::string before_at = account_.email.substr(0, account_.email.find('@'));
  return before_at.empty() ? account_.email : before_at;
}

// Returns at once when the account's picture equals the one already taken, so decoding runs only
// when the picture changes.
void Screens::TakeProfilePicture() {
  if (account_.picture == picture_source_) return;
  picture_source_ = account_.picture;
  // The old texture is dropped first, so an empty or failed picture leaves none, and the account
  // panel then draws the coloured circle with an initial.
  picture_.reset();
  if (!picture_source_ || picture_source_->empty()) return;
  SDL_RWops* bytes = SDL_RWFromConstMem(picture_source_->data(), static_cast<int>(picture_source_->size()));
  // The 1 tells SDL_image to close the RWops itself, whether or not loading succeeds.
  SdlSurface surface(bytes ? IMG_Load_RW(bytes, 1) : nullptr);
  if (surface) picture_.reset(SDL_CreateTextureFromSurface(kit_.renderer(), surface.get()));
  // Reached when the bytes could not be read, decoded or turned into a texture.
  if (!picture_) {
    LogLine(std::string("Profile picture could not be shown: ") + IMG_GetError());
    return;
  }
  // Linear filtering smooths the picture when it is scaled into the small avatar circle.
  SDL_SetTextureScaleMode(picture_.get(), SDL_ScaleModeLinear);
}

// Refreshes the account once a play session has ended, or once a minute while on the home screen.
// It is skipped when nobody is signed in, in owner mode, and in snapshot mode.
void Screens::RefreshAccount() {
  // played is true only on the first call that finds play_state_ back at kIdle after an earlier
  // call saw it active; the next line resets the flag, so that call is the only one that gets
  // true.
  const bool played = play_was_active_ && play_state_ == kIdle;
  play_was_active_ = play_state_ != kIdle;
  const std::int64_t now = NowMs();
  // The minute counts from the sign-in, which has just loaded the profile.
  if (!account_.signed_in || owner_mode_ || env_.snapshot) {
    account_refresh_ms_ = now;
    return;
  }
  // With the last refresh at 10000 ms and now at 70000 ms, the difference of 60000 reaches the
  // limit and a refresh is due.
  const bool due = screen_ == kHome && now - account_refresh_ms_ >= kAccountRefreshMs;
  if (!played && !due) return;
  // A refusal means an operation is running already, which does as well.
  svc_.account->Refresh();
  // The timer restarts even when Refresh was refused, so a refusal does not cause a retry on every
  // call.
  account_refresh_ms_ = now;
}

// Draws a 420×150 panel whose avatar circle has radius 38 and its centre 64 px right and 60 px
// down from the panel's corner.
void Screens::DrawAccountPanel(float x, float y) {
  const float w = 420, h = 150;
  kit_.FillRoundRect({x, y, w, h}, 24, Fade(palette::kPanel, 0.8));
  const std::string name = DisplayName();
  // Owner mode never shows a picture, even when one is loaded.
  const bool picture = !owner_mode_ && picture_;
  if (picture) {
    kit_.CircleImage(picture_.get(), x + 64, y + 60, 38);
  } else {
    kit_.Circle(x + 64, y + 60, 38, palette::kAccent2);
    // When no first character can be taken from the name, the circle shows "?" instead.
    const std::string_view initial = platform::utf8_first(name);
    kit_.Text(kTitle, initial.empty() ? "?" : initial, x + 64, y + 60 - kit_.LineHeight(kTitle) / 2, palette::kText,
              Align::kCentre);
  }
  kit_.Text(kTitle, name, x + 122, y + 22, palette::kText);
  kit_.Text(kSmall, owner_mode_ ? "Owner access" : account_.email, x + 124, y + 72, palette::kMuted);
  // Signing out clears the local account state, returns to the sign-in screen and puts focus on
  // its user field.
  if (kit_.Button("acct.signout", {x + 110, y + 100, 130, 40}, "Sign out", ButtonStyle::kQuiet)) {
    svc_.account->SignOut();
    owner_mode_ = false;
    account_ = AccountState{};
    SetScreen(kSignIn);
    kit_.FocusNext("signin.user");
  }
  // Only signed-in accounts get this button; its label depends on whether a picture is currently
  // shown.
  if (!owner_mode_ && kit_.Button("acct.picture", {x + 250, y + 100, 150, 40}, picture ? "Picture" : "Add picture",
                                  ButtonStyle::kQuiet))
    OpenWebsitePage("/dashboard");
}

// Builds the page address from the website setting and the given path. Trailing slashes are
// trimmed first, so a base that ends in '/' still joins "/dashboard" with a single slash.
void Screens::OpenWebsitePage(const std::string& path) {
  std::string base = env_.settings ? env_.settings->website : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    kit_.ShowToast("Opening the website needs its address (website in config.ini).", palette::kWarning);
    return;
  }
  // A full-screen window would hide the browser that comes up.
  if (env_.window && (SDL_GetWindowFlags(env_.window) & SDL_WINDOW_FULLSCREEN) != 0) SDL_MinimizeWindow(env_.window);
  // A false result from open_address is reported as a failure toast, and the success toast is
  // skipped.
  if (!svc_.open_address(base + path)) {
    kit_.ShowToast("Could not open the browser.", palette::kError);
    return;
  }
  kit_.ShowToast("Opened in your browser.", palette::kAccent);
}

// Draws one console card. Activating an unselected card selects it; activating the selected card
// starts Play.
void Screens::DrawCard(int index, const ConsoleEntry& c, const Rect& r) {
  // The id "card.N" ties together hit testing, highlight and focus for this card. DrawHome's focus
  // fallback refers to "card.0".
  const std::string id = "card." + std::to_string(index);
  const bool selected = c.key == selected_key_;
  const bool hovered = kit_.HitArea(id, r);
  const float hl = kit_.Highlight(id);
  const bool focused_ring = kit_.controller_mode() && kit_.focused() == id;
  if (selected) kit_.Glow(r.Inset(10), 28, 30, WithAlpha(palette::kAccent, 0.18));
  // The fill moves toward the hover colour with the highlight value, and is held at least at 0.6
  // while the card is selected.
  kit_.FillRoundRect(r, 28, Mix(palette::kPanel, palette::kPanelHover, std::max(hl, selected ? 0.6f : 0.0f)));
  kit_.RoundOutline(r, 28, selected ? 2.0f : 1.5f,
                    selected ? palette::kAccent : Mix(palette::kHairline, palette::kAccent, hl));
  // The focus ring sits 6 px outside the card, so its radius is 28 + 6 = 34.
  if (focused_ring) kit_.RoundOutline({r.x - 6, r.y - 6, r.w + 12, r.h + 12}, 34, 3, palette::kFocusRing);
  kit_.Text(kHuge, "PS5", r.x + r.w - 24, r.y + 110, WithAlpha(palette::kWhite, 0.05), Align::kRight);

  // Pill order: Ready, then Rest mode, then Remote; any other case shows "Searching".
  const char* pill = "Searching";
  Color pill_color = palette::kPlaceholder;
  if (c.state == kStateReady)
    pill = "Ready", pill_color = palette::kSuccess;
  else if (c.state == kStateRest)
    pill = "Rest mode", pill_color = palette::kWarning;
  else if (c.remote)
    pill = "Remote", pill_color = palette::kAccent;
  // The text width plus 44 leaves room for the dot on the left and padding on both sides.
  const float pw = kit_.TextWidth(kSmall, pill) + 44;
  kit_.FillRoundRect({r.x + 24, r.y + 24, pw, 34}, 17, WithAlpha(pill_color, 0.16));
  // A ready card's dot pulses between 0.2 and 1.0 opacity (0.6 ± 0.4); in every other state it
  // stays fully opaque.
  const double pulse = c.state == kStateReady ? 0.6 + 0.4 * std::sin(kit_.clock() * 3) : 1.0;
  kit_.Circle(r.x + 42, r.y + 41, 5, Fade(pill_color, pulse));
  kit_.Text(kSmall, pill, r.x + 56, r.y + 41 - kit_.LineHeight(kSmall) / 2, pill_color);
  // Cloud cards never count as linked here. Other cards count as linked when a link exists for
  // their console id.
  const bool linked = !c.cloud && env_.links->Find(c.console_id) != nullptr;
  if (linked) kit_.Text(kSmall, "Linked ✓", r.x + r.w - 24, r.y + 28, palette::kSuccess, Align::kRight);

  kit_.Text(kTitle, c.name.empty() ? "PlayStation 5" : c.name, r.x + 24, r.y + 130, palette::kText);
  // "Over the internet" replaces the address; a remote card shows its address after a "Remote"
  // prefix.
  std::string second = c.address;
  if (c.internet)
    second = "Over the internet";
  else if (c.remote)
    second = "Remote · " + c.address;
  kit_.Text(kSmall, second, r.x + 24, r.y + 182, palette::kMuted);
  // A running app takes the bottom line ahead of the link hint. Cloud cards and linked cards show
  // no hint.
  if (!c.running_app.empty())
    kit_.Text(kSmall, c.running_app, r.x + 24, r.y + 216, palette::kAccent);
  else if (!linked && !c.cloud)
    kit_.Text(kSmall, c.remote ? "Link it at home first" : "Not linked yet — select to link", r.x + 24, r.y + 216,
              c.remote ? palette::kMuted : palette::kWarning);

  // In controller mode, selecting a card moves focus to the play button so that the next press
  // plays.
  if (kit_.Activated(id, hovered)) {
    if (!selected) {
      selected_key_ = c.key;
      if (kit_.controller_mode()) kit_.FocusNext("home.play");
    } else {
      Play(c);
    }
  }
}

// Lays out the home screen from top to bottom: greeting, optional account panel, notices, card
// row, add card, then the detail and play button for the selected card.
void Screens::DrawHome() {
  kit_.Backdrop(false);
  const float left = 96;
  const bool welcome = account_.signed_in || owner_mode_;
  const std::string name = DisplayName();
  kit_.Text(kLabel, welcome ? "W E L C O M E   B A C K" : "P L A Y S T A T I O N   5   ·   R E M O T E", left, 150,
            palette::kAccent);
  kit_.Text(kHuge, welcome ? FirstWord(name) : "Ready to play", left, 172, palette::kText);
  kit_.Text(kBody, "Pick a console and jump straight in. Your controller, our PlayStations.", left, 300,
            palette::kMuted);
  // The account panel is drawn only on windows wider than 1500 px, right-aligned with a 96 px
  // margin.
  if (kit_.width() > 1500 && (welcome)) DrawAccountPanel(kit_.width() - 96 - 420, 150);

  float y = 350;
  // The engine banner is skipped in snapshot mode and when there is no engine. It appears when the
  // engine is not running or has reported a problem.
  if (env_.engine && !env_.snapshot && (!env_.engine->running() || env_.engine->problem_reported())) {
    // The engine's file here has no ".exe"; the start-up log names it the same way.
    const char* text = env_.engine->problem_reported() ? "The streaming engine stopped. Restart CORVANE."
                                                       : "The streaming engine (ostrel-engine) was not found.";
    kit_.FillRoundRect({left, y, kit_.TextWidth(kBody, text) + 48, 52}, 18, WithAlpha(palette::kError, 0.16));
    kit_.Text(kBody, text, left + 24, y + 26 - kit_.LineHeight(kBody) / 2, palette::kError);
    // Each notice moves y down for the next one; the card row stays at cards_y.
    y += 66;
  }
  // The Wi-Fi note appears whenever the Wi-Fi description contains "2.4".
  if (wifi_description_.find("2.4") != std::string::npos) {
    kit_.Text(kBold, "2.4 GHz Wi-Fi", left, y, palette::kWarning);
    kit_.Text(kBody, "5 GHz or a cable plays smoother", left + kit_.TextWidth(kBold, "2.4 GHz Wi-Fi") + 16, y,
              palette::kMuted);
    y += 44;
  }

  const float cards_y = 440;
  // Finds the selected card by key. If that key is no longer among the cards, the first card
  // becomes selected.
  int selected_index = -1;
  for (std::size_t i = 0; i < cards_.size(); i++)
    if (cards_[i].key == selected_key_) selected_index = static_cast<int>(i);
  if (selected_index < 0 && !cards_.empty()) {
    selected_key_ = cards_.front().key;
    selected_index = 0;
  }
  // Scroll so the selection stays in view.
  const float visible = kit_.width() - 2 * left;
  // The selected card's offset in the row; index 3 gives 1236.
  const float want = selected_index < 0 ? 0 : static_cast<float>(selected_index) * kCardStep;
  // With a 1920 px window, visible is 1728. Index 4 gives want 1648, and 1648 + 380 = 2028 goes
  // past 1728, so the scroll becomes 300 and the card's right edge lines up with the view's edge.
  if (want - card_scroll_ + kCardW > visible) card_scroll_ = want + kCardW - visible;
  // A selection left of the current scroll moves the scroll back to that card's left edge.
  if (want < card_scroll_) card_scroll_ = want;
  // With no cards, a status text and explanation are shown, with the spinner placed after the
  // title's measured width.
  if (cards_.empty()) {
    kit_.Text(kTitle, EngineReady() ? "Looking for your PlayStations" : "Starting up", left, cards_y + 40,
              palette::kText);
    kit_.Text(kBody,
              "Make sure the PS5 is on (or in rest mode with \"Stay connected to the internet\" enabled) and on the "
              "same network as this PC.",
              left, cards_y + 100, palette::kMuted);
    Spinner(left + kit_.TextWidth(kTitle, EngineReady() ? "Looking for your PlayStations" : "Starting up") + 40,
            cards_y + 62, 16);
  }
  // After the loop, x has moved past the last card, so the add card is placed right after it.
  float x = left - card_scroll_;
  for (std::size_t i = 0; i < cards_.size(); i++, x += kCardStep)
    DrawCard(static_cast<int>(i), cards_[i], {x, cards_y, kCardW, kCardH});
  // The add card appears only in owner mode without a cloud home. Activating it opens the PSN
  // screen.
  if (owner_mode_ && !env_.cloud_home) {
    const Rect r{x, cards_y, kCardW, kCardH};
    const bool add_hovered = kit_.HitArea("card.add", r);
    const float hl = kit_.Highlight("card.add");
    kit_.FillRoundRect(r, 28, Fade(Mix(palette::kPanel, palette::kPanelHover, hl), 0.6));
    kit_.RoundOutline(r, 28, 1.5f, Mix(palette::kHairline, palette::kAccent, hl));
    if (kit_.controller_mode() && kit_.focused() == "card.add")
      kit_.RoundOutline({r.x - 6, r.y - 6, r.w + 12, r.h + 12}, 34, 3, palette::kFocusRing);
    kit_.Text(kHeading, "+", r.cx(), r.y + 50, palette::kAccent, Align::kCentre);
    const bool psn_in = svc_.psn->State().phase == PsnState::kSignedIn;
    kit_.Text(kTitle, psn_in ? "Internet play" : "Play from anywhere", r.cx(), r.y + 140, palette::kText,
              Align::kCentre);
    kit_.Text(kSmall, "Play from another network", r.cx(), r.y + 192, palette::kMuted, Align::kCentre);
    if (kit_.Activated("card.add", add_hovered)) SetScreen(kPsn);
  }

  // Detail of the selected card and the play button.
  if (selected_index >= 0 && screen_ == kHome) {
    const ConsoleEntry& c = cards_[static_cast<std::size_t>(selected_index)];
    const float dy = cards_y + kCardH + 60;
    kit_.Text(kTitle, c.name.empty() ? "PlayStation 5" : c.name, left, dy, palette::kText);
    // Precedence for the detail line: cloud, then running app, then internet, then remote, then
    // address with firmware.
    std::string line;
    if (c.cloud)
      line = "A free CORVANE PS5 is picked for you";
    else if (!c.running_app.empty())
      line = "Now running: " + c.running_app;
    else if (c.internet)
      line = "Not on this network · through PlayStation Network";
    else if (c.remote)
      line = "Remote · " + c.address;
    else
      line = c.address + "  ·  firmware " + c.system_version;
    kit_.Text(kBody, line, left, dy + 52, palette::kMuted);
    const bool linked = c.cloud || env_.links->Find(c.console_id) != nullptr;
    // Cloud cards always show "Play". Unlinked local cards offer linking, while unlinked remote
    // cards cannot be linked from here.
    const char* label = "Play";
    if (c.cloud)
      label = "Play";
    else if (!linked && !c.remote)
      label = "Link this PS5";
    else if (!linked && c.remote)
      label = "Not linked";
    else if (c.internet)
      label = "Play over the internet";
    else if (c.state == kStateRest)
      label = "Wake & play";
    // The button needs a ready engine. An unlinked local console stays enabled so that pressing
    // starts linking, but an unlinked remote console is disabled.
    const bool enabled = EngineReady() && (linked || !c.remote);
    if (kit_.Button("home.play", {left, dy + 110, 320, 72}, label, ButtonStyle::kPrimary, enabled)) Play(c);
  }

  // In controller mode with nothing focused, focus goes to the play button when there are cards,
  // otherwise to the add card in owner mode.
  if (kit_.focused().empty() && kit_.controller_mode()) {
    if (!cards_.empty())
      kit_.FocusNext(selected_index >= 0 ? "home.play" : "card.0");
    else if (owner_mode_)
      kit_.FocusNext("card.add");
  }
  if (kit_.controller_mode())
    DrawHintBar("Back");
  else
    kit_.Text(kSmall, "F11  full screen", kit_.width() / 2, kit_.height() - 48, palette::kPlaceholder, Align::kCentre);
}

}  // namespace corvane
