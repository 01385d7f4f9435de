/*
 * Runs a TLS client over two memory BIOs, leaving the socket to the caller: received bytes enter
 * one BIO a whole record at a time, and what OpenSSL wants sent is drained from the other.
 * Credentials must be acquired before the first handshake step, which creates the session; steps
 * repeat until SEC_E_OK, and encryption is refused until then. Records once fed belong to OpenSSL,
 * so the caller presents again only the trailing bytes counted as extra. A later renegotiation or
 * a shutdown goes through the same handshake entry point, told apart by two flags.
 */
#include "platform/tls_layer.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace platform {
namespace {

constexpr std::size_t kRecordHeader = 5;
// The largest record body a TLS 1.2 or 1.3 peer may send (plain text plus the
// most any cipher adds); a header claiming more is handed to OpenSSL alone so
// that it refuses the record instead of us waiting for bytes that never fit.
constexpr std::size_t kMaxRecordBody = 16384 + 2048;

// Length of the whole record at the front of the bytes, 0 when it has not all
// arrived yet.
std::size_t WholeRecordLength(const char* data, std::size_t length) {
    if (length < kRecordHeader) return 0;
    // Bytes 3 and 4 hold the body length, high byte first: 01 00 means 256, so the record is whole
    // at 261 bytes and 260 still give 0.
    const std::size_t body = (static_cast<std::size_t>(static_cast<unsigned char>(data[3])) << 8) |
                             static_cast<unsigned char>(data[4]);
    if (body > kMaxRecordBody) return kRecordHeader;
    return length >= kRecordHeader + body ? kRecordHeader + body : 0;
}

bool IsIpv4Literal(const std::string& name) {
    in_addr address{};
    // inet_pton takes only the full four-part form, so "10.1" counts as a host name.
    return ::inet_pton(AF_INET, name.c_str(), &address) == 1;
}

// Expects a failed verdict: the default would turn X509_V_OK into SEC_E_CERT_UNKNOWN too.
SECURITY_STATUS VerifyFailure(long verdict) {
    switch (verdict) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return SEC_E_CERT_EXPIRED;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return SEC_E_WRONG_PRINCIPAL;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return SEC_E_UNTRUSTED_ROOT;
        default:
            return SEC_E_CERT_UNKNOWN;
    }
}

}  // namespace

CTlsCredentials::~CTlsCredentials() { Free(); }

SECURITY_STATUS CTlsCredentials::Acquire(const std::string& trustFile) {
    // Dropping the old context first means a failed call leaves IsAcquired false, not the earlier
    // trust settings in force.
    Free();
    if (OPENSSL_init_ssl(0, nullptr) != 1) return SEC_E_INTERNAL_ERROR;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    const bool ready = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                       (trustFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                          : SSL_CTX_load_verify_locations(ctx, trustFile.c_str(), nullptr) == 1);
    ERR_clear_error();
    if (!ready) {
        SSL_CTX_free(ctx);
        return SEC_E_NO_CREDENTIALS;
    }
    // An OpenSSL client does not verify by default; without this the handshake would complete
    // despite a bad chain or name.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    m_ctx = ctx;
    return SEC_E_OK;
}

void CTlsCredentials::Free() {
    if (m_ctx != nullptr) {
        // Drops only this object's reference; a session already made from the context holds its
        // own and keeps working.
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

CTlsSecurityContext::~CTlsSecurityContext() { Delete(); }

void CTlsSecurityContext::Delete() {
    if (m_ssl != nullptr) {
        SSL_free(m_ssl);  // frees both BIOs
        m_ssl = nullptr;
        m_in = nullptr;
        m_out = nullptr;
    }
    // Both flags must fall with the session, or the next first step would be taken for a shutdown
    // or a renegotiation.
    m_shuttingDown = false;
    m_handshakeDone = false;
    m_renegotiationData.clear();
}

// Needs a live session. Replaces the old content of `out` and leaves it empty when nothing is
// pending.
void CTlsSecurityContext::TakeOutput(std::string& out) {
    out.clear();
    const std::size_t pending = BIO_ctrl_pending(m_out);
    if (pending == 0) return;
    out.resize(pending);
    const int read = BIO_read(m_out, out.data(), static_cast<int>(pending));
    out.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
}

SECURITY_STATUS CTlsSecurityContext::HandshakeFailure() {
    const long verdict = SSL_get_verify_result(m_ssl);
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    // The verdict goes first because a rejected certificate also queues a general OpenSSL error,
    // which would hide whether the date, the name or the chain was at fault.
    if (verdict != X509_V_OK) return VerifyFailure(verdict);
    if (error == 0) return SEC_E_INTERNAL_ERROR;
    switch (ERR_GET_REASON(error)) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            return SEC_E_UNSUPPORTED_FUNCTION;
        case ERR_R_MALLOC_FAILURE:
            return SEC_E_INSUFFICIENT_MEMORY;
        default:
            return SEC_E_ILLEGAL_MESSAGE;
    }
}

SECURITY_STATUS CTlsSecurityContext::InitializeSecurityContext(const CTlsCredentials& credentials,
                                                               const std::string& target, const char* input,
                                                               std::size_t inputLength, std::string& outputToken,
                                                               std::size_t& extraLength) {
    outputToken.clear();
    extraLength = 0;
    if (m_ssl == nullptr) {
        if (!credentials.IsAcquired()) return SEC_E_NO_CREDENTIALS;
        m_ssl = SSL_new(credentials.Handle());
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        if (m_ssl == nullptr || m_in == nullptr || m_out == nullptr) {
            // Until SSL_set_bio the BIOs have no other owner, so each is freed here; the free
            // functions accept null for whichever was not made.
            BIO_free(m_in);
            BIO_free(m_out);
            SSL_free(m_ssl);
            m_ssl = nullptr;
            m_in = m_out = nullptr;
            ERR_clear_error();
            return SEC_E_INSUFFICIENT_MEMORY;
        }
        // An empty memory BIO means "nothing yet", not end of file.
        BIO_set_mem_eof_return(m_in, -1);
        // The session owns both BIOs from here on; m_in and m_out are only borrowed pointers.
        SSL_set_bio(m_ssl, m_in, m_out);
        SSL_set_connect_state(m_ssl);
        bool named = false;
        // An address is matched against the certificate's IP entries and sent without SNI, which
        // carries host names only.
        if (IsIpv4Literal(target)) {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), target.c_str()) == 1;
        } else {
            SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = SSL_set1_host(m_ssl, target.c_str()) == 1 &&
                    SSL_set_tlsext_host_name(m_ssl, target.c_str()) == 1;
        }
        // The empty name needs its own test: SSL_set1_host accepts it and switches the name check
        // off.
        if (!named || target.empty()) {
            // Never a session whose certificate name goes unchecked.
            Delete();
            ERR_clear_error();
            return SEC_E_WRONG_PRINCIPAL;
        }
        inputLength = 0;  // the first step has no input
    }
    // ApplyShutdown has already queued the close_notify, so this step only fetches it and ignores
    // any input.
    if (m_shuttingDown) {
        TakeOutput(outputToken);
        return SEC_E_OK;
    }

    std::size_t fed = 0;
    // Feeds whole records only: of 300 bytes starting with a 261-byte record, 261 go in and 39
    // stay with the caller.
    while (fed < inputLength) {
        const std::size_t record = WholeRecordLength(input + fed, inputLength - fed);
        if (record == 0) break;
        BIO_write(m_in, input + fed, static_cast<int>(record));
        fed += record;
    }
    // Nothing was consumed here and `extraLength` stays 0, so the caller keeps its whole buffer
    // and calls again with more behind it.
    if (fed == 0 && inputLength > 0) return SEC_E_INCOMPLETE_MESSAGE;

    if (m_handshakeDone) {
        const SECURITY_STATUS status = RenegotiationStep(inputLength, fed, extraLength);
        TakeOutput(outputToken);
        return status;
    }
    ERR_clear_error();
    const int result = SSL_do_handshake(m_ssl);
    // Taken before the result is looked at, so that an alert OpenSSL queued reaches the caller
    // along with a failure status.
    TakeOutput(outputToken);
    if (result == 1) {
        // The unread records are counted as extra and then cleared from the BIO, because the
        // caller hands them in again; with 300 bytes in, 290 fed and 50 of those unread, extra is
        // 60.
        m_handshakeDone = true;
        // Whole records OpenSSL left unread plus the unfinished tail: the
        // bytes that follow the handshake.
        extraLength = BIO_ctrl_pending(m_in) + (inputLength - fed);
        (void)BIO_reset(m_in);
        return SEC_E_OK;
    }
    if (SSL_get_error(m_ssl, result) == SSL_ERROR_WANT_READ) {
        extraLength = inputLength - fed;
        return SEC_I_CONTINUE_NEEDED;
    }
    return HandshakeFailure();
}

// A renegotiation is driven through SSL_read: a server may send application
// data before its new handshake starts, and OpenSSL accepts such records only
// on the read path. They are kept for the caller.
SECURITY_STATUS CTlsSecurityContext::RenegotiationStep(std::size_t inputLength, std::size_t fed,
                                                       std::size_t& extraLength) {
    ERR_clear_error();
    for (;;) {
        char plain[16384];
        const int read = SSL_read(m_ssl, plain, sizeof plain);
        if (read > 0) {
            m_renegotiationData.append(plain, static_cast<std::size_t>(read));
            continue;
        }
        const int error = SSL_get_error(m_ssl, read);
        if (error == SSL_ERROR_WANT_READ) {
            // Wanting more input is also how a finished exchange looks, so the handshake state
            // decides. For a key update reply nothing is outstanding, and the step ends at once
            // with SEC_E_OK.
            if (!SSL_is_init_finished(m_ssl) || SSL_renegotiate_pending(m_ssl)) {
                extraLength = inputLength - fed;
                return SEC_I_CONTINUE_NEEDED;
            }
            extraLength = BIO_ctrl_pending(m_in) + (inputLength - fed);
            (void)BIO_reset(m_in);
            return SEC_E_OK;
        }
        return HandshakeFailure();
    }
}

std::string CTlsSecurityContext::TakeRenegotiationData() {
    std::string data;
    // The swap empties the member, so the same plain text is not handed out twice.
    data.swap(m_renegotiationData);
    return data;
}

SECURITY_STATUS CTlsSecurityContext::DecryptMessage(const char* input, std::size_t inputLength, std::string& data,
                                                    std::size_t& extraLength) {
    data.clear();
    extraLength = 0;
    if (m_ssl == nullptr) return SEC_E_INVALID_HANDLE;
    std::size_t used = 0;
    // Takes one record per pass and stops at the first that yields plain text. A 250-byte session
    // ticket followed by a 100-byte data record takes two passes and leaves extra 0.
    for (;;) {
        const std::size_t record = WholeRecordLength(input + used, inputLength - used);
        if (record == 0) {
            // With `used` at 0 the input is untouched and must be kept. Otherwise SEC_E_OK can
            // come with empty `data`: the records taken carried none.
            if (used == 0) return SEC_E_INCOMPLETE_MESSAGE;
            extraLength = inputLength - used;
            return SEC_E_OK;
        }
        BIO_write(m_in, input + used, static_cast<int>(record));
        used += record;

        ERR_clear_error();
        // Reads on until OpenSSL wants input, since a close or a record failure shows only in the
        // result of a read.
        for (;;) {
            char plain[16384];
            const int read = SSL_read(m_ssl, plain, sizeof plain);
            if (read > 0) {
                data.append(plain, static_cast<std::size_t>(read));
                continue;
            }
            const int error = SSL_get_error(m_ssl, read);
            if (error == SSL_ERROR_WANT_READ) break;
            // Set before the returns below, so bytes behind a close_notify or a bad record are
            // still counted.
            extraLength = inputLength - used;
            if (error == SSL_ERROR_ZERO_RETURN) return SEC_I_CONTEXT_EXPIRED;
            const unsigned long detail = ERR_peek_last_error();
            ERR_clear_error();
            data.clear();
            return ERR_GET_REASON(detail) == SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC ? SEC_E_MESSAGE_ALTERED
                                                                                         : SEC_E_DECRYPT_FAILURE;
        }
        extraLength = inputLength - used;
        // Tested before `data`, so this status can arrive together with plain text, which the
        // caller must use as well. The waiting output leaves with the next handshake step.
        if (BIO_ctrl_pending(m_out) > 0) return SEC_I_RENEGOTIATE;
        if (!data.empty() || used == inputLength) return SEC_E_OK;
    }
}

SECURITY_STATUS CTlsSecurityContext::EncryptMessage(const char* data, std::size_t length, std::vector<char>& record,
                                                    std::size_t& recordLength) {
    recordLength = 0;
    if (m_ssl == nullptr || !SSL_is_init_finished(m_ssl)) return SEC_E_INVALID_HANDLE;
    // SSL_write is not defined for zero bytes, so an empty message succeeds with nothing to send.
    if (length == 0) return SEC_E_OK;
    ERR_clear_error();
    if (SSL_write(m_ssl, data, static_cast<int>(length)) != static_cast<int>(length)) {
        ERR_clear_error();
        return SEC_E_ENCRYPT_FAILURE;
    }
    // Pending output may include an earlier key update reply, which then goes out in front of this
    // record.
    const std::size_t pending = BIO_ctrl_pending(m_out);
    // The buffer does not shrink, so bytes beyond `recordLength` may be left from an earlier,
    // longer record.
    if (record.size() < pending) record.resize(pending);
    const int read = BIO_read(m_out, record.data(), static_cast<int>(pending));
    if (read != static_cast<int>(pending)) return SEC_E_INTERNAL_ERROR;
    recordLength = pending;
    return SEC_E_OK;
}

SECURITY_STATUS CTlsSecurityContext::QueryStreamSizes(CStreamSizes& sizes) const {
    if (m_ssl == nullptr || !SSL_is_init_finished(m_ssl)) return SEC_E_INVALID_HANDLE;
    sizes.cbHeader = kRecordHeader;
    sizes.cbMaximumMessage = SSL3_RT_MAX_PLAIN_LENGTH;
    // Room for the most any cipher adds to one record, and a key update reply
    // that may go out in front of it.
    sizes.cbTrailer = SSL3_RT_MAX_ENCRYPTED_OVERHEAD + 64;
    sizes.cBuffers = 4;
    sizes.cbBlockSize = 16;
    return SEC_E_OK;
}

SECURITY_STATUS CTlsSecurityContext::ApplyShutdown() {
    if (m_ssl == nullptr) return SEC_E_INVALID_HANDLE;
    ERR_clear_error();
    const int result = SSL_shutdown(m_ssl);
    ERR_clear_error();
    // Zero is success too: our close_notify is queued and the peer's has not come. A negative
    // result leaves the flag unset, so handshake steps go on as before.
    if (result < 0) return SEC_E_INTERNAL_ERROR;
    m_shuttingDown = true;
    return SEC_E_OK;
}

}  // namespace platform
