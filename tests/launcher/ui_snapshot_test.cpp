// Snapshot mode draws every scripted scene; each picture is compared with the
// reference kept in tests/launcher/snapshots. A changed screen shows up as a
// picture diff for review. To accept new pictures, run
//   CORVANE_UPDATE_SNAPSHOTS=1 ctest -R UiSnapshots
// from the build folder and commit the PNG files it rewrites.
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kit.h"
#include "link_store.h"
#include "screens.h"
#include "settings.h"
#include "test_env.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

// A pixel differs when a channel is off by more than this; font rasterising
// moves edges by a few counts between builds of FreeType.
constexpr int kChannelTolerance = 24;
constexpr double kMaxDifferingShare = 0.003;

struct Diff {
  bool same_size = false;
  double differing_share = 1;
};

Diff Compare(const std::string& a_path, const std::string& b_path) {
  Diff d;
  SDL_Surface* a0 = IMG_Load(a_path.c_str());
  SDL_Surface* b0 = IMG_Load(b_path.c_str());
  if (!a0 || !b0) {
    if (a0) SDL_FreeSurface(a0);
    if (b0) SDL_FreeSurface(b0);
    return d;
  }
  SDL_Surface* a = SDL_ConvertSurfaceFormat(a0, SDL_PIXELFORMAT_ABGR8888, 0);
  SDL_Surface* b = SDL_ConvertSurfaceFormat(b0, SDL_PIXELFORMAT_ABGR8888, 0);
  SDL_FreeSurface(a0);
  SDL_FreeSurface(b0);
  d.same_size = a->w == b->w && a->h == b->h;
  if (d.same_size) {
    std::size_t differing = 0;
    for (int y = 0; y < a->h; y++) {
      const auto* ra = static_cast<const Uint8*>(a->pixels) + y * a->pitch;
      const auto* rb = static_cast<const Uint8*>(b->pixels) + y * b->pitch;
      for (int x = 0; x < a->w * 4; x += 4) {
        for (int c = 0; c < 3; c++)
          if (std::abs(ra[x + c] - rb[x + c]) > kChannelTolerance) {
            differing++;
            break;
          }
      }
    }
    d.differing_share = static_cast<double>(differing) / (static_cast<double>(a->w) * a->h);
  }
  SDL_FreeSurface(a);
  SDL_FreeSurface(b);
  return d;
}

TEST(UiSnapshots, EveryScenePictureMatchesItsReference) {
  ui_test::OffscreenRenderer screen(960, 540);
  ASSERT_NE(screen.get(), nullptr);
  test_env::TempDir out;
  {
    ui::Kit kit(screen.get(), nullptr);
    ASSERT_TRUE(kit.Start());
    LauncherSettings settings;
    LinkStore links;
    SDL_Surface* logo_surface = IMG_Load(CORVANE_TEST_ASSETS "/logo-icon.png");
    SDL_Texture* logo = logo_surface ? SDL_CreateTextureFromSurface(screen.get(), logo_surface) : nullptr;
    if (logo_surface) SDL_FreeSurface(logo_surface);
    ScreensEnv env;
    env.settings = &settings;
    env.links = &links;
    env.snapshot = true;
    env.owner_offered = true;
    env.logo = logo;
    Screens screens(kit, std::move(env), ScreensServices{});
    SnapshotClock clock;
    clock.fixed_step = 1.0 / 60;
    clock.time_of_day_hours = 20.0f;
    screens.RunSnapshots(out.str(), screen.get(), clock);
    if (logo) SDL_DestroyTexture(logo);
  }

  const bool update = std::getenv("CORVANE_UPDATE_SNAPSHOTS") != nullptr;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(out.str())) files += entry.path().extension() == ".png";
  EXPECT_EQ(files, SnapshotScenes().size());
  EXPECT_EQ(SnapshotScenes().size(), 18u);
  for (const auto& scene : SnapshotScenes()) {
    const std::string got = out.str() + "/" + scene.name + ".png";
    const std::string want = std::string(CORVANE_SNAPSHOT_REFERENCES) + "/" + scene.name + ".png";
    ASSERT_TRUE(fs::exists(got)) << scene.name;
    if (update) {
      fs::copy_file(got, want, fs::copy_options::overwrite_existing);
      continue;
    }
    const Diff d = Compare(got, want);
    EXPECT_TRUE(d.same_size) << scene.name << ": no reference of the same size at " << want;
    if (d.differing_share > kMaxDifferingShare) {
      // The new picture stays beside the test run for review.
      const fs::path kept = fs::current_path() / "snapshot-diffs";
      fs::create_directories(kept);
      fs::copy_file(got, kept / (std::string(scene.name) + ".png"), fs::copy_options::overwrite_existing);
      ADD_FAILURE() << scene.name << " differs from " << want << " (" << d.differing_share * 100
                    << "% of pixels); the new picture is in " << kept.string();
    }
  }
}

}  // namespace
