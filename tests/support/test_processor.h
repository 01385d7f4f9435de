#pragma once
// A TLS processor stand-in on loopback: answers each HTTP request as the test
// scripted it (status, body, delays, a cut connection, no answer at all) and
// keeps every request it received, byte for byte.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/tcp_kit.h"
#include "server/client_server.h"
#include "support/test_pki.h"

struct CProcessorAnswer {
    int status = 200;
    std::string reason = "OK";
    // When not empty, sent as the whole status line (without its CRLF) in
    // place of "HTTP/1.0", the status and the reason.
    std::string statusLine;
    std::string body;
    bool announceLength = true;  // send Content-Length
    int delayBeforeHeadersMs = 0;
    // Nothing of the answer goes out until ReleaseHeldAnswer (or the stand-in
    // stops): a test decides the moment, where a delay would only guess it.
    bool holdBeforeHeaders = false;
    // Where the body pauses (delayMidBodyMs, or until ReleaseMidBody with
    // holdMidBody) or, with closeMidBody, where the connection is cut without
    // a TLS close. npos: the body goes out in one piece.
    std::size_t midBodyAt = std::string::npos;
    int delayMidBodyMs = 0;
    bool holdMidBody = false;
    bool closeMidBody = false;
    // Read the request, then keep the connection open without a byte of
    // answer until the stand-in stops.
    bool noAnswer = false;
};

struct CReceivedRequest {
    std::string requestLine;           // without CRLF
    std::vector<std::string> headers;  // each line as received, without CRLF
    std::string body;
    std::string raw;                   // every byte of the request
};

class CTestProcessor {
public:
    CTestProcessor(CTestCertificate certificate, std::uint16_t port = 443);
    ~CTestProcessor();
    CTestProcessor(const CTestProcessor&) = delete;
    CTestProcessor& operator=(const CTestProcessor&) = delete;

    // Before Start: the highest TLS version offered (e.g. TLS1_1_VERSION), 0 for any.
    void SetMaxTlsVersion(int version) { m_maxTlsVersion = version; }
    // Before Start: how many connects may wait for the accept (a load test's burst).
    void SetBacklog(int backlog) { m_backlog = backlog; }

    // Listens on 127.0.0.1; false with the reason when it cannot.
    bool Start(std::string& error);
    void Stop();

    // Answers are used in order, one per request; once they are used up
    // every request gets the default answer (200 "<Response/>").
    void QueueAnswer(const CProcessorAnswer& answer);
    void SetDefaultAnswer(const CProcessorAnswer& answer);

    std::vector<CReceivedRequest> Requests() const;
    std::size_t RequestCount() const;
    int Connections() const { return m_connections.load(); }
    int FailedHandshakes() const { return m_failedHandshakes.load(); }
    // Handshakes that resumed a TLS session of an earlier connection.
    int ResumedHandshakes() const { return m_resumedHandshakes.load(); }

    // The body has reached midBodyAt (and waits there with holdMidBody).
    bool WaitForMidBody(std::uint32_t timeoutMs) { return m_midBodyReached.Wait(timeoutMs); }
    void ReleaseMidBody() { m_midBodyRelease.Set(); }
    // Lets the answers held with holdBeforeHeaders go out.
    void ReleaseHeldAnswer() { m_answerRelease.Set(); }

private:
    void AcceptLoop();
    void Serve(int fd, std::atomic<bool>* ended);
    // Joins the connection threads that have ended, so a long run does not
    // pile them up.
    void ReapLocked();
    CProcessorAnswer NextAnswer();

    CTestCertificate m_certificate;
    std::uint16_t m_port;
    int m_maxTlsVersion = 0;
    // Every client the server admits may have a post in flight at once, and
    // a connect that finds the queue full waits a second for its SYN again.
    int m_backlog = CLIENT_CONNECTION_LIMIT + platform::KIT_LISTEN_BACKLOG_MARGIN;
    void* m_ctx = nullptr;  // SSL_CTX
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_acceptThread;

    mutable std::mutex m_lock;
    std::deque<CProcessorAnswer> m_answers;
    CProcessorAnswer m_defaultAnswer;
    std::vector<CReceivedRequest> m_requests;
    struct CConnectionThread {
        std::thread thread;
        std::unique_ptr<std::atomic<bool>> ended;
    };
    std::vector<CConnectionThread> m_connectionThreads;
    std::set<int> m_openFds;
    bool m_stopping = false;

    std::atomic<int> m_connections{0};
    std::atomic<int> m_failedHandshakes{0};
    std::atomic<int> m_resumedHandshakes{0};
    platform::CEvent m_stop{true};
    platform::CEvent m_midBodyReached{true};
    platform::CEvent m_midBodyRelease{true};
    platform::CEvent m_answerRelease{true};
};
