/*
 * Plays the client's side of the login and of the requests over one loopback TCP connection.
 * Received bytes collect in m_pending, from which ReadFrame cuts frames; WaitForClose adds to the
 * same buffer, so replies that came before the server's close can still be read. ReadGreeting must
 * come first, because the challenge answer and the key block are made from what it stores.
 * KeyBlockHex makes the session key on its first call, and the login reply, the expected proof,
 * the requests and the decryption then share that key or its block.
 */
#include "support/pos_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <openssl/rand.h>

#include "support/capi_client.h"

namespace {

constexpr std::uint32_t kCalgRc4 = 0x6801;
constexpr std::uint32_t kCalg3Des = 0x6603;

std::string Between(const std::string& text, char open, char close) {
    const std::size_t from = text.find(open);
    if (from == std::string::npos) return std::string();
    const std::size_t to = text.find(close, from + 1);
    if (to == std::string::npos) return std::string();
    return text.substr(from + 1, to - from - 1);
}

}  // namespace

std::string CPosFrame::Field(const std::string& element) const {
    const std::string open = "<" + element + ">", close = "</" + element + ">";
    const std::size_t from = text.find(open);
    if (from == std::string::npos) return std::string();
    const std::size_t to = text.find(close, from + open.size());
    if (to == std::string::npos) return std::string();
    return text.substr(from + open.size(), to - from - open.size());
}

int CPosFrame::Code() const {
    const std::string code = Field("TVKXReturnCode");
    // A missing or empty field gives -1, so it cannot be confused with a code of 0 in the reply.
    return code.empty() ? -1 : std::atoi(code.c_str());
}

std::string CPosSecrets::FileText() const {
    return "LoginKeyMaterial=" + loginMaterialHex + "\nInstallKeyMaterial=" + installMaterialHex +
           "\nEvenPositionAddend=" + std::to_string(evenAddend) + "\nOddPositionAddend=" + std::to_string(oddAddend) +
           "\n";
}

std::vector<std::uint8_t> CPosSecrets::LoginKey() const {
    std::vector<std::uint8_t> material = FromHex(loginMaterialHex);
    for (std::size_t i = 0; i < material.size(); ++i) {
        // Positions count from 0 and the sum wraps at 256: with an odd addend of 201, byte 0x65 at
        // position 1 gives 302, kept as 46. A sum that wraps to 0 becomes 1, so the shifted
        // material holds no zero byte.
        const auto value = static_cast<std::uint8_t>(material[i] + (i % 2 == 0 ? evenAddend : oddAddend));
        material[i] = value == 0 ? 1 : value;
    }
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(material.data(), material.size(), digest.data(), &length, EVP_md5(), nullptr);
    digest.resize(length);
    return digest;
}

CPosClient::CPosClient(const CPosSecrets& secrets) : m_secrets(secrets) {}

CPosClient::~CPosClient() { Close(); }

bool CPosClient::Connect(std::uint16_t port, std::string& error) {
    Close();
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        error = "socket failed";
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener's backlog is small; a burst of clients retries briefly.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
        // Retries go on for about five seconds, 100 ms apart; any other error ends them at once.
        if (errno != ECONNREFUSED && errno != EAGAIN) break;
        ::usleep(100000);
    }
    // Built before Close, whose system call may change errno.
    error = std::string("connect failed: ") + std::strerror(errno);
    Close();
    return false;
}

void CPosClient::Close() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
    // Leftover bytes must not be read as frames of the next connection; the session key and its
    // block stay.
    m_pending.clear();
}

void CPosClient::ShutdownBoth() {
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
}

void CPosClient::EndSending() {
    if (m_socket >= 0) ::shutdown(m_socket, SHUT_WR);
}

bool CPosClient::SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into a false return instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool CPosClient::ReadFrame(CPosFrame& frame, int timeoutMs) {
    // One deadline covers the whole frame, however many pieces it arrives in. The buffer is
    // searched before the clock is looked at, so a frame already received is returned even with a
    // time-out of 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const std::size_t start = m_pending.find('\x1C');
        const std::size_t end = start == std::string::npos ? std::string::npos : m_pending.find('\x03', start);
        if (end != std::string::npos) {
            const std::string raw = m_pending.substr(start, end - start + 1);
            m_pending.erase(0, end + 1);
            frame = CPosFrame();
            frame.mode = raw.size() > 1 ? raw[1] : 0;
            const std::size_t body = raw.find('\x02');
            // The 2 leaves out the 0x02 mark and the closing 0x03: 0x1C 200 0x02 AB 0x03 is 8
            // bytes with the mark at index 4, so 8 - 4 - 2 = 2 bytes, AB.
            frame.body = body == std::string::npos ? std::string() : raw.substr(body + 1, raw.size() - body - 2);
            frame.text = frame.mode == '2' ? DecryptBody(frame.body) : frame.body;
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_socket < 0) return false;
        pollfd watch{m_socket, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
}

bool CPosClient::WaitForClose(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_socket >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{m_socket, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool CPosClient::ReadGreeting(CPosFrame& greeting, int timeoutMs) {
    if (!ReadFrame(greeting, timeoutMs)) return false;
    const std::string text = greeting.Text();
    const std::size_t open = text.find('\x11'), close = text.find('\x12');
    if (open == std::string::npos || close == std::string::npos) return false;
    // The stored key text keeps its 0x11 and 0x12 marks. The challenge is looked for only after
    // it.
    m_publicKeyText = text.substr(open, close - open + 1);
    m_challenge = FromHex(Between(text.substr(close), '\x1E', '\x1F'));
    return m_challenge.size() == 16;
}

std::string CPosClient::ChallengeAnswerHex() const { return ToHex(Rc4(m_secrets.LoginKey(), m_challenge)); }

const std::string& CPosClient::KeyBlockHex() {
    // Needs the public key from the greeting. UseTripleDesSessionKey must come before the first
    // call: the key's length (24 or 16 bytes) and the blob's algorithm are settled here, while
    // requests and replies go by the flag as it stands when they are handled.
    if (m_keyBlockHex.empty()) {
        m_sessionKey.assign(m_bTripleDes ? 24 : 16, 0);
        RAND_bytes(m_sessionKey.data(), static_cast<int>(m_sessionKey.size()));
        const CPosCryptoClient crypto = CPosCryptoClient::FromPublicKeyText(m_publicKeyText);
        m_keyBlockHex = ToHex(crypto.MakeSimpleBlob(m_bTripleDes ? kCalg3Des : kCalgRc4, m_sessionKey));
    }
    return m_keyBlockHex;
}

// Encrypts the decoded bytes of the block, not its hex text.
std::string CPosClient::ExpectedProofHex() { return ToHex(Rc4(m_secrets.LoginKey(), FromHex(KeyBlockHex()))); }

std::string CPosClient::LoginReply(const std::string& password) {
    return "\x1E" + ChallengeAnswerHex() + "\x1F\x11" + KeyBlockHex() + "\x12" + password + "\x03";
}

bool CPosClient::Login(const std::string& password, CPosFrame* result) {
    CPosFrame greeting, answer;
    if (!ReadGreeting(greeting) || !SendRaw(LoginReply(password)) || !ReadFrame(answer)) return false;
    // Filled before the check, so a test can look at the answer to a refused login.
    if (result != nullptr) *result = answer;
    return answer.Code() == 2000 && answer.Text() == "Login Verified.\x1E" + ExpectedProofHex() + "\x1F";
}

std::string CPosClient::EncryptedRequest(const std::string& trace, const std::string& payload) {
    const std::string block = KeyBlockHex();
    const std::vector<std::uint8_t> plain(payload.begin(), payload.end());
    const std::string cipher = ToHex(m_bTripleDes ? TripleDes(m_sessionKey, plain, true) : Rc4(m_sessionKey, plain));
    // The literal is split after 0x1C because a hex escape takes in every hex digit that follows
    // it, and 2, 0 and 0 are such digits.
    return trace + "\x1C" "200\x02" + cipher + "\x11" + block + "\x12\x03";
}

std::string CPosClient::AbortRequest(const std::string& trace) { return trace + "\x1C" "A00\x02\x03"; }

std::string CPosClient::DecryptBody(const std::string& hex) const {
    // Without a session key an encrypted frame gets an empty text; its hex is still in body.
    if (m_sessionKey.empty()) return std::string();
    const std::vector<std::uint8_t> plain =
        m_bTripleDes ? TripleDes(m_sessionKey, FromHex(hex), false) : Rc4(m_sessionKey, FromHex(hex));
    return std::string(plain.begin(), plain.end());
}
