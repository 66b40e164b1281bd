// What the launcher's settings put in the environment of the engine it
// starts: PSN's host names and internet play's STUN servers, under the
// variables the engine reads them from.
#pragma once

#include "platform/process.h"
#include "settings.h"

namespace corvane {

// One variable per setting that is set; one left empty sets nothing, so a
// value the launcher's own environment gives the engine still reaches it.
platform::EnvironmentOverrides EngineEnvironment(const LauncherSettings& settings);

}  // namespace corvane
