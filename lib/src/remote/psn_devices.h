// The account's console list from PSN's client list. The answer's reader is
// pure, for tests and fuzzing.
#pragma once

#include <string_view>
#include <vector>

#include "quorin/error.h"
#include "quorin/holepunch.h"
#include "quorin/log.h"

namespace quorin {

inline constexpr long kDeviceListTimeoutMs = 5000;

// Reads the "clients" array. Any missing or mistyped member fails the whole
// list with its own line; out is then left empty.
QuorinError psn_devices_parse(std::string_view json, std::vector<QuorinDeviceInfo>* out, const QuorinLog* log);

}  // namespace quorin
