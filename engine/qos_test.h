// ostrel-engine --qostest ADDRESS: whether this PC marks what it sends, with
// marked packets to the discard port of an IPv4 address.
#pragma once

namespace ostrel {

// 0 when the socket was marked, 1 when not, 2 for a bad address or no socket.
int RunQosTest(const char* address);

}  // namespace ostrel
