#include "platform/tcp_kit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace platform {

namespace {

// Counted from before a connection thread starts until its last statement.
std::atomic<int> g_runningConnectionThreads{0};

void SetSocketTimeouts(int socket, std::uint32_t milliseconds) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    value.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

}  // namespace

// ---------------------------------------------------------------------------
// CTcpServerThread

int CTcpServerThread::SendText(const std::string& text) {
    if (m_socket < 0) return -1;
    // A peer that has closed its side can no longer receive: the kernel would
    // take the bytes and the peer would answer with a reset. Count that send
    // as failed, so that the caller knows the reply did not reach the client.
    pollfd watch{m_socket, POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return -1;
    // One logical send: a short write (a full send buffer) goes on until the
    // whole frame is out, so the client never sees half a frame followed by
    // the next one.
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(m_socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<int>(sent);
}

int CTcpServerThread::ReceiveWithTimeout(char* buffer, int size, int seconds, bool wakeOnShutdown) {
    if (m_socket < 0 || size <= 0) return -1;
    const int shutdown = wakeOnShutdown && m_pServer != nullptr ? m_pServer->m_bShuttingDown.WakeDescriptor() : -1;
    pollfd watch[2] = {{m_socket, POLLIN, 0}, {shutdown, POLLIN, 0}};
    int ready;
    do {
        ready = ::poll(watch, shutdown >= 0 ? 2 : 1, seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    if (ready == 0 || watch[0].revents == 0) return 0;
    if (watch[0].revents & POLLNVAL) return -1;
    ssize_t n;
    do {
        n = ::recv(m_socket, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    return static_cast<int>(n);
}

bool CTcpServerThread::IsPeerConnected() {
    if (m_socket < 0) return false;
    pollfd watch{m_socket, POLLIN, 0};
    if (::poll(&watch, 1, 0) < 0) return errno == EINTR;
    if (watch.revents & (POLLNVAL | POLLERR)) return false;
    if ((watch.revents & (POLLIN | POLLHUP)) == 0) return true;  // quiet
    // Readable: either data waits (connected) or the peer has closed (a
    // zero-byte peek), or the connection was reset.
    char byte;
    const ssize_t n = ::recv(m_socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

std::string CTcpServerThread::GetPeerAddress() const {
    in_addr address{};
    address.s_addr = m_peerAddress;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return std::string();
    return text;
}

// ---------------------------------------------------------------------------
// CShutdownFlag

CShutdownFlag::CShutdownFlag() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CShutdownFlag::store(bool value) {
    m_set.store(value);
    if (!m_wake.valid()) return;
    if (value) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(m_wake.get(), &one, sizeof one);
    } else {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t ignored = ::read(m_wake.get(), &count, sizeof count);
    }
}

// ---------------------------------------------------------------------------
// CTcpServer

CTcpServer::CTcpServer() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        m_wakeRead.reset(ends[0]);
        m_wakeWrite.reset(ends[1]);
    }
}

CTcpServer::~CTcpServer() {
    StopAcceptThread();
    if (m_acceptThread.joinable()) m_acceptThread.join();
    ReapEndedConnections(true);
}

int CTcpServer::ListenOnPort(std::uint16_t port) {
    m_listenSocket.close();
    m_nListenError = 0;
    // Non-blocking, so an accept after a poll can never hang the accept thread.
    CUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        m_nListenError = errno;
        return KIT_NO_SOCKET;
    }
    // A restart of the interfaces must not wait for old connections' TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        m_nListenError = errno;
        return KIT_BIND_FAILED;
    }
    if (::listen(fd.get(), ListenBacklog()) != 0) {
        m_nListenError = errno;
        return KIT_LISTEN_FAILED;
    }
    m_listenSocket = std::move(fd);
    return KIT_OK;
}

std::uint16_t CTcpServer::GetListeningPort() const {
    if (!m_listenSocket.valid()) return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_listenSocket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

int CTcpServer::StartAcceptThread() {
    if (!m_listenSocket.valid() || !m_wakeRead.valid()) return 1;
    if (m_acceptThread.joinable()) {
        if (!m_acceptEnded.IsSet()) return 0;  // already accepting
        m_acceptThread.join();
    }
    // Drain a wake-up left from an earlier stop.
    char drain[16];
    while (::read(m_wakeRead.get(), drain, sizeof drain) > 0) {
    }
    m_acceptStop.Reset();
    m_acceptEnded.Reset();
    try {
        m_acceptThread = std::thread(&CTcpServer::AcceptLoop, this);
    } catch (const std::system_error&) {
        m_acceptEnded.Set();
        return 1;
    }
    return 0;
}

int CTcpServer::StopAcceptThread() {
    if (!m_acceptThread.joinable()) return 0;
    m_acceptStop.Set();
    if (m_wakeWrite.valid()) {
        const char wake = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(m_wakeWrite.get(), &wake, 1);
    }
    if (!m_acceptEnded.Wait(KIT_STOP_ACCEPT_WAIT_MS)) return 1;
    m_acceptThread.join();
    return 0;
}

bool CTcpServer::SetConnectionLimit(int limit) {
    if (limit < 1 || limit > KIT_MAX_CONNECTION_LIMIT) return false;
    m_connectionLimit.store(limit);
    // listen again on a listening socket only changes its backlog.
    if (m_listenSocket.valid()) ::listen(m_listenSocket.get(), ListenBacklog());
    return true;
}

int CTcpServer::GetRunningConnectionThreads() { return g_runningConnectionThreads.load(); }

int CTcpServer::GetActiveConnectionCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_activeConnections;
}

void CTcpServer::AcceptLoop() {
    while (!m_acceptStop.IsSet()) {
        pollfd watch[2] = {{m_listenSocket.get(), POLLIN, 0}, {m_wakeRead.get(), POLLIN, 0}};
        const int ready = ::poll(watch, 2, 500);
        ReapEndedConnections(false);
        if (ready <= 0 || (watch[0].revents & POLLIN) == 0) continue;
        if (m_acceptStop.IsSet()) break;

        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        CUniqueFd socket(::accept4(m_listenSocket.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!socket.valid()) {
            // Out of descriptors or a connection reset in the queue: try again shortly.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }

        auto connection = std::make_unique<CConnection>();
        connection->socket = std::move(socket);
        CConnection* raw = connection.get();
        bool refused;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            refused = m_activeConnections >= m_connectionLimit.load();
            ++m_activeConnections;
            m_connections.push_back(std::move(connection));
        }
        const std::uint32_t address = peer.sin_addr.s_addr;
        g_runningConnectionThreads.fetch_add(1);
        if (!raw->thread.Start([this, raw, address, refused] { RunConnection(raw, address, refused); })) {
            g_runningConnectionThreads.fetch_sub(1);
            raw->socket.close();
            std::lock_guard<std::mutex> lock(m_lock);
            --m_activeConnections;
            raw->ended.store(true);
        }
    }
    m_acceptEnded.Set();
}

void CTcpServer::RunConnection(CConnection* connection, std::uint32_t peer, bool refused) {
    const int socket = connection->socket.get();
    SetSocketTimeouts(socket, KIT_SOCKET_TIMEOUT_MS);
    // Every frame is one whole send: it goes out at once rather than waiting
    // for the client to acknowledge the one before.
    const int noDelay = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    CTcpServerThread* session = nullptr;
    try {
        session = CreateSession();
        if (session != nullptr) {
            session->m_socket = socket;
            session->m_peerAddress = peer;
            session->m_pServer = this;
            if (refused)
                session->ServeRefusedConnection();
            else
                session->ServeConnection();
        }
    } catch (...) {
        // Nothing escapes a connection thread; the session is still deleted
        // and the socket still closed below.
    }
    try {
        DeleteSession(session);
    } catch (...) {
    }
    ::shutdown(socket, SHUT_RDWR);
    connection->socket.close();
    // Uncounted only now, so that a listener that waits for the count to
    // reach 0 outlives every call this thread makes into it.
    {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_activeConnections;
    }
    connection->ended.store(true);
    g_runningConnectionThreads.fetch_sub(1);
}

void CTcpServer::ReapEndedConnections(bool all) {
    std::list<std::unique_ptr<CConnection>> finished;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if (all || (*it)->ended.load()) {
                auto next = std::next(it);
                finished.splice(finished.end(), m_connections, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) connection->thread.Join();
}

}  // namespace platform
