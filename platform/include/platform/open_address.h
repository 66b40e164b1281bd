// Hands a web address to the desktop's browser.
#pragma once

#include <string>

namespace platform {

// Starts xdg-open with the address and returns at once; false when it could
// not be started. The opener is reaped in the background, since it may live
// as long as the browser it starts.
bool open_address(const std::string& address);

}  // namespace platform
