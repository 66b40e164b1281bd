// fec_bench: repair of 1080p video frames (15 Mbit/s at 60 fps, 20 % of the
// units parity) with 10 % of the units lost, on one core: the whole frame
// processor path (sizing, storing the units, Reed-Solomon repair, assembly)
// against Jerasure's own decode of the same units, in one run.
//
//   fec_bench [frames]    (build with -DCMAKE_BUILD_TYPE=Release)
#include <jerasure.h>
#include <jerasure/cauchy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "frame_processor.h"
#include "takion.h"

namespace {

using Clock = std::chrono::steady_clock;

// 15 Mbit/s spread over 60 frames a second: 15000000 / 8 / 60 = 31250 bytes per frame.
constexpr std::size_t kFrameBytes = 15000000 / 8 / 60;  // 31250
constexpr std::size_t kUnitSize = 1200;
constexpr double kFecShare = 0.2;   // of all units
constexpr double kLossShare = 0.1;  // of all units

// One frame's units in send order plus the indexes dropped from it; k and m are the source and
// parity counts handed to both decoders.
struct Frame {
  unsigned k = 0, m = 0;
  std::vector<std::vector<std::uint8_t>> units;  // as sent: source units (last one short), then parity
  std::vector<unsigned> lost;                    // at least one source unit
};

Frame make_frame(std::mt19937& rng) {
  Frame f;
  // Each source unit starts with a two-byte padding count, so 1198 payload bytes fit in a unit;
  // 31250 bytes need ceil(31250 / 1198) = 27 source units.
  const std::size_t per_unit = kUnitSize - 2;
  f.k = static_cast<unsigned>((kFrameBytes + per_unit - 1) / per_unit);
  // Parity makes kFecShare of all units, so m = k * 0.2 / 0.8 rounded up: 27 gives 6.75 + 0.999,
  // truncated to 7, for 34 units in all.
  f.m = static_cast<unsigned>(f.k * kFecShare / (1 - kFecShare) + 0.999);
  std::vector<std::vector<std::uint8_t>> padded(f.k + f.m, std::vector<std::uint8_t>(kUnitSize, 0));
  std::size_t left = kFrameBytes;
  for (unsigned i = 0; i < f.k; i++) {
    const std::size_t n = std::min(per_unit, left);
    left -= n;
    // The padding count is big-endian: the last unit carries 31250 - 26 * 1198 = 102 bytes, so it
    // stores 1096; full units store 0.
    padded[i][0] = static_cast<std::uint8_t>((per_unit - n) >> 8);
    padded[i][1] = static_cast<std::uint8_t>(per_unit - n);
    for (std::size_t b = 0; b < n; b++) padded[i][2 + b] = static_cast<std::uint8_t>(rng());
  }
  std::unique_ptr<int, decltype(&std::free)> matrix(cauchy_original_coding_matrix(f.k, f.m, 8), &std::free);
  std::vector<char*> data(f.k), coding(f.m);
  for (unsigned i = 0; i < f.k; i++) data[i] = reinterpret_cast<char*>(padded[i].data());
  for (unsigned j = 0; j < f.m; j++) coding[j] = reinterpret_cast<char*>(padded[f.k + j].data());
  // Parity is computed over full-size, zero-padded units, which is the form both decoders must
  // rebuild.
  jerasure_matrix_encode(f.k, f.m, 8, matrix.get(), data.data(), coding.data(), kUnitSize);
  // The last source unit is sent trimmed to its header plus payload, 1200 - 1096 = 104 bytes, with
  // the length read back from its own header.
  padded[f.k - 1].resize(kUnitSize - ((padded[f.k - 1][0] << 8) | padded[f.k - 1][1]));
  f.units = std::move(padded);

  const unsigned total = f.k + f.m;
  // 34 units * 0.1 + 0.5 truncates to 3 units lost per frame.
  const unsigned lose = static_cast<unsigned>(total * kLossShare + 0.5);
  std::vector<unsigned> order(total);
  for (unsigned i = 0; i < total; i++) order[i] = i;
  // Reshuffles until at least one lost unit is a source unit (index below k), so every frame needs
  // a real repair and not only missing parity.
  do {
    std::shuffle(order.begin(), order.end(), rng);
  } while (*std::min_element(order.begin(), order.begin() + lose) >= f.k);
  f.lost.assign(order.begin(), order.begin() + lose);
  // Kept sorted so that is_lost can binary-search it.
  std::sort(f.lost.begin(), f.lost.end());
  return f;
}

bool is_lost(const Frame& f, unsigned u) {
  return std::binary_search(f.lost.begin(), f.lost.end(), u);
}

// The client's path: every received unit through the frame processor, then the flush.
double run_processor(const std::vector<Frame>& frames, int rounds, std::size_t* bytes_out) {
  quorin::QuorinFrameProcessor fp;
  quorin::frame_processor_init(&fp, nullptr);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; r++) {
    for (const Frame& f : frames) {
      bool first = true;
      for (unsigned u = 0; u < f.k + f.m; u++) {
        if (is_lost(f, u)) continue;
        quorin::QuorinTakionAVPacket p;
        p.is_video = true;
        p.unit_index = u;
        p.units_in_frame_total = f.k + f.m;
        p.units_in_frame_fec = f.m;
        p.data = const_cast<std::uint8_t*>(f.units[u].data());
        p.data_size = f.units[u].size();
        // The frame is sized from the first received packet's unit totals; later units of the same
        // frame are only stored.
        if (first) quorin::frame_processor_alloc_frame(&fp, &p);
        first = false;
        quorin::frame_processor_put_unit(&fp, &p);
      }
      std::uint8_t* out;
      std::size_t size;
      // Every frame lost a source unit, so any flush result other than a FEC repair is reported.
      if (quorin::frame_processor_flush(&fp, &out, &size) != quorin::QUORIN_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS)
        std::fprintf(stderr, "repair failed\n");
      // Summed so that main can check that every frame assembled to its 31250 bytes.
      bytes += size;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  quorin::frame_processor_fini(&fp);
  *bytes_out = bytes;
  return seconds;
}

// Jerasure alone: the same units already in place, the coding matrix made
// once, only the decode timed.
double run_jerasure(const std::vector<Frame>& frames, int rounds) {
  struct Prepared {
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<char*> data, coding;
    std::vector<int> erasures;
    std::unique_ptr<int, decltype(&std::free)> matrix{nullptr, &std::free};
  };
  std::vector<Prepared> prepared(frames.size());
  for (std::size_t i = 0; i < frames.size(); i++) {
    const Frame& f = frames[i];
    Prepared& p = prepared[i];
    p.units = f.units;
    // Padded back to full length with zeros, the form the parity was encoded over.
    p.units[f.k - 1].resize(kUnitSize, 0);
    // Lost units are zeroed so that the decode has to rebuild them from the others.
    for (unsigned u : f.lost) std::fill(p.units[u].begin(), p.units[u].end(), 0);
    for (unsigned u = 0; u < f.k; u++) p.data.push_back(reinterpret_cast<char*>(p.units[u].data()));
    for (unsigned u = f.k; u < f.k + f.m; u++) p.coding.push_back(reinterpret_cast<char*>(p.units[u].data()));
    for (unsigned u : f.lost) p.erasures.push_back(static_cast<int>(u));
    // The -1 ends the erasure list that jerasure_matrix_decode reads.
    p.erasures.push_back(-1);
    p.matrix.reset(cauchy_original_coding_matrix(f.k, f.m, 8));
  }
  // The copying and matrix building above stay outside the timed span.
  const auto start = Clock::now();
  for (int r = 0; r < rounds; r++) {
    for (std::size_t i = 0; i < frames.size(); i++) {
      Prepared& p = prepared[i];
      if (jerasure_matrix_decode(frames[i].k, frames[i].m, 8, p.matrix.get(), 0, p.erasures.data(), p.data.data(),
                                 p.coding.data(), kUnitSize) < 0)
        std::fprintf(stderr, "jerasure failed\n");
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int frames_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  std::mt19937 rng(42);
  std::vector<Frame> frames;
  // Sixty distinct frames from a fixed seed are made once and replayed in rounds, so 600 frames
  // means 10 rounds; the count rounds down to a multiple of 60, with 60 as the least.
  for (int i = 0; i < 60; i++) frames.push_back(make_frame(rng));
  const int rounds = std::max(1, frames_count / 60);
  const int total = rounds * 60;
  std::printf("frames: %d of %zu bytes, %u source + %u parity units of %zu bytes, %zu lost per frame\n", total,
              kFrameBytes, frames[0].k, frames[0].m, kUnitSize, frames[0].lost.size());

  // Alternate the two a few times and keep each one's best, so that a busy
  // machine does not decide the ratio.
  double best_fp = 1e9, best_je = 1e9;
  std::size_t bytes = 0;
  for (int pass = 0; pass < 15; pass++) {
    best_fp = std::min(best_fp, run_processor(frames, rounds, &bytes));
    best_je = std::min(best_je, run_jerasure(frames, rounds));
  }
  // bytes holds only the last pass's sum, e.g. 600 * 31250 = 18750000 for the default.
  if (bytes != static_cast<std::size_t>(total) * kFrameBytes) std::fprintf(stderr, "assembled %zu bytes\n", bytes);
  const double fps_fp = total / best_fp;
  const double fps_je = total / best_je;
  // Dividing by 60 gives the multiple of real time at 60 fps.
  std::printf("frame processor: %.0f frames/s (%.1f x real time at 60 fps)\n", fps_fp, fps_fp / 60.0);
  std::printf("jerasure decode: %.0f frames/s\n", fps_je);
  std::printf("ratio: %.2f of jerasure alone\n", fps_fp / fps_je);
  return 0;
}
