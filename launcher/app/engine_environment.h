// What the launcher's settings put in the environment of the engine it
// starts: PSN's host names, under the variables the engine reads them from.
#pragma once

#include "platform/process.h"
#include "settings.h"

namespace corvane {

// One variable per PSN host that is set; a host left empty sets nothing, so
// a value the launcher's own environment gives the engine still reaches it.
platform::EnvironmentOverrides EngineEnvironment(const LauncherSettings& settings);

}  // namespace corvane
