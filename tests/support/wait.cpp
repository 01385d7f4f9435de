/*
 * Polls conditions against a steady clock, which changes to the system time do not disturb, and
 * ends the program when sessions outlive their server.
 */
#include "support/wait.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/tcp_kit.h"

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Tested before the clock, so even a zero timeout checks once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

bool PeerHasClosed(int socket) {
    pollfd watch{socket, POLLRDHUP, 0};
    // The zero timeout makes this a snapshot; poll reports POLLHUP and POLLERR without being
    // asked.
    return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void WaitForConnectionsToEnd(platform::CTcpServer& server, int timeoutMs) {
    if (WaitUntil([&server] { return server.GetActiveConnectionCount() == 0; }, timeoutMs)) return;
    ADD_FAILURE() << server.GetActiveConnectionCount() << " connection(s) still running " << timeoutMs / 1000
                  << " s after their server stopped";
    // abort need not flush stdio, so the failure text could be lost without this.
    std::fflush(stdout);
    std::fprintf(stderr, "connections of a test server never ended; stopping the test program\n");
    std::abort();
}
