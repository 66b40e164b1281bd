/*
 * Synthesizes the intro sound sample by sample and plays it. For the first 2.3 s there is a
 * swelling filtered noise with a rising sine. After that come a low thump, six decaying partials
 * and some high ringing tones. Both channels pass through cross-fed comb echoes and tanh soft
 * clipping, and a final fade ends the sound. Play synthesizes the sound once, caches it and queues
 * it whole. FadeOut replaces what is still queued with a short copy that fades out.
 */
#include "intro_sound.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "log.h"

namespace corvane {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// 3v² - 2v³ on v clamped to [0, 1]. It rises smoothly from 0 to 1, and v = 0.5 gives 0.5.
double Smoothstep(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return (3 - 2 * v) * v * v;
}

class Xorshift {
 public:
  // White noise in [-1, 1).
  double Next() {
    // The seed is fixed, so every Synthesize call produces the same noise and therefore the same
    // sound.
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    // Scales the state from [0, 2^32) to [0, 1) and then to [-1, 1).
    return x_ * (1.0 / 4294967296.0) * 2 - 1;
  }

 private:
  std::uint32_t x_ = 0x12345678;
};

// A feedback comb: a ring read and written at one moving position.
class Comb {
 public:
  // The ring length is the delay in samples: 0.047 s × 48000 gives 2256. Each pass around the ring
  // scales the echo by feedback.
  Comb(double seconds, float feedback)
      : ring_(static_cast<std::size_t>(std::floor(seconds * IntroSound::kRate)), 0.0f), feedback_(feedback) {}
  float Step(float input) {
    const float y = ring_[pos_];
    ring_[pos_] = feedback_ * y + input;
    pos_ = (pos_ + 1) % ring_.size();
    return y;
  }

 private:
  std::vector<float> ring_;
  float feedback_;
  std::size_t pos_ = 0;
};

// decay stretches the time constant 1.6 × decay, so a decay of 1.0 falls to 1/e after 1.6 s.
struct Partial {
  double frequency, gain, pan, decay;
};
constexpr std::array<Partial, 6> kPartials{{{110, 0.5, 0, 0.9},
                                            {164.81, 0.32, -0.3, 1.0},
                                            {220, 0.3, 0.3, 1.1},
                                            {277.18, 0.2, -0.5, 1.3},
                                            {329.63, 0.18, 0.5, 1.3},
                                            {493.88, 0.12, -0.2, 1.6}}};

}  // namespace

std::vector<std::int16_t> IntroSound::Synthesize() {
  std::vector<std::int16_t> out(static_cast<std::size_t>(kFrames) * 2);
  Xorshift noise;
  float a = 0, b = 0, z = 0;
  // comb2 and comb4 take the opposite channel at 0.45, so each output carries a delayed copy of
  // the other side.
  Comb comb1(0.047, 0.55f), comb2(0.31, 0.38f), comb3(0.063, 0.55f), comb4(0.23, 0.38f);
  for (int k = 0; k < kFrames; k++) {
    const double t = static_cast<double>(k) / kRate;
    const double n = noise.Next();
    float left = 0, right = 0;
    if (t < 2.3) {
      // p rises from 0 at 0.1 s to 1 at 2.3 s. g = p³ keeps the swell quiet at first: at t = 1.2
      // s, p = 0.5 and g = 0.125.
      const double p = std::clamp((t - 0.1) / 2.2, 0.0, 1.0);
      const double g = p * p * p;
      // a and b are one-pole low-pass filters whose coefficients grow with g, so the noise
      // brightens as it swells.
      a += static_cast<float>((n - a) * (0.22 * g + 0.015));
      b += static_cast<float>((0.3 * g + 0.02) * (a - b));
      // The sine's frequency factor exp2(p) goes from 1 to 2 over the swell.
      const double h = std::sin(kTwoPi * 110 * std::exp2(p) * t) * g * 0.1;
      // w sways the filtered noise between left and right.
      const double w = std::sin(7 * t) * 0.1;
      const double c = g * b * 0.55;
      left = static_cast<float>((0.9 + w) * c + h);
      right = static_cast<float>((0.9 - w) * c + h);
    } else {
      // s is the time since the hit at 2.3 s. e ramps in over 4 ms, and f eases in over 80 ms.
      const double s = t - 2.3;
      const double e = std::min(250 * s, 1.0);
      const double f = Smoothstep(s / 0.08);
      z += static_cast<float>((n - z) * 0.08);
      // A fast-decaying noise burst plus a sine whose frequency falls from 97 Hz toward 42 Hz.
      const double thump = std::exp(-28 * s) * z * 0.9 +
                           std::exp(-1.7 * s) * std::sin(kTwoPi * (55 * std::exp(-14 * s) + 42) * s) * 0.75;
      double l = thump, r = thump;
      for (const Partial& pa : kPartials) {
        // Each partial is a sine plus a half-level copy detuned by 0.3%. Its pan weights the
        // sides: a pan of -0.3 gives 1.3 to the left and 0.7 to the right.
        const double v =
            (0.5 * std::sin(kTwoPi * pa.frequency * 1.003 * s + 0.7) + std::sin(kTwoPi * pa.frequency * s)) * pa.gain *
            std::exp(-s / (1.6 * pa.decay)) * f * 0.16;
        l += (1 - pa.pan) * v;
        r += (1 + pa.pan) * v;
      }
      const double q =
          (0.45 * std::sin(8284.38 * s) * std::exp(-2.6 * s) + std::exp(-1.8 * s) * std::sin(5529.203 * s) +
           0.2 * std::sin(13932.964 * s) * std::exp(-4 * s)) *
          e * 0.07;
      l += 1.1 * q;
      r += 0.9 * q;
      // From 0.55 s after the hit, a further tone enters. It ramps in over 5 ms and leans to the
      // right.
      if (s > 0.55) {
        const double rr = s - 0.55;
        const double u = std::exp(-2.2 * rr) * std::sin(11058.406 * rr) * std::min(200 * rr, 1.0) * 0.025;
        l += 0.7 * u;
        r += 1.3 * u;
      }
      left = static_cast<float>(l);
      right = static_cast<float>(r);
    }
    const float y1 = comb1.Step(left);
    const float y2 = comb2.Step(right * 0.45f);
    const float y3 = comb3.Step(right);
    const float y4 = comb4.Step(left * 0.45f);
    // tanh keeps each side within (-1, 1), so scaling by 27000 stays within the int16 range.
    const double out_left = std::tanh(((0.3 * y1 + y2) * 0.45 + left) * 0.95);
    const double out_right = std::tanh(((0.3 * y3 + y4) * 0.45 + right) * 0.95);
    // The fade goes from 1 to 0 between 6.2 s and 7.2 s, the end of the sound.
    const double fade = 1 - Smoothstep(t - 6.2);
    out[2 * static_cast<std::size_t>(k)] = static_cast<std::int16_t>(out_left * fade * 27000);
    out[2 * static_cast<std::size_t>(k) + 1] = static_cast<std::int16_t>(out_right * fade * 27000);
  }
  return out;
}

bool IntroSound::Play() {
  // The old device is closed before a new one opens.
  device_.reset();
  device_ = AudioDevice::OpenQueued(kRate, 2, kBufferFrames);
  if (!device_) {
    LogLine(std::string("Intro: no sound device (") + SDL_GetError() + ")");
    return false;
  }
  if (samples_.empty()) samples_ = Synthesize();
  SDL_QueueAudio(device_.get(), samples_.data(), static_cast<Uint32>(samples_.size() * sizeof(std::int16_t)));
  SDL_PauseAudioDevice(device_.get(), 0);
  return true;
}

void IntroSound::FadeOut() {
  if (!device_ || samples_.empty()) return;
  // The byte count over 2 is the number of unplayed int16 samples. These are taken to be the end
  // of samples_.
  const Uint32 queued = SDL_GetQueuedAudioSize(device_.get());
  if (queued < 2) return;
  // Whole frames only, so that left and right stay in their places.
  const std::size_t unplayed = std::min<std::size_t>(samples_.size(), queued / 2) & ~std::size_t{1};
  const std::size_t frames = std::min<std::size_t>(unplayed / 2, kMaxFadeFrames);
  const std::size_t start = samples_.size() - unplayed;
  std::vector<std::int16_t> tail(frames * 2);
  for (std::size_t i = 0; i < frames; i++) {
    // The gain falls linearly from 1 toward 1/frames.
    const double gain = 1.0 - static_cast<double>(i) / static_cast<double>(frames);
    for (std::size_t c = 0; c < 2; c++) tail[2 * i + c] = static_cast<std::int16_t>(samples_[start + 2 * i + c] * gain);
  }
  // Clearing first makes the faded tail replace the rest of the sound rather than follow it.
  SDL_ClearQueuedAudio(device_.get());
  SDL_QueueAudio(device_.get(), tail.data(), static_cast<Uint32>(tail.size() * sizeof(std::int16_t)));
}

}  // namespace corvane
