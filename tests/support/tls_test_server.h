#pragma once
// A TLS server on loopback for tests of the TLS client: raw OpenSSL over
// memory BIOs, so that a test decides which bytes go out in which send (the
// last handshake flight together with data, two records at once, half a
// record, a close_notify, a damaged record).

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "support/test_pki.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// The server side of one accepted connection.
class CTlsTestPeer {
public:
    CTlsTestPeer(int socket, SSL_CTX* ctx);
    ~CTlsTestPeer();
    CTlsTestPeer(const CTlsTestPeer&) = delete;
    CTlsTestPeer& operator=(const CTlsTestPeer&) = delete;

    // The server handshake; false when it fails or the client gives up. With
    // `holdLastFlight` the server's last handshake bytes stay queued, to go
    // out with whatever is queued next in one send.
    bool Handshake(bool holdLastFlight = false);
    // One record of application data, queued.
    void Queue(const std::string& plain);
    void QueueCloseNotify();
    // Asks the client for a new handshake (TLS 1.2: a HelloRequest, whose
    // handshake later reads serve) or for new keys (TLS 1.3).
    bool Renegotiate();
    // Handshakes the server has finished; a HelloRequest counts as one.
    int CompletedHandshakes() const { return m_handshakes; }
    // The wire bytes queued so far, taken out of the queue.
    std::string TakeQueued();
    // Everything queued, in one send.
    void Flush();
    void SendRaw(const std::string& bytes);
    // Plain text until `length` bytes have come, the peer closed or the time
    // passed.
    std::string ReadPlain(std::size_t length, int timeoutMs);
    // True when the client's close_notify arrives within the time.
    bool WaitForCloseNotify(int timeoutMs);
    // Raw bytes the client sends within the time (the connection stays usable
    // only when this is 0).
    std::size_t CountIncoming(int timeoutMs);
    void CloseSocket();

private:
    bool ReadSome(int timeoutMs);

    int m_socket;
    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;
    BIO* m_out = nullptr;
    int m_handshakes = 0;
};

class CTlsTestServer {
public:
    using Script = std::function<void(CTlsTestPeer&)>;

    // Listens on 127.0.0.1 at an ephemeral port and serves one connection
    // with `script` on a thread of its own. `maxVersion` 0 allows TLS 1.3.
    CTlsTestServer(const CTestCertificate& certificate, Script script, int maxVersion = 0);
    ~CTlsTestServer();
    CTlsTestServer(const CTlsTestServer&) = delete;
    CTlsTestServer& operator=(const CTlsTestServer&) = delete;

    int Port() const { return m_port; }
    // Waits for the script to end.
    void Join();

private:
    void Serve();

    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    int m_port = 0;
    Script m_script;
    std::thread m_thread;
};
