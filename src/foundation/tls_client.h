#pragma once
// The process-wide entry into the TLS layer (one set of client credentials,
// made at start-up) and a TLS client over the socket client.
//
// Who uses them: the application starts g_sspi after the crypto service (a
// failure there ends the program) and releases it at exit. CTlsClient is a
// general outgoing TLS connection of the foundation that no traffic of the
// server goes through: the processor posts go through libcurl
// (platform/http_session.h), so only tests/net drives it.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/socket_client.h"
#include "platform/tls_layer.h"

inline constexpr int TLS_ERROR_ENCRYPT_FAILED = 3012;
inline constexpr int TLS_ERROR_CLOSE_TOKEN_FAILED = 3102;
inline constexpr int TLS_ERROR_SHUTDOWN_FAILED = 3106;
inline constexpr int TLS_ERROR_MESSAGE_TOO_LARGE = 3107;

class CSspiInterface {
public:
    CSspiInterface() = default;
    virtual ~CSspiInterface();
    CSspiInterface(const CSspiInterface&) = delete;
    CSspiInterface& operator=(const CSspiInterface&) = delete;

    bool Initialize();
    // Safe to call again: the second call finds nothing to free. Call it
    // before the process exits so that OpenSSL is still there to free into.
    bool Release();
    bool LoadSecurityLibrary();
    void UnloadSecurityLibrary();
    bool AcquireClientCredentials();

    // Trusts only this PEM file instead of the system store; for tests that
    // bring their own certificate authority. Empty restores the system store.
    void SetTrustFile(const std::string& pemFile) { m_strTrustFile = pemFile; }

    bool m_bLibraryLoaded = false;
    platform::CTlsCredentials m_hCredentials;
    bool m_credentialsAcquired = false;
    std::string m_strTrustFile;
};

extern CSspiInterface g_sspi;

// Results of CTlsClient::ReceiveAndDecrypt.
inline constexpr int TLS_RECEIVE_OK = 0;
inline constexpr int TLS_RECEIVE_SOCKET_ERROR = 2;
inline constexpr int TLS_RECEIVE_TIMEOUT = 3;
inline constexpr int TLS_RECEIVE_SESSION_ENDED = 4;
inline constexpr int TLS_RECEIVE_RENEGOTIATE_FAILED = 5;
inline constexpr int TLS_RECEIVE_DECRYPT_FAILED = 6;

class CTlsClient : public CSocketClient {
public:
    explicit CTlsClient(platform::CTlsCredentials* pCredentials);
    ~CTlsClient() override;

    bool Connect(const std::string& host, int port, std::uint32_t connectTimeoutMs);
    bool Disconnect();
    // Reads and decrypts until every byte received so far is decrypted and at
    // least some plain text has come; appends it to `text` and counts it in
    // `*received`. One of the TLS_RECEIVE_ results.
    int ReceiveAndDecrypt(int* received, std::string& text, std::uint32_t timeoutMs);
    bool EncryptAndSend(const unsigned char* data, std::uint32_t length);

    std::size_t GetMaximumMessage() const { return m_streamSizes.cbMaximumMessage; }

protected:
    bool PerformHandshake();
    // `seed` holds bytes already received that belong to the handshake.
    platform::SECURITY_STATUS HandshakeLoop(std::string& extraData, bool initialRead, const std::string& seed = {});
    bool SetContextSizes();
    bool SendCloseNotify();

    std::vector<char> m_pMessageBuffer;  // one record; made by the first SetContextSizes
    bool m_established = false;
    bool m_contextAcquired = false;
    platform::CTlsCredentials* m_pCredentials;
    platform::CTlsSecurityContext m_hContext;
    platform::CStreamSizes m_streamSizes;
    std::string m_strExtraData;
    std::string m_strHost;
};
