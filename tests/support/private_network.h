#pragma once
// A network of the test program's own: a new user and network namespace with
// only `lo`, brought up, so a stand-in may listen on port 443 without any
// privilege and nothing the program does reaches past this machine.

#include <cstdint>
#include <string>

// Must run before the process has a second thread (a static initializer).
// False, with the reason, when the machine does not allow it.
bool EnterPrivateNetwork(std::string& reason);

// A socket listening on the port that nobody accepts from (SO_REUSEADDR, so
// an earlier test's connections in TIME_WAIT do not stand in the way); the
// descriptor, or -1. The caller closes it.
int ListenWithoutAccepting(std::uint16_t port, std::uint32_t hostOrderAddress, int backlog);
