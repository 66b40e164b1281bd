// The snapshot script's scenes and the clock it runs on.
#pragma once

#include <string>
#include <vector>

namespace corvane {

struct SnapshotScene {
  const char* name;
  int frames;
};
const std::vector<SnapshotScene>& SnapshotScenes();

struct SnapshotClock {
  // 0: the real step, kept between 1/60 s and 0.1 s. Reference pictures are
  // made with a fixed step so that every run draws the same frames.
  double fixed_step = 0;
  // Negative: the local clock decides the backdrop's colours.
  float time_of_day_hours = -1;
};

}  // namespace corvane
