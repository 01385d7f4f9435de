#include "foundation/tls_client.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <openssl/ssl.h>

#include "foundation/format_text.h"

using namespace platform;

namespace {
// Both the handshake and the receive path work in a buffer of this size.
constexpr std::size_t kWorkBuffer = 65536;
// Each handshake read waits this long for the server.
constexpr std::uint32_t kHandshakeReadMs = 10000;

// Only negative codes are failures; the SEC_I_ codes are positive and ask for a further step.
bool IsError(SECURITY_STATUS status) { return status < 0; }
}  // namespace

CSspiInterface g_sspi;

CSspiInterface::~CSspiInterface() { Release(); }

// Either everything is ready or everything is released again. A trust file must be set before this
// call, because the credentials are built from it here.
bool CSspiInterface::Initialize() {
    if (!LoadSecurityLibrary()) return false;
    if (!AcquireClientCredentials()) {
        // Tells Release that there are no credentials to free.
        m_credentialsAcquired = false;
        Release();
        return false;
    }
    m_credentialsAcquired = true;
    return true;
}

bool CSspiInterface::Release() {
    if (m_credentialsAcquired) {
        m_hCredentials.Free();
        m_credentialsAcquired = false;
    }
    UnloadSecurityLibrary();
    return true;
}

bool CSspiInterface::LoadSecurityLibrary() {
    // libssl is linked in; what is left of loading it is OpenSSL's own start.
    m_bLibraryLoaded = OPENSSL_init_ssl(0, nullptr) == 1;
    return m_bLibraryLoaded;
}

// Only the flag changes; OpenSSL itself stays loaded.
void CSspiInterface::UnloadSecurityLibrary() { m_bLibraryLoaded = false; }

bool CSspiInterface::AcquireClientCredentials() { return m_hCredentials.Acquire(m_strTrustFile) == SEC_E_OK; }

// The pointer is kept and not owned. Null is allowed: the handshake and the close then use an
// empty, static set of credentials.
CTlsClient::CTlsClient(CTlsCredentials* pCredentials) : m_pCredentials(pCredentials) {}

// The close message needs both the context and the socket, so it must go out here, before the base
// destructor closes the socket.
CTlsClient::~CTlsClient() { Disconnect(); }

bool CTlsClient::Connect(const std::string& host, int port, std::uint32_t connectTimeoutMs) {
    // A second connect starts from closed, never over a live session.
    if (m_established || m_contextAcquired || m_socket.valid()) Disconnect();
    if (!ConnectHost(host.c_str(), port, connectTimeoutMs)) return false;
    m_strHost = host;
    if (!PerformHandshake()) {
        Disconnect();
        return false;
    }
    if (!SetContextSizes()) {
        SendCloseNotify();
        Disconnect();
        return false;
    }
    m_established = true;
    return true;
}

// The first call has no input and produces the client's opening token; HandshakeLoop then carries
// the exchange to its end. A new handshake drops bytes left over from an earlier session.
bool CTlsClient::PerformHandshake() {
    m_strExtraData.clear();
    static const CTlsCredentials kNoCredentials;
    const CTlsCredentials& credentials = m_pCredentials != nullptr ? *m_pCredentials : kNoCredentials;
    std::string token;
    std::size_t extra = 0;
    const SECURITY_STATUS status = m_hContext.InitializeSecurityContext(credentials, m_strHost, nullptr, 0, token, extra);
    // A context can exist even when the call failed, and the flag makes Disconnect delete it.
    if (m_hContext.IsValid()) m_contextAcquired = true;
    if (status != SEC_I_CONTINUE_NEEDED) {
        // Passing m_nLastError back in keeps the present code and replaces only the text. The
        // handshake and receive paths do this throughout, so after a failed Send the code stays
        // 3003 under a TLS message.
        SetLastError(m_nLastError, FormatText("InitializeSecurityContext Failed - Status = %d", status));
        return false;
    }
    if (!token.empty()) {
        const int sent = Send(token.data(), static_cast<int>(token.size()));
        if (sent == -1 || sent == 0) {
            SetLastError(m_nLastError, FormatText("Socket Error %d sending to server", errno));
            return false;
        }
    }
    std::string extraData;
    // The server has to answer the opening token, so the loop starts with a read.
    const SECURITY_STATUS result = HandshakeLoop(extraData, true);
    m_strExtraData = extraData;
    return result == SEC_E_OK;
}

// Feeds server bytes to the context and sends back its tokens until the status is success or an
// error. With initialRead false the first pass uses the seed, even an empty one, before anything
// is read; that is how a renegotiation starts. On success extraData receives the bytes that follow
// the handshake.
SECURITY_STATUS CTlsClient::HandshakeLoop(std::string& extraData, bool initialRead, const std::string& seed) {
    extraData.clear();
    static const CTlsCredentials kNoCredentials;
    const CTlsCredentials& credentials = m_pCredentials != nullptr ? *m_pCredentials : kNoCredentials;
    std::vector<char> buffer(kWorkBuffer);
    std::size_t filled = std::min(seed.size(), kWorkBuffer);
    std::memcpy(buffer.data(), seed.data(), filled);
    bool mayRead = initialRead;
    SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;

    while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
           status == SEC_I_INCOMPLETE_CREDENTIALS) {
        // Bytes still in the buffer are used up first; a read is needed only when there are none
        // or the record is cut short.
        if (filled == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (mayRead) {
                if (filled == buffer.size()) {
                    // No record is this long; a peer that sends one is not
                    // speaking TLS.
                    status = SEC_E_ILLEGAL_MESSAGE;
                    SetLastError(m_nLastError, FormatText("InitializeSecurityContext Failed(2) - Status = %d", status));
                    return status;
                }
                // Appends behind the partial record. The limit holds for one read, so a slow
                // handshake may take several times as long in total.
                const int read = Receive(buffer.data() + filled, static_cast<int>(buffer.size() - filled),
                                         kHandshakeReadMs);
                if (read == -1) {
                    SetLastError(m_nLastError, FormatText("Socket Error %d receiving from server", errno));
                    return SEC_E_INTERNAL_ERROR;
                }
                if (read == 0) {
                    SetLastError(m_nLastError, "Server disconnected unexpectedly.");
                    return SEC_E_INTERNAL_ERROR;
                }
                filled += static_cast<std::size_t>(read);
            } else {
                // Skips one read only; later passes may read again.
                mayRead = true;
            }
        }

        std::string token;
        std::size_t extra = 0;
        status = m_hContext.InitializeSecurityContext(credentials, m_strHost, buffer.data(), filled, token, extra);

        // Tokens go out on success, on continue, and with a failure (the
        // alert that tells the server why).
        if (!token.empty() && status != SEC_E_INCOMPLETE_MESSAGE) {
            const int sent = Send(token.data(), static_cast<int>(token.size()));
            if (sent == -1 || sent == 0) {
                SetLastError(m_nLastError, FormatText("Socket Error %d sending to server(2)", errno));
                return SEC_E_INTERNAL_ERROR;
            }
        }
        // The buffer and its count stay as they are, so the next pass adds to the partial record.
        if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
        if (status == SEC_E_OK) {
            if (extra > 0) {
                try {
                    // The unused bytes are the tail of the buffer: with 1000 filled and 200 extra,
                    // they start at offset 800.
                    extraData.assign(buffer.data() + (filled - extra), extra);
                } catch (const std::bad_alloc&) {
                    SetLastError(m_nLastError, "Out of memory in SSL Handshake.");
                    return SEC_E_INTERNAL_ERROR;
                }
            }
            return SEC_E_OK;
        }
        if (IsError(status)) {
            SetLastError(m_nLastError, FormatText("InitializeSecurityContext Failed(2) - Status = %d", status));
            return status;
        }
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            // No client certificate is offered; go on without reading.
            status = SEC_I_CONTINUE_NEEDED;
            // The count is left alone, so the same bytes are offered to the context once more.
            mayRead = false;
            continue;
        }
        if (status == SEC_I_CONTINUE_NEEDED) {
            if (extra > 0) {
                // The ranges can overlap, which memcpy does not allow: with 1000 filled and 800
                // extra, bytes 200 to 999 move to 0 to 799.
                std::memmove(buffer.data(), buffer.data() + (filled - extra), extra);
                filled = extra;
            } else {
                filled = 0;
            }
        }
    }
    return status;
}

// Needs a finished handshake. The sizes give EncryptAndSend its length limit, and the buffer has
// room for header, message and trailer together.
bool CTlsClient::SetContextSizes() {
    const SECURITY_STATUS status = m_hContext.QueryStreamSizes(m_streamSizes);
    if (status != SEC_E_OK) {
        SetLastError(m_nLastError, FormatText("QueryContextAttributes return Error - %d(SetContextSizes)", status));
        return false;
    }
    if (m_pMessageBuffer.empty()) {
        try {
            m_pMessageBuffer.resize(m_streamSizes.cbHeader + m_streamSizes.cbMaximumMessage + m_streamSizes.cbTrailer);
        } catch (const std::bad_alloc&) {
            SetLastError(m_nLastError, "Out of Memory(SetContextSizes)");
            return false;
        }
    }
    return true;
}

// The time-out applies to each read and not to the whole call. Text from earlier records may
// already be in text and *received when the result is not TLS_RECEIVE_OK, for example when data is
// followed by the end of the session.
int CTlsClient::ReceiveAndDecrypt(int* received, std::string& text, std::uint32_t timeoutMs) {
    *received = 0;
    std::vector<char> buffer(kWorkBuffer);
    std::size_t filled = 0;
    // These bytes came before anything still in the socket, so they must be decrypted first to
    // keep the records in order.
    if (!m_strExtraData.empty()) {
        filled = std::min(m_strExtraData.size(), kWorkBuffer);
        std::memcpy(buffer.data(), m_strExtraData.data(), filled);
        m_strExtraData.clear();
    }

    SECURITY_STATUS status = SEC_E_OK;
    for (;;) {
        if (filled == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (filled == buffer.size()) {
                status = SEC_E_ILLEGAL_MESSAGE;
                SetLastError(m_nLastError, FormatText("Error 0x%x returned by DecryptMessage.",
                                                      static_cast<unsigned>(status)));
                return TLS_RECEIVE_DECRYPT_FAILED;
            }
            const int read = Receive(buffer.data() + filled, static_cast<int>(buffer.size() - filled), timeoutMs);
            if (read == -1) {
                SetLastError(m_nLastError, FormatText("Socket Error %d reading data from server", errno));
                return TLS_RECEIVE_SOCKET_ERROR;
            }
            // Receive gives 0 for a time-out, a lost connection and a stop alike. What is in the
            // buffer decides: part of a record means the stream broke off, an empty buffer is
            // reported as a time-out.
            if (read == 0) {
                if (filled > 0) {
                    SetLastError(m_nLastError, "Server unexpectedly disconnected.(ReceiveAndDecrypt)");
                    return TLS_RECEIVE_SOCKET_ERROR;
                }
                SetLastError(m_nLastError, "Timeout Waiting for Verifiable Packet from server  (ReceiveAndDecrypt)");
                return TLS_RECEIVE_TIMEOUT;
            }
            filled += static_cast<std::size_t>(read);
        }

        std::string plain;
        std::size_t extra = 0;
        status = m_hContext.DecryptMessage(buffer.data(), filled, plain, extra);
        if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
        if (status == SEC_I_CONTEXT_EXPIRED) {
            SetLastError(m_nLastError, "Server Signaled End of Session. (ReceiveAndDecrypt)");
            return TLS_RECEIVE_SESSION_ENDED;
        }
        // A renegotiation request is not an error; any plain text that came with it is kept below.
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
            SetLastError(m_nLastError,
                         FormatText("Error 0x%x returned by DecryptMessage.", static_cast<unsigned>(status)));
            return TLS_RECEIVE_DECRYPT_FAILED;
        }

        text.append(plain);
        *received += static_cast<int>(plain.size());
        // Moves the undecrypted tail to the front. With 700 filled and 300 extra, the next record
        // starts at offset 400 and moves to 0.
        if (extra > 0) {
            std::memmove(buffer.data(), buffer.data() + (filled - extra), extra);
            filled = extra;
        } else {
            filled = 0;
        }

        if (status == SEC_E_OK) {
            // Records without application data (session tickets) are no
            // answer: wait on for one that has some.
            if (filled == 0 && *received > 0) return TLS_RECEIVE_OK;
            continue;
        }

        // The server wants the handshake again; bytes already here belong to
        // it.
        std::string handshakeExtra;
        const SECURITY_STATUS renegotiated =
            HandshakeLoop(handshakeExtra, false, std::string(buffer.data(), filled));
        if (renegotiated != SEC_E_OK) {
            SetLastError(m_nLastError, "Error occured during Renegotiate attempt requested by server.");
            return TLS_RECEIVE_RENEGOTIATE_FAILED;
        }
        // Bytes behind the new handshake go back into the buffer and are decrypted on the next
        // pass.
        filled = std::min(handshakeExtra.size(), kWorkBuffer);
        std::memcpy(buffer.data(), handshakeExtra.data(), filled);
        status = SEC_E_OK;
        // Data the server sent while the new handshake was under way comes first.
        const std::string during = m_hContext.TakeRenegotiationData();
        text.append(during);
        *received += static_cast<int>(during.size());
        if (filled == 0 && *received > 0) return TLS_RECEIVE_OK;
    }
}

// Sends exactly one record per call and does not split. Longer data must be cut by the caller into
// pieces of at most GetMaximumMessage bytes.
bool CTlsClient::EncryptAndSend(const unsigned char* data, std::uint32_t length) {
    if (!m_established) {
        SetLastError(TLS_ERROR_ENCRYPT_FAILED,
                     FormatText("Error 0x%x Encrypting Message.", static_cast<unsigned>(SEC_E_INVALID_HANDLE)));
        return false;
    }
    if (length > m_streamSizes.cbMaximumMessage) {
        SetLastError(TLS_ERROR_MESSAGE_TOO_LARGE, "Message too large to Send!.");
        return false;
    }
    std::size_t recordLength = 0;
    const SECURITY_STATUS status =
        m_hContext.EncryptMessage(reinterpret_cast<const char*>(data), length, m_pMessageBuffer, recordLength);
    if (status != SEC_E_OK) {
        SetLastError(TLS_ERROR_ENCRYPT_FAILED,
                     FormatText("Error 0x%x Encrypting Message.", static_cast<unsigned>(status)));
        return false;
    }
    // A record sent in part would break the stream for good, so the rest of
    // a short send goes out too.
    std::size_t sentSoFar = 0;
    while (sentSoFar < recordLength) {
        // If 400 bytes of a 1000-byte record are taken, the next pass sends 600 from offset 400.
        const int sent = Send(m_pMessageBuffer.data() + sentSoFar, static_cast<int>(recordLength - sentSoFar));
        if (sent == -1 || sent == 0) {
            const int error = errno;
            SetLastError(SOCKET_ERROR_SEND_FAILED, FormatText("Socket Error %d sending to Host", error));
            return false;
        }
        sentSoFar += static_cast<std::size_t>(sent);
    }
    return true;
}

// Takes two steps: the shutdown is applied to the context, and the next InitializeSecurityContext
// call then yields the closing token. The first two failures set only the code, so the error text
// is still that of an earlier failure.
bool CTlsClient::SendCloseNotify() {
    if (m_hContext.ApplyShutdown() != SEC_E_OK) {
        m_nLastError = TLS_ERROR_SHUTDOWN_FAILED;
        return false;
    }
    static const CTlsCredentials kNoCredentials;
    const CTlsCredentials& credentials = m_pCredentials != nullptr ? *m_pCredentials : kNoCredentials;
    std::string token;
    std::size_t extra = 0;
    if (m_hContext.InitializeSecurityContext(credentials, m_strHost, nullptr, 0, token, extra) != SEC_E_OK) {
        m_nLastError = TLS_ERROR_CLOSE_TOKEN_FAILED;
        return false;
    }
    // With no token there is nothing to send, and Send would answer an empty buffer with 0, which
    // counts as failure here.
    if (token.empty()) return true;
    const int sent = Send(token.data(), static_cast<int>(token.size()));
    return !(sent == -1 || sent == 0);
}

// The order matters: the close message needs context and socket, so the context goes next and the
// socket last. A failed close message is ignored, as the peer may be gone already. Each flag is
// cleared, so a repeated call is harmless.
bool CTlsClient::Disconnect() {
    if (m_established) {
        SendCloseNotify();
        m_established = false;
    }
    if (m_contextAcquired) {
        m_hContext.Delete();
        m_contextAcquired = false;
    }
    return Close();
}
