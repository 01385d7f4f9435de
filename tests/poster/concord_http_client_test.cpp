/*
 * Posts documents through the HTTP client over real TLS to a processor run by the test itself,
 * inside a private network, and checks the bytes sent, the answer handed back, the error record
 * and the log. The fixture writes the host into the configuration and opens the shared session
 * g_hInternet before a test body runs; Post() then uses a new client per call on top of that
 * session. The trust store has to be in place before the session opens, because it is read at that
 * moment. Failures from the send onwards come back as a time-out whose text names the real cause,
 * while failures before it keep their own codes. The session, the configuration, the stop event
 * and the trust file are process-wide, so a test that changes one relies on the fixture or a guard
 * object to put it back.
 */
#include "server/concord_http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "foundation/config_store.h"
#include "foundation/files.h"
#include "foundation/interface_stop.h"
#include "platform/event.h"
#include "foundation/logger.h"
#include "platform/error_texts.h"
#include "platform/http_session.h"
#include "platform/small_thread.h"
#include "support/log_window.h"
#include "support/private_network.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/test_processor.h"
#include "support/wait.h"

namespace {

// Everything process-wide is arranged before main and before any thread: the
// private network, the working directory with the log folder, the
// configuration directory and the trust store that the product reads.
const CServerTestProcess& g_process = CServerTestProcess::Get();

// Rewrites the whole parameter file with the host as its third field and loads it again, so the
// next Post() sees it. A test that changes the host need not restore it, since SetUp() sets
// localhost each time.
void SetProcessorHost(const std::string& host) {
    WriteFileText(g_process.root + "/config/" + PARAMETERS_FILE_NAME, "2;8;" + host + ";Store1;Key1;Y;pw;N;Y;Partner;");
    g_configStore.LoadConfiguration();
}


// Holds its own values because the client they were read from is destroyed when Post() returns.
struct CPostOutcome {
    bool ok = false;
    CErrorInfo error;
    std::string response;
};

// Error and response are read whether or not the post succeeded, so a test can check the record of
// a failure and the zero code of a success. The client is local to the call, which lets several
// threads call this at once and share just the session and the configuration.
CPostOutcome Post(const std::string& document) {
    CConcordHttpClient client;
    CPostOutcome outcome;
    outcome.ok = client.PostRequest(document);
    outcome.error = client.GetLastErrorInfo();
    outcome.response = client.GetResponse();
    return outcome;
}

// A logged line as the file holds it after its time stamp.
std::string FileLine(const std::string& text) {
    // The bracket that ends the time stamp ties a match to the start of the logged text. Each line
    // feed gains a carriage return and one line end is added, so "x!\n" becomes "]x!\r\n\r\n": a
    // text with its own line feed is expected to leave an empty line behind it.
    std::string out = "]";
    for (const char c : text + "\n") {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Builds the text an error record should carry: the wording for the code, then in brackets the
// name of the call that failed. Tests compare the whole string, so a right code from the wrong
// step is still noticed.
std::string Text(std::uint32_t code, const std::string& context) {
    return platform::InternetErrorText(code) + "[" + context + "]";
}

constexpr char kDocument[] =
    "<Request StoreID=\"Store1\" StoreKey=\"Key1\" ApplicationID=\"Quorlan VH 3.12\"><SystemCheck /></Request>";

// Certificates are made once per suite, while the session, the host setting and the processor are
// renewed for each test. The parameterized fixtures below derive from it and share its static
// members.
class ConcordHttpClientTest : public ::testing::Test {
protected:
    // Runs again for each suite built on a derived fixture, in the same directories. That is why
    // existing directories are accepted and the trust file is overwritten rather than expected to
    // be absent.
    static void SetUpTestSuite() {
        std::filesystem::create_directories(g_process.root + "/pki");
        std::filesystem::create_directories(g_process.root + "/other-pki");
        s_pki = std::make_unique<CTestPki>(g_process.root + "/pki");
        s_otherPki = std::make_unique<CTestPki>(g_process.root + "/other-pki");
        std::filesystem::copy_file(s_pki->CaFile(), g_process.trustedCaFile,
                                   std::filesystem::copy_options::overwrite_existing);
        s_localhost = s_pki->IssueServer("localhost", {"localhost", "127.0.0.1"});
    }
    static void TearDownTestSuite() {
        s_pki.reset();
        s_otherPki.reset();
    }

    // The skip leaves before the session is opened, and the test body does not run then. The host
    // is set before the open so that a test starts with a complete configuration.
    void SetUp() override {
        if (!g_process.privateNetwork) GTEST_SKIP() << "no private network namespace: " << g_process.reason;
        g_interfaceStopEvent.Reset();
        SetProcessorHost("localhost");
        ASSERT_TRUE(g_hInternet.Open());
    }

    // Runs after a skipped SetUp() too, and some tests never start a processor, hence the null
    // check. The event is reset because the stop tests leave it set, which would otherwise reach
    // the next test's reads.
    void TearDown() override {
        if (m_processor) m_processor->Stop();
        g_hInternet.Close();
        g_interfaceStopEvent.Reset();
    }

    // Assigning the new processor destroys the previous one, so a reference returned earlier is
    // dead after the next call. A failed start is recorded without ending the test. With
    // maxTlsVersion at 0 the handshake may go up to TLS 1.3.
    CTestProcessor& StartProcessor(const CTestCertificate& certificate, int maxTlsVersion = 0) {
        m_processor = std::make_unique<CTestProcessor>(certificate);
        m_processor->SetMaxTlsVersion(maxTlsVersion);
        std::string error;
        EXPECT_TRUE(m_processor->Start(error)) << error;
        return *m_processor;
    }

    static inline std::unique_ptr<CTestPki> s_pki;
    static inline std::unique_ptr<CTestPki> s_otherPki;
    static inline CTestCertificate s_localhost;
    std::unique_ptr<CTestProcessor> m_processor;
};

}  // namespace

TEST_F(ConcordHttpClientTest, TheRequestOnTheWireIsTheProcessorsExactBytes) {
    CTestProcessor& processor = StartProcessor(s_localhost);
    CLogWindow log;
    const CPostOutcome outcome = Post(kDocument);
    ASSERT_TRUE(outcome.ok) << outcome.error.m_strText;
    EXPECT_EQ(outcome.response, "<Response/>");
    EXPECT_EQ(outcome.error.m_dwCode, 0u);

    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const CReceivedRequest& request = requests[0];
    EXPECT_EQ(request.requestLine, "POST /EFSNet.dll HTTP/1.0");
    // Sorted because the order of the headers is not part of the check. Comparing the full list
    // still fails on a missing header, a changed value or an extra one.
    std::vector<std::string> headers = request.headers;
    std::sort(headers.begin(), headers.end());
    const std::vector<std::string> expected = {
        "Content-Length: " + std::to_string(std::strlen(kDocument)),
        "Content-Type: text/xml",
        "Host: localhost",
    };
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(request.body, kDocument);
    // Head, the four bytes of the blank line and the document must add up to everything received,
    // so nothing such as a trailing line end may follow the body.
    EXPECT_EQ(request.raw.size(), request.raw.find("\r\n\r\n") + 4 + std::strlen(kDocument));

    // Neither the request nor the answer reaches the log.
    const std::string lines = log.Text();
    EXPECT_EQ(lines.find("SystemCheck"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Response/"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Simulating"), std::string::npos) << lines;
}

// ---- what a good answer becomes ---------------------------------------------

struct CBodyCase {
    const char* name;
    std::string body;
    // Byte offset in the body at which the processor pauses, or npos to send it in one go.
    std::size_t midBodyAt;
    std::string expected;
};
void PrintTo(const CBodyCase& c, std::ostream* os) { *os << c.name; }


class ConcordHttpClientBodyTest : public ConcordHttpClientTest, public ::testing::WithParamInterface<CBodyCase> {};

TEST_P(ConcordHttpClientBodyTest, AGoodAnswerIsHandedBackWithItsReplacements) {
    CProcessorAnswer answer;
    answer.body = GetParam().body;
    answer.midBodyAt = GetParam().midBodyAt;
    // The pause makes the client meet a body that is only partly there, so the result must not
    // depend on how the bytes are grouped on arrival.
    answer.delayMidBodyMs = GetParam().midBodyAt == std::string::npos ? 0 : 50;
    CTestProcessor& processor = StartProcessor(s_localhost);
    processor.QueueAnswer(answer);
    const CPostOutcome outcome = Post(kDocument);
    ASSERT_TRUE(outcome.ok) << outcome.error.m_strText;
    EXPECT_EQ(outcome.response, GetParam().expected);
    EXPECT_EQ(outcome.error.m_dwCode, 0u);
}

// Within 26 letters no letter repeats, as 7 and 26 share no factor, and each further run is
// shifted by one: index 0 gives A, 1 gives H, 26 gives B. The pattern repeats only after 676
// letters, so a lost or swapped chunk shows. It holds no plus, percent or NUL and therefore passes
// through unchanged.
std::string Varied(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('A' + (i * 7 + i / 26) % 26);
    return text;
}

// A read takes up to 4095 bytes. In NulEndsOnlyItsOwnChunk the body has 100 + 1 + 5000 = 5101
// bytes: the first read yields the 100 letters before the NUL, the second the remaining 1006,
// which are the last 1006 of the 5000, from offset 3994. The result has 1106 letters. The explicit
// length 12 in the case before it is needed because a plain literal would end at its NUL.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ConcordHttpClientBodyTest,
    ::testing::Values(
        CBodyCase{"PlusAndPercent", "a+b%20c", std::string::npos, "a b$20c"},
        CBodyCase{"NulEndsTheChunk", std::string("<R>ab\0cd</R>", 12), std::string::npos, "<R>ab"},
        // The NUL ends only the first read's share; the second read adds all of its own.
        CBodyCase{"NulEndsOnlyItsOwnChunk", Varied(100) + std::string(1, '\0') + Varied(5000), std::string::npos,
                  Varied(100) + Varied(5000).substr(5000 - (5101 - 4095))},
        CBodyCase{"ManyChunks", Varied(20000), std::string::npos, Varied(20000)},
        CBodyCase{"ArrivingInPieces", Varied(9000) + "+%", 3000, Varied(9000) + " $"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- every failure from the sending on is 12002 -----------------------------

struct CAnswerFault {
    const char* name;
    CProcessorAnswer answer;
    // Bound on silence set on the session before the post. Cases that fail by themselves use 5000
    // so that the bound plays no part; those whose fault is the silence use 300 to end quickly.
    std::uint32_t receiveTimeoutMs;
    std::string text;     // the error record's text
    std::string logLine;  // what the log shows for it
};
void PrintTo(const CAnswerFault& c, std::ostream* os) { *os << c.name; }


CProcessorAnswer Answer(int status, std::string body) {
    CProcessorAnswer answer;
    answer.status = status;
    answer.reason = status == 200 ? "OK" : "Failed";
    answer.body = std::move(body);
    return answer;
}

// The processor closes the connection after that many body bytes. The offset has to lie inside the
// body: the case with the marker sends 5000 of 13 + 6000 = 6013 bytes.
CProcessorAnswer CutAt(CProcessorAnswer answer, std::size_t at) {
    answer.midBodyAt = at;
    answer.closeMidBody = true;
    return answer;
}

// The rest of the body follows after the pause, so whether this is a fault depends on the receive
// bound: 3000 ms against 300 fails, 250 against 400 does not.
CProcessorAnswer PauseAt(CProcessorAnswer answer, std::size_t at, int ms) {
    answer.midBodyAt = at;
    answer.delayMidBodyMs = ms;
    return answer;
}

// Replaces only the status line. The rest stays a good answer with a marked body, so the status
// line alone is to blame and the marker shows if the body reaches the log.
CProcessorAnswer Garbled(const std::string& statusLine) {
    CProcessorAnswer answer = Answer(200, "<secret-body/>");
    answer.statusLine = statusLine;
    return answer;
}

// The request is still taken in and counted, which is how the fault test can expect exactly one
// request even here.
CProcessorAnswer Silent() {
    CProcessorAnswer answer;
    answer.noAnswer = true;
    return answer;
}

// The context is the status query, not the send or the read, because a malformed status line is
// noticed only when the status is asked for.
const std::string kBadStatusLine = Text(platform::ERROR_HTTP_INVALID_SERVER_RESPONSE, "HttpQueryInfo");

class ConcordHttpClientAnswerFaultTest : public ConcordHttpClientTest,
                                         public ::testing::WithParamInterface<CAnswerFault> {};

// The code is the same for every case, so the text and the log line are what tell the causes
// apart.
TEST_P(ConcordHttpClientAnswerFaultTest, IsReportedAsAProcessorTimeOut) {
    CTestProcessor& processor = StartProcessor(s_localhost);
    processor.QueueAnswer(GetParam().answer);
    ASSERT_TRUE(g_hInternet.SetReceiveTimeout(GetParam().receiveTimeoutMs));
    CLogWindow log;
    const CPostOutcome outcome = Post(kDocument);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(outcome.error.m_strText, GetParam().text);
    const std::string lines = log.Text();
    EXPECT_NE(lines.find(FileLine(GetParam().logLine)), std::string::npos) << lines;
    // One line, and never the body.
    EXPECT_EQ(lines.find("Simulating"), lines.rfind("Simulating")) << lines;
    EXPECT_EQ(lines.find("secret-body"), std::string::npos) << lines;
    // Exactly one request shows that a failed post is not repeated by the client; a second copy
    // could be processed twice.
    EXPECT_EQ(processor.Requests().size(), 1u);
}

// The status is judged before the body: a 503 that is also cut short is reported for its status,
// and a 302 is a failure rather than followed. A body of one NUL counts as empty because the NUL
// ends its chunk with no characters. Texts ending in their own line feed are the ones expected to
// leave an empty line in the log.
INSTANTIATE_TEST_SUITE_P(
    Faults, ConcordHttpClientAnswerFaultTest,
    ::testing::Values(
        CAnswerFault{"StatusNot200", Answer(500, "<secret-body/>"), 5000, "Status Code not '200'!",
                     "Simulating Timeout - Status Code not '200' Status 500= !\n"},
        CAnswerFault{"Redirect", Answer(302, ""), 5000, "Status Code not '200'!",
                     "Simulating Timeout - Status Code not '200' Status 302= !\n"},
        CAnswerFault{"EmptyBody", Answer(200, ""), 5000, "Empty Response!",
                     "Simulating Timeout - Response is empty!\n"},
        CAnswerFault{"BodyOfOnlyANul", Answer(200, std::string(1, '\0')), 5000, "Empty Response!",
                     "Simulating Timeout - Response is empty!\n"},
        CAnswerFault{"CutMidBody", CutAt(Answer(200, "<secret-body>" + Varied(6000)), 5000), 5000,
                     Text(platform::ERROR_INTERNET_CONNECTION_ABORTED, "InternetReadFile"),
                     "Simulating Timeout - InternetReadFile " +
                         Text(platform::ERROR_INTERNET_CONNECTION_ABORTED, "InternetReadFile")},
        CAnswerFault{"CutMidBodyWithBadStatus", CutAt(Answer(503, Varied(6000)), 5000), 5000,
                     "Status Code not '200'!", "Simulating Timeout - Status Code not '200' Status 503= !\n"},
        CAnswerFault{"NoAnswer", Silent(), 300, Text(platform::ERROR_INTERNET_TIMEOUT, "HttpSendRequest"),
                     "Simulating Timeout - HttpSendRequest " + Text(platform::ERROR_INTERNET_TIMEOUT, "HttpSendRequest")},
        CAnswerFault{"StallMidBody", PauseAt(Answer(200, Varied(6000)), 100, 3000), 300,
                     Text(platform::ERROR_INTERNET_TIMEOUT, "InternetReadFile"),
                     "Simulating Timeout - InternetReadFile " +
                         Text(platform::ERROR_INTERNET_TIMEOUT, "InternetReadFile")},
        // Only a well-formed HTTP/1.x status line with 200 is an answer.
        CAnswerFault{"GarbledStatusLine", Garbled("HTTP/garbage"), 5000, kBadStatusLine,
                     "Simulating Timeout - HttpQueryInfo " + kBadStatusLine},
        CAnswerFault{"StatusLineOfAnotherVersion", Garbled("HTTP/2.0 200 OK"), 5000, kBadStatusLine,
                     "Simulating Timeout - HttpQueryInfo " + kBadStatusLine},
        CAnswerFault{"StatusGluedToItsReason", Garbled("HTTP/1.0 200OK"), 5000, kBadStatusLine,
                     "Simulating Timeout - HttpQueryInfo " + kBadStatusLine}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConcordHttpClientTest, TheReceiveBoundIsOnSilenceNotOnTheWholeAnswer) {
    // Two pauses of 250 ms each: the answer takes longer than the 400 ms bound
    // but is never silent that long.
    CProcessorAnswer answer = PauseAt(Answer(200, Varied(3000)), 1000, 250);
    answer.delayBeforeHeadersMs = 250;
    CTestProcessor& processor = StartProcessor(s_localhost);
    processor.QueueAnswer(answer);
    ASSERT_TRUE(g_hInternet.SetReceiveTimeout(400));
    const CPostOutcome outcome = Post(kDocument);
    ASSERT_TRUE(outcome.ok) << outcome.error.m_strText;
    EXPECT_EQ(outcome.response, Varied(3000));
}

TEST_F(ConcordHttpClientTest, AHandshakeThatNeverEndsIsBoundBySendTimeOut) {
    // A listener that never accepts: the kernel completes the TCP handshake,
    // nobody answers the TLS one.
    const int fd = ListenWithoutAccepting(443, INADDR_LOOPBACK, 4);
    ASSERT_GE(fd, 0);
    // The address matches the IPv4 loopback the listener is bound to, so the result does not hang
    // on how localhost resolves.
    SetProcessorHost("127.0.0.1");
    ASSERT_TRUE(g_hInternet.SetSendTimeout(300));
    const auto started = std::chrono::steady_clock::now();
    const CPostOutcome outcome = Post(kDocument);
    const auto took = std::chrono::steady_clock::now() - started;
    close(fd);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(outcome.error.m_strText, Text(platform::ERROR_INTERNET_TIMEOUT, "HttpSendRequest"));
    // Far above the 300 ms bound to allow for a slow machine, yet low enough to catch a handshake
    // that waits without limit.
    EXPECT_LT(took, std::chrono::seconds(5));
}

// ---- failures of the connection and of TLS are 12002 too ---------------------

TEST_F(ConcordHttpClientTest, AHostThatIsNotThereFailsTheSend) {
    // No processor is started here, so localhost refuses the connection. The .invalid domain is
    // reserved and never resolves, which separates a failed lookup from a failed connection.
    struct CCase {
        const char* host;
        std::uint32_t code;
    };
    // Inside the private network only loopback exists: 192.0.2.1 has no route.
    const CCase cases[] = {
        {"localhost", platform::ERROR_INTERNET_CANNOT_CONNECT},
        {"192.0.2.1", platform::ERROR_INTERNET_CANNOT_CONNECT},
        {"no-such-host.invalid", platform::ERROR_INTERNET_NAME_NOT_RESOLVED},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.host);
        SetProcessorHost(c.host);
        CLogWindow log;
        const CPostOutcome outcome = Post(kDocument);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_TIMEOUT);
        EXPECT_EQ(outcome.error.m_strText, Text(c.code, "HttpSendRequest"));
        const std::string lines = log.Text();
        EXPECT_NE(lines.find(FileLine("Simulating Timeout - HttpSendRequest " + Text(c.code, "HttpSendRequest"))),
                  std::string::npos)
            << lines;
    }
}

struct CTlsFault {
    const char* name;
    // A number rather than a certificate, because the parameters are built before SetUpTestSuite()
    // has made the authorities that issue it.
    int certificate;  // see Certificate()
    int maxTlsVersion;
    std::uint32_t code;
};
void PrintTo(const CTlsFault& c, std::ostream* os) { *os << c.name; }


class ConcordHttpClientTlsFaultTest : public ConcordHttpClientTest, public ::testing::WithParamInterface<CTlsFault> {
protected:
    // Each faulty certificate has one thing wrong: 0 has a trusted issuer but another name, 1 and
    // 2 the right name but no trusted issuer, 3 the right name and issuer but a validity that is
    // over. Other values give the good certificate, which leaves the TLS version as the only
    // fault.
    CTestCertificate Certificate(int which) {
        switch (which) {
            case 0: return s_pki->IssueServer("other-host", {"processor.test"});
            case 1: return s_otherPki->IssueServer("untrusted", {"localhost"});
            case 2: return CTestPki::SelfSigned(g_process.root, "self-signed", {"localhost"});
            case 3: return s_pki->IssueServer("expired", {"localhost"}, -30, -1);
            default: return s_localhost;
        }
    }
};

TEST_P(ConcordHttpClientTlsFaultTest, NothingIsAcceptedAndThePostCountsAsATimeOut) {
    CTestProcessor& processor = StartProcessor(Certificate(GetParam().certificate), GetParam().maxTlsVersion);
    CLogWindow log;
    const CPostOutcome outcome = Post(kDocument);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(outcome.error.m_strText, Text(GetParam().code, "HttpSendRequest"));
    EXPECT_NE(log.Text().find(FileLine("Simulating Timeout - HttpSendRequest " + Text(GetParam().code, "HttpSendRequest"))),
              std::string::npos);
    // Together these two checks place the refusal inside the handshake: the processor was reached
    // once, the document never went out, and no second attempt with weaker checks was made.
    EXPECT_TRUE(processor.Requests().empty());
    EXPECT_EQ(processor.Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ConcordHttpClientTlsFaultTest,
    ::testing::Values(CTlsFault{"AnotherHostsName", 0, 0, platform::ERROR_INTERNET_SEC_CERT_CN_INVALID},
                      CTlsFault{"UntrustedAuthority", 1, 0, platform::ERROR_INTERNET_INVALID_CA},
                      CTlsFault{"SelfSigned", 2, 0, platform::ERROR_INTERNET_INVALID_CA},
                      CTlsFault{"Expired", 3, 0, platform::ERROR_INTERNET_SEC_CERT_DATE_INVALID},
                      CTlsFault{"OnlyTls11", 4, TLS1_1_VERSION, platform::ERROR_INTERNET_SECURE_CHANNEL_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one trust store for the session, every post verified in full -----------

// Puts `text` into the trust store file for one test and reopens the session,
// so it is read; the test CA alone (`caFile`) again afterwards.
class CTrustFile {
public:
    // The file is written before the session is reopened, since an open session keeps the store it
    // has read. EXPECT is used because ASSERT returns from the function and does not compile in a
    // constructor or destructor.
    CTrustFile(const std::string& text, std::string caFile) : m_caFile(std::move(caFile)) {
        WriteFileText(g_process.trustedCaFile, text);
        g_hInternet.Close();
        EXPECT_TRUE(g_hInternet.Open());
    }
    // Restores the file first and reopens afterwards, so the session in use next trusts the test
    // authority again. Without it later tests of the suite would open with the changed file, as it
    // is copied only once per suite.
    ~CTrustFile() {
        std::filesystem::copy_file(m_caFile, g_process.trustedCaFile, std::filesystem::copy_options::overwrite_existing);
        g_hInternet.Close();
        EXPECT_TRUE(g_hInternet.Open());
    }

private:
    std::string m_caFile;
};

// The parameter is the highest TLS version the processor offers, as resumption works differently
// in 1.2 and 1.3.
class ConcordHttpClientResumeTest : public ConcordHttpClientTest, public ::testing::WithParamInterface<int> {};

// Each post has a connection of its own; from the second one on it resumes
// the TLS session of an earlier post, also when many resume at once (each
// from a session object of its own: ThreadSanitizer watches that). A session
// closed and opened again forgets what it kept.
TEST_P(ConcordHttpClientResumeTest, PostsResumeTheTlsSessionOfAnEarlierPostOnConnectionsOfTheirOwn) {
    CTestProcessor& processor = StartProcessor(s_localhost, GetParam());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post(kDocument).ok) << i;
    EXPECT_EQ(processor.Connections(), 3);
    // The first post has nothing to resume, the two after it do: three connections, two resumed.
    EXPECT_EQ(processor.ResumedHandshakes(), 2);

    constexpr int kAtOnce = 8;
    std::vector<CPostOutcome> outcomes(kAtOnce);
    std::vector<std::thread> posts;
    // The vector has its full size before the threads start and each writes only its own element,
    // so no lock is needed; the results are read after the joins.
    for (int i = 0; i < kAtOnce; ++i) posts.emplace_back([&outcomes, i] { outcomes[i] = Post(kDocument); });
    for (std::thread& post : posts) post.join();
    for (const CPostOutcome& outcome : outcomes) EXPECT_TRUE(outcome.ok) << outcome.error.m_strText;
    EXPECT_EQ(processor.Connections(), 3 + kAtOnce);
    // The eight parallel posts must all resume, making 10 of 11 connections.
    EXPECT_EQ(processor.ResumedHandshakes(), 2 + kAtOnce);

    g_hInternet.Close();
    ASSERT_TRUE(g_hInternet.Open());
    ASSERT_TRUE(Post(kDocument).ok);
    EXPECT_EQ(processor.Connections(), 4 + kAtOnce);
    // The post after reopening adds a twelfth connection but no resumption, so the count stays at
    // 10.
    EXPECT_EQ(processor.ResumedHandshakes(), 2 + kAtOnce);
}

INSTANTIATE_TEST_SUITE_P(Versions, ConcordHttpClientResumeTest, ::testing::Values(0, TLS1_2_VERSION),
                         [](const auto& info) { return info.param == 0 ? std::string("Tls13") : std::string("Tls12"); });

// Takes this fixture only for Certificate(). As a TEST_F it has no parameter, so GetParam() must
// not be called here.
TEST_F(ConcordHttpClientTlsFaultTest, AServerThatChangesItsCertificateIsVerifiedAgainstTheSharedStore) {
    const struct {
        int certificate;
        std::uint32_t code;
    } cases[] = {{0, platform::ERROR_INTERNET_SEC_CERT_CN_INVALID}, {1, platform::ERROR_INTERNET_INVALID_CA}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        StartProcessor(s_localhost);
        ASSERT_TRUE(Post(kDocument).ok);
        ASSERT_TRUE(Post(kDocument).ok);  // a TLS session of this host is kept now
        // Stopped before the replacement starts, because the new processor takes over the same
        // host and port. The client now holds a TLS session from the good certificate, which must
        // not let the changed one through.
        m_processor->Stop();
        CTestProcessor& changed = StartProcessor(Certificate(c.certificate));
        const CPostOutcome outcome = Post(kDocument);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.m_strText, Text(c.code, "HttpSendRequest"));
        EXPECT_TRUE(changed.Requests().empty());
        m_processor->Stop();
    }
}

TEST_F(ConcordHttpClientTest, ASystemSizedBundleIsReadOnceAndTrustsOnlyWhatItHolds) {
    const std::string system = ReadFileText("/etc/ssl/certs/ca-certificates.crt");
    if (system.empty()) GTEST_SKIP() << "no system CA bundle";
    CTestProcessor& processor = StartProcessor(s_localhost);
    {
        // The test CA among a hundred and more others, last.
        CTrustFile bundle(system + "\n" + ReadFileText(s_pki->CaFile()), s_pki->CaFile());
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(Post(kDocument).ok) << i;
        // Read when the session opened: a bundle changed since changes nothing.
        WriteFileText(g_process.trustedCaFile, system);
        EXPECT_TRUE(Post(kDocument).ok);
    }
    {
        // The first guard has already gone out of scope, so the file was restored and the session
        // reopened before this one writes its own bundle.
        CTrustFile withoutTheTestCa(system, s_pki->CaFile());
        const CPostOutcome outcome = Post(kDocument);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.m_strText, Text(platform::ERROR_INTERNET_INVALID_CA, "HttpSendRequest"));
    }
    // Three posts plus the one after the file changed; the post without the test authority must
    // not add a request.
    EXPECT_EQ(processor.Requests().size(), 4u);
}

TEST_F(ConcordHttpClientTest, ATrustStoreThatCannotBeReadFailsEveryHandshake) {
    CTestProcessor& processor = StartProcessor(s_localhost);
    const std::string missing = g_process.root + "/no-such-bundle.pem";
    ::setenv("SSL_CERT_FILE", missing.c_str(), 1);
    // The path is taken from the environment when the session opens, so the variable is changed
    // only around this call.
    g_hInternet.Close();
    const bool opened = g_hInternet.Open();
    ::setenv("SSL_CERT_FILE", g_process.trustedCaFile.c_str(), 1);
    // Checked after the variable is restored, so a failure here does not leave the wrong path to
    // later tests. Opening succeeds without a readable store; the lack shows in each handshake
    // instead.
    ASSERT_TRUE(opened);
    for (int i = 0; i < 2; ++i) {
        const CPostOutcome outcome = Post(kDocument);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_TIMEOUT);
        EXPECT_EQ(outcome.error.m_strText, Text(platform::ERROR_INTERNET_SECURE_CHANNEL_ERROR, "HttpSendRequest"));
    }
    EXPECT_TRUE(processor.Requests().empty());
}

// ---- a post on the sender threads' small stack --------------------------------

TEST_F(ConcordHttpClientTest, APostFitsTheSmallThreadStackWithHalfOfItToSpare) {
    StartProcessor(s_localhost);
    // A stack of the sender threads' size, painted, with a guard page under
    // it: an overflow faults, and the paint shows how deep the post went.
    const std::size_t size = platform::SMALL_THREAD_STACK_BYTES;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // One page more than the stack. Stacks grow towards lower addresses, so the extra page at the
    // low end becomes the guard and the usable stack starts just above it.
    void* mapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    ASSERT_EQ(::mprotect(mapping, page, PROT_NONE), 0);
    auto* stack = static_cast<unsigned char*>(mapping) + page;
    // Painted before the thread exists, since from then on the thread's own writes are what is
    // measured.
    std::memset(stack, 0xA5, size);

    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstack(&attributes, stack, size), 0);
    struct CRun {
        CPostOutcome outcome;
    } run;
    pthread_t thread;
    // The lambda captures nothing, as only then does it convert to the plain function pointer
    // pthreads wants; the result travels through the argument. It is read after the join, when the
    // thread no longer writes to it.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      static_cast<CRun*>(arg)->outcome = Post(kDocument);
                      return nullptr;
                  },
                  &run),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // Counts from the low end, which the thread reaches last, up to the first byte that lost its
    // paint. With 1000 bytes of which 700 are untouched, 300 were used. What the thread library
    // itself places on the stack is included.
    std::size_t untouched = 0;
    while (untouched < size && stack[untouched] == 0xA5) ++untouched;
    ::munmap(mapping, size + page);

    EXPECT_TRUE(run.outcome.ok) << run.outcome.error.m_strText;
    const std::size_t used = size - untouched;
    std::printf("a post used %zu of %zu stack bytes\n", used, size);
    EXPECT_LT(used, size / 2);
}

// ---- failures before anything is sent keep their own codes ------------------

TEST_F(ConcordHttpClientTest, AClosedSessionFailsBeforeAnythingIsSent) {
    CTestProcessor& processor = StartProcessor(s_localhost);
    g_hInternet.Close();
    CLogWindow log;
    const CPostOutcome outcome = Post(kDocument);
    EXPECT_FALSE(outcome.ok);
    // The code is the session's own and not a time-out, and no simulated time-out is logged:
    // nothing was sent, so there is nothing whose outcome is in doubt.
    EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_EQ(outcome.error.m_strText, Text(platform::ERROR_INTERNET_INCORRECT_HANDLE_TYPE, "InternetConnect"));
    EXPECT_EQ(log.Text().find("Simulating"), std::string::npos);
    EXPECT_EQ(processor.Connections(), 0);

    // Open again, posts go out again.
    ASSERT_TRUE(g_hInternet.Open());
    EXPECT_TRUE(Post(kDocument).ok);
    EXPECT_EQ(processor.Requests().size(), 1u);
}

TEST_F(ConcordHttpClientTest, AHostSettingThatIsNoHostNameIsNeverTurnedIntoAUrl) {
    CTestProcessor& processor = StartProcessor(s_localhost);
    // These carry a path and query, a user part, a port, a space, empty labels and a leading
    // hyphen. Several would reach the running processor if the setting were pasted into a URL, so
    // the connection count of 0 below is part of the proof.
    for (const char* host : {"localhost/EFSNet.dll?x=", "user@localhost", "localhost:8443", "local host", "..",
                             "-localhost"}) {
        SCOPED_TRACE(host);
        SetProcessorHost(host);
        const CPostOutcome outcome = Post(kDocument);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_INVALID_URL);
        EXPECT_EQ(outcome.error.m_strText, Text(platform::ERROR_INTERNET_INVALID_URL, "InternetConnect"));
    }
    EXPECT_EQ(processor.Connections(), 0);
}

// ---- the host is read for every post ----------------------------------------

TEST_F(ConcordHttpClientTest, ChangingTheHostBetweenTwoPostsSendsTheSecondToTheNewHost) {
    CTestProcessor& processor = StartProcessor(s_localhost);
    ASSERT_TRUE(Post(kDocument).ok);
    SetProcessorHost("127.0.0.1");
    ASSERT_TRUE(Post(kDocument).ok);
    // Fails at the lookup, so the processor still ends up with two requests; a client that fell
    // back to an earlier host would make it three.
    SetProcessorHost("no-such-host.invalid");
    EXPECT_FALSE(Post(kDocument).ok);

    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Returns the whole header line, or an empty string when there is none, which then fails the
    // comparison.
    auto hostOf = [](const CReceivedRequest& request) {
        for (const auto& line : request.headers) {
            if (line.starts_with("Host: ")) return line;
        }
        return std::string();
    };
    EXPECT_EQ(hostOf(requests[0]), "Host: localhost");
    EXPECT_EQ(hostOf(requests[1]), "Host: 127.0.0.1");
}

// ---- the interface stop event ends the read ---------------------------------

TEST_F(ConcordHttpClientTest, AStopWhileTheBodyIsStillComingFailsThePostAtOnceAsATimeOut) {
    // Part of an answer is no answer: half an approval without its reference
    // number must become a reversal, never a reply.
    const std::string body = Varied(1000) + Varied(60000);
    CProcessorAnswer answer = Answer(200, body);
    answer.midBodyAt = 1000;
    // Holds the rest back until ReleaseMidBody() instead of for a fixed time, so the post cannot
    // end by the body arriving.
    answer.holdMidBody = true;
    CTestProcessor& processor = StartProcessor(s_localhost);
    processor.QueueAnswer(answer);

    CPostOutcome outcome;
    platform::CEvent done(true, false);
    std::thread poster([&outcome, &done] {
        outcome = Post(kDocument);
        done.Set();
    });
    // The stop must fall into the reading of the body. Set earlier it could meet the post inside
    // its send, which a stop does not cut short.
    ASSERT_TRUE(processor.WaitForMidBody(10000));
    g_interfaceStopEvent.Set();
    // Ended by the stop itself: the rest of the body is still held back.
    const bool endedByStop = done.Wait(10000);
    // Released whatever the wait returned, so the poster can finish and be joined. The result of
    // the wait is asserted only after the join, because destroying a thread that is still joinable
    // ends the process.
    processor.ReleaseMidBody();
    poster.join();
    ASSERT_TRUE(endedByStop);

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_TIMEOUT);
    EXPECT_NE(outcome.error.m_strText.find("InternetReadFile"), std::string::npos) << outcome.error.m_strText;
}

TEST_F(ConcordHttpClientTest, AStopWhileThePostWaitsForTheAnswerWakesItButDoesNotCutItShort) {
    // The wait wakes on the stop; a post inside its send still ends only by
    // the answer or its bounds.
    CProcessorAnswer answer = Answer(200, "<Late/>");
    // Long enough for the stop to be set while the post still waits for its headers.
    answer.delayBeforeHeadersMs = 400;
    CTestProcessor& processor = StartProcessor(s_localhost);
    processor.QueueAnswer(answer);
    CPostOutcome outcome;
    std::thread poster([&outcome] { outcome = Post(kDocument); });
    // Kept in a variable and asserted after the join, so a failed wait does not leave the function
    // with the thread running.
    const bool reached = WaitUntil([&processor] { return processor.RequestCount() > 0; }, 10000);
    g_interfaceStopEvent.Set();
    poster.join();
    ASSERT_TRUE(reached) << "the post never reached the processor";
    ASSERT_TRUE(outcome.ok) << outcome.error.m_strText;
    EXPECT_EQ(outcome.response, "<Late/>");
}

TEST_F(ConcordHttpClientTest, TheStopEventDoesNotTurnABadStatusIntoSuccess) {
    CTestProcessor& processor = StartProcessor(s_localhost);
    processor.QueueAnswer(Answer(500, Varied(9000)));
    // Set before the post starts, so the stop is already there when the status is looked at. The
    // bad status must still decide the error text, and the post must not pass for a success.
    g_interfaceStopEvent.Set();
    const CPostOutcome outcome = Post(kDocument);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.m_dwCode, platform::ERROR_INTERNET_TIMEOUT);
    EXPECT_EQ(outcome.error.m_strText, "Status Code not '200'!");
}

// ---- many posts at once ------------------------------------------------------

TEST_F(ConcordHttpClientTest, ManyPostersRunAtOnceOnTheOneSession) {
    CTestProcessor& processor = StartProcessor(s_localhost);
    CProcessorAnswer answer = Answer(200, "<R>+</R>");
    // Keeps the posts overlapping; without a delay the first could be over before the last has
    // started.
    answer.delayBeforeHeadersMs = 100;
    // A default rather than a queued answer, as it has to serve all eight requests.
    processor.SetDefaultAnswer(answer);
    constexpr int kPosters = 8;
    std::vector<CPostOutcome> outcomes(kPosters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPosters; ++i) {
        threads.emplace_back([&outcomes, i] { outcomes[i] = Post("<Request n=\"" + std::to_string(i) + "\"/>"); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.ok) << outcome.error.m_strText;
        // The plus comes back as a space, so this also shows that the replacement works on each
        // poster's own response.
        EXPECT_EQ(outcome.response, "<R> </R>");
    }
    EXPECT_EQ(processor.Requests().size(), static_cast<std::size_t>(kPosters));
}
