/*
 * Runs a TLS server for one scripted connection on a loopback port that the system picks. The peer
 * keeps OpenSSL off the socket: ReadSome feeds received bytes into one memory BIO, and output
 * gathers in another until Flush sends it or TakeQueued hands it over. A script can thus decide
 * when and in what pieces the encrypted bytes leave. The server thread accepts one client, wraps
 * it in a peer and passes it to the script. The destructor waits for that thread before it
 * releases the listener and the context.
 */
#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

// Counts finished handshakes in the peer's counter, so that the end of a
// renegotiation can be seen.
void CountHandshakes(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) ++*static_cast<int*>(SSL_get_app_data(ssl));
}

bool WaitReadable(int socket, int timeoutMs) {
    pollfd entry{socket, POLLIN, 0};
    // A hang-up or socket error also counts as readable; the recv that follows then reports it.
    return ::poll(&entry, 1, timeoutMs) > 0;
}

}  // namespace

CTlsTestPeer::CTlsTestPeer(int socket, SSL_CTX* ctx) : m_socket(socket) {
    m_ssl = SSL_new(ctx);
    m_in = BIO_new(BIO_s_mem());
    m_out = BIO_new(BIO_s_mem());
    // An empty input BIO then means "try again later", so OpenSSL reports WANT_READ instead of an
    // end of file.
    BIO_set_mem_eof_return(m_in, -1);
    // The SSL object now owns both BIOs, and SSL_free releases them.
    SSL_set_bio(m_ssl, m_in, m_out);
    SSL_set_accept_state(m_ssl);
    // The callback counts through this address, so the peer must not move while the SSL object
    // lives.
    SSL_set_app_data(m_ssl, &m_handshakes);
    SSL_set_info_callback(m_ssl, CountHandshakes);
}

CTlsTestPeer::~CTlsTestPeer() {
    SSL_free(m_ssl);
    CloseSocket();
}

void CTlsTestPeer::CloseSocket() {
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

// Passes on what a single recv returns, which may be part of a TLS record or several. A timeout, a
// closed connection and an error all give false.
bool CTlsTestPeer::ReadSome(int timeoutMs) {
    if (m_socket < 0 || !WaitReadable(m_socket, timeoutMs)) return false;
    char buffer[16384];
    const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    BIO_write(m_in, buffer, static_cast<int>(got));
    return true;
}

bool CTlsTestPeer::Handshake(bool holdLastFlight) {
    for (;;) {
        const int result = SSL_do_handshake(m_ssl);
        if (result == 1) {
            // When held back, the last flight stays in m_out, where a script can join it with
            // later data before sending.
            if (!holdLastFlight) Flush();
            return true;
        }
        const int error = SSL_get_error(m_ssl, result);
        // Sent before waiting, since the client answers only what it has received, and also on
        // failure, so that an alert gets out. The 10 seconds below apply to each wait, not to the
        // whole handshake.
        Flush();
        if (error != SSL_ERROR_WANT_READ || !ReadSome(10000)) {
            ERR_clear_error();
            return false;
        }
    }
}

// Encrypts into m_out only; nothing reaches the client before a flush.
void CTlsTestPeer::Queue(const std::string& plain) { SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size())); }

bool CTlsTestPeer::Renegotiate() {
    // TLS 1.3 has no renegotiation, so a key update that asks the client for one too takes its
    // place. In both branches true means that the request went out; the client's reply is
    // processed by a later SSL_read.
    if (SSL_version(m_ssl) >= TLS1_3_VERSION) {
        if (SSL_key_update(m_ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(m_ssl) != 1) return false;
        Flush();
        return true;
    }
    if (SSL_renegotiate(m_ssl) != 1 || SSL_do_handshake(m_ssl) != 1) return false;  // the HelloRequest
    Flush();
    return true;
}

// Puts the close alert into m_out without sending it or waiting for the client's own.
void CTlsTestPeer::QueueCloseNotify() { SSL_shutdown(m_ssl); }

std::string CTlsTestPeer::TakeQueued() {
    std::string bytes(BIO_ctrl_pending(m_out), '\0');
    if (!bytes.empty()) BIO_read(m_out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

void CTlsTestPeer::Flush() { SendRaw(TakeQueued()); }

void CTlsTestPeer::SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size() && m_socket >= 0) {
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would end
        // the program.
        const ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// The result can be longer than asked, because whatever SSL_read returns is kept: a length of 10
// met by a 25-byte record gives 25 bytes. It is shorter after a timeout, a close or an error.
std::string CTlsTestPeer::ReadPlain(std::size_t length, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string plain;
    while (plain.size() < length) {
        char buffer[16384];
        const int got = SSL_read(m_ssl, buffer, sizeof buffer);
        if (got > 0) {
            plain.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // Reading can itself produce output, such as handshake replies, which the client may need
        // before it sends more.
        Flush();
        if (SSL_get_error(m_ssl, got) != SSL_ERROR_WANT_READ) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) break;
    }
    // OpenSSL's error queue belongs to the thread, and a leftover entry would mislead the next
    // SSL_get_error.
    ERR_clear_error();
    return plain;
}

bool CTlsTestPeer::WaitForCloseNotify(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        char buffer[256];
        const int got = SSL_read(m_ssl, buffer, sizeof buffer);
        // Application data that arrives before the close is thrown away.
        if (got > 0) continue;
        const int error = SSL_get_error(m_ssl, got);
        ERR_clear_error();
        // Only a received close_notify gives ZERO_RETURN; a connection that just drops ends in
        // false.
        if (error == SSL_ERROR_ZERO_RETURN) return true;
        if (error != SSL_ERROR_WANT_READ) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
}

// Counts encrypted bytes, starting with those OpenSSL has not yet consumed: 5 pending and 30
// received give 35. Bytes received here are dropped, so the TLS stream cannot be read on
// afterwards. It returns when the time is up or the connection ends.
std::size_t CTlsTestPeer::CountIncoming(int timeoutMs) {
    std::size_t count = BIO_ctrl_pending(m_in);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_socket < 0 || !WaitReadable(m_socket, static_cast<int>(left.count()))) return count;
        char buffer[16384];
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got <= 0) return count;
        count += static_cast<std::size_t>(got);
    }
}

CTlsTestServer::CTlsTestServer(const CTestCertificate& certificate, Script script, int maxVersion)
    : m_script(std::move(script)) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (m_ctx == nullptr) throw std::runtime_error("SSL_CTX_new failed");
    if (maxVersion != 0) {
        // Old protocol versions need the lowest security level to be spoken at all.
        if (maxVersion < TLS1_2_VERSION) {
            SSL_CTX_set_security_level(m_ctx, 0);
            SSL_CTX_set_cipher_list(m_ctx, "DEFAULT@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(m_ctx, TLS1_VERSION);
        }
        SSL_CTX_set_max_proto_version(m_ctx, maxVersion);
    }
    if (SSL_CTX_use_certificate_chain_file(m_ctx, certificate.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(m_ctx);
        throw std::runtime_error("server certificate could not be loaded");
    }

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero for bind, so getsockname is needed to learn which one was assigned.
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 5) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("test listener could not be made");
    }
    m_port = ntohs(address.sin_port);
    // The socket already listens, so a client may connect as soon as the constructor returns, even
    // before this thread reaches its accept.
    m_thread = std::thread([this] { Serve(); });
}

CTlsTestServer::~CTlsTestServer() {
    Join();
    if (m_listener >= 0) ::close(m_listener);
    SSL_CTX_free(m_ctx);
}

void CTlsTestServer::Join() {
    if (m_thread.joinable()) m_thread.join();
}

void CTlsTestServer::Serve() {
    // A test whose client never comes ends after this long instead of hanging.
    if (!WaitReadable(m_listener, 15000)) return;
    const int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) return;
    // Local to this call, so the socket closes as soon as the script returns. The client sees a
    // close_notify only if the script queued and sent one.
    CTlsTestPeer peer(socket, m_ctx);
    m_script(peer);
}
