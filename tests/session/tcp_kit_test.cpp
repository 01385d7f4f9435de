// The TCP server kit under the listener: listening, the per-connection
// threads, the limit, the socket operations a session uses. Runs in the
// test's own network, so binding all interfaces reaches nothing outside.
#include "platform/tcp_kit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/server_process.h"
#include "support/wait.h"

namespace {

[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

using platform::CTcpServer;
using platform::CTcpServerThread;

// A session that runs whatever the test gives it.
class CScriptedSession : public CTcpServerThread {
public:
    using Script = std::function<void(CScriptedSession&, bool refused)>;
    explicit CScriptedSession(Script script, std::atomic<int>& deleted) : m_script(std::move(script)), m_deleted(deleted) {}
    ~CScriptedSession() override { ++m_deleted; }
    void ServeConnection() override { m_script(*this, false); }
    void ServeRefusedConnection() override { m_script(*this, true); }

private:
    Script m_script;
    std::atomic<int>& m_deleted;
};

class CScriptedServer : public CTcpServer {
public:
    explicit CScriptedServer(CScriptedSession::Script script) : m_script(std::move(script)) {}
    ~CScriptedServer() override {
        StopAcceptThread();
        WaitForConnectionsToEnd(*this);
    }
    std::atomic<int> m_deleted{0};

protected:
    CTcpServerThread* CreateSession() override { return new CScriptedSession(m_script, m_deleted); }
    void DeleteSession(CTcpServerThread* session) override { delete session; }

private:
    CScriptedSession::Script m_script;
};

int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

class TcpKitTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(TcpKitTest, SessionSendsReceivesAndSeesItsPeerWithThirtySecondTimeouts) {
    std::atomic<bool> sawPeer{false}, timeoutsSet{false}, framesGoAtOnce{false};
    std::string received;
    CScriptedServer server([&](CScriptedSession& s, bool) {
        sawPeer = s.GetPeerAddress() == "127.0.0.1" && s.IsPeerConnected();
        timeval rcv{}, snd{};
        socklen_t length = sizeof rcv;
        ::getsockopt(s.GetSocket(), SOL_SOCKET, SO_RCVTIMEO, &rcv, &length);
        length = sizeof snd;
        ::getsockopt(s.GetSocket(), SOL_SOCKET, SO_SNDTIMEO, &snd, &length);
        timeoutsSet = rcv.tv_sec == 30 && snd.tv_sec == 30;
        int noDelay = 0;
        length = sizeof noDelay;
        ::getsockopt(s.GetSocket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        framesGoAtOnce = noDelay != 0;
        char buffer[16];
        const int n = s.ReceiveWithTimeout(buffer, sizeof buffer, 5);
        if (n > 0) received.assign(buffer, static_cast<std::size_t>(n));
        s.SendText("pong:" + received);
    });
    ASSERT_EQ(server.ListenOnPort(9100), platform::KIT_OK);
    ASSERT_EQ(server.StartAcceptThread(), 0);
    const int fd = ConnectLoopback(9100);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "ping", 4, 0), 4);
    EXPECT_EQ(ReadAll(fd), "pong:ping");  // then the kit closed the socket
    ::close(fd);
    EXPECT_TRUE(sawPeer);
    EXPECT_TRUE(timeoutsSet);
    EXPECT_TRUE(framesGoAtOnce) << "TCP_NODELAY";
    // The kit closes the socket, then uncounts the connection.
    EXPECT_TRUE(WaitUntil([&] { return server.GetActiveConnectionCount() == 0; }, 3000));
    EXPECT_EQ(server.m_deleted.load(), 1);
}

TEST_F(TcpKitTest, ReceiveTimesOutWithZeroAndThePeerStateFollowsTheClose) {
    std::atomic<int> quietRead{-5}, afterClose{-5};
    std::atomic<bool> connectedWhileQuiet{false}, connectedWithData{false}, connectedAfterClose{true};
    std::atomic<int> sendAfterClose{0};
    platform::CEvent closed(true), dataSent(true);
    CScriptedServer server([&](CScriptedSession& s, bool) {
        char buffer[8];
        quietRead = s.ReceiveWithTimeout(buffer, sizeof buffer, 1);
        connectedWhileQuiet = s.IsPeerConnected();
        dataSent.Wait(5000);
        WaitUntil([&s] { return PeerHasClosed(s.GetSocket()); }, 5000);
        connectedWithData = s.IsPeerConnected();  // data waits and the peer has closed
        s.ReceiveWithTimeout(buffer, sizeof buffer, 1);
        afterClose = s.ReceiveWithTimeout(buffer, sizeof buffer, 1);
        connectedAfterClose = s.IsPeerConnected();
        sendAfterClose = s.SendText("late");
    });
    ASSERT_EQ(server.ListenOnPort(9101), platform::KIT_OK);
    ASSERT_EQ(server.StartAcceptThread(), 0);
    const int fd = ConnectLoopback(9101);
    ASSERT_GE(fd, 0);
    // Nothing is sent until the first receive has timed out.
    EXPECT_TRUE(WaitUntil([&] { return quietRead.load() != -5; }, 5000));
    ASSERT_EQ(::send(fd, "abc", 3, 0), 3);
    ::close(fd);
    dataSent.Set();
    EXPECT_TRUE(WaitUntil([&] { return server.GetActiveConnectionCount() == 0; }, 5000));
    EXPECT_EQ(quietRead.load(), 0);
    EXPECT_TRUE(connectedWhileQuiet);
    EXPECT_TRUE(connectedWithData);
    EXPECT_EQ(afterClose.load(), 0);
    EXPECT_FALSE(connectedAfterClose);
    EXPECT_EQ(sendAfterClose.load(), -1);
}

TEST_F(TcpKitTest, ConnectionAtTheLimitIsServedAsRefused) {
    platform::CEvent release(true);
    std::atomic<int> served{0}, refused{0};
    CScriptedServer server([&](CScriptedSession&, bool isRefused) {
        (isRefused ? refused : served)++;
        if (!isRefused) release.Wait(10000);
    });
    EXPECT_FALSE(server.SetConnectionLimit(0));
    EXPECT_FALSE(server.SetConnectionLimit(32001));
    ASSERT_TRUE(server.SetConnectionLimit(2));
    ASSERT_EQ(server.ListenOnPort(9102), platform::KIT_OK);
    ASSERT_EQ(server.StartAcceptThread(), 0);
    const int a = ConnectLoopback(9102), b = ConnectLoopback(9102);
    EXPECT_TRUE(WaitUntil([&] { return served.load() == 2; }, 3000));
    EXPECT_EQ(server.GetActiveConnectionCount(), 2);
    const int c = ConnectLoopback(9102);
    EXPECT_EQ(ReadAll(c), "");  // refused session ends, the kit closes it
    EXPECT_EQ(refused.load(), 1);
    release.Set();
    for (int fd : {a, b, c}) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return server.GetActiveConnectionCount() == 0; }, 3000));
    EXPECT_EQ(served.load(), 2);
    EXPECT_EQ(server.GetActiveConnectionCount(), 0);
}

TEST_F(TcpKitTest, BindFailsOnATakenPortAndStoppingEndsAcceptingQuickly) {
    CScriptedServer first([](CScriptedSession&, bool) {});
    CScriptedServer second([](CScriptedSession&, bool) {});
    ASSERT_EQ(first.ListenOnPort(9103), platform::KIT_OK);
    EXPECT_EQ(second.ListenOnPort(9103), platform::KIT_BIND_FAILED);
    EXPECT_EQ(second.StartAcceptThread(), 1);  // nothing listens
    ASSERT_EQ(first.StartAcceptThread(), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(first.StopAcceptThread(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(first.StopAcceptThread(), 0);  // already stopped
}

TEST_F(TcpKitTest, RunningConnectionThreadsCountsThoseOfEveryServerUntilTheyReturn) {
    platform::CEvent release(true);
    const auto script = [&](CScriptedSession&, bool) { release.Wait(10000); };
    CScriptedServer first(script), second(script);
    ASSERT_EQ(first.ListenOnPort(9104), platform::KIT_OK);
    ASSERT_EQ(second.ListenOnPort(9105), platform::KIT_OK);
    ASSERT_EQ(first.StartAcceptThread(), 0);
    ASSERT_EQ(second.StartAcceptThread(), 0);
    const int a = ConnectLoopback(9104), b = ConnectLoopback(9105);
    EXPECT_TRUE(WaitUntil([] { return CTcpServer::GetRunningConnectionThreads() == 2; }, 3000));
    EXPECT_EQ(CTcpServer::GetRunningConnectionThreads(), 2);
    release.Set();
    for (int fd : {a, b}) ::close(fd);
    EXPECT_TRUE(WaitUntil([] { return CTcpServer::GetRunningConnectionThreads() == 0; }, 3000));
    EXPECT_EQ(CTcpServer::GetRunningConnectionThreads(), 0);
}

}  // namespace
