/*
 * Serves scripted answers over real TLS sockets. An accept thread gives each connection its own
 * thread, which shakes hands, reads one request, records it, takes the next answer and closes. One
 * mutex guards the script, the recorded requests and the open descriptors, while events let the
 * test or Stop wake a thread that is holding an answer back. Stop must wake every kind of wait
 * before it joins.
 */
#include "support/test_processor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

SSL_CTX* Ctx(void* ctx) { return static_cast<SSL_CTX*>(ctx); }

bool WriteAll(SSL* ssl, const std::string& bytes) {
    std::size_t sent = 0;
    // Empty input skips the loop and counts as success, which a body pause at offset 0 relies on.
    while (sent < bytes.size()) {
        const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one request: the head up to the blank line, then Content-Length bytes.
bool ReadRequest(SSL* ssl, CReceivedRequest& request) {
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    // Searches from the start after each read, so a blank line split across two TLS records is
    // still found.
    while ((headEnd = request.raw.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        request.raw.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::size_t start = 0;
    bool first = true;
    // For "POST / HTTP/1.0", "A: 1" and the blank line, headEnd is 21: the lines end at 15 and 21,
    // and start then becomes 23, which ends the loop. The last header's CRLF is the first half of
    // the blank line, so find succeeds for it too.
    while (start < headEnd) {
        const std::size_t end = request.raw.find("\r\n", start);
        const std::string line = request.raw.substr(start, end - start);
        if (first) {
            request.requestLine = line;
            first = false;
        } else {
            request.headers.push_back(line);
            // 15 is the length of "Content-Length:", and stoul skips the space after it. Without
            // this header the length stays 0 and the body is empty.
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::stoul(line.substr(15));
        }
        start = end + 2;
    }
    const std::size_t bodyStart = headEnd + 4;
    // Body bytes that arrived together with the head already count here. With headEnd 21 and a
    // length of 5, the body starts at 25 and reading stops once raw holds 30 bytes.
    while (request.raw.size() < bodyStart + length) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        request.raw.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = request.raw.substr(bodyStart, length);
    return true;
}

}  // namespace

CTestProcessor::CTestProcessor(CTestCertificate certificate, std::uint16_t port)
    : m_certificate(std::move(certificate)), m_port(port) {
    m_defaultAnswer.body = "<Response/>";
}

CTestProcessor::~CTestProcessor() {
    // Must come before the free, because connection threads create their SSL objects from this
    // context.
    Stop();
    if (m_ctx != nullptr) SSL_CTX_free(Ctx(m_ctx));
}

bool CTestProcessor::Start(std::string& error) {
    // A client that hangs up mid-answer must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = "SSL_CTX_new failed";
        return false;
    }
    // Stored at once, so the destructor frees the context even when a later step fails.
    m_ctx = ctx;
    if (m_maxTlsVersion != 0) {
        // Old versions are only to be offered, so the default floor must go.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx, m_maxTlsVersion);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, m_certificate.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, m_certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot load the certificate or key";
        return false;
    }
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listenFd, m_backlog) != 0 || pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }
    m_acceptThread = std::thread(&CTestProcessor::AcceptLoop, this);
    return true;
}

void CTestProcessor::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Tested and set under the lock that AcceptLoop holds while it registers a connection. A
        // new socket is therefore either in m_openFds and shut down below, or closed by AcceptLoop
        // itself. A second call returns here.
        if (m_stopping) return;
        m_stopping = true;
        // Ends every blocked read and write of the connection threads.
        for (const int fd : m_openFds) shutdown(fd, SHUT_RDWR);
    }
    // Shutting the sockets down does not wake a thread that waits on an event. The mid-body hold
    // waits on its own event alone, so it needs its own Set.
    m_stop.Set();
    m_midBodyRelease.Set();
    if (m_wakePipe[1] >= 0) {
        const char wake = 'x';
        [[maybe_unused]] const ssize_t ignored = write(m_wakePipe[1], &wake, 1);
    }
    // Joined without m_lock: the accept thread and the connection threads take it on their way
    // out, and holding it here would deadlock.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    // No thread adds connection threads any more.
    for (auto& connection : m_connectionThreads) connection.thread.join();
    m_connectionThreads.clear();
    for (int* fd : {&m_listenFd, &m_wakePipe[0], &m_wakePipe[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void CTestProcessor::QueueAnswer(const CProcessorAnswer& answer) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_answers.push_back(answer);
}

void CTestProcessor::SetDefaultAnswer(const CProcessorAnswer& answer) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_defaultAnswer = answer;
}

std::vector<CReceivedRequest> CTestProcessor::Requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

std::size_t CTestProcessor::RequestCount() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests.size();
}

// Takes m_lock itself, so a caller must not already hold it.
CProcessorAnswer CTestProcessor::NextAnswer() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_answers.empty()) return m_defaultAnswer;
    CProcessorAnswer answer = m_answers.front();
    m_answers.pop_front();
    return answer;
}

void CTestProcessor::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listener, so a stop wins over a connection that is waiting to be
        // accepted.
        if (fds[1].revents != 0) return;
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_stopping) {
            close(fd);
            return;
        }
        ReapLocked();
        m_openFds.insert(fd);
        CConnectionThread connection;
        // Kept on the heap because Serve holds a raw pointer to the flag, while the entry around
        // it moves when the vector grows or is compacted.
        connection.ended = std::make_unique<std::atomic<bool>>(false);
        connection.thread = std::thread(&CTestProcessor::Serve, this, fd, connection.ended.get());
        m_connectionThreads.push_back(std::move(connection));
    }
}

// Compacts in place. With A ended, B running and C ended, B moves into slot 0 and slots 1 and 2
// are erased. The caller holds m_lock; the joins cannot deadlock on it because a thread raises its
// flag after its last use of the lock.
void CTestProcessor::ReapLocked() {
    auto ended = m_connectionThreads.begin();
    for (auto it = m_connectionThreads.begin(); it != m_connectionThreads.end(); ++it) {
        if (it->ended->load()) {
            it->thread.join();
        } else {
            // Moving a running std::thread onto itself would terminate the program, hence the
            // test.
            if (ended != it) *ended = std::move(*it);
            ++ended;
        }
    }
    m_connectionThreads.erase(ended, m_connectionThreads.end());
}

void CTestProcessor::Serve(int fd, std::atomic<bool>* ended) {
    ++m_connections;
    // A stuck client must not hang the test forever.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(Ctx(m_ctx));
    SSL_set_fd(ssl, fd);
    bool cleanClose = true;
    CReceivedRequest request;
    const bool shaken = SSL_accept(ssl) == 1;
    if (shaken && SSL_session_reused(ssl) == 1) ++m_resumedHandshakes;
    if (!shaken) {
        ++m_failedHandshakes;
        cleanClose = false;
    } else if (ReadRequest(ssl, request)) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // Recorded before an answer is chosen, so a test can see the request while its answer
            // is held or withheld.
            m_requests.push_back(request);
        }
        const CProcessorAnswer answer = NextAnswer();
        if (answer.noAnswer) {
            m_stop.Wait();
            cleanClose = false;
        } else if (answer.delayBeforeHeadersMs > 0 && m_stop.Wait(static_cast<std::uint32_t>(answer.delayBeforeHeadersMs))) {
            // Reached only when a stop interrupts the delay. A delay that runs out makes the
            // condition false, and the chain goes on to the hold test and the answer.
            cleanClose = false;
        } else if (answer.holdBeforeHeaders && platform::CEvent::WaitAny({&m_answerRelease, &m_stop}) != 0) {
            cleanClose = false;
        } else {
            const std::string statusLine = answer.statusLine.empty()
                                               ? "HTTP/1.0 " + std::to_string(answer.status) + " " + answer.reason
                                               : answer.statusLine;
            std::string head = statusLine + "\r\n" + "Content-Type: text/xml\r\n";
            // Without this header the client can tell the end of the body only from the close.
            if (answer.announceLength) head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
            head += "\r\n";
            // A whole answer goes out in one write, as a server sends a short
            // one: its headers never arrive alone ahead of the body, which a
            // stop of the interfaces would then cut as an answer still coming.
            const bool split = answer.midBodyAt < answer.body.size();
            bool ok = WriteAll(ssl, split ? head : head + answer.body);
            // With "<Response/>" and midBodyAt 5, the head goes out, then "<Resp", then after the
            // pause "onse/>". A midBodyAt equal to the body's size, 11, does not split.
            if (ok && split) {
                ok = WriteAll(ssl, answer.body.substr(0, answer.midBodyAt));
                // Set even when the write failed, so a test in WaitForMidBody is not left to time
                // out.
                m_midBodyReached.Set();
                if (answer.holdMidBody) m_midBodyRelease.Wait();
                if (answer.delayMidBodyMs > 0) m_stop.Wait(static_cast<std::uint32_t>(answer.delayMidBodyMs));
                if (answer.closeMidBody) {
                    // Leaves out the close_notify, so the client sees a cut connection and not an
                    // orderly end.
                    cleanClose = false;
                } else if (ok) {
                    ok = WriteAll(ssl, answer.body.substr(answer.midBodyAt));
                }
            }
            cleanClose = cleanClose && ok;
        }
    }
    if (cleanClose) SSL_shutdown(ssl);
    SSL_free(ssl);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Removed before close, since the system may reuse the number at once and Stop would then
        // shut down an unrelated socket.
        m_openFds.erase(fd);
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    ERR_clear_error();
    // Must stay last: ReapLocked joins under m_lock once this is true, and the block above still
    // needs that lock.
    ended->store(true);
}
