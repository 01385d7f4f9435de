// The login reply, through the session's own code: a client connects to the
// listener, reads the greeting, and sends the input as its login reply; the
// session answers and closes. In a network of the process's own (port 9000),
// or, where the kernel gives none, on an ephemeral port.
//
// In the input "\x1E*\x1F" stands for this connection's challenge answer and
// "\x11*\x12" for a key block made for the greeting's public key; the reply
// is cut after its first 0x03 (what follows would be requests) and the client
// then closes its sending side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "server/client_server.h"
#include "server/result_codes.h"
#include "support/pos_client.h"
#include "support/server_process.h"

namespace {

constexpr int kSessionEndMs = 10000;
const char kPassword[] = "PW1234";

std::uint16_t g_port = 0;

// One connection: the greeting, the reply with its marks filled in, and
// every frame the session sends until it closes.
void LogIn(std::string reply) {
    CPosClient client(CServerTestProcess::Secrets());
    std::string error;
    FuzzCheck(client.Connect(g_port, error), "the listener takes a connection", error);
    CPosFrame greeting;
    FuzzCheck(client.ReadGreeting(greeting, kSessionEndMs), "the greeting comes with a key and a challenge",
              greeting.text);
    CheckReplyDocument(greeting.text);
    const std::string answer = client.ChallengeAnswerHex();
    ReplaceAll(reply, FUZZ_ANSWER_MARK, "\x1E" + answer + "\x1F");
    ReplaceAll(reply, FUZZ_KEY_BLOCK_MARK, "\x11" + client.KeyBlockHex() + "\x12");

    client.SendRaw(reply);
    client.EndSending();
    FuzzCheck(client.WaitForClose(kSessionEndMs), "the session ends after the login reply", reply);

    CPosFrame frame;
    int frames = 0;
    while (client.ReadFrame(frame, 0)) {
        FuzzCheck(frame.mode == '0', "the login is answered in clear", frame.body);
        CheckReplyDocument(frame.text);
        if (++frames > 1) continue;
        const int code = frame.Code();
        FuzzCheck(code == RESULT_LOGIN_VERIFIED || code == RESULT_LOGIN_FAILED || code == RESULT_PASSWORD_FAILED ||
                      code == RESULT_CHALLENGE_FAILED || code == RESULT_UPGRADE_REQUIRED,
                  "a login reply is answered with one of the login results", frame.text);
        if (code != RESULT_LOGIN_VERIFIED || reply.find('\0') != std::string::npos) continue;
        // What the session read: up to the first 0x03.
        const std::string read = reply.substr(0, reply.find('\x03'));
        FuzzCheck(read.find("\x1E" + answer + "\x1F") != std::string::npos, "no login without the challenge answer",
                  reply);
        FuzzCheck(read.size() >= sizeof kPassword - 1 &&
                      read.compare(read.size() - (sizeof kPassword - 1), std::string::npos, kPassword) == 0,
                  "no login without the password before the end", reply);
    }
    // An answer and, after a login, at most the goodbye.
    FuzzCheck(frames <= 2, "the session sends at most an answer and a goodbye", reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzInitialize(argc, argv, LeakCheck::AtExit);
    // The accept thread, and the session threads it makes, never take the fuzzer's alarm.
    const CAlarmShield shield;
    CServerTestProcess::Get().WriteParameters("localhost", true, kPassword);
    static CClientServer* server = new CClientServer;
    // Port 9000 is ours only in our own network.
    if (!CFuzzProcess::Get().privateNetwork) server->SetPort(0);
    if (server->Start() != 0) FuzzFail("the listener starts", CServerTestProcess::Get().reason);
    g_port = server->GetListeningPort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 40000) return -1;
    std::string reply(reinterpret_cast<const char*>(data), size);
    const std::size_t end = reply.find('\x03');
    if (end != std::string::npos) reply.erase(end + 1);
    RunShielded([&reply] { LogIn(reply); });
    return 0;
}
