#include "platform/http_session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/error_texts.h"

// Never destroyed: sender threads that nobody joins may still ask it for its
// settings while the process ends.
platform::CHttpSession& g_hInternet = *new platform::CHttpSession;

namespace platform {
namespace {

thread_local std::uint32_t t_lastError = 0;

bool Fail(std::uint32_t code) {
    t_lastError = code;
    return false;
}

// How libcurl's results read in the WinINet numbering the program reports.
// Where a code shows up decides what the poster makes of it: a failure while
// connecting, shaking hands, sending or waiting for the headers comes out of
// Send (the request may have reached the processor), one after the headers
// out of Read; both count as a processor time-out, 12002, whatever the code
// below. Only Connect and Open fail with codes of their own, and they never
// touch the network.
//
//   libcurl result                    code   what happened
//   CURLE_COULDNT_RESOLVE_HOST        12007  the host name does not resolve
//   CURLE_COULDNT_RESOLVE_PROXY       12007  the proxy name does not resolve
//   CURLE_COULDNT_CONNECT             12029  refused, unreachable
//   CURLE_OPERATION_TIMEDOUT          12002  connect bound passed (our own
//                                            stall bound also gives 12002)
//   CURLE_PEER_FAILED_VERIFICATION    12045  chain not trusted; 12038 when the
//                                            chain is good but the name is not
//                                            the host's, 12037 for dates
//   CURLE_SSL_CACERT_BADFILE          12157  the trust store cannot be read
//   CURLE_SSL_CONNECT_ERROR           12157  handshake failed (version, cipher)
//   CURLE_SEND_ERROR                  12030  the connection broke while sending
//   CURLE_RECV_ERROR                  12031  the connection broke while reading
//   CURLE_PARTIAL_FILE                12030  closed before the announced length
//   CURLE_GOT_NOTHING                 12152  closed without any answer
//   CURLE_WEIRD_SERVER_REPLY          12152  not an HTTP answer
//   CURLE_UNSUPPORTED_PROTOCOL        12152  an HTTP/0.9 answer
//   CURLE_OUT_OF_MEMORY               12004
//   CURLE_UNKNOWN_OPTION,
//   CURLE_NOT_BUILT_IN                12009  this libcurl lacks an option we need
//   anything else                     12004  internal error
struct CCurlMapping {
    CURLcode result;
    std::uint32_t code;
};
constexpr CCurlMapping kCurlToInternet[] = {
    {CURLE_OK, 0},
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ERROR_INTERNET_CANNOT_CONNECT},
    {CURLE_OPERATION_TIMEDOUT, ERROR_INTERNET_TIMEOUT},
    {CURLE_PEER_FAILED_VERIFICATION, ERROR_INTERNET_INVALID_CA},
    {CURLE_SSL_CACERT_BADFILE, ERROR_INTERNET_SECURE_CHANNEL_ERROR},
    {CURLE_SSL_CONNECT_ERROR, ERROR_INTERNET_SECURE_CHANNEL_ERROR},
    {CURLE_SEND_ERROR, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_RECV_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_PARTIAL_FILE, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_GOT_NOTHING, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_WEIRD_SERVER_REPLY, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_UNSUPPORTED_PROTOCOL, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_OUT_OF_MEMORY, ERROR_INTERNET_INTERNAL_ERROR},
    {CURLE_WRITE_ERROR, ERROR_INTERNET_INTERNAL_ERROR},
    {CURLE_UNKNOWN_OPTION, ERROR_INTERNET_INVALID_OPTION},
    {CURLE_NOT_BUILT_IN, ERROR_INTERNET_INVALID_OPTION},
};

// A plain host name or IPv4 address: anything else would change the URL
// (a path, a user, a port) rather than name a server.
bool IsHostName(const std::string& host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
    char previous = 0;
    for (const char c : host) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_';
        if (!allowed || (c == '.' && previous == '.')) return false;
        previous = c;
    }
    return true;
}

std::once_flag g_curlInitOnce;
CURLcode g_curlInitResult = CURLE_FAILED_INIT;

// The status number of a well-formed HTTP/1.x status line, with its line
// end; -1 for anything else.
long StatusOfLine(std::string line) {
    if (line.ends_with("\r\n")) line.resize(line.size() - 2);
    else if (line.ends_with('\n')) line.resize(line.size() - 1);
    auto digit = [&line](std::size_t at) { return at < line.size() && line[at] >= '0' && line[at] <= '9'; };
    if (!line.starts_with("HTTP/1.") || !digit(7) || line.size() < 12 || line[8] != ' ' || !digit(9) ||
        !digit(10) || !digit(11))
        return -1;
    if (line.size() > 12 && line[12] != ' ') return -1;
    for (const char c : line)
        if ((c < ' ' && c != '\t') || c == '\x7F') return -1;
    return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

std::string EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// libcurl's own trust store, as it was built: the bundle and the folder it
// would read for a handle that names neither.
void BuiltInTrustStore(std::string& file, std::string& path) {
    CCurlEasy probe(curl_easy_init());
    if (!probe) return;
    char* value = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) file = value;
    value = nullptr;
    if (curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) path = value;
}

}  // namespace

// ---- shared trust store ------------------------------------------------------

namespace {

// Every certificate of the folder (or ':'-separated folders), read now. A
// folder looked up lazily is filled in by whichever handshake first needs one
// of its certificates while other handshakes read the same store, and
// OpenSSL does not keep those readers apart. Files that hold no certificate
// add nothing.
void LoadFolder(X509_STORE* store, const std::string& folders) {
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        start = end + 1;
        DIR* dir = folder.empty() ? nullptr : opendir(folder.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = readdir(dir)) {
            const std::string file = folder + "/" + entry->d_name;
            struct stat info {};
            if (stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode)) X509_STORE_load_file(store, file.c_str());
        }
        closedir(dir);
    }
    ERR_clear_error();
}

}  // namespace

class CHttpTrust {
public:
    CHttpTrust() = default;
    ~CHttpTrust() {
        for (X509* cert : m_certs) X509_free(cert);
        if (m_store != nullptr) X509_STORE_free(m_store);
    }
    CHttpTrust(const CHttpTrust&) = delete;
    CHttpTrust& operator=(const CHttpTrust&) = delete;

    // Reads the bundle and names the folder, as libcurl would for each
    // handle: a bundle that cannot be read leaves no store, and every
    // handshake then fails as libcurl's own loading would have.
    bool Load(const std::string& file, const std::string& path) {
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) return false;
        bool ok = true;
        if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) ok = false;
        if (ok && !path.empty()) LoadFolder(store, path);
        // libcurl's own default: a certificate of the store may end a chain
        // even when it is not self-signed.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
        // Each certificate works out its cached extensions on first use, and
        // handshakes on other threads read them meanwhile: do it now, once.
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
            if (cert == nullptr || X509_up_ref(cert) != 1) continue;
            X509_check_purpose(cert, -1, 0);
            m_certs.push_back(cert);
            int hashed = 0;
            const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &hashed);
            if (hashed == 1) m_bySubject.emplace(hash, cert);
        }
        ERR_clear_error();
        if (ok) {
            m_store = store;
        } else {
            X509_STORE_free(store);
        }
        return true;
    }


    // Gives a handshake's context a store of the post's own that finds its
    // certificates in the ones parsed once (the shared index is read-only):
    // OpenSSL's store keeps caches that concurrent handshakes would write
    // into at the same time, and filling a store with every certificate
    // would sort it again for each one, for every post.
    CURLcode Prepare(SSL_CTX* context) const {
        if (m_store == nullptr) return CURLE_SSL_CACERT_BADFILE;
        X509_LOOKUP_METHOD* method = LookupMethod();
        if (method == nullptr) return CURLE_OUT_OF_MEMORY;
        X509_STORE* own = X509_STORE_new();
        if (own == nullptr) return CURLE_OUT_OF_MEMORY;
        X509_LOOKUP* lookup = X509_STORE_add_lookup(own, method);
        if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, const_cast<CHttpTrust*>(this)) != 1) {
            X509_STORE_free(own);
            return CURLE_OUT_OF_MEMORY;
        }
        X509_STORE_set_flags(own, X509_V_FLAG_PARTIAL_CHAIN);
        SSL_CTX_set_cert_store(context, own);
        // A post mostly waits for its answer: its record buffers are given
        // back meanwhile, which thousands of waiting posts notice.
        SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
        return CURLE_OK;
    }

    // The TLS sessions to resume, one a server, kept as bytes: each
    // handshake takes up an object of its own made from them, since OpenSSL
    // 3.0 races when two handshakes share one session object.
    void KeepSession(const std::string& server, std::vector<unsigned char> bytes) {
        const std::lock_guard<std::mutex> lock(m_sessionLock);
        std::vector<unsigned char>& kept = m_sessions[server];
        OPENSSL_cleanse(kept.data(), kept.size());
        kept = std::move(bytes);
    }
    void ForgetSession(const std::string& server) {
        const std::lock_guard<std::mutex> lock(m_sessionLock);
        const auto found = m_sessions.find(server);
        if (found == m_sessions.end()) return;
        OPENSSL_cleanse(found->second.data(), found->second.size());
        m_sessions.erase(found);
    }
    // A new session object for the server, or null; the caller frees it.
    SSL_SESSION* CopyOfSession(const std::string& server) const {
        std::vector<unsigned char> bytes;
        {
            const std::lock_guard<std::mutex> lock(m_sessionLock);
            const auto found = m_sessions.find(server);
            if (found == m_sessions.end()) return nullptr;
            bytes = found->second;
        }
        const unsigned char* in = bytes.data();
        SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &in, static_cast<long>(bytes.size()));
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return session;
    }

private:
    static X509_LOOKUP_METHOD* LookupMethod() {
        static X509_LOOKUP_METHOD* const method = [] {
            X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("trust parsed once");
            if (made != nullptr && X509_LOOKUP_meth_set_get_by_subject(made, &CHttpTrust::OnGetBySubject) != 1) {
                X509_LOOKUP_meth_free(made);
                made = nullptr;
            }
            return made;
        }();
        return method;
    }

    // A chain asks for the certificates of a subject: every one of them goes
    // into the post's store (OpenSSL looks for further candidates there),
    // the first is the answer. The answer holds no reference of its own, as
    // OpenSSL's own lookups hand them out: the store's copy does.
    static int OnGetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
        if (type != X509_LU_X509 || name == nullptr || ret == nullptr) return 0;
        const auto* trust = static_cast<const CHttpTrust*>(X509_LOOKUP_get_method_data(lookup));
        X509_STORE* store = X509_LOOKUP_get_store(lookup);
        if (trust == nullptr || store == nullptr) return 0;
        int hashed = 0;
        const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &hashed);
        if (hashed != 1) return 0;
        X509* first = nullptr;
        const auto [from, to] = trust->m_bySubject.equal_range(hash);
        for (auto it = from; it != to; ++it) {
            if (X509_NAME_cmp(X509_get_subject_name(it->second), name) != 0) continue;
            if (X509_STORE_add_cert(store, it->second) != 1) continue;
            if (first == nullptr) first = it->second;
        }
        ERR_clear_error();
        if (first == nullptr || X509_OBJECT_set1_X509(ret, first) != 1) return 0;
        X509_free(first);  // the reference set1 took: the store's stands for it
        return 1;
    }

    X509_STORE* m_store = nullptr;
    std::vector<X509*> m_certs;  // the store's certificates, each with a reference of ours
    std::unordered_multimap<unsigned long, X509*> m_bySubject;  // by subject name hash
    mutable std::mutex m_sessionLock;
    std::map<std::string, std::vector<unsigned char>> m_sessions;
};

// The callbacks of a post's TLS context. libcurl 7.88 makes a context for
// every connection, so the context belongs to one post; its ex data points
// at that post.
struct CHttpTls {
    static int PostIndex() {
        static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return index;
    }
    static CHttpRequest* PostOf(const SSL* ssl) {
        return static_cast<CHttpRequest*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PostIndex()));
    }

    static CURLcode OnContext(CURL*, void* context, void* self) {
        auto* post = static_cast<CHttpRequest*>(self);
        auto* ctx = static_cast<SSL_CTX*>(context);
        const CURLcode prepared = post->m_settings.trust->Prepare(ctx);
        if (prepared != CURLE_OK) return prepared;
        if (PostIndex() < 0 || SSL_CTX_set_ex_data(ctx, PostIndex(), post) != 1) return CURLE_OK;
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, &CHttpTls::OnNewSession);
        SSL_CTX_set_info_callback(ctx, &CHttpTls::OnInfo);
        return CURLE_OK;
    }

    // Before the first hello is written, the server's kept session is
    // offered (the server decides whether it resumes it). libcurl hands out
    // no earlier hook with the connection's SSL object.
    static void OnInfo(const SSL* ssl, int where, int) {
        if ((where & SSL_CB_HANDSHAKE_START) == 0 || SSL_get_session(ssl) != nullptr) return;
        CHttpRequest* post = PostOf(ssl);
        if (post == nullptr || post->m_resumeOffered) return;
        post->m_resumeOffered = true;
        SSL_SESSION* session = post->m_settings.trust->CopyOfSession(post->m_server);
        if (session == nullptr) return;
        SSL_set_session(const_cast<SSL*>(ssl), session);
        SSL_SESSION_free(session);
    }

    // A session the server offers is held by the post until its answer
    // shows that the connection passed every check (libcurl checks the name
    // only after the handshake).
    static int OnNewSession(SSL* ssl, SSL_SESSION* session) {
        CHttpRequest* post = PostOf(ssl);
        if (post == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
        const int length = i2d_SSL_SESSION(session, nullptr);
        if (length <= 0) return 0;
        std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
        unsigned char* out = bytes.data();
        if (i2d_SSL_SESSION(session, &out) != length) return 0;
        OPENSSL_cleanse(post->m_newSession.data(), post->m_newSession.size());
        post->m_newSession = std::move(bytes);
        return 0;  // no reference of the session kept
    }
};

std::uint32_t GetLastInternetError() { return t_lastError; }

std::uint32_t InternetErrorFromCurl(CURLcode result, long verifyResult) {
    const auto* found = std::find_if(std::begin(kCurlToInternet), std::end(kCurlToInternet),
                                     [result](const CCurlMapping& m) { return m.result == result; });
    const std::uint32_t code = found == std::end(kCurlToInternet) ? ERROR_INTERNET_INTERNAL_ERROR : found->code;
    if (result != CURLE_PEER_FAILED_VERIFICATION) return code;
    // libcurl checks the name itself once OpenSSL has accepted the chain, and
    // a failed name check leaves the chain result at its initial 1: so a good
    // or unrecorded chain result with this code means a name mismatch.
    if (verifyResult == X509_V_OK || verifyResult == X509_V_ERR_UNSPECIFIED ||
        verifyResult == X509_V_ERR_HOSTNAME_MISMATCH) {
        return ERROR_INTERNET_SEC_CERT_CN_INVALID;
    }
    if (verifyResult == X509_V_ERR_CERT_HAS_EXPIRED || verifyResult == X509_V_ERR_CERT_NOT_YET_VALID) {
        return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
    }
    return code;
}

// ---- session ---------------------------------------------------------------

bool CHttpSession::Open() {
    // libcurl's global set-up is not safe to race, so it runs once for the
    // process and is never undone (posts may outlive any session).
    std::call_once(g_curlInitOnce, [] { g_curlInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (g_curlInitResult != CURLE_OK) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
    CHttpSessionSettings settings;
    BuiltInTrustStore(settings.caFile, settings.caPath);
    if (const std::string file = EnvironmentValue("SSL_CERT_FILE"); !file.empty()) settings.caFile = file;
    if (const std::string path = EnvironmentValue("SSL_CERT_DIR"); !path.empty()) settings.caPath = path;
    // A new store and session cache for every opening: what a reopened
    // session trusts is read afresh, and no TLS session outlives the trust
    // that verified it.
    auto trust = std::make_shared<CHttpTrust>();
    if (!trust->Load(settings.caFile, settings.caPath)) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
    settings.trust = std::move(trust);
    std::lock_guard<std::mutex> hold(m_lock);
    m_settings = settings;
    m_open = true;
    return true;
}

void CHttpSession::Close() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_open = false;
}

bool CHttpSession::IsOpen() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_open;
}

bool CHttpSession::SetTimeout(std::uint32_t CHttpSessionSettings::*which, std::uint32_t ms) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_open) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    if (ms == 0) return Fail(ERROR_INTERNET_INVALID_OPTION);
    m_settings.*which = ms;
    return true;
}

bool CHttpSession::SetReceiveTimeout(std::uint32_t ms) {
    return SetTimeout(&CHttpSessionSettings::receiveTimeoutMs, ms);
}

bool CHttpSession::SetSendTimeout(std::uint32_t ms) { return SetTimeout(&CHttpSessionSettings::sendTimeoutMs, ms); }

bool CHttpSession::GetSettings(CHttpSessionSettings& settings) const {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_open) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    settings = m_settings;
    return true;
}

// ---- connection ------------------------------------------------------------

bool CHttpConnection::Connect(const CHttpSession& session, const std::string& host, std::uint16_t port) {
    Close();
    CHttpSessionSettings settings;
    if (!session.GetSettings(settings)) return false;
    if (!IsHostName(host) || port == 0) return Fail(ERROR_INTERNET_INVALID_URL);
    m_host = host;
    m_port = port;
    m_settings = settings;
    m_open = true;
    return true;
}

void CHttpConnection::Close() {
    m_open = false;
    m_host.clear();
    m_port = 0;
}

// ---- request ---------------------------------------------------------------

CHttpRequest::CHttpRequest() = default;

CHttpRequest::~CHttpRequest() { Close(); }

bool CHttpRequest::Open(const CHttpConnection& connection, const std::string& verb, const std::string& object,
                        const std::string& version) {
    Close();
    if (!connection.IsOpen()) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    long httpVersion = 0;
    if (version == "HTTP/1.0") {
        httpVersion = CURL_HTTP_VERSION_1_0;
    } else if (version == "HTTP/1.1") {
        httpVersion = CURL_HTTP_VERSION_1_1;
    } else {
        return Fail(ERROR_INTERNET_INVALID_OPTION);
    }
    if (verb != "POST") return Fail(ERROR_INTERNET_INVALID_OPTION);

    m_multi.reset(curl_multi_init());
    m_easy.reset(curl_easy_init());
    if (!m_multi || !m_easy || !connection.Settings().trust) {
        Close();
        return Fail(ERROR_INTERNET_OUT_OF_HANDLES);
    }
    m_waker.multi = m_multi.get();
    m_settings = connection.Settings();
    m_server = connection.Host() + ":" + std::to_string(connection.Port());
    m_resumeOffered = false;
    m_url = "https://" + m_server + "/" + (object.starts_with('/') ? object.substr(1) : object);

    CURL* easy = m_easy.get();
    CURLcode rc = CURLE_OK;
    auto set = [&rc, easy](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, m_url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, httpVersion);
    // Never weakened: the chain against the trust store and the name against the host.
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The session's store stands in for libcurl's own loading of the files,
    // which would read them again for every post.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &CHttpTls::OnContext);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    // TLS sessions are resumed through the session's own store of them
    // (CHttpTls): libcurl's cache would hand one session object to
    // concurrent handshakes, which OpenSSL 3.0 does not survive.
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Connecting and the handshake belong to sending; the idle bounds after
    // that are kept by Pump.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.sendTimeoutMs));
    // One connection per post, closed with it.
    set(CURLOPT_FORBID_REUSE, 1L);
    // Documents and answers are small (answers are read in pieces of under
    // 4 KiB anyway): libcurl's 16 KiB receive and 64 KiB send buffers would
    // sit in every waiting post.
    set(CURLOPT_BUFFERSIZE, 4096L);
    set(CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    // A proxy's CONNECT answer must not pass for the processor's headers.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &CHttpRequest::OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &CHttpRequest::OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_POST, 1L);
    if (rc != CURLE_OK) {
        Close();
        return Fail(InternetErrorFromCurl(rc, 0));
    }
    return true;
}

bool CHttpRequest::Send(const std::string& headers, const std::string& body) {
    if (!m_easy || m_sent) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        if (line.empty()) return true;
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    };
    bool ok = true;
    std::size_t start = 0;
    while (ok && start <= headers.size()) {
        const std::size_t end = headers.find("\r\n", start);
        const std::size_t stop = end == std::string::npos ? headers.size() : end;
        ok = append(headers.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    // The processor's request names no accept types and never waits for a
    // 100 Continue: drop libcurl's own lines for both.
    ok = ok && append("Accept:") && append("Expect:");
    m_headers.reset(list);
    if (!ok) return Fail(ERROR_INTERNET_INTERNAL_ERROR);

    m_body = body;
    CURL* easy = m_easy.get();
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers.get());
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_body.data());
    if (rc != CURLE_OK) return Fail(InternetErrorFromCurl(rc, 0));
    if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) return Fail(ERROR_INTERNET_INTERNAL_ERROR);
    m_attached = true;
    m_sent = true;
    m_lastProgress = std::chrono::steady_clock::now();
    Pump(Wait::Headers);
    if (m_headersComplete) return true;
    return Fail(FailureCode());
}

bool CHttpRequest::QueryStatusCode(std::uint32_t& status) {
    if (!m_headersComplete) return Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    long code = 0;
    if (curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code <= 0 ||
        StatusOfLine(m_statusLine) != code) {
        return Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
    }
    status = static_cast<std::uint32_t>(code);
    return true;
}

bool CHttpRequest::Read(char* buffer, std::size_t size, std::size_t& read) {
    read = 0;
    if (!m_headersComplete) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    if (!Ready(Wait::Body)) Pump(Wait::Body);
    const std::size_t available = m_received.size() - m_readOffset;
    if (available > 0) {
        read = std::min(size, available);
        std::copy_n(m_received.data() + m_readOffset, read, buffer);
        m_readOffset += read;
        if (m_readOffset == m_received.size()) {
            m_received.clear();
            m_readOffset = 0;
        }
        return true;
    }
    // Everything received has been handed out; the transfer is over.
    if (m_result == CURLE_OK && !m_stalled) return true;
    return Fail(FailureCode());
}

void CHttpRequest::Close() {
    if (m_attached) curl_multi_remove_handle(m_multi.get(), m_easy.get());
    m_attached = false;
    m_easy.reset();
    m_multi.reset();
    m_headers.reset();
    // An answer came over the connection, so it passed the chain and name
    // checks: the session it offered may be resumed by the next post.
    if (!m_newSession.empty()) {
        if (m_headersComplete && m_settings.trust) m_settings.trust->KeepSession(m_server, m_newSession);
        OPENSSL_cleanse(m_newSession.data(), m_newSession.size());
        m_newSession.clear();
    }
}

bool CHttpRequest::Ready(Wait what) const {
    return what == Wait::Headers ? m_headersComplete : m_readOffset < m_received.size();
}

void CHttpRequest::Finish(CURLcode result) {
    m_done = true;
    m_result = result;
    // A post that offered a kept session and got no answer: the next one
    // shakes hands in full.
    if (result != CURLE_OK && !m_headersComplete && m_resumeOffered && m_settings.trust) {
        m_settings.trust->ForgetSession(m_server);
    }
    curl_easy_getinfo(m_easy.get(), CURLINFO_SSL_VERIFYRESULT, &m_verifyResult);
    // The transfer phase begins only once the handshake is done; before it
    // not a byte of the request has gone out.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(m_easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer > 0) m_reachedServer = true;
    // Detaching ends the transfer and, with reuse forbidden, its connection.
    if (m_attached) curl_multi_remove_handle(m_multi.get(), m_easy.get());
    m_attached = false;
}

std::uint32_t CHttpRequest::FailureCode() const {
    if (m_stalled) return ERROR_INTERNET_TIMEOUT;
    const std::uint32_t code = InternetErrorFromCurl(m_result, m_verifyResult);
    // A transfer that ended cleanly but short of what was waited for is a
    // broken answer, never "no error".
    return code != 0 ? code : ERROR_HTTP_INVALID_SERVER_RESPONSE;
}

// Drives the transfer until the headers are in or body bytes wait to be read,
// or it ends. The session's send and receive time-outs bound each wait for the
// peer, not the whole post: any byte moving either way restarts the clock.
// Until the request has gone out (connect, handshake, upload) the send bound
// applies, after that the receive bound.
void CHttpRequest::Pump(Wait what) {
    using namespace std::chrono;
    // A stop of the interfaces wakes the wait, so it is never slept through.
    // Until the answer's headers are in, a post still ends only by its
    // bounds; a body still coming ends at once, as a time-out.
    if (m_wakeEvent != nullptr) m_wakeEvent->AddWaker(&m_waker);
    while (!Ready(what) && !m_done) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(m_multi.get(), &running);
        if (mc != CURLM_OK) {
            Finish(mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) Finish(message->data.result);
        }
        if (Ready(what) || m_done) break;

        curl_off_t uploaded = 0, downloaded = 0, pretransfer = 0;
        long headerBytes = 0;
        curl_easy_getinfo(m_easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
        curl_easy_getinfo(m_easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
        curl_easy_getinfo(m_easy.get(), CURLINFO_HEADER_SIZE, &headerBytes);
        curl_easy_getinfo(m_easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        const curl_off_t progress = uploaded + downloaded + headerBytes;
        const auto now = steady_clock::now();
        if (progress != m_progress) {
            m_progress = progress;
            m_lastProgress = now;
        }
        const bool requestOut = pretransfer > 0 && uploaded >= static_cast<curl_off_t>(m_body.size());
        const milliseconds bound(requestOut ? m_settings.receiveTimeoutMs : m_settings.sendTimeoutMs);
        const auto idle = duration_cast<milliseconds>(now - m_lastProgress);
        if (idle >= bound) {
            m_stalled = true;
            Finish(CURLE_OPERATION_TIMEDOUT);
            break;
        }
        // A stop while the body is still coming ends the post: what has come
        // so far is no answer. Only after the transfer step above, so bytes
        // already here still count.
        if (what == Wait::Body && m_wakeEvent != nullptr && m_wakeEvent->IsSet()) {
            m_stalled = true;
            Finish(CURLE_ABORTED_BY_CALLBACK);
            break;
        }
        // Sleeps on the socket until it moves or the bound is reached
        // (libcurl shortens the wait for timers of its own).
        const auto wait = std::min<milliseconds::rep>((bound - idle).count(), std::numeric_limits<int>::max());
        curl_multi_poll(m_multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
    }
    if (m_wakeEvent != nullptr) m_wakeEvent->RemoveWaker(&m_waker);
}

std::size_t CHttpRequest::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* request = static_cast<CHttpRequest*>(self);
    const std::size_t length = size * count;
    const bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    if (blank) {
        // The end of a final (not 1xx) header block.
        long code = 0;
        curl_easy_getinfo(request->m_easy.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) request->m_headersComplete = true;
        request->m_atBlockStart = true;
    } else if (request->m_atBlockStart) {
        try {
            request->m_statusLine.assign(data, length);
        } catch (...) {
            return 0;  // nothing may unwind through libcurl
        }
        request->m_atBlockStart = false;
    }
    return length;
}

std::size_t CHttpRequest::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* request = static_cast<CHttpRequest*>(self);
    const std::size_t length = size * count;
    try {
        request->m_received.append(data, length);
    } catch (...) {
        return 0;  // nothing may unwind through libcurl; a short count ends the transfer
    }
    return length;
}

}  // namespace platform
