// The socket client against real loopback peers: a listener that accepts, one
// whose queue is full, a port nobody listens on, peers that close or reset.

#include "foundation/socket_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/interface_stop.h"
#include "platform/tick.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// The result is cut down to whole milliseconds, so a wait of 299.9 ms reads as 299. It runs on the
// steady clock, which the tick offset set in these tests does not move.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Held in network byte order, as sin_addr wants it; the tests pass the same value to
// ConnectAddress.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A socket bound to an ephemeral loopback port; listening only when asked.
class CLoopbackPort {
public:
    // A negative backlog leaves the port bound but not listening. The number stays reserved while
    // the object lives, so a connection to it is refused rather than answered by some other
    // program.
    explicit CLoopbackPort(int backlog) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        // getsockname reads and writes this length. The port is left at zero for bind, so the
        // kernel picks a free one and getsockname is the way to learn which.
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Zero still listens, with the smallest queue that can be asked for; the connect time-out
        // test relies on that.
        if (backlog >= 0) ::listen(m_fd, backlog);
    }
    // Accepted descriptors belong to this object, so a test may shut one down but must not close
    // it itself, except through Reset.
    ~CLoopbackPort() {
        for (int fd : m_accepted) ::close(fd);
        ::close(m_fd);
    }
    int Port() const { return m_port; }
    // Waits at most five seconds for a connection, so a client that never arrived gives -1 and a
    // failed assertion instead of a test that hangs.
    int Accept() {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, 5000) <= 0) return -1;
        const int fd = ::accept(m_fd, nullptr, nullptr);
        if (fd >= 0) m_accepted.push_back(fd);
        return fd;
    }

    // Closes an accepted connection with a reset instead of an orderly end.
    void Reset(int fd) {
        // Lingering switched on with a time of zero makes close drop the connection with a reset.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        // The number may be given to another descriptor once closed, so it must leave the list or
        // the destructor would close it a second time.
        std::erase(m_accepted, fd);
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::vector<int> m_accepted;
};

// Exposes the socket so a test can see its mode.
class CInspectableClient : public CSocketClient {
public:
    // Ask only while the socket is open: on an invalid descriptor fcntl gives -1, whose bits would
    // read as non-blocking.
    bool IsNonBlocking() const { return (::fcntl(m_socket.get(), F_GETFL) & O_NONBLOCK) != 0; }
    bool IsOpen() const { return m_socket.valid(); }
};

// Moves the tick so that it wraps `msToWrap` after this call.
void PutTickBeforeWrap(std::uint32_t msToWrap) {
    // The old offset has to go first, so that the value read next is the unshifted tick.
    platform::SetTickOffset(0);
    const std::uint32_t raw = platform::GetTickCount();
    // The sum is modulo 2^32. With a raw tick of 1000 and 40 ms to go, the offset is 2^32 - 1040;
    // added to the raw tick it gives 2^32 - 40, which reaches zero 40 ms later.
    platform::SetTickOffset(0xFFFFFFFFu - msToWrap - raw + 1);
}

// The parameter tells whether the 32-bit tick wraps in the middle of the wait. A time-out computed
// without regard to the wrap would end far too early or far too late.
class TickFixture : public ::testing::TestWithParam<bool> {
protected:
    // The offset outlives the test body, so it is cleared here, where a failed ASSERT cannot skip
    // it.
    void TearDown() override { platform::SetTickOffset(0); }
};

}  // namespace

TEST(SocketClientTest, StartsWithNoErrorRecorded) {
    CSocketClient client;
    // 9999 is the code of a client that has recorded no error. Later tests compare with it to show
    // that a successful call left the error alone.
    EXPECT_EQ(client.GetLastErrorCode(), 9999);
    EXPECT_EQ(client.GetLastErrorText(), "");
}

TEST(SocketClientTest, ConnectsByNameAndCarriesBytesBothWays) {
    CLoopbackPort listener(5);
    CInspectableClient client;
    // The kernel completes the handshake from the listen queue, so the connect can succeed before
    // Accept is called on this same thread.
    ASSERT_TRUE(client.ConnectHost("localhost", listener.Port(), 2000)) << client.GetLastErrorText();
    // Whatever mode the timed connect uses, the caller must get a blocking socket back.
    EXPECT_FALSE(client.IsNonBlocking());
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);

    ASSERT_EQ(client.Send("hello", 5), 5);
    char got[16] = {};
    ASSERT_EQ(::recv(peer, got, sizeof got, 0), 5);
    EXPECT_EQ(std::string(got, 5), "hello");

    ASSERT_EQ(::send(peer, "world!", 6, 0), 6);
    char buffer[64];
    // Receive has to return with the six bytes that arrived, not wait until the 64-byte buffer is
    // full.
    ASSERT_EQ(client.Receive(buffer, sizeof buffer, 2000), 6);
    EXPECT_EQ(std::string(buffer, 6), "world!");
    EXPECT_EQ(client.GetLastErrorCode(), 9999);
}

TEST(SocketClientTest, RefusedConnectionFailsWith3006AndClosesTheSocket) {
    CLoopbackPort notListening(-1);
    CInspectableClient client;
    const auto start = Clock::now();
    EXPECT_FALSE(client.ConnectAddress(kLoopback, notListening.Port(), 5000));
    // A refusal must be reported at once. The limit is well below the 5000 ms time-out, so waiting
    // that out would fail here.
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_EQ(client.GetLastErrorCode(), 3006);
    EXPECT_EQ(client.GetLastErrorText(), "Socket Error 3006 trying to Connect - Connection refused");
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(client.IsConnected());
}

TEST(SocketClientTest, NameThatDoesNotResolveNamesTheHostAndTheResolverCode) {
    // A label longer than 63 characters fails inside the resolver, before any
    // query could leave the machine.
    const std::string host = std::string(70, 'q') + ".invalid";
    CSocketClient client;
    EXPECT_FALSE(client.ConnectHost(host.c_str(), 443, 1000));
    // Resolver codes differ between systems, so no fixed value is expected. The code only has to
    // be a real one, and the text must quote that same code.
    EXPECT_NE(client.GetLastErrorCode(), 0);
    EXPECT_NE(client.GetLastErrorCode(), 9999);
    EXPECT_EQ(client.GetLastErrorText(), "DNS Lookup of '" + host + "' Failed with Error " +
                                             std::to_string(client.GetLastErrorCode()) + ".");
}

TEST(SocketClientTest, SendOfNothingSendsNothingAndKeepsTheError) {
    CLoopbackPort listener(5);
    CSocketClient client;
    ASSERT_TRUE(client.ConnectAddress(kLoopback, listener.Port(), 2000));
    // The client is connected, so the zero comes from the length and not from a failed send.
    EXPECT_EQ(client.Send("x", 0), 0);
    EXPECT_EQ(client.GetLastErrorCode(), 9999);
    EXPECT_EQ(client.GetLastErrorText(), "");
}

TEST(SocketClientTest, SendOnAClosedSocketFailsWith3003) {
    CSocketClient client;
    // Sending without a connection is an error with a code, whereas Receive on such a client just
    // gives 0.
    EXPECT_EQ(client.Send("abc", 3), -1);
    EXPECT_EQ(client.GetLastErrorCode(), 3003);
    EXPECT_EQ(client.GetLastErrorText(), "Socket Error Sending 3003");
}

TEST(SocketClientTest, ReceiveWithoutWaitingGivesNothingAtOnce) {
    CLoopbackPort listener(5);
    CSocketClient client;
    ASSERT_TRUE(client.ConnectAddress(kLoopback, listener.Port(), 2000));
    char buffer[16];
    const auto start = Clock::now();
    // A time-out of 0 means look once and return; 0 bytes is then the normal answer, not a
    // failure.
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, 0), 0);
    EXPECT_LT(MsSince(start), 50);
}

TEST(SocketClientTest, ReceiveOnAClosedClientGivesNothing) {
    CSocketClient client;
    char buffer[16];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, 1000), 0);
}

TEST(SocketClientTest, LivenessFollowsThePeer) {
    CLoopbackPort listener(5);
    struct Case {
        const char* what;
        bool expectAlive;
    };
    // Each round uses a new client on the one listener. Accept takes that round's connection
    // because the earlier rounds have already taken theirs.
    for (const Case& c : {Case{"idle", true}, Case{"data waiting", true}, Case{"peer closed", false},
                          Case{"peer reset", false}}) {
        SCOPED_TRACE(c.what);
        CInspectableClient client;
        ASSERT_TRUE(client.ConnectAddress(kLoopback, listener.Port(), 2000));
        const int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        const std::string what = c.what;
        if (what == "data waiting") ::send(peer, "z", 1, 0);
        // Shutting down ends the connection for the client but leaves the descriptor open for the
        // listener's destructor to close.
        if (what == "peer closed") ::shutdown(peer, SHUT_RDWR);
        if (what == "peer reset") listener.Reset(peer);
        // What the peer did has reached the client once it shows.
        if (!c.expectAlive) {
            // The close or reset travels asynchronously even on loopback, so the first checks may
            // still find the client connected.
            EXPECT_TRUE(WaitUntil([&client] { return !client.IsConnected(); }, 3000));
        }
        if (what == "data waiting") {
            EXPECT_TRUE(WaitUntil([&client] { return client.IsDataAvailable(); }, 3000));
        }
        EXPECT_EQ(client.IsConnected(), c.expectAlive);
        EXPECT_FALSE(client.IsNonBlocking());
        if (what == "data waiting") {
            // Still available after IsConnected was asked: the liveness check must not consume the
            // waiting byte.
            EXPECT_TRUE(client.IsDataAvailable());
        }
    }
}

TEST(SocketClientTest, ReceiveEndsSoonAfterThePeerCloses) {
    CLoopbackPort listener(5);
    CSocketClient client;
    ASSERT_TRUE(client.ConnectAddress(kLoopback, listener.Port(), 2000));
    const int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    std::thread closer([peer] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::shutdown(peer, SHUT_RDWR);
    });
    char buffer[16];
    const auto start = Clock::now();
    // The time-out is five times the allowed duration, so an early return can only come from the
    // peer's shutdown.
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, 10000), 0);
    EXPECT_LT(MsSince(start), 2000);
    closer.join();
}

TEST(SocketClientTest, StopEventEndsAWaitingReceiveWithinMilliseconds) {
    CLoopbackPort listener(5);
    CSocketClient client;
    ASSERT_TRUE(client.ConnectAddress(kLoopback, listener.Port(), 2000));
    // Written by the stopper thread and read only after join, which orders the two accesses
    // without a lock.
    Clock::time_point setAt;
    std::thread stopper([&setAt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        setAt = Clock::now();
        g_interfaceStopEvent.Set();
    });
    char buffer[16];
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, 10000), 0);
    const auto returnedAt = Clock::now();
    stopper.join();
    // The event is global and would otherwise stay set and end the waits of later tests.
    g_interfaceStopEvent.Reset();
    // About a millisecond; the margin is for loaded and sanitised runs.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - setAt).count(), 50);
}


using SocketClientTimeoutTest = TickFixture;

TEST_P(SocketClientTimeoutTest, ConnectToAListenerThatNeverAcceptsTimesOutWith3006) {
    CLoopbackPort listener(0);
    // Fill the accept queue; further handshakes are then not answered.
    std::vector<int> fillers;
    // The fillers are non-blocking, so connect returns at once and poll shows whether the
    // handshake completed. The first one still pending after 200 ms proves the queue is full and
    // ends the loop.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 200) == 0) break;  // this one waits: the queue is full
    }
    // This comes after the filling, whose last poll alone takes 200 ms and would use up the 40 ms
    // before the connect under test began.
    if (GetParam()) PutTickBeforeWrap(40);

    CInspectableClient client;
    const auto start = Clock::now();
    // 300 ms is longer than the 40 ms to the wrap, so the wrap falls inside this wait.
    EXPECT_FALSE(client.ConnectAddress(kLoopback, listener.Port(), 300));
    const auto elapsed = MsSince(start);
    EXPECT_GE(elapsed, 299);  // the tick counts whole milliseconds
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(client.GetLastErrorCode(), 3006);
    // A time-out shares code 3006 with a refusal; the system's text at the end tells them apart.
    EXPECT_EQ(client.GetLastErrorText(), "Socket Error 3006 trying to Connect - Connection timed out");
    EXPECT_FALSE(client.IsOpen());
    // Closed only now, because the queue must stay full while the client tries.
    for (int fd : fillers) ::close(fd);
}

TEST_P(SocketClientTimeoutTest, ReceiveWithNothingComingWaitsItsTimeOut) {
    CLoopbackPort listener(5);
    CSocketClient client;
    ASSERT_TRUE(client.ConnectAddress(kLoopback, listener.Port(), 2000));
    // Moved after the connect, so that the wrap happens during Receive.
    if (GetParam()) PutTickBeforeWrap(40);
    char buffer[16];
    const auto start = Clock::now();
    EXPECT_EQ(client.Receive(buffer, sizeof buffer, 200), 0);
    const auto elapsed = MsSince(start);
    EXPECT_GE(elapsed, 199);  // the tick counts whole milliseconds
    EXPECT_LT(elapsed, 2000);
}

INSTANTIATE_TEST_SUITE_P(Tick, SocketClientTimeoutTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TickWrapsDuringWait" : "PlainTick"; });
