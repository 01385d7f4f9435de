#include "foundation/socket_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/error_info.h"
#include "foundation/format_text.h"
#include "foundation/interface_stop.h"
#include "platform/tick.h"

namespace {

void SleepOneMs() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The readiness of one socket without waiting; -1 when poll itself fails.
int PollNow(int socket, short events, short& revents) {
    pollfd entry{socket, events, 0};
    const int result = ::poll(&entry, 1, 0);
    revents = entry.revents;
    return result;
}

}  // namespace

CSocketClient::CSocketClient() = default;

// A derived class must end its own protocol in its own destructor, because the socket is closed
// here after that one has run.
CSocketClient::~CSocketClient() { Close(); }

void CSocketClient::SetLastError(int code, const std::string& text) {
    m_nLastError = code;
    m_strLastError = text;
}

bool CSocketClient::Close() {
    if (m_socket.valid()) {
        SetBlocking();
        ::shutdown(m_socket.get(), SHUT_RDWR);
        m_socket.close();
    }
    return true;
}

bool CSocketClient::SetBlocking() {
    int off = 0;
    return ::ioctl(m_socket.get(), FIONBIO, &off) == 0;
}

bool CSocketClient::SetNonBlocking() {
    int on = 1;
    return ::ioctl(m_socket.get(), FIONBIO, &on) == 0;
}

bool CSocketClient::IsDataAvailable() {
    int waiting = 0;
    if (::ioctl(m_socket.get(), FIONREAD, &waiting) != 0) return false;
    return waiting > 0;
}

// Uses the first address of the answer and tries no other. The time-out covers the connect only;
// the lookup before it takes as long as the resolver needs.
bool CSocketClient::ConnectHost(const char* host, int port, std::uint32_t timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    int code = ::getaddrinfo(host, nullptr, &hints, &answer);
    // EAI_SYSTEM only says that the cause is in errno, so errno is what gets reported.
    if (code == EAI_SYSTEM) code = errno;
    if (code != 0 || answer == nullptr) {
        if (answer != nullptr) ::freeaddrinfo(answer);
        // A lookup that succeeds without an address still needs a non-zero code to report.
        if (code == 0) code = EAI_NONAME;
        SetLastError(code, FormatText("DNS Lookup of '%s' Failed with Error %d.", host, code));
        return false;
    }
    // Copied out before the list is freed, since answer points into it. The value is already in
    // network byte order, as ConnectAddress expects.
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(answer);
    return ConnectAddress(address, port, timeoutMs);
}

bool CSocketClient::ConnectAddress(std::uint32_t address, int port, std::uint32_t timeoutMs) {
    Close();  // a second connect must not leak the first socket
    m_address = sockaddr_in{};
    m_address.sin_family = AF_INET;
    m_address.sin_port = htons(static_cast<std::uint16_t>(port));
    m_address.sin_addr.s_addr = address;

    m_socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_socket.valid()) {
        SetLastError(SOCKET_ERROR_CREATE_FAILED, "Socket Creation Failed");
        return false;
    }
    if (!SetNonBlocking()) {
        const int error = errno;
        SetLastError(error, FormatText("Socket ioctl (No Block) Failed with Error %d", error));
        Close();
        return false;
    }
    if (::connect(m_socket.get(), reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) == 0) {
        SetBlocking();
        return true;
    }
    // EINPROGRESS is what a non-blocking connect reports here where Windows
    // Sockets reports WSAEWOULDBLOCK; the text stays as operators know it.
    if (errno != EINPROGRESS) {
        const int error = errno;
        SetLastError(error, FormatText("Got %d [0X%x] trying to Connect - Expected WSAEWOULDBLOCK", error,
                                   static_cast<unsigned>(error)));
        Close();
        return false;
    }

    const std::uint32_t start = platform::GetTickCount();
    for (;;) {
        SleepOneMs();
        short revents = 0;
        const int ready = PollNow(m_socket.get(), POLLOUT, revents);
        if (ready < 0) {
            const int error = errno;
            SetLastError(error, FormatText("Socket Error %d trying to Connect - %s", error,
                                       GetSystemErrorText(static_cast<std::uint32_t>(error)).c_str()));
            Close();
            return false;
        }
        if (ready > 0) {
            // A failed connect marks the socket writable with an error here,
            // where Windows marks only the exception set.
            int pending = 0;
            socklen_t length = sizeof pending;
            if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) pending = errno;
            if (pending == 0 && (revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
                SetBlocking();
                return true;
            }
            SetLastError(SOCKET_ERROR_CONNECT_FAILED,
                         FormatText("Socket Error %d trying to Connect - %s", SOCKET_ERROR_CONNECT_FAILED,
                                GetSystemErrorText(static_cast<std::uint32_t>(pending)).c_str()));
            Close();
            return false;
        }
        if (platform::TickDifference(platform::GetTickCount(), start) > timeoutMs) {
            SetLastError(SOCKET_ERROR_CONNECT_FAILED,
                         FormatText("Socket Error %d trying to Connect - %s", SOCKET_ERROR_CONNECT_FAILED,
                                GetSystemErrorText(ETIMEDOUT).c_str()));
            Close();
            return false;
        }
    }
}

bool CSocketClient::IsConnected() {
    if (!m_socket.valid()) return false;
    short revents = 0;
    bool readable = false;
    if (PollNow(m_socket.get(), POLLIN, revents) < 0) {
        if (errno == EBADF || errno == ENOTSOCK || errno == ENETDOWN) return false;
    } else {
        // A descriptor that is not open is what WSAENOTSOCK reports on Windows.
        if (revents & POLLNVAL) return false;
        readable = (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }

    bool alive = true;
    SetNonBlocking();
    char byte = 0;
    const ssize_t peeked = ::recv(m_socket.get(), &byte, 1, MSG_PEEK);
    if (peeked > 0) {
        alive = true;
    } else if (peeked == 0) {
        alive = !readable;
    } else {
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                alive = !readable;
                break;
            case EINPROGRESS:
                alive = true;
                break;
            case ECONNRESET:
            case EINTR:
            case EFAULT:
            case EINVAL:
            case EBADF:
            case ENOTSOCK:
            case EMSGSIZE:
            case EOPNOTSUPP:
            case ENETDOWN:
            case ENETRESET:
            case ECONNABORTED:
            case EISCONN:
            case ESHUTDOWN:
            case ETIMEDOUT:
                alive = false;
                break;
            default:
                alive = true;
                break;
        }
    }
    // Blocking again on every path, so that later sends never stop half way.
    SetBlocking();
    return alive;
}

int CSocketClient::RawReceive(char* buffer, int size) {
    return static_cast<int>(::recv(m_socket.get(), buffer, static_cast<size_t>(size), 0));
}

int CSocketClient::Receive(char* buffer, int size, std::uint32_t timeoutMs) {
    if (!m_socket.valid()) return 0;
    if (timeoutMs == 0 && IsDataAvailable()) return RawReceive(buffer, size);

    const std::uint32_t start = platform::GetTickCount();
    if (!IsConnected()) return 0;
    for (;;) {
        if (platform::TickDifference(platform::GetTickCount(), start) >= timeoutMs) return 0;
        SleepOneMs();
        if (IsDataAvailable()) return RawReceive(buffer, size);
        if (g_interfaceStopEvent.IsSet()) return 0;
        if (!IsConnected()) return 0;
    }
}

int CSocketClient::Send(const char* data, int length) {
    if (length == 0) return 0;
    // MSG_NOSIGNAL: a peer that went away must give -1 here, not end the process.
    const ssize_t sent = ::send(m_socket.get(), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (sent == -1) {
        const int error = errno;  // callers report the socket's own error too
        SetLastError(SOCKET_ERROR_SEND_FAILED, FormatText("Socket Error Sending %d", SOCKET_ERROR_SEND_FAILED));
        errno = error;
    }
    return static_cast<int>(sent);
}
