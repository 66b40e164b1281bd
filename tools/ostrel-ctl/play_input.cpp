/*
 * Turns the text of a --input file into timed controller states, and each state into an engine
 * ControllerState message. parse_play_input reads line by line and stops at the first bad line,
 * naming it in *error; states parsed before it stay in *out. controller_state_message copies the
 * buttons, triggers and four sticks.
 */
#include "play_input.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "ostrel/messages.h"

namespace ctl {

namespace {

template <typename T>
bool parse_int(const std::string& field, long long lo, long long hi, int base, T* out) {
  const char* begin = field.data();
  const char* end = field.data() + field.size();
  // A 0x or 0X prefix is skipped only in base 16 and only when a digit follows it; a bare "0x"
  // fails below.
  if (base == 16 && field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) begin += 2;
  long long v = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, v, base);
  // The whole field must be consumed and lie within lo to hi: "12a" fails, and 256 for L2 fails
  // against 255.
  if (ec != std::errc() || ptr != end || begin == end || v < lo || v > hi) return false;
  *out = static_cast<T>(v);
  return true;
}

}  // namespace

bool parse_play_input(const std::string& text, std::vector<TimedControllerState>* out, std::string* error) {
  std::istringstream in(text);
  // Every physical line counts, blank and comment ones too, so an error names the line as it
  // stands in the file.
  int number = 0;
  double last = 0;
  for (std::string line; std::getline(in, line);) {
    number++;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.empty()) continue;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (f.size() != 2 && f.size() != 4 && f.size() != 8) return fail("expected TIME BUTTONS [L2 R2 [LX LY RX RY]]");
    TimedControllerState s;
    char* end = nullptr;
    s.seconds = std::strtod(f[0].c_str(), &end);
    // strtod must reach the end of the word, and isfinite rejects "inf" and "nan".
    if (*end || !std::isfinite(s.seconds) || s.seconds < 0) return fail("TIME must be seconds, 0 or more");
    // Equal times are allowed; only a smaller one than the previous line's fails.
    if (s.seconds < last) return fail("TIME goes back");
    last = s.seconds;
    if (!parse_int(f[1], 0, 0xffffffffLL, 16, &s.buttons)) return fail("BUTTONS must be hexadecimal bits");
    if (f.size() >= 4 && (!parse_int(f[2], 0, 255, 10, &s.l2) || !parse_int(f[3], 0, 255, 10, &s.r2)))
      return fail("L2 and R2 must be 0 to 255");
    // Sticks are read only when all eight fields are present; shorter lines leave them 0.
    for (std::size_t i = 0; f.size() == 8 && i < 4; i++)
      if (!parse_int(f[4 + i], -32768, 32767, 10, &s.sticks[i])) return fail("sticks must be -32768 to 32767");
    out->push_back(s);
  }
  return true;
}

ostrel::MessageBuilder controller_state_message(const TimedControllerState& s) {
  ostrel::ControllerState state;  // no fingers, no motion
  state.buttons = s.buttons;
  state.l2 = s.l2;
  state.r2 = s.r2;
  state.left_x = s.sticks[0];
  state.left_y = s.sticks[1];
  state.right_x = s.sticks[2];
  state.right_y = s.sticks[3];
  return ostrel::build_controller_state(state);
}

}  // namespace ctl
