/*
 * Moves the process into namespaces where it is root over a network of its own, and opens
 * listening sockets whose connections stay unaccepted.
 */
#include "support/private_network.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The text goes in one write, as the kernel requires for the id maps, so a short write counts as a
// failure.
bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string Why(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

bool EnterPrivateNetwork(std::string& reason) {
    // Read before unshare: until the maps are written, the new namespace shows overflow ids
    // instead. With uid 1000 the map is "0 1000 1": one id, 1000 outside and 0 inside.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        reason = Why("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
        return false;
    }
    // Our own user becomes root of the new namespace, which owns the network.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        reason = Why("mapping the user into the namespace");
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = Why("socket");
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so that adding IFF_UP keeps the others.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) reason = Why("bringing lo up");
    close(fd);
    return ok;
}

// Takes the address in host order, as INADDR_LOOPBACK is. The kernel itself completes connections
// while the backlog has room, so a client can connect and then wait without an answer.
int ListenWithoutAccepting(std::uint16_t port, std::uint32_t hostOrderAddress, int backlog) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostOrderAddress);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
