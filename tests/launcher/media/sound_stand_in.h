// Playback devices for the haptics tests: names chosen by the test, each
// opened as SDL's default device, which the disk driver writes to a file.
#pragma once

#include <SDL.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "haptics_device.h"

namespace media_test {

struct SoundDevices {
  std::vector<std::string> names;
  std::vector<bool> refuses;  // by index; missing: opens
  int channels = 4;           // as the system has the device set
  std::string file;           // where the disk driver writes (empty: SDL's default)
  // What the device under test asked for.
  std::vector<int> tried;
  SDL_AudioSpec want{};
  int allowed_changes = -1;
};

class StandInOutputs : public corvane::AudioOutputs {
 public:
  explicit StandInOutputs(SoundDevices* d) : d_(d) {}
  int Count() override { return static_cast<int>(d_->names.size()); }
  std::string Name(int index) override { return d_->names.at(static_cast<std::size_t>(index)); }
  SDL_AudioDeviceID Open(int index, const SDL_AudioSpec& want, SDL_AudioSpec& have, int allowed_changes) override {
    d_->tried.push_back(index);
    d_->want = want;
    d_->allowed_changes = allowed_changes;
    if (static_cast<std::size_t>(index) < d_->refuses.size() && d_->refuses[static_cast<std::size_t>(index)]) return 0;
    if (!d_->file.empty()) setenv("SDL_DISKAUDIOFILE", d_->file.c_str(), 1);
    // A device set to another channel count opens with that count, as SDL may change it.
    SDL_AudioSpec as_set = want;
    as_set.channels = static_cast<Uint8>(d_->channels);
    return SDL_OpenAudioDevice(nullptr, 0, &as_set, &have, allowed_changes);
  }

 private:
  SoundDevices* d_;
};

}  // namespace media_test
