#pragma once
// Bounded waits for the tests: a test waits for the thing it needs to have
// happened, never a fixed time, and a wait that would never end fails with a
// message instead of running into ctest's time-out.

#include <functional>

namespace platform {
class CTcpServer;
}

// Polls the condition every pollMs (10 ms unless told); true once it held,
// false when the time is up.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs = 10);

// The socket has its peer's close (or reset) in: what a wait for that close
// polls, in the process that holds the socket.
bool PeerHasClosed(int socket);

// For a test server's teardown, once its sessions have been told to end:
// waits until none runs. A server cannot be destroyed under running sessions,
// so when the time is up the test fails and the program ends at once.
void WaitForConnectionsToEnd(platform::CTcpServer& server, int timeoutMs = 30000);
