// The cloud card of an owner started with --home: until cloud play exists it
// says so, and nothing is handed to the engine as a console.
#include <gtest/gtest.h>

#include <memory>

#include "engine_driver.h"
#include "kit.h"
#include "screens.h"
#include "test_env.h"
#include "ui_run_frames.h"
#include "ui_test_support.h"

using namespace corvane;

TEST(CloudCard, OwnerWithHomeIsToldCloudPlayIsNotHereAndTheEngineGetsNoSession) {
  test_env::TempDir dir;
  test_env::ScopedEnv mode("FAKE_ENGINE_MODE", "hello");
  test_env::ScopedEnv record("FAKE_ENGINE_RECORD", dir / "record");
  ui_test::OffscreenRenderer screen(480, 270);
  ASSERT_NE(screen.get(), nullptr);
  ui::Kit kit(screen.get(), nullptr);
  ASSERT_TRUE(kit.Start());
  LauncherSettings settings;
  LinkStore links;
  EngineDriver engine(false, nullptr);
  ScreensEnv env;
  env.settings = &settings;
  env.links = &links;
  env.engine = &engine;
  env.owner_offered = true;
  env.cloud_home = true;
  Screens screens(kit, std::move(env), ScreensServices{});
  screens.SetOwnerMode(true);
  screens.SetScreen(kHome);
  ASSERT_TRUE(engine.Start(CORVANE_TEST_FAKE_ENGINE));
  ASSERT_TRUE(ui_test::RunFramesUntil(
      engine, screens, [&] { return engine.ready() && !screens.cards().empty(); }, 10000));

  const ConsoleEntry card = screens.cards().front();
  ASSERT_TRUE(card.cloud);
  screens.Play(card);
  EXPECT_EQ(screens.screen(), kHome);
  EXPECT_EQ(screens.play_state(), kIdle);
  EXPECT_EQ(kit.toast_text(), "Cloud play is not available in this build.");
  engine.Shutdown(1000);
  // The hello, the watch list and its stop; no session start (40).
  const std::string sent = test_env::ReadText(dir / "record");
  EXPECT_EQ(sent.find("40\n"), std::string::npos) << sent;
}
