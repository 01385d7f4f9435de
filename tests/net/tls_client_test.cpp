// The TLS client against a TLS server of the test's own on loopback, with a
// certificate authority made for the test and given to the client the way the
// system store is, through SSL_CERT_FILE. Verification stays on throughout.

#include "foundation/tls_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "foundation/format_text.h"
#include "foundation/interface_stop.h"
#include "platform/event.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tls_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The length goes along as a 32-bit count and no terminating NUL is sent, so the server receives
// exactly the characters of the text.
bool SendText(CTlsClient& client, const std::string& text) {
    return client.EncryptAndSend(reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<std::uint32_t>(text.size()));
}

// Deliberately not derived from ::testing::Test: one suite joins it to TestWithParam and another
// to plain Test, and a second Test base would make those classes ambiguous.
class TlsFixture {
protected:
    // Must run before m_sspi.Initialize(), because the authority has to be named in the
    // environment by the time the credentials are acquired.
    void MakePki() {
        m_pki = std::make_unique<CTestPki>(m_dir.Path());
        // The certificate names "localhost", the host that the tests pass to Connect, so the name
        // check succeeds unless a test swaps the certificate.
        m_good = m_pki->IssueServer("good", {"localhost"});
        ::setenv("SSL_CERT_FILE", m_pki->CaFile().c_str(), 1);
    }
    // The environment belongs to the whole process: without the unset, later tests would start
    // with the authority file of a test that is over.
    void DropPki() {
        m_sspi.Release();
        ::unsetenv("SSL_CERT_FILE");
    }

    // Declared first and therefore destroyed last, after the members that were built from its
    // path.
    CTempDir m_dir;
    std::unique_ptr<CTestPki> m_pki;
    CTestCertificate m_good;
    CSspiInterface m_sspi;
    // The client's side of a test is done; the server may end.
    platform::CEvent m_clientDone{true};
};

// Runs against TLS 1.2 and TLS 1.3 servers.
class TlsClientTest : public TlsFixture, public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        MakePki();
        // A fatal failure here keeps the test body from running; TearDown still runs, so Release
        // has to cope with credentials that were never acquired.
        ASSERT_TRUE(m_sspi.Initialize());
    }
    void TearDown() override { DropPki(); }
    int MaxVersion() const { return GetParam(); }
};

}  // namespace

TEST_P(TlsClientTest, RoundTripThenCloseNotificationOnDisconnect) {
    // The server's script writes these locals by reference from another thread. They are declared
    // before the server so that they outlive it.
    std::string serverGot;
    bool closeNotifySeen = false;
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            if (!peer.Handshake()) return;
            serverGot = peer.ReadPlain(4, 5000);
            peer.Queue("pong");
            peer.Flush();
            closeNotifySeen = peer.WaitForCloseNotify(5000);
        },
        MaxVersion());

    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    // 16384 bytes (2^14) is the most plain text one TLS record may carry, in TLS 1.2 and 1.3
    // alike.
    EXPECT_EQ(client.GetMaximumMessage(), 16384u);
    ASSERT_TRUE(SendText(client, "ping")) << client.GetLastErrorText();
    int received = 0;
    // Starting with text in the buffer shows that a receive appends: the 7 characters stay in
    // front and "pong" makes 11, while received counts just the 4 new ones.
    std::string text = "so far:";
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 5000), TLS_RECEIVE_OK) << client.GetLastErrorText();
    EXPECT_EQ(text, "so far:pong");
    EXPECT_EQ(received, 4);
    // Comes before Join because the server's script is waiting for the close notification that
    // this call sends.
    EXPECT_TRUE(client.Disconnect());
    // The script's results may be read once its thread has ended; checking them earlier would be a
    // data race.
    server.Join();
    EXPECT_EQ(serverGot, "ping");
    EXPECT_TRUE(closeNotifySeen);
}

TEST_P(TlsClientTest, TwoRecordsInOneReadAreBothDecryptedInOrder) {
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            if (!peer.Handshake()) return;
            // Queue encrypts into a buffer and Flush sends it, so the client finds two complete
            // records waiting. One receive must drain both, 6 + 6 = 12 bytes; stopping after the
            // first record would leave "second" undelivered.
            peer.Queue("first,");
            peer.Queue("second");
            peer.Flush();  // both records in one send
            // Keeps the socket open until the client has made its checks, so a closing connection
            // cannot colour the result. The limit also ends the script when a failed assertion
            // leaves the test before Set is reached.
            m_clientDone.Wait(5000);
        },
        MaxVersion());
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    int received = 0;
    std::string text;
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 5000), TLS_RECEIVE_OK) << client.GetLastErrorText();
    EXPECT_EQ(text, "first,second");
    EXPECT_EQ(received, 12);
    m_clientDone.Set();
}

TEST_P(TlsClientTest, ServerEndingTheSessionGives4) {
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            if (!peer.Handshake()) return;
            // A close notification is an orderly end inside the TLS session. The socket stays open
            // behind it, so the result can come from the alert alone and not from a lost
            // connection.
            peer.QueueCloseNotify();
            peer.Flush();
            m_clientDone.Wait(5000);
        },
        MaxVersion());
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    int received = 0;
    std::string text;
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 5000), TLS_RECEIVE_SESSION_ENDED);
    EXPECT_EQ(client.GetLastErrorText(), "Server Signaled End of Session. (ReceiveAndDecrypt)");
    EXPECT_EQ(received, 0);
    m_clientDone.Set();
}

TEST_P(TlsClientTest, NothingArrivingGives3WithTheTimeoutText) {
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            // The server completes the handshake and then stays silent with the connection open,
            // which leaves the client's own time limit as the way out.
            if (peer.Handshake()) m_clientDone.Wait(5000);
        },
        MaxVersion());
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    int received = 0;
    std::string text;
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 200), TLS_RECEIVE_TIMEOUT);
    EXPECT_EQ(client.GetLastErrorText(), "Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)");
    EXPECT_EQ(text, "");
    m_clientDone.Set();
}

TEST_P(TlsClientTest, ConnectionEndingInsideARecordGives2) {
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            if (!peer.Handshake()) return;
            // The record is built but taken out of the queue instead of being flushed. Its header
            // announces over 1000 bytes and half of them arrive before the socket closes, so the
            // client is left waiting for a remainder that cannot come.
            peer.Queue(std::string(1000, 'x'));
            const std::string wire = peer.TakeQueued();
            peer.SendRaw(wire.substr(0, wire.size() / 2));
            peer.CloseSocket();
        },
        MaxVersion());
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    int received = 0;
    std::string text;
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 5000), TLS_RECEIVE_SOCKET_ERROR);
    EXPECT_EQ(client.GetLastErrorText(), "Server unexpectedly disconnected.(ReceiveAndDecrypt)");
    // Half a record cannot pass its integrity check, so none of its content may reach the caller.
    EXPECT_EQ(text, "");
}

TEST_P(TlsClientTest, DamagedRecordGives6AndNoPlainText) {
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            if (!peer.Handshake()) return;
            peer.Queue("card data");
            std::string wire = peer.TakeQueued();
            // Flipping one bit leaves the record's length and header intact. The client reads a
            // complete record and fails at the integrity check, not at the framing.
            wire.back() ^= 0x01;  // inside the integrity tag
            peer.SendRaw(wire);
            m_clientDone.Wait(5000);
        },
        MaxVersion());
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    int received = 0;
    std::string text;
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 5000), TLS_RECEIVE_DECRYPT_FAILED);
    EXPECT_EQ(client.GetLastErrorText(),
              FormatText("Error 0x%x returned by DecryptMessage.", static_cast<unsigned>(platform::SEC_E_MESSAGE_ALTERED)));
    // The caller's text must stay as it was: bytes decrypted from a record that fails its check
    // may not be handed out.
    EXPECT_EQ(text, "");
    EXPECT_EQ(received, 0);
    m_clientDone.Set();
}

TEST_P(TlsClientTest, MessageOneByteOverTheRecordLimitIsRefusedAndNothingIsSent) {
    std::size_t serverGot = 0;
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            if (!peer.Handshake()) return;
            // Asks for more than the client may send; the close notification
            // ends the read.
            serverGot = peer.ReadPlain(2 * 16384 + 1, 5000).size();
        },
        MaxVersion());
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    // One byte above the limit that GetMaximumMessage reports.
    const std::string tooLarge(16385, 'a');
    EXPECT_FALSE(SendText(client, tooLarge));
    EXPECT_EQ(client.GetLastErrorCode(), 3107);
    EXPECT_EQ(client.GetLastErrorText(), "Message too large to Send!.");
    // A message of exactly the limit still goes through, which also shows that the refusal before
    // it left the session usable.
    EXPECT_TRUE(SendText(client, std::string(16384, 'b'))) << client.GetLastErrorText();
    client.Disconnect();
    server.Join();
    // Exactly 16384 bytes means that no part of the refused message was sent, not even a first
    // record of it.
    EXPECT_EQ(serverGot, 16384u);
}

TEST_P(TlsClientTest, StopEventEndsAWaitingReceiveAs3) {
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            if (peer.Handshake()) m_clientDone.Wait(5000);
        },
        MaxVersion());
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    // The delay gives the receive time to start waiting, so the event interrupts a wait in
    // progress and is not already set when the call begins.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_interfaceStopEvent.Set();
    });
    int received = 0;
    std::string text;
    const auto start = Clock::now();
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 10000), TLS_RECEIVE_TIMEOUT);
    // A stop and a timeout give the same result code, so the elapsed time is what tells them
    // apart: well under 2000 ms although the receive was allowed 10000.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 2000);
    // The join must come before the Reset. Otherwise a late Set could follow it and leave the
    // global stop event signalled for the tests after this one.
    stopper.join();
    g_interfaceStopEvent.Reset();
    m_clientDone.Set();
}

TEST_P(TlsClientTest, ServerAskingForNewKeysIsServedAndTheSessionGoesOn) {
    // Over TLS 1.2 the data goes out behind the HelloRequest, before the new
    // handshake, which the server's read of the reply then serves.
    bool renegotiated = false;
    int handshakes = 0;
    std::string serverGot;
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            if (!peer.Handshake()) return;
            // The request for new keys reaches the client in the middle of its receive. The client
            // has to answer it there and still return the data record alone, without reporting an
            // error or an end of session.
            renegotiated = peer.Renegotiate();
            peer.Queue("after");
            peer.Flush();
            serverGot = peer.ReadPlain(5, 5000);
            handshakes = peer.CompletedHandshakes();
        },
        MaxVersion());
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    int received = 0;
    std::string text;
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 5000), TLS_RECEIVE_OK) << client.GetLastErrorText();
    EXPECT_EQ(text, "after");
    // Sent after the key change was requested, so it also shows that the client's sending
    // direction still works.
    EXPECT_TRUE(SendText(client, "reply")) << client.GetLastErrorText();
    server.Join();
    EXPECT_TRUE(renegotiated);
    EXPECT_EQ(serverGot, "reply");
    // The count is checked for TLS 1.2 alone, since TLS 1.3 has no renegotiation and changes keys
    // without a new handshake.
    if (MaxVersion() == TLS1_2_VERSION) {
        EXPECT_EQ(handshakes, 3);  // first, HelloRequest, renegotiated
    }
}

// Each TEST_P above runs twice: with the server held to TLS 1.2, and with 0, which sets no ceiling
// and gives the run named Tls13.
INSTANTIATE_TEST_SUITE_P(Versions, TlsClientTest, ::testing::Values(TLS1_2_VERSION, 0),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13"; });

namespace {
// Has no version parameter because the case exists in the full TLS 1.2 handshake, where the server
// speaks last. In TLS 1.3 the client's Finished message ends the handshake.
class TlsExtraDataTest : public TlsFixture, public ::testing::Test {
protected:
    void SetUp() override {
        MakePki();
        ASSERT_TRUE(m_sspi.Initialize());
    }
    void TearDown() override { DropPki(); }
};
}  // namespace

// A read made during the handshake can bring in application data behind the last handshake
// message. Connect must keep those bytes for the first receive; dropping them would lose the start
// of the server's answer.
TEST_F(TlsExtraDataTest, DataInTheSamePacketAsTheLastHandshakeMessageIsDecryptedBeforeAnyRead) {
    CTlsTestServer server(
        m_good,
        [&](CTlsTestPeer& peer) {
            // TLS 1.2: the server's Finished is its last handshake message;
            // the data record goes out in the same send.
            if (!peer.Handshake(true)) return;
            peer.Queue("early answer");
            peer.Flush();
            m_clientDone.Wait(5000);
        },
        TLS1_2_VERSION);
    CTlsClient client(&m_sspi.m_hCredentials);
    ASSERT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    int received = 0;
    std::string text;
    // No waiting at all: the bytes can only come from what the handshake kept.
    EXPECT_EQ(client.ReceiveAndDecrypt(&received, text, 0), TLS_RECEIVE_OK) << client.GetLastErrorText();
    EXPECT_EQ(text, "early answer");
    m_clientDone.Set();
}

namespace {

// The first three kinds differ in the certificate, OnlyTls11 in the protocol version, and the last
// two never begin a TLS handshake.
enum class CServerKind { OtherHostName, Expired, SelfSigned, OnlyTls11, ClosesAtOnce, NotTls };

struct CHandshakeFailureCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    CServerKind kind;
    // Compared whole with the client's error text, so a change of wording in the client has to be
    // repeated here.
    std::string expectedText;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const CHandshakeFailureCase& c, std::ostream* out) { *out << c.name; }

class TlsHandshakeFailureTest : public TlsFixture, public ::testing::TestWithParam<CHandshakeFailureCase> {
protected:
    void SetUp() override {
        MakePki();
        ASSERT_TRUE(m_sspi.Initialize());
    }
    void TearDown() override { DropPki(); }
};

// The status is printed as a signed decimal here, while the decryption error above is printed in
// hexadecimal.
std::string Failed2(platform::SECURITY_STATUS status) {
    return FormatText("InitializeSecurityContext Failed(2) - Status = %d", status);
}

}  // namespace

TEST_P(TlsHandshakeFailureTest, ConnectFailsWithTheStatusText) {
    const CHandshakeFailureCase& c = GetParam();
    CTestCertificate certificate = m_good;
    int maxVersion = 0;
    // Each case gets one thing wrong and the rest right, so the status can have a single cause.
    // The expired certificate, for example, has the right host name and the right authority, but
    // both ends of its validity lie in the past.
    switch (c.kind) {
        case CServerKind::OtherHostName: certificate = m_pki->IssueServer("other", {"processor.example"}); break;
        case CServerKind::Expired: certificate = m_pki->IssueServer("expired", {"localhost"}, -30, -1); break;
        case CServerKind::SelfSigned: certificate = CTestPki::SelfSigned(m_dir.Path(), "self", {"localhost"}); break;
        case CServerKind::OnlyTls11: maxVersion = TLS1_1_VERSION; break;
        // ClosesAtOnce and NotTls keep the good certificate, which is never presented because
        // their scripts return before the handshake.
        default: break;
    }
    bool serverHandshook = false;
    CTlsTestServer server(
        certificate,
        [&](CTlsTestPeer& peer) {
            if (c.kind == CServerKind::ClosesAtOnce) return;
            if (c.kind == CServerKind::NotTls) {
                // The client expects a handshake record, whose first byte is 22; it gets 'H',
                // which is 72. The wait that follows keeps the connection open, so the failure
                // comes from these bytes and not from a disconnect.
                peer.SendRaw("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                m_clientDone.Wait(5000);
                return;
            }
            serverHandshook = peer.Handshake();
        },
        maxVersion);
    CTlsClient client(&m_sspi.m_hCredentials);
    EXPECT_FALSE(client.Connect("localhost", server.Port(), 2000));
    EXPECT_EQ(client.GetLastErrorText(), c.expectedText);
    // Set before Join, or the NotTls script would hold the test until its wait ran out.
    m_clientDone.Set();
    server.Join();
    // The client must break off before its side of the handshake is complete. One that finished
    // first and checked the certificate afterwards would leave this true.
    EXPECT_FALSE(serverHandshook);
    // A failed connect leaves the client closed and able to report it.
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(SendText(client, "x"));
}

// Each server kind has one row. A server that closes at once is reported with a text of its own,
// without a status number.
INSTANTIATE_TEST_SUITE_P(
    Servers, TlsHandshakeFailureTest,
    ::testing::Values(
        CHandshakeFailureCase{"CertificateForAnotherHost", CServerKind::OtherHostName,
                              Failed2(platform::SEC_E_WRONG_PRINCIPAL)},
        CHandshakeFailureCase{"ExpiredCertificate", CServerKind::Expired, Failed2(platform::SEC_E_CERT_EXPIRED)},
        CHandshakeFailureCase{"UntrustedCertificate", CServerKind::SelfSigned, Failed2(platform::SEC_E_UNTRUSTED_ROOT)},
        CHandshakeFailureCase{"ProtocolBelowTls12", CServerKind::OnlyTls11,
                              Failed2(platform::SEC_E_UNSUPPORTED_FUNCTION)},
        CHandshakeFailureCase{"ServerClosesAtOnce", CServerKind::ClosesAtOnce, "Server disconnected unexpectedly."},
        CHandshakeFailureCase{"ServerNotSpeakingTls", CServerKind::NotTls, Failed2(platform::SEC_E_ILLEGAL_MESSAGE)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SspiInterfaceTest, StartsWithTheSystemStoreAndReleasesTwiceSafely) {
    CSspiInterface sspi;
    EXPECT_FALSE(sspi.m_credentialsAcquired);
    ASSERT_TRUE(sspi.Initialize());
    EXPECT_TRUE(sspi.m_credentialsAcquired);
    EXPECT_TRUE(sspi.m_hCredentials.IsAcquired());
    EXPECT_TRUE(sspi.Release());
    EXPECT_FALSE(sspi.m_credentialsAcquired);
    EXPECT_FALSE(sspi.m_hCredentials.IsAcquired());
    // A second Release has nothing to give back and still reports success, which lets cleanup code
    // call it without asking first.
    EXPECT_TRUE(sspi.Release());
}

TEST(SspiInterfaceTest, TrustStoreThatCannotBeReadFailsTheStart) {
    CTempDir dir;
    CSspiInterface sspi;
    // The folder was just made and is empty, so the file cannot exist. The path is set before
    // Initialize, which is the call that has to fail on it.
    sspi.SetTrustFile(dir.File("missing-ca.pem"));
    EXPECT_FALSE(sspi.Initialize());
    EXPECT_FALSE(sspi.m_credentialsAcquired);
    EXPECT_FALSE(sspi.m_hCredentials.IsAcquired());
    // After a failed start no handle is left half acquired, and Release is still allowed.
    EXPECT_TRUE(sspi.Release());
}

TEST(SspiInterfaceTest, ExplicitTrustFileIsTheOnlyAuthority) {
    CTempDir dir;
    CTestPki pki(dir.Path());
    const CTestCertificate good = pki.IssueServer("good", {"localhost"});
    CSspiInterface sspi;
    // This test does not set SSL_CERT_FILE, so the test's authority reaches the client through
    // this call.
    sspi.SetTrustFile(pki.CaFile());
    ASSERT_TRUE(sspi.Initialize());
    // Declared before the server, whose script refers to it, so that it is destroyed after the
    // server.
    platform::CEvent done(true);
    CTlsTestServer server(good, [&](CTlsTestPeer& peer) {
        if (peer.Handshake()) done.Wait(5000);
    });
    CTlsClient client(&sspi.m_hCredentials);
    EXPECT_TRUE(client.Connect("localhost", server.Port(), 2000)) << client.GetLastErrorText();
    done.Set();
    // The client was given the address of the credentials handle, so it disconnects before the
    // handle is released.
    client.Disconnect();
    sspi.Release();
}

TEST(TlsClientClosedTest, SendBeforeConnectFailsWith3012) {
    // This test never initializes the global credentials: the send has to fail because there is no
    // connection, before credentials could matter.
    CTlsClient client(&g_sspi.m_hCredentials);
    EXPECT_FALSE(SendText(client, "x"));
    EXPECT_EQ(client.GetLastErrorCode(), 3012);
    EXPECT_TRUE(client.Disconnect());
}
