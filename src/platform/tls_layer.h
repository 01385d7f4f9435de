#pragma once
// The TLS client layer under the TLS client class: client credentials (one
// SSL_CTX) and one security context (one SSL over two memory BIOs). The caller
// does its own socket I/O and hands received bytes in, as the Windows security
// package expects: a handshake step takes the bytes read so far and gives back
// a token to send and the count of trailing bytes it did not use ("extra");
// decryption takes whole records and gives back the plain text and the extra
// count; encryption gives back one record to send.
//
// Status numbers follow the Windows security package's numbering, so the log
// texts that carry them read as they always have. How OpenSSL outcomes map:
//   handshake finished                      SEC_E_OK
//   handshake wants more from the server    SEC_I_CONTINUE_NEEDED
//   not one whole record in the input       SEC_E_INCOMPLETE_MESSAGE
//   server certificate expired/not yet valid SEC_E_CERT_EXPIRED
//   certificate not for the host name       SEC_E_WRONG_PRINCIPAL
//   chain to no trusted root                SEC_E_UNTRUSTED_ROOT
//   any other certificate verdict           SEC_E_CERT_UNKNOWN
//   no protocol version in common           SEC_E_UNSUPPORTED_FUNCTION
//   any other protocol failure, an alert    SEC_E_ILLEGAL_MESSAGE
//   close_notify received                   SEC_I_CONTEXT_EXPIRED
//   the session has bytes to send after a read (renegotiation, key update
//   reply)                                  SEC_I_RENEGOTIATE
//   a record that fails its integrity check SEC_E_MESSAGE_ALTERED
//   any other record failure                SEC_E_DECRYPT_FAILURE
//   encryption refused                      SEC_E_ENCRYPT_FAILURE
//   no session / session not established    SEC_E_INVALID_HANDLE
//   trust store could not be loaded         SEC_E_NO_CREDENTIALS
//   anything else inside OpenSSL            SEC_E_INTERNAL_ERROR

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace platform {

using SECURITY_STATUS = std::int32_t;

inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300u);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301u);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302u);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304u);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030Eu);
inline constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = static_cast<SECURITY_STATUS>(0x8009030Fu);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318u);
inline constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = static_cast<SECURITY_STATUS>(0x80090322u);
inline constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = static_cast<SECURITY_STATUS>(0x80090325u);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<SECURITY_STATUS>(0x80090326u);
inline constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090327u);
inline constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = static_cast<SECURITY_STATUS>(0x80090328u);
inline constexpr SECURITY_STATUS SEC_E_ENCRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090329u);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090330u);

// The client credentials: TLS 1.2 or 1.3, the server's chain and name always
// verified, no client certificate.
class CTlsCredentials {
public:
    CTlsCredentials() = default;
    ~CTlsCredentials();
    CTlsCredentials(const CTlsCredentials&) = delete;
    CTlsCredentials& operator=(const CTlsCredentials&) = delete;

    // Trusts the system store (which honours SSL_CERT_FILE and SSL_CERT_DIR),
    // or only the PEM file `trustFile` when that is not empty.
    SECURITY_STATUS Acquire(const std::string& trustFile);
    void Free();
    bool IsAcquired() const { return m_ctx != nullptr; }
    SSL_CTX* Handle() const { return m_ctx; }

private:
    SSL_CTX* m_ctx = nullptr;
};

struct CStreamSizes {
    std::size_t cbHeader = 0;
    std::size_t cbTrailer = 0;
    std::size_t cbMaximumMessage = 0;
    std::size_t cBuffers = 0;
    std::size_t cbBlockSize = 0;
};

class CTlsSecurityContext {
public:
    CTlsSecurityContext() = default;
    ~CTlsSecurityContext();
    CTlsSecurityContext(const CTlsSecurityContext&) = delete;
    CTlsSecurityContext& operator=(const CTlsSecurityContext&) = delete;

    bool IsValid() const { return m_ssl != nullptr; }

    // One handshake step. The first call makes the session for `target` (the
    // name the certificate must carry, sent as SNI) and gives the ClientHello;
    // later calls take the bytes received so far. `extraLength` counts the
    // last bytes of the input that belong after what was used.
    SECURITY_STATUS InitializeSecurityContext(const CTlsCredentials& credentials, const std::string& target,
                                              const char* input, std::size_t inputLength, std::string& outputToken,
                                              std::size_t& extraLength);
    // Decrypts the first application record of the input (records that carry
    // none, such as session tickets, are taken on the way).
    SECURITY_STATUS DecryptMessage(const char* input, std::size_t inputLength, std::string& data,
                                   std::size_t& extraLength);
    // Encrypts `length` bytes (at most cbMaximumMessage) into `record`, which
    // grows only when it is too small; `recordLength` is the bytes to send.
    SECURITY_STATUS EncryptMessage(const char* data, std::size_t length, std::vector<char>& record,
                                   std::size_t& recordLength);
    SECURITY_STATUS QueryStreamSizes(CStreamSizes& sizes) const;
    // Begins the close: the next handshake step gives the close_notify token.
    SECURITY_STATUS ApplyShutdown();
    void Delete();
    // Application data that arrived while the server renegotiated; the
    // caller hands it on before anything read later.
    std::string TakeRenegotiationData();

private:
    void TakeOutput(std::string& out);
    SECURITY_STATUS HandshakeFailure();
    SECURITY_STATUS RenegotiationStep(std::size_t inputLength, std::size_t fed, std::size_t& extraLength);

    SSL* m_ssl = nullptr;
    BIO* m_in = nullptr;   // bytes from the server, read by OpenSSL
    BIO* m_out = nullptr;  // bytes OpenSSL wants sent
    bool m_shuttingDown = false;
    bool m_handshakeDone = false;        // the first handshake has completed
    std::string m_renegotiationData;     // plain text received during a renegotiation
};

}  // namespace platform
