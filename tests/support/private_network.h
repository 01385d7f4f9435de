#pragma once
// A network of the test program's own: a new user and network namespace with
// only `lo`, brought up, so a stand-in may listen on port 443 without any
// privilege and nothing the program does reaches past this machine.

#include <string>

// Must run before the process has a second thread (a static initializer).
// False, with the reason, when the machine does not allow it.
bool EnterPrivateNetwork(std::string& reason);
