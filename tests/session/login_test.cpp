// The opening of a session over real sockets: the greeting, the checks of
// the login reply in their order, the answers, and the listener's limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/crypto_service.h"
#include "server/client_session.h"
#include "session/session_fixture.h"
#include "support/capi_client.h"

namespace {

// Calling Get() here brings up the shared test process during static initialisation, before the
// first test runs. The tests call Get() themselves, so the reference is kept only for that effect.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

// Marks of a login reply: the challenge answer stands between 0x1E and 0x1F, the key block between
// 0x11 and 0x12, and 0x03 ends the reply. They are std::string objects so that + can join them
// with literals.
const std::string RS = "\x1E", US = "\x1F", KB = "\x11", KE = "\x12", ETX = "\x03";

// Lowers only A to F, which is enough for hex text: 'B' - 'A' + 'a' gives 'b', and digits pass
// unchanged. Text without such letters comes back equal to the input, which the caller has to
// allow for.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

TEST_F(ListenerTest, GreetingCarriesThePublicKeyAndAFreshChallengeInClear) {
    auto first = Connected();
    auto second = Connected();
    CPosFrame a, b;
    ASSERT_TRUE(first->ReadGreeting(a));
    ASSERT_TRUE(second->ReadGreeting(b));
    EXPECT_EQ(a.mode, '0');
    EXPECT_EQ(a.Code(), 0);
    EXPECT_EQ(a.Status(), "Success");
    EXPECT_EQ(a.Field("ResponseOrigin"), "Server");
    // The whole text is compared, so the order counts as well: the prompt, the public key directly
    // after it, then the challenge in hex between 0x1E and 0x1F.
    EXPECT_EQ(a.Text(), "CONNECTED to TVK_IP! -- Password ?" + g_crypto.GetPublicKeyText() + RS +
                            ToHex(first->Challenge()) + US);
    // An equal pair would mean that an answer worked out for one connection also fits another.
    EXPECT_NE(first->Challenge(), second->Challenge());
}

TEST_F(ListenerTest, GoodLoginIsVerifiedWithTheKeyBlockEncryptedAsProof) {
    auto client = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    ASSERT_TRUE(client->SendRaw(client->LoginReply("")));
    ASSERT_TRUE(client->ReadFrame(result));
    // The field holds the code as six digits, while Code() gives the same value as a number, here
    // 2000.
    EXPECT_EQ(result.Field("TVKXReturnCode"), "002000");
    EXPECT_EQ(result.Status(), "Success");
    EXPECT_EQ(result.Text(), "Login Verified." + RS + client->ExpectedProofHex() + US);
}

TEST_F(ListenerTest, LoginReplyInSeveralPiecesIsCollectedUntilItsEnd) {
    auto client = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    const std::string reply = client->LoginReply("");
    ASSERT_TRUE(client->SendRaw(reply.substr(0, 5)));
    // The behaviour is the pause itself: the next piece comes after the
    // session's one-second receive has ended empty once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    // The pieces cover characters 0 to 4, 5 to 44 and 45 to the end. The 0x03 is the last
    // character of the reply, so it travels only in the third piece.
    ASSERT_TRUE(client->SendRaw(reply.substr(5, 40)));
    EXPECT_FALSE(client->ReadFrame(result, 1200)) << "answered before the 0x03: " << result.text;
    ASSERT_TRUE(client->SendRaw(reply.substr(45)));
    ASSERT_TRUE(client->ReadFrame(result));
    EXPECT_EQ(result.Code(), 2000);
}

// One login reply and its answer.
struct LoginCase {
    const char* name;
    bool usePassword;
    const char* password;
    // Builds the reply when the test runs, not when the case is listed: the answer depends on the
    // challenge of this one connection, so the greeting must have been read first.
    std::function<std::string(CPosClient&)> reply;
    int code;
    const char* text;
};

const char kChallengeFailed[] = "Password Failed!(Challenge/Response) -- Disconnecting.";
const char kPasswordFailed[] = "Password Failed!(Client/Server) -- Disconnecting.";
const char kUpgrade[] = "Requires TVKClientX Upgrade to 3.xx or Above. - Failed! -- Disconnecting.";
const char kVerified[] = "Login Verified.";

// The well-formed answer part, 32 hex digits between their two marks. It is valid only for the
// client it was built from.
std::string Answer(CPosClient& c) { return RS + c.ChallengeAnswerHex() + US; }
std::string Block(CPosClient& c) { return KB + c.KeyBlockHex() + KE; }

class LoginReplyTest : public ListenerTest, public ::testing::WithParamInterface<LoginCase> {
protected:
    // The case's password settings are stored before ListenerTest::SetUp() runs, so that they are
    // already in place for whatever the base fixture prepares from them.
    void SetUp() override {
        m_usePassword = GetParam().usePassword;
        m_password = GetParam().password;
        ListenerTest::SetUp();
    }
};

TEST_P(LoginReplyTest, IsAnsweredWithItsResultAndTheFailuresEndTheConnection) {
    const LoginCase& c = GetParam();
    auto client = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    ASSERT_TRUE(client->SendRaw(c.reply(*client)));
    ASSERT_TRUE(client->ReadFrame(result));
    EXPECT_EQ(result.Code(), c.code);
    EXPECT_EQ(result.mode, '0');
    const std::string text = result.Text();
    // Only the beginning is compared, because a verified login goes on with the proof after the
    // message. substr() does not throw on a shorter text; the comparison then simply fails.
    EXPECT_EQ(text.substr(0, std::string(c.text).size()), c.text);
    // A login with code 2000 leaves the connection open for the session, so the error status and
    // the close are expected for the other codes only.
    if (c.code != 2000) {
        EXPECT_EQ(result.Status(), "Error");
        EXPECT_TRUE(client->WaitForClose(3000));
    }
}

// The cases fix the order of the checks as answer, password, key block. A reply of the password
// alone gives 2010, a wrong password without a key block gives 2009, and the right password
// without one gives 2020. Each name becomes part of a test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, LoginReplyTest,
    ::testing::Values(
        LoginCase{"NoAnswer", false, "", [](CPosClient& c) { return Block(c) + ETX; }, 2010, kChallengeFailed},
        LoginCase{"AnswerWithoutItsEnd", false, "",
                  [](CPosClient& c) { return Block(c) + RS + c.ChallengeAnswerHex() + ETX; }, 2010, kChallengeFailed},
        LoginCase{"WrongAnswer", false, "",
                  [](CPosClient& c) {
                      std::string a = c.ChallengeAnswerHex();
                      // The swap yields a different digit whatever stood there: '0' becomes '1',
                      // and '7' or 'C' becomes '0'. The answer keeps its length and stays valid
                      // hex, so only its value is wrong.
                      a[0] = a[0] == '0' ? '1' : '0';
                      return RS + a + US + Block(c) + ETX;
                  },
                  2010, kChallengeFailed},
        LoginCase{"OnlyTheLastByteOfTheAnswerDiffers", false, "",
                  [](CPosClient& c) {
                      std::string a = c.ChallengeAnswerHex();
                      // A difference in the last digit alone shows that the comparison runs to the
                      // end of the answer.
                      a.back() = a.back() == '0' ? '1' : '0';
                      return RS + a + US + Block(c) + ETX;
                  },
                  2010, kChallengeFailed},
        LoginCase{"TheGreetingsOwnChallengeAsTheAnswer", false, "",
                  [](CPosClient& c) { return RS + ToHex(c.Challenge()) + US + Block(c) + ETX; }, 2010,
                  kChallengeFailed},
        LoginCase{"LowerCaseAnswer", false, "",
                  [](CPosClient& c) {
                      // Made until the answer holds a letter digit to lower.
                      const std::string a = c.ChallengeAnswerHex();
                      std::string lower = Lower(a);
                      // An answer made of decimal digits alone has nothing to lower and would
                      // still be the right one. Its first character then becomes 'a', so the reply
                      // differs from the expected text in this case too.
                      if (lower == a) lower[0] = 'a' == a[0] ? 'b' : 'a';
                      return RS + lower + US + Block(c) + ETX;
                  },
                  2010, kChallengeFailed},
        LoginCase{"AnswerOf34Digits", false, "",
                  [](CPosClient& c) { return RS + c.ChallengeAnswerHex() + "00" + US + Block(c) + ETX; }, 2010,
                  kChallengeFailed},
        LoginCase{"AnswerOver256Characters", false, "",
                  [](CPosClient& c) { return RS + c.ChallengeAnswerHex() + std::string(240, '0') + US + Block(c) + ETX; },
                  2010, kChallengeFailed},
        LoginCase{"NoKeyBlock", false, "", [](CPosClient& c) { return Answer(c) + ETX; }, 2020, kUpgrade},
        LoginCase{"KeyBlockWithoutItsEnd", false, "", [](CPosClient& c) { return Answer(c) + KB + "00" + ETX; }, 2020,
                  kUpgrade},
        LoginCase{"PasswordExact", true, "Se3ret", [](CPosClient& c) { return Answer(c) + Block(c) + "Se3ret" + ETX; },
                  2000, kVerified},
        LoginCase{"PasswordLastCharacterDiffers", true, "Se3ret",
                  [](CPosClient& c) { return Answer(c) + Block(c) + "Se3rex" + ETX; }, 2009, kPasswordFailed},
        LoginCase{"PasswordInAnotherCase", true, "Se3ret",
                  [](CPosClient& c) { return Answer(c) + Block(c) + "SE3RET" + ETX; }, 2009, kPasswordFailed},
        LoginCase{"PasswordElsewhere", true, "Se3ret",
                  [](CPosClient& c) { return "Se3ret" + Answer(c) + Block(c) + ETX; }, 2009, kPasswordFailed},
        LoginCase{"PasswordMissing", true, "Se3ret", [](CPosClient& c) { return Answer(c) + Block(c) + ETX; }, 2009,
                  kPasswordFailed},
        LoginCase{"NothingButThePasswordBeforeTheEnd", true, "Se3ret", [](CPosClient&) { return "Se3ret" + ETX; }, 2010,
                  kChallengeFailed},
        LoginCase{"WrongPasswordWinsOverAMissingKeyBlock", true, "Se3ret",
                  [](CPosClient& c) { return Answer(c) + "nope" + ETX; }, 2009, kPasswordFailed},
        LoginCase{"RightPasswordWithoutKeyBlock", true, "Se3ret",
                  [](CPosClient& c) { return Answer(c) + "Se3ret" + ETX; }, 2020, kUpgrade},
        LoginCase{"EmptyPasswordPassesAnyReply", true, "", [](CPosClient& c) { return Answer(c) + Block(c) + ETX; },
                  2000, kVerified},
        LoginCase{"PasswordNotAskedFor", false, "Se3ret",
                  [](CPosClient& c) { return Answer(c) + Block(c) + ETX; }, 2000, kVerified},
        LoginCase{"BytesAfterTheEndDoNotCount", true, "Se3ret",
                  [](CPosClient& c) { return Answer(c) + Block(c) + "Se3ret" + ETX + "trailing"; }, 2000, kVerified}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.name); });

// A crypto service whose login steps fail on demand; everything else is the
// process's own.
class CFailingLoginCrypto : public CCryptoService {
public:
    // The flags are read on each call, so one object can serve several cases in turn, each setting
    // the flags before it connects.
    bool failRandom = false;
    bool failEncryption = false;
    bool failDigest = false;
    bool GenerateRandom(std::uint32_t length, std::uint8_t* buffer) override {
        // With the flag set, && stops before the real service is called, so the caller gets false
        // and the buffer stays untouched. The other two overrides work the same way.
        return !failRandom && g_crypto.GenerateRandom(length, buffer);
    }
    bool EncryptChallenge(std::uint8_t* data, std::uint32_t* length, std::uint32_t bufferLength) override {
        return !failEncryption && g_crypto.EncryptChallenge(data, length, bufferLength);
    }
    bool DigestForComparison(const std::string& text, std::array<std::uint8_t, 32>& digest) override {
        return !failDigest && g_crypto.DigestForComparison(text, digest);
    }
};

// One case makes a single step fail. Random data and challenge encryption are needed for the
// greeting, so their failure gives 2002 in its place; the digest is needed only for the password
// check, so its failure gives 2009 after a normal greeting.
struct FailingStepCase {
    const char* name;
    bool random;
    bool encryption;
    bool digest;
    int code;         // of the one frame the client gets
    const char* log;  // the cause in the log
};
// GoogleTest finds this through the namespace of the type and prints the case by name; without it
// the message would show the raw bytes of the struct.
void PrintTo(const FailingStepCase& c, std::ostream* os) { *os << c.name; }

class LoginCryptoFailureTest : public ListenerTest, public ::testing::WithParamInterface<FailingStepCase> {
protected:
    void SetUp() override {
        // A password is required in all cases, since the digest step belongs to the password check
        // and would otherwise have nothing to compare.
        m_usePassword = true;
        m_password = "Se3ret";
        ListenerTest::SetUp();
    }
};

}  // namespace

TEST_P(LoginCryptoFailureTest, NoLoginIsOfferedOrAcceptedWithoutItsCrypto) {
    const FailingStepCase& c = GetParam();
    // Never freed: a session of this test may still be ending after it.
    static CFailingLoginCrypto* crypto = new CFailingLoginCrypto;
    // All three flags are assigned each time, because the object outlives the test and would
    // otherwise keep the setting of the case before. This happens before the connection is opened,
    // so its session meets the failure from the start.
    crypto->failRandom = c.random;
    crypto->failEncryption = c.encryption;
    crypto->failDigest = c.digest;
    m_server->SetLoginCrypto(crypto);
    // The log is shared by the whole process. Remembering its length lets the checks below look
    // only at what was written from here on.
    const std::size_t logBefore = CServerTestProcess::Get().LogText().size();
    auto client = Connected();
    CPosFrame frame;
    // With 2002 the error is the very first frame, so reading a greeting would fail. For the other
    // code the login is correct in every part, which leaves the failed digest as the only cause of
    // the refusal.
    if (c.code != 2002) {
        // The greeting came; the answer and the password are right.
        ASSERT_TRUE(client->ReadGreeting(frame));
        ASSERT_TRUE(client->SendRaw(client->LoginReply(m_password)));
    }
    ASSERT_TRUE(client->ReadFrame(frame));
    EXPECT_EQ(frame.Code(), c.code);
    EXPECT_EQ(frame.Status(), "Error");
    if (c.code == 2002) {
        EXPECT_EQ(frame.Text(), "Login Failed! -- Disconnecting.");
        EXPECT_EQ(frame.Text().find("CONNECTED"), std::string::npos);
    }
    EXPECT_TRUE(client->WaitForClose(3000));
    const std::string log = CServerTestProcess::Get().LogText().substr(logBefore);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(log.find("Login Verified"), std::string::npos) << log;
    // Puts the process's own crypto service back once the connection has been seen to close.
    m_server->SetLoginCrypto(&g_crypto);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LoginCryptoFailureTest,
    ::testing::Values(FailingStepCase{"Random", true, false, false, 2002, "Random Buffer Generator Failed!!!"},
                      FailingStepCase{"ChallengeEncryption", false, true, false, 2002,
                                      "Encryption failed on Random Block!!!"},
                      FailingStepCase{"PasswordDigest", false, false, true, 2009,
                                      "The client/server password could not be checked"}),
    [](const ::testing::TestParamInfo<FailingStepCase>& info) { return std::string(info.param.name); });

namespace {

// The proof is empty for a key block that no 256-byte buffer takes.
struct ProofCase {
    const char* name;
    // Two digits make one byte: 600 digits are 300 bytes and 512 are exactly 256, both too many,
    // while 281 digits do not form whole bytes. The 510 digits of the test further down are 255
    // bytes and still get a full proof.
    std::size_t digits;
};

class LoginProofTest : public ListenerTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(LoginProofTest, LongOrOddKeyBlockStillLogsInWithAnEmptyProof) {
    auto client = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    ASSERT_TRUE(client->SendRaw(Answer(*client) + KB + std::string(GetParam().digits, 'A') + KE + ETX));
    ASSERT_TRUE(client->ReadFrame(result));
    EXPECT_EQ(result.Code(), 2000);
    // The two marks stand side by side with nothing between them: the login succeeds and the reply
    // keeps its form, only the proof is missing.
    EXPECT_EQ(result.Text(), "Login Verified." + RS + US);
}

INSTANTIATE_TEST_SUITE_P(Blocks, LoginProofTest,
                         ::testing::Values(ProofCase{"Of600Digits", 600}, ProofCase{"Of512Digits", 512},
                                           ProofCase{"OfOddLength", 281}),
                         [](const ::testing::TestParamInfo<ProofCase>& info) { return std::string(info.param.name); });

TEST_F(ListenerTest, ProofOf510DigitsIsTheWholeBlockEncrypted) {
    auto client = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    const std::string block(510, 'C');
    ASSERT_TRUE(client->SendRaw(Answer(*client) + KB + block + KE + ETX));
    ASSERT_TRUE(client->ReadFrame(result));
    // RC4 keeps the length of its input, so the 255 bytes of the block come back as 510 hex
    // digits. A proof cut short anywhere would fail this comparison.
    EXPECT_EQ(result.Text(),
              "Login Verified." + RS + ToHex(Rc4(CServerTestProcess::Secrets().LoginKey(), FromHex(block))) + US);
}

TEST_F(ListenerTest, ALoginReplyThatNeverEndsIsGivenUpOnLongBeforeTheTimeLimit) {
    auto client = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    const auto started = std::chrono::steady_clock::now();
    const std::string flood(4096, 'F');
    // Up to 12 blocks of 4096 bytes, 49152 in all, are sent without a single 0x03. The loop stops
    // early when a send fails, as it may once the server has given up and closed.
    for (int i = 0; i < 12 && client->SendRaw(flood); ++i) {
    }
    ASSERT_TRUE(client->ReadFrame(result, 10000));
    // Silence is allowed thirty seconds, so an answer within ten shows that the amount of data
    // ended the login and not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(result.Code(), 2002);
    EXPECT_TRUE(client->WaitForClose(3000));
}

TEST_F(ListenerTest, SilenceForThirtySecondsFailsTheLoginLoggedAsAWarning) {
    const std::size_t logBefore = CServerTestProcess::Get().LogText().size();
    auto client = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->ReadFrame(result, 40000));
    // The clock here starts only after the greeting was read, a little later than the server may
    // start its own, so the bound is 29 seconds instead of 30.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(29));
    EXPECT_EQ(result.Code(), 2002);
    EXPECT_EQ(result.Status(), "Error");
    EXPECT_EQ(result.Text(), "Login Failed! -- Disconnecting.");
    EXPECT_TRUE(client->WaitForClose(3000));
    const std::string log = CServerTestProcess::Get().LogText().substr(logBefore);
    // The second check matters as much as the first: a silent client must leave a warning and no
    // error in this part of the log.
    EXPECT_NE(log.find("<CmdStatus>Warning</CmdStatus>"), std::string::npos);
    EXPECT_EQ(log.find("<CmdStatus>Error</CmdStatus>"), std::string::npos);
}

TEST_F(ListenerTest, PeerThatLeavesDuringTheLoginIsAnsweredAsFailed) {
    auto client = Connected();
    CPosFrame greeting;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    // The reply has no 0x03, so the server is still waiting for the rest when the connection is
    // shut down.
    ASSERT_TRUE(client->SendRaw(Answer(*client)));
    client->ShutdownBoth();
    EXPECT_TRUE(WaitUntil([&] { return m_server->GetActiveConnectionCount() == 0; }, 5000));
    const std::string log = CServerTestProcess::Get().LogText();
    EXPECT_NE(log.find("Login Failed! -- Disconnecting."), std::string::npos);
}

TEST_F(ListenerTest, ConnectionWhileGoingOffLineGetsTheOffLineAnswerAndNoGreeting) {
    const std::size_t logBefore = CServerTestProcess::Get().LogText().size();
    // The flag is set before the client connects, so the first frame is already the refusal and
    // not a greeting.
    m_server->m_bShuttingDown.store(true);
    auto client = Connected();
    CPosFrame result;
    ASSERT_TRUE(client->ReadFrame(result));
    EXPECT_EQ(result.Field("TVKXReturnCode"), "002003");
    EXPECT_EQ(result.Text(), "System going off line - please try again later...");
    EXPECT_TRUE(client->WaitForClose(3000));
    // The search starts at the remembered position, since greetings of earlier tests are still in
    // the log.
    EXPECT_EQ(CServerTestProcess::Get().LogText().find("CONNECTED to TVK_IP!", logBefore), std::string::npos);
}

TEST_F(ListenerTest, GoingOffLineDuringTheLoginEndsItWithTheOffLineAnswer) {
    auto client = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(client->ReadGreeting(greeting));
    m_server->m_bShuttingDown.store(true);
    // Five seconds are far less than the thirty of the login limit, so the answer must come from
    // the flag being noticed while the server waits for the reply.
    ASSERT_TRUE(client->ReadFrame(result, 5000));
    EXPECT_EQ(result.Code(), 2003);
    EXPECT_TRUE(client->WaitForClose(3000));
}

TEST_F(ListenerTest, TheConnectionOverTheLimitLogsInAndIsRefused) {
    std::vector<std::unique_ptr<CPosClient>> clients;
    for (int i = 0; i < CLIENT_CONNECTION_LIMIT; ++i) {
        // The vector keeps each client alive, because the limit is reached only while all of the
        // connections stay open.
        clients.push_back(LoggedIn());
        // An assertion that fails inside a helper does not end the calling test, so it is looked
        // for here and the loop stops at the first client that could not log in.
        ASSERT_FALSE(HasFailure()) << "client " << i;
    }
    EXPECT_EQ(m_server->GetActiveConnectionCount(), CLIENT_CONNECTION_LIMIT);

    auto refused = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(refused->ReadGreeting(greeting));
    // The greeting and a full login come first: the refusal with 2006 is the answer to a correct
    // login reply, not to the connection itself.
    ASSERT_TRUE(refused->SendRaw(refused->LoginReply("")));
    ASSERT_TRUE(refused->ReadFrame(result));
    EXPECT_EQ(result.Field("TVKXReturnCode"), "002006");
    EXPECT_EQ(result.Text(), "REFUSED - Max Connections (Failed)");
    EXPECT_TRUE(refused->WaitForClose(3000));

    // Over the limit a bad login is answered as at any other time.
    auto failing = Connected();
    ASSERT_TRUE(failing->ReadGreeting(greeting));
    // Without an answer part the reply fails the challenge check, and 2010 instead of 2006 shows
    // that the login checks come before the limit.
    ASSERT_TRUE(failing->SendRaw(Block(*failing) + ETX));
    ASSERT_TRUE(failing->ReadFrame(result));
    EXPECT_EQ(result.Code(), 2010);

    // One session leaves: the next connection is served again.
    clients.front()->Close();
    // The server notices a closed connection a little later, so the test waits for the count to
    // drop; connecting at once could still meet the full limit.
    ASSERT_TRUE(WaitUntil([&] { return m_server->GetActiveConnectionCount() == CLIENT_CONNECTION_LIMIT - 1; }, 5000));
    auto next = LoggedIn();
    EXPECT_FALSE(HasFailure());
}

TEST_F(ListenerTest, ABurstOfConnectionsUpToTheLimitIsGreetedAtOnce) {
    // Every lane of a store reconnects in the same instant after a restart.
    std::vector<int> lanes;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(CLIENT_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < CLIENT_CONNECTION_LIMIT; ++i) {
        // Non-blocking sockets let all connects start without waiting for one another, which is
        // what makes this a burst.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        lanes.push_back(fd);
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // EINPROGRESS is the normal result for a non-blocking connect that is still under way;
        // poll() later reports when the greeting can be read.
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // A greeting ends with its frame's 0x03. A lane whose handshake the
    // listener dropped would wait for the kernel's retries, seconds apart.
    std::vector<bool> greeted(lanes.size(), false);
    std::size_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count < lanes.size() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> watch;
        // The list is rebuilt in each round in the order of lanes, so index i means the same
        // connection in lanes, watch and greeted.
        for (const int fd : lanes) watch.push_back({fd, POLLIN, 0});
        ::poll(watch.data(), watch.size(), 100);
        for (std::size_t i = 0; i < lanes.size(); ++i) {
            char buffer[4096];
            // A lane already greeted is skipped, so that it adds to the count only once however
            // much it sends.
            if (greeted[i] || (watch[i].revents & POLLIN) == 0) continue;
            const ssize_t n = ::recv(lanes[i], buffer, sizeof buffer, 0);
            // n is tested before the cast, because -1 would turn into a huge length for memchr. A
            // greeting may arrive in several pieces, and the lane counts only with the piece that
            // holds the 0x03.
            if (n > 0 && std::memchr(buffer, '\x03', static_cast<std::size_t>(n)) != nullptr) {
                greeted[i] = true;
                ++count;
            }
        }
    }
    EXPECT_EQ(count, lanes.size());

    // The next connection is still refused as over the limit.
    auto refused = Connected();
    CPosFrame greeting, result;
    ASSERT_TRUE(refused->ReadGreeting(greeting));
    // None of the lanes has sent a login reply, yet this correct one is refused: connections count
    // towards the limit before they are logged in.
    ASSERT_TRUE(refused->SendRaw(refused->LoginReply("")));
    ASSERT_TRUE(refused->ReadFrame(result));
    EXPECT_EQ(result.Code(), 2006);
    // The lanes are closed only after the refusal, as closing them sooner would free places under
    // the limit.
    for (const int fd : lanes) ::close(fd);
}

// The answer check alone.
struct AnswerCase {
    const char* name;
    std::string answer;
    bool accepted;
};

class VerifyChallengeTest : public ::testing::TestWithParam<AnswerCase> {};

// The first byte is 0, which lets a case put a character that counts as 0 in its first digit and
// still match. The other bytes contain letter digits, so that upper and lower case can be told
// apart.
const std::uint8_t kExpected[16] = {0x00, 0x1A, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07,
                                    0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F};

TEST_P(VerifyChallengeTest, AcceptsExactlyTheUpperCaseHexOfTheExpectedBytes) {
    // The check is called directly on the class, without a session or a socket. The answer is
    // passed without the 0x1E and 0x1F around it.
    EXPECT_EQ(CClientSession::VerifyChallenge(GetParam().answer, kExpected, 16), GetParam().accepted);
}

// Sixteen bytes need exactly 32 digits, so the cases of 30, 33 and 34 digits are refused although
// each begins with correct ones. The 258 zeros go past the 256 characters named in the case.
INSTANTIATE_TEST_SUITE_P(
    Answers, VerifyChallengeTest,
    ::testing::Values(AnswerCase{"Exact", "001AB2C3D4E5F60718293A4B5C6D7E8F", true},
                      AnswerCase{"LowerCaseLetter", "001ab2C3D4E5F60718293A4B5C6D7E8F", false},
                      AnswerCase{"OneByteShort", "001AB2C3D4E5F60718293A4B5C6D7E", false},
                      AnswerCase{"OneByteMore", "001AB2C3D4E5F60718293A4B5C6D7E8F00", false},
                      AnswerCase{"OddLength", "001AB2C3D4E5F60718293A4B5C6D7E8F0", false},
                      // A character that is no hex digit counts as 0: "G0" is the byte 00.
                      AnswerCase{"NonDigitCountsAsZero", "G01AB2C3D4E5F60718293A4B5C6D7E8F", true},
                      AnswerCase{"Empty", "", false}, AnswerCase{"Over256", std::string(258, '0'), false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
