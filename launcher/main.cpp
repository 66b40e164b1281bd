// corvane: the launcher's entry, from the command line to process exit.
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "data_folder.h"
#include "engine_host.h"
#include "instance.h"
#include "launch_options.h"
#include "log.h"
#include "log_sink.h"
#include "platform/files.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "sdl_handles.h"
#include "url_registration.h"
#include "website_sign_in.h"

namespace {

using namespace corvane;

std::string AssetsFolder() {
  const std::string exe_dir = platform::executable_dir();
  const std::string dir = exe_dir.empty() ? std::string(".") : exe_dir;
  if (platform::is_directory(dir + "/assets")) return platform::full_path(dir + "/assets");
  if (platform::is_directory(dir + "/../assets")) return platform::full_path(dir + "/../assets");
  return dir + "/assets";
}

std::string LocateEngine(const LaunchOptions& options) {
  // An explicit --engine is never replaced by a search, even when it names nothing.
  if (options.engine_explicit)
    return options.engine_path.empty() ? std::string() : EngineHost::Locate(options.engine_path);
  return EngineHost::Locate("");
}

// A later start: hand the link action to the running instance and leave.
int HandOver(LaunchOptions& options, const std::string& instance_folder) {
  const bool signed_in = CompleteWebsiteSignIn(DataFolder(), options.sign_in_code);
  HandOverLinkAction(InstanceSocketPath(instance_folder), HandOverWord(options.link_action, signed_in));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::catch_termination_signals();
  LaunchOptions options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  const bool snapshot = !options.snapshot_folder.empty();
  const std::string self = platform::executable_path();
  options.assets_folder = AssetsFolder();

  platform::InstanceLock instance_lock;
  std::string instance_folder;
  if (!snapshot) {
    RegisterUrlProtocol(self, options.assets_folder + "/logo-icon.png");
    instance_folder = InstanceFolder();
    if (platform::InstanceLock::acquire(InstanceLockPath(instance_folder), &instance_lock) ==
        platform::InstanceLock::Result::kHeldElsewhere)
      return HandOver(options, instance_folder);
  }

  const std::string data_folder = DataFolder();
  int exit_code = 0;
  {
    LogSession log(data_folder + "/corvane.log", true);
    LogLine("CORVANE starting");
    platform::raise_own_process_priority();

    // A first instance started by a link signs in before its window opens,
    // so the restore at start finds the session.
    CompleteWebsiteSignIn(data_folder, options.sign_in_code);

    App::Paths paths;
    paths.engine = LocateEngine(options);
    paths.data_folder = data_folder;
    if (!snapshot) paths.instance_socket = InstanceSocketPath(instance_folder);
    if (!paths.engine.empty())
      LogLine("Engine: " + paths.engine);
    else
      LogErrorLine("Engine: ostrel-engine was not found.");

    {
      SdlSession sdl;
      if (!sdl.Start(!snapshot)) {
        exit_code = 1;
      } else {
        App app(std::move(options), std::move(paths));
        exit_code = app.Run();
      }
    }
    LogLine("CORVANE closed");
  }
  return exit_code;
}
