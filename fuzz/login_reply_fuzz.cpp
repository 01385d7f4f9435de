// The login reply, through the session's own code: a client connects to the
// listener, reads the greeting, and sends the input as its login reply; the
// session answers and closes. In a network of the process's own (port 9000),
// or, where the kernel gives none, on an ephemeral port.
//
// In the input "\x1E*\x1F" stands for this connection's challenge answer and
// "\x11*\x12" for a key block made for the greeting's public key; the reply
// is cut after its first 0x03 (what follows would be requests) and the client
// then closes its sending side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_support.h"
#include "server/client_server.h"
#include "server/result_codes.h"
#include "support/capi_client.h"
#include "support/server_process.h"

namespace {

constexpr int kSessionEndMs = 10000;
const char kPassword[] = "PW1234";

std::uint16_t g_port = 0;

class CClient {
public:
    ~CClient() {
        if (m_socket >= 0) ::close(m_socket);
    }

    bool Connect(std::uint16_t port) {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return m_socket >= 0 && ::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }

    bool Send(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    void EndSending() { ::shutdown(m_socket, SHUT_WR); }

    // Every byte until the server closes; false when it does not within the time.
    bool ReadToClose(std::string& all, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd watch{m_socket, POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The next frame, read into `pending` as it comes; false when none
    // comes within the time.
    bool ReadFrame(std::string& pending, std::string& frame, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!TakeFrame(pending, frame)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd watch{m_socket, POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // The first whole frame of `all`, taken out of it.
    static bool TakeFrame(std::string& all, std::string& frame) {
        const std::size_t end = all.find('\x03');
        if (end == std::string::npos) return false;
        frame = all.substr(0, end + 1);
        all.erase(0, end + 1);
        return true;
    }

private:
    int m_socket = -1;
};

std::string Between(const std::string& text, char open, char close) {
    const std::size_t from = text.find(open);
    const std::size_t to = from == std::string::npos ? std::string::npos : text.find(close, from + 1);
    return to == std::string::npos ? std::string() : text.substr(from + 1, to - from - 1);
}

std::string FieldOf(const std::string& document, const std::string& element) {
    const std::string open = "<" + element + ">";
    const std::size_t from = document.find(open);
    const std::size_t to = from == std::string::npos ? std::string::npos : document.find("</" + element + ">", from);
    return to == std::string::npos ? std::string() : document.substr(from + open.size(), to - from - open.size());
}

void ReplaceAll(std::string& text, const std::string& mark, const std::string& with) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzInitialize(argc, argv);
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

    CClient client;
    FuzzCheck(client.Connect(g_port), "the listener takes a connection");
    std::string received, greeting;
    FuzzCheck(client.ReadFrame(received, greeting, kSessionEndMs), "the greeting comes");
    const std::string greetingText = CheckReplyFrame(greeting);
    const std::string greetingLine = FieldOf(greetingText, "TextResponse");
    const std::string publicKey = "\x11" + Between(greetingLine, '\x11', '\x12') + "\x12";
    const std::string challengeHex = Between(greetingLine.substr(greetingLine.find('\x12')), '\x1E', '\x1F');
    FuzzCheck(challengeHex.size() == 32, "the greeting holds a challenge", greetingText);

    const std::string answer = ToHex(Rc4(CServerTestProcess::Secrets().LoginKey(), FromHex(challengeHex)));
    const CPosCryptoClient crypto = CPosCryptoClient::FromPublicKeyText(publicKey);
    const std::string block = ToHex(crypto.MakeSimpleBlob(0x6801, CFuzzProcess::Get().sessionKey));
    ReplaceAll(reply, FUZZ_ANSWER_MARK, "\x1E" + answer + "\x1F");
    ReplaceAll(reply, FUZZ_KEY_BLOCK_MARK, "\x11" + block + "\x12");

    client.Send(reply);
    client.EndSending();
    FuzzCheck(client.ReadToClose(received, kSessionEndMs), "the session ends after the login reply", reply);

    std::string frame;
    int frames = 0;
    while (CClient::TakeFrame(received, frame)) {
        const std::string document = CheckReplyFrame(frame);
        ++frames;
        if (frames > 1) continue;
        const int code = std::atoi(FieldOf(document, "TVKXReturnCode").c_str());
        FuzzCheck(code == RESULT_LOGIN_VERIFIED || code == RESULT_LOGIN_FAILED || code == RESULT_PASSWORD_FAILED ||
                      code == RESULT_CHALLENGE_FAILED || code == RESULT_UPGRADE_REQUIRED,
                  "a login reply is answered with one of the login results", document);
        if (code != RESULT_LOGIN_VERIFIED || reply.find('\0') != std::string::npos) continue;
        // What the session read: up to the first 0x03.
        const std::string read = reply.substr(0, reply.find('\x03'));
        FuzzCheck(read.find("\x1E" + answer + "\x1F") != std::string::npos, "no login without the challenge answer",
                  reply);
        FuzzCheck(read.size() >= sizeof kPassword - 1 &&
                      read.compare(read.size() - (sizeof kPassword - 1), std::string::npos, kPassword) == 0,
                  "no login without the password before the end", reply);
    }
    FuzzCheck(received.empty() && frames <= 2, "the session sends whole frames: at most an answer and a goodbye",
              received);
    return 0;
}
