#pragma once
// The HTTPS client over libcurl that the processor link posts with, shaped as
// the WinINet calls its callers expect: one process-wide session, a connection
// (host and port; nothing goes on the network yet) and a request (one easy
// handle) that is driven step by step: send, query the status, read the body.
//
// Every failing call returns false and leaves a WinINet-numbered code for the
// calling thread in GetLastInternetError(), as WinINet's calls do with the
// system's last error.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event.h"

namespace platform {

// The processor link's send and receive bounds; also what an opened session
// starts with, so no post is ever unbounded.
inline constexpr std::uint32_t HTTP_DEFAULT_TIMEOUT_MS = 23500;
inline constexpr std::uint16_t INTERNET_DEFAULT_HTTPS_PORT = 443;

// The code the last failing call of this layer left on this thread.
std::uint32_t GetLastInternetError();

// Maps a libcurl result to the WinINet code it stands for (see the table in
// http_session.cpp); `verifyResult` is the certificate check's X509 result.
std::uint32_t InternetErrorFromCurl(CURLcode result, long verifyResult);

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CCurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CCurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CCurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// What every post of one opened session shares: the trust store, read once
// when the session opens, and the TLS sessions that later posts resume.
// Defined in http_session.cpp; posts hold it, so it outlives a closed session
// as long as a post still runs on it.
class CHttpTrust;

// What one request takes from the session when it is opened.
struct CHttpSessionSettings {
    std::uint32_t receiveTimeoutMs = HTTP_DEFAULT_TIMEOUT_MS;
    std::uint32_t sendTimeoutMs = HTTP_DEFAULT_TIMEOUT_MS;
    std::string caFile;  // the trust store's files, as read when the session opened
    std::string caPath;
    std::shared_ptr<CHttpTrust> trust;
};

// The process-wide session. Requests copy its settings when they are opened,
// so closing it stops new posts at once but never pulls anything from under a
// post already on the wire (that one ends by its own time-outs).
class CHttpSession {
public:
    CHttpSession() = default;
    CHttpSession(const CHttpSession&) = delete;
    CHttpSession& operator=(const CHttpSession&) = delete;

    // Opens the session with the default time-outs. The trust store is the
    // system's: libcurl's built-in bundle and folder, or the files that the
    // standard SSL_CERT_FILE and SSL_CERT_DIR variables name (libcurl itself
    // does not read them). It is read here, once: every post of the session
    // verifies against that one store, so a store of a hundred and more
    // certificates costs nothing per post. A bundle that cannot be read
    // fails every post's handshake, as it would if each post read it.
    bool Open();
    void Close();
    bool IsOpen() const;

    // The receive and send time-outs of every post of the session; fail while
    // closed and for 0 (which would mean no bound at all).
    bool SetReceiveTimeout(std::uint32_t ms);
    bool SetSendTimeout(std::uint32_t ms);

    // A copy of the settings; false (ERROR_INTERNET_INCORRECT_HANDLE_TYPE) while closed.
    bool GetSettings(CHttpSessionSettings& settings) const;

private:
    bool SetTimeout(std::uint32_t CHttpSessionSettings::*which, std::uint32_t ms);

    mutable std::mutex m_lock;
    bool m_open = false;
    CHttpSessionSettings m_settings;
};

// A server to talk to on an open session. Like InternetConnect it does not
// touch the network: it only checks the session and the host name.
class CHttpConnection {
public:
    CHttpConnection() = default;
    CHttpConnection(const CHttpConnection&) = delete;
    CHttpConnection& operator=(const CHttpConnection&) = delete;

    // Fails with ERROR_INTERNET_INCORRECT_HANDLE_TYPE while the session is
    // closed and ERROR_INTERNET_INVALID_URL for a host that is not a plain
    // host name or IPv4 address (it would otherwise become part of the URL).
    bool Connect(const CHttpSession& session, const std::string& host, std::uint16_t port);
    void Close();
    bool IsOpen() const { return m_open; }

    const std::string& Host() const { return m_host; }
    std::uint16_t Port() const { return m_port; }
    const CHttpSessionSettings& Settings() const { return m_settings; }

private:
    bool m_open = false;
    std::string m_host;
    std::uint16_t m_port = 0;
    CHttpSessionSettings m_settings;
};

// One HTTPS request on a connection; the chain and the host name of the
// server's certificate are always verified, TLS 1.2 at least.
class CHttpRequest {
public:
    CHttpRequest();
    ~CHttpRequest();
    CHttpRequest(const CHttpRequest&) = delete;
    CHttpRequest& operator=(const CHttpRequest&) = delete;

    // Prepares the easy handle. Only the verb "POST" and the versions
    // "HTTP/1.0" and "HTTP/1.1" are spoken; anything else is
    // ERROR_INTERNET_INVALID_OPTION. Nothing is sent yet.
    bool Open(const CHttpConnection& connection, const std::string& verb, const std::string& object,
              const std::string& version);

    // Connects, sends the request with the extra header lines (CRLF between
    // them) and the body, and waits for the response headers.
    bool Send(const std::string& headers, const std::string& body);

    // The response's status number; ERROR_HTTP_INVALID_SERVER_RESPONSE
    // unless the final status line is a well-formed HTTP/1.x one ("HTTP/1.",
    // a digit, a blank, three digits, then the end or a blank and a reason):
    // libcurl itself takes "HTTP/" and anything after it for a 200.
    bool QueryStatusCode(std::uint32_t& status);

    // Up to `size` bytes of the body; `read` 0 with true at its end.
    bool Read(char* buffer, std::size_t size, std::size_t& read);

    // Ends the transfer and frees the handles; also done by the destructor.
    void Close();

    // Every wait for the server also wakes when `event` is set (the stop of
    // the interfaces), rather than looking at it on a timer; a body still
    // coming then fails as a time-out. Before Send.
    void WakeOn(CEvent* event) { m_wakeEvent = event; }

    // False while nothing of the request can have reached the server: the
    // connection or its handshake never came up. Kept after Close.
    bool MayHaveReachedServer() const { return m_reachedServer || m_headersComplete; }

private:
    // Wakes the request's poll from another thread.
    class CPollWaker final : public CEvent::CWaker {
    public:
        CURLM* multi = nullptr;
        void Wake() override { curl_multi_wakeup(multi); }
    };

    enum class Wait { Headers, Body };
    void Pump(Wait what);
    bool Ready(Wait what) const;
    void Finish(CURLcode result);
    std::uint32_t FailureCode() const;

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
    friend struct CHttpTls;  // the TLS context's callbacks

    CCurlMulti m_multi;
    CCurlEasy m_easy;
    CCurlSlist m_headers;
    bool m_attached = false;
    bool m_sent = false;
    std::string m_url;
    std::string m_body;
    CHttpSessionSettings m_settings;

    bool m_headersComplete = false;
    std::string m_statusLine;  // the first line of the latest header block
    bool m_atBlockStart = true;
    std::string m_received;    // body bytes not yet read
    std::size_t m_readOffset = 0;
    bool m_done = false;
    CURLcode m_result = CURLE_OK;
    bool m_stalled = false;
    std::string m_server;                     // host:port, whose TLS session may be resumed
    bool m_resumeOffered = false;             // a kept session was looked for
    std::vector<unsigned char> m_newSession;  // the server's latest session, not yet kept
    long m_verifyResult = 0;
    bool m_reachedServer = false;

    std::chrono::steady_clock::time_point m_lastProgress;
    curl_off_t m_progress = -1;

    CEvent* m_wakeEvent = nullptr;
    CPollWaker m_waker;
};

}  // namespace platform

// The process-wide session handle; the processor link opens and closes it,
// every post uses it.
extern platform::CHttpSession& g_hInternet;
