#pragma once
// The small TCP/IP server kit under the client listener and its sessions: a
// listening socket on all IPv4 interfaces, an accept thread, one thread per
// connection, a connection count and limit, and the few socket operations a
// session needs. It decides nothing about the protocol; the listener and the
// session classes built on it do.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/small_thread.h"
#include "platform/unique_fd.h"

namespace platform {

// ListenOnPort's results.
inline constexpr int KIT_OK = 0;
inline constexpr int KIT_NO_SOCKETS = 1;  // kept for the callers' table; POSIX sockets need no start
inline constexpr int KIT_NO_SOCKET = 2;
inline constexpr int KIT_BIND_FAILED = 3;
inline constexpr int KIT_LISTEN_FAILED = 4;

// The listen backlog holds the whole connection limit and this many more.
// Linux does not refuse a connect that finds the accept queue full: it drops
// the handshake's last packet, and the client, believing itself connected,
// waits for the kernel's retries. A store's lanes all reconnecting at once
// after a restart must therefore fit in the queue.
inline constexpr int KIT_LISTEN_BACKLOG_MARGIN = 64;
inline constexpr int KIT_DEFAULT_CONNECTION_LIMIT = 20;
inline constexpr int KIT_MAX_CONNECTION_LIMIT = 32000;
inline constexpr std::uint32_t KIT_SOCKET_TIMEOUT_MS = 30000;
inline constexpr std::uint32_t KIT_STOP_ACCEPT_WAIT_MS = 5000;

class CTcpServer;

// One accepted connection. The kit fills in the socket, the peer and the
// server before it calls one of the two entry points, and closes the socket
// itself afterwards.
// A flag that goes from false to true once and is read by every session
// without a lock; setting it also makes its descriptor readable, so a session
// sleeping on its socket wakes at once.
class CShutdownFlag {
public:
    CShutdownFlag();
    CShutdownFlag(const CShutdownFlag&) = delete;
    CShutdownFlag& operator=(const CShutdownFlag&) = delete;

    void store(bool value);
    bool load() const { return m_set.load(); }
    // Readable once the flag is set; -1 where none could be made.
    int WakeDescriptor() const { return m_wake.get(); }

private:
    std::atomic<bool> m_set{false};
    CUniqueFd m_wake;
};

class CTcpServerThread {
public:
    CTcpServerThread() = default;
    virtual ~CTcpServerThread() = default;
    CTcpServerThread(const CTcpServerThread&) = delete;
    CTcpServerThread& operator=(const CTcpServerThread&) = delete;

    // Under the connection limit.
    virtual void ServeConnection() = 0;
    // At or above the limit at the moment of the accept.
    virtual void ServeRefusedConnection() = 0;

    // The whole text; the number of bytes sent, or -1 (also when the peer
    // has already closed its side).
    int SendText(const std::string& text);
    // Waits up to `seconds` for data: the bytes read (at most size), 0 when
    // none came or the peer closed, -1 on a socket error. With
    // `wakeOnShutdown`, the server's shutdown ends the wait at once (0).
    int ReceiveWithTimeout(char* buffer, int size, int seconds, bool wakeOnShutdown = false);
    // False once the socket is invalid, shut down, reset or closed by the
    // peer; true while data waits or the peer is merely quiet.
    bool IsPeerConnected();
    // Dotted IPv4 text.
    std::string GetPeerAddress() const;
    int GetSocket() const { return m_socket; }

protected:
    CTcpServer* m_pServer = nullptr;

private:
    friend class CTcpServer;
    int m_socket = -1;  // borrowed: the kit owns the accepted socket and closes it after the session
    std::uint32_t m_peerAddress = 0;  // network order
};

class CTcpServer {
public:
    CTcpServer();
    // Stops the accept thread, waits for every connection thread to end and
    // closes the listening socket.
    virtual ~CTcpServer();
    CTcpServer(const CTcpServer&) = delete;
    CTcpServer& operator=(const CTcpServer&) = delete;

    // All interfaces, with the backlog of ListenBacklog: KIT_OK or
    // KIT_NO_SOCKET .. KIT_LISTEN_FAILED.
    int ListenOnPort(std::uint16_t port);
    // The system's error number of the last ListenOnPort that failed; 0
    // after one that worked.
    int GetListenError() const { return m_nListenError; }
    // 0 accepting, 1 the thread could not be started (or nothing listens).
    int StartAcceptThread();
    // 0, or 1 when the accept thread did not end within 5 s; it is then
    // left to end on its own and joined by the destructor.
    int StopAcceptThread();
    // The accept thread runs (owner's thread only).
    bool IsAccepting() const { return m_acceptThread.joinable(); }
    // Accepted for 1 to 32000; a listening socket's backlog follows it.
    bool SetConnectionLimit(int limit);
    int ListenBacklog() const { return m_connectionLimit.load() + KIT_LISTEN_BACKLOG_MARGIN; }
    // Connection threads still running.
    int GetActiveConnectionCount();
    // Connection threads of every server of the process that have not yet
    // returned, the ones of servers already deleted included: what the
    // program's exit waits for, with a bound, before the process ends.
    static int GetRunningConnectionThreads();
    // The bound port, for a listener asked for port 0.
    std::uint16_t GetListeningPort() const;

    CShutdownFlag m_bShuttingDown;

protected:
    virtual CTcpServerThread* CreateSession() = 0;
    virtual void DeleteSession(CTcpServerThread* session) = 0;

private:
    struct CConnection {
        CSmallThread thread;
        CUniqueFd socket;  // the accepted socket; its thread closes it before it counts down
        std::atomic<bool> ended{false};
    };

    void AcceptLoop();
    void RunConnection(CConnection* connection, std::uint32_t peer, bool refused);
    void ReapEndedConnections(bool all);

    CUniqueFd m_listenSocket;
    CUniqueFd m_wakeRead;  // the wake pipe: a byte written ends the accept thread's wait
    CUniqueFd m_wakeWrite;
    std::atomic<int> m_connectionLimit{KIT_DEFAULT_CONNECTION_LIMIT};
    int m_nListenError = 0;  // owner's thread only
    std::thread m_acceptThread;
    CEvent m_acceptStop{true};
    CEvent m_acceptEnded{true};

    std::mutex m_lock;  // the count and the connection list
    int m_activeConnections = 0;
    std::list<std::unique_ptr<CConnection>> m_connections;
};

}  // namespace platform
