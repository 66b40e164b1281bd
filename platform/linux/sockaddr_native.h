// Conversions between the neutral SockAddr and the system's socket
// addresses; shared by the Linux socket implementations only.
#pragma once

#include <sys/socket.h>

#include "platform/net_socket.h"

namespace platform::native {

// Fills *out and returns the length to pass to the socket call.
socklen_t to_native(const SockAddr& a, sockaddr_storage* out);
// False for a family other than IPv4 and IPv6, or a length too short for it.
bool from_native(const sockaddr* sa, socklen_t len, SockAddr* out);
int native_family(AddrFamily f);

}  // namespace platform::native
