// A session's send steps over a real connection: the client gets the frame
// as it was given, and the log line shows it with card fields masked,
// whichever step sent it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <utility>

#include "foundation/helpers.h"
#include "server/client_session.h"
#include "server/cmd_response.h"
#include "server/result_codes.h"
#include "session/session_fixture.h"

namespace {

// Binding this reference calls Get() during static initialisation, ahead of the test bodies,
// instead of first inside one. Nothing reads the name, hence maybe_unused.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

using CSend = std::function<int(CClientSession&, const std::string&)>;

// A session whose connection carries one frame, sent by the step the test names.
class CSendingSession : public CClientSession {
public:
    CSendingSession(CSend send, std::string frame) : m_send(std::move(send)), m_frame(std::move(frame)) {}
    // The step's return code is dropped; the test judges the step by the bytes the client receives
    // and by the log.
    void ServeConnection() override { m_send(*this, m_frame); }
    // Sends the same frame, so the client's result does not depend on which of the two serve paths
    // the server picks.
    void ServeRefusedConnection() override { m_send(*this, m_frame); }

private:
    CSend m_send;
    std::string m_frame;
};

class CSendingServer : public platform::CTcpServer {
public:
    CSendingServer(CSend send, std::string frame) : m_send(std::move(send)), m_frame(std::move(frame)) {}
    // Both steps belong in this destructor: once the base destructor runs, virtual calls no longer
    // reach the overrides below and the members are gone. Accepting stops first, so no new
    // connection can appear during the wait.
    ~CSendingServer() override {
        StopAcceptThread();
        WaitForConnectionsToEnd(*this);
    }

protected:
    // Each session gets its own copies of the step and the frame, and DeleteSession releases what
    // is allocated here.
    platform::CTcpServerThread* CreateSession() override { return new CSendingSession(m_send, m_frame); }
    void DeleteSession(platform::CTcpServerThread* session) override { delete session; }

private:
    CSend m_send;
    std::string m_frame;
};

// Everything the server sends until it closes the connection.
std::string ReceiveUntilClosed(std::uint16_t port) {
    // recv gives 0 when the server closes and -1 on an error, and either ends the loop. If the
    // connection fails the result is empty, which the caller's comparison with the frame then
    // reports.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string text;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        char buffer[512];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

struct SendCase {
    const char* name;
    CSend send;
    // The status expected in the log, which may differ from the one in the frame the client gets.
    const char* loggedStatus;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendReplyLogTest : public ::testing::TestWithParam<SendCase> {
protected:
    void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_P(SendReplyLogTest, SendsTheFrameAsGivenAndLogsItsCardFieldsMasked) {
    const SendCase& c = GetParam();
    // A status message whose trace echoes a request's card fields.
    const std::string trace = std::string("Lane-") + c.name + FS + "AcctNo=4111111111111111" + FS +
                              "PINBlock=0123456789ABCDEF" + FS + "Track2=5500000000000004=2512101";
    CCmdResponse response;
    // Both cases send this STATUS_ERROR frame, so the "Warning" expected in the second case's log
    // can only come from the send step.
    const std::string frame =
        BuildEnvelope(response.BuildDocument(RESULT_LOGIN_FAILED, STATUS_ERROR, TEXT_LOGIN_FAILED, trace), false);

    // The log is shared by the whole process; remembering its length keeps earlier tests' lines
    // out of the checks.
    const std::size_t logBefore = CServerTestProcess::Get().LogText().size();
    {
        // The inner block destroys the server, and so waits for its connections, before the log is
        // read.
        CSendingServer server(c.send, frame);
        // Port 0 lets the system choose a free port, which GetListeningPort then reports.
        ASSERT_EQ(server.ListenOnPort(0), platform::KIT_OK);
        ASSERT_EQ(server.StartAcceptThread(), 0);
        EXPECT_EQ(ReceiveUntilClosed(server.GetListeningPort()), frame);
    }
    const std::string log = CServerTestProcess::Get().LogText().substr(logBefore);
    // The logged frame: from its document's start to the end of the line.
    const std::size_t lane = log.find(std::string("Lane-") + c.name);
    ASSERT_NE(lane, std::string::npos) << log;
    // The lane name lies inside the document, so the search runs backwards from it to the start
    // and forwards to the end.
    const std::size_t start = log.rfind("<RStream>", lane);
    const std::size_t end = log.find("sent to", lane);
    ASSERT_NE(start, std::string::npos) << log;
    ASSERT_NE(end, std::string::npos) << log;
    const std::string sent = log.substr(start, end - start);
    EXPECT_NE(sent.find(std::string("<CmdStatus>") + c.loggedStatus + "</CmdStatus>"), std::string::npos) << sent;
    // Of the 16 digits the first 12 are masked and the last four stay; the PIN block is masked
    // whole.
    EXPECT_NE(sent.find("AcctNo=XXXXXXXXXXXX1111"), std::string::npos) << sent;
    EXPECT_NE(sent.find("PINBlock=XXXXXXXXXXXXXXXX"), std::string::npos) << sent;
    // These look through all the new log text, not just the sent frame, so a number on another
    // line fails too.
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos) << log;
    EXPECT_EQ(log.find("0123456789ABCDEF"), std::string::npos) << log;
    EXPECT_EQ(log.find("5500000000000004"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SendReplyLogTest,
    ::testing::Values(SendCase{"Reply", [](CClientSession& s, const std::string& f) { return s.SendReply(f); },
                               "Error"},
                      SendCase{"Warning",
                               [](CClientSession& s, const std::string& f) { return s.SendReplyAsWarning(f); },
                               "Warning"}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

}  // namespace
