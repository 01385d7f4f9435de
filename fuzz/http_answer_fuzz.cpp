// The processor's HTTP answer as the poster reads it: status line, headers,
// body and the way the connection ends, from a TLS peer in this process on
// port 443 of the process's own network, to which the poster really posts
// (certificate chain and host name verified against a test CA).
//
// The first byte chooses how the peer ends after the answer: 0 with a TLS
// close, 1 with a bare TCP close, 2 with a reset. The rest is the answer,
// byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/error_info.h"
#include "fuzz_support.h"
#include "platform/error_texts.h"
#include "platform/http_session.h"
#include "server/concord_http_client.h"
#include "support/server_process.h"
#include "support/test_pki.h"

namespace {

constexpr int kPeerWaitMs = 10000;
const char kDocument[] = "<Request StoreID=\"Store1\"><CreditCardCharge/></Request>";

SSL_CTX* g_ctx = nullptr;
int g_listener = -1;

void SetTimeouts(int fd) {
    timeval value{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// The request, read to the end of its body.
bool ReadRequest(SSL* ssl) {
    std::string request;
    char buffer[4096];
    for (;;) {
        const std::size_t headersEnd = request.find("\r\n\r\n");
        if (headersEnd != std::string::npos) {
            const std::size_t length = request.find("Content-Length: ");
            const std::size_t body = length == std::string::npos ? 0 : std::strtoul(request.c_str() + length + 16, nullptr, 10);
            if (request.size() >= headersEnd + 4 + body) return true;
        }
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        request.append(buffer, static_cast<std::size_t>(n));
    }
}

// "HTTP/1.0 " or "HTTP/1.1 ", three digits, then a space or the line's end
// (CRLF, or a bare LF, which HTTP/1.1 lets a recipient take for one).
bool HasStrictStatusLine(const std::string& answer) {
    if (answer.size() < 14 || (answer.compare(0, 9, "HTTP/1.0 ") != 0 && answer.compare(0, 9, "HTTP/1.1 ") != 0))
        return false;
    for (std::size_t i = 9; i < 12; ++i)
        if (!std::isdigit(static_cast<unsigned char>(answer[i]))) return false;
    return answer[12] == ' ' || answer[12] == '\n' || answer.compare(12, 2, "\r\n") == 0;
}

bool IsStatus200(const std::string& answer) { return HasStrictStatusLine(answer) && answer.compare(9, 3, "200") == 0; }

bool StartsWithNoCase(const std::string& line, const char* prefix) {
    for (std::size_t i = 0; prefix[i] != '\0'; ++i)
        if (i >= line.size() || std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    return true;
}

// An answer whose body every HTTP reading agrees on: a 200 status line, plain
// "Name: value" headers that say nothing of the body's length or coding, and
// a body of printable text ended by a TLS close.
bool IsPlainAnswer(const std::string& answer, std::string& body) {
    const std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t at = answer.find("\r\n");
    const std::string status = answer.substr(0, at);
    if (status != "HTTP/1.0 200 OK" && status != "HTTP/1.1 200 OK") return false;
    while (at < end) {
        const std::size_t next = answer.find("\r\n", at + 2);
        const std::string line = answer.substr(at + 2, next - at - 2);
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos || colon == 0) return false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            const bool nameChar = std::isalnum(static_cast<unsigned char>(c)) || c == '-';
            if (i < colon ? !nameChar : (c < 0x20 || c > 0x7E)) return false;
        }
        for (const char* name : {"content-length", "transfer-encoding", "content-encoding", "connection"})
            if (StartsWithNoCase(line, name)) return false;
        at = next;
    }
    body = answer.substr(end + 4);
    for (const char c : body)
        if (c < 0x20 || c > 0x7E) return false;
    return !body.empty();
}

// One post and its answer: the poster on a thread of its own, the peer here.
void Exchange(int ending, const std::string& answer, bool& ok, std::string& response, CErrorInfo& error) {
    std::thread poster([&] {
        CConcordHttpClient client;
        ok = client.PostRequest(kDocument);
        response = client.GetResponse();
        error = client.GetLastErrorInfo();
    });

    pollfd watch{g_listener, POLLIN, 0};
    FuzzCheck(::poll(&watch, 1, kPeerWaitMs) == 1, "the poster connects");
    const int fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    FuzzCheck(fd >= 0, "the peer accepts");
    SetTimeouts(fd);
    SSL* ssl = SSL_new(g_ctx);
    SSL_set_fd(ssl, fd);
    FuzzCheck(SSL_accept(ssl) == 1, "the poster's TLS handshake succeeds");
    FuzzCheck(ReadRequest(ssl), "the poster sends its whole request");
    for (std::size_t sent = 0; sent < answer.size();) {
        const int n = SSL_write(ssl, answer.data() + sent, static_cast<int>(answer.size() - sent));
        if (n <= 0) break;  // the poster may stop reading at any point of a broken answer
        sent += static_cast<std::size_t>(n);
    }
    if (ending == 0) SSL_shutdown(ssl);
    if (ending == 2) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
    SSL_free(ssl);
    ERR_clear_error();
    poster.join();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzInitialize(argc, argv, LeakCheck::AtExit);
    const CAlarmShield shield;
    // The peer writes to a poster that may have stopped reading.
    ::signal(SIGPIPE, SIG_IGN);
    CServerTestProcess& process = CServerTestProcess::Get();
    if (!process.privateNetwork) {
        // Port 443 and the product's own post need a network of our own.
        std::fprintf(stderr, "no private network namespace (%s): nothing to fuzz here\n", process.reason.c_str());
        std::exit(0);
    }
    std::filesystem::create_directories(process.root + "/pki");
    static CTestPki* pki = new CTestPki(process.root + "/pki");
    std::filesystem::copy_file(pki->CaFile(), process.trustedCaFile, std::filesystem::copy_options::overwrite_existing);
    const CTestCertificate certificate = pki->IssueServer("localhost", {"localhost", "127.0.0.1"});

    g_ctx = SSL_CTX_new(TLS_server_method());
    if (g_ctx == nullptr || SSL_CTX_use_certificate_chain_file(g_ctx, certificate.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(g_ctx, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        FuzzFail("the TLS peer has its certificate", certificate.certFile);
    g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(platform::INTERNET_DEFAULT_HTTPS_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(g_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(g_listener, 8) != 0)
        FuzzFail("the TLS peer listens on port 443", std::strerror(errno));

    // The trust store is read when the session opens; the waits are short,
    // because every answer here ends with the connection.
    if (!g_hInternet.Open() || !g_hInternet.SetReceiveTimeout(5000) || !g_hInternet.SetSendTimeout(5000))
        FuzzFail("the internet session opens", std::string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return -1;
    const int ending = data[0] % 3;
    const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

    bool ok = false;
    std::string response;
    CErrorInfo error(0, "");
    RunShielded([&] { Exchange(ending, answer, ok, response, error); });

    if (!ok) {
        FuzzCheck(error.m_dwCode == platform::ERROR_INTERNET_TIMEOUT,
                  "every failure after the send is the one that is answered with a reversal", error.m_strText);
        return 0;
    }
    FuzzCheck(!response.empty() && response.find_first_of(std::string("+%\0", 3)) == std::string::npos,
              "a good answer has a body, with '+' and '%' replaced", response);
    if (!IsStatus200(answer)) FuzzFail("only a status of 200 is a good answer", answer);
    std::string body;
    if (ending == 0 && IsPlainAnswer(answer, body)) {
        for (char& c : body) {
            if (c == '+') c = ' ';
            if (c == '%') c = '$';
        }
        FuzzCheck(response == body, "the poster hands on the body as it came", response);
    }
    return 0;
}
