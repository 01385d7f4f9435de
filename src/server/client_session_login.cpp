// The opening of every client session: the off-line answer, the greeting
// with the public key and a fresh challenge, the login reply and its checks,
// and the status messages through which a session sends everything.
#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/config_store.h"
#include "foundation/crypto_service.h"
#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "server/client_session.h"
#include "server/cmd_response.h"
#include "server/reply_text.h"
#include "server/result_codes.h"

namespace {

// VerifyChallenge decodes into a buffer half this size, 128 bytes, so this bound also keeps its
// writes inside that buffer.
constexpr std::size_t kMaxAnswerChars = 256;
// Exclusive bound, tied to kProofBufferBytes: the longest even block below 512 is 510 digits,
// which decode to 255 bytes and fit the 256-byte buffer. Raising this alone would let
// BuildLoginProof write past its buffer.
constexpr std::size_t kMaxProofBlockChars = 512;
constexpr std::uint32_t kProofBufferBytes = 256;

// The client/server password check. The characters just before the first
// 0x03 must be the password; compared through keyed digests of equal length
// with a constant-time comparison, so neither the password's content nor its
// length shows in how long a failed login takes. Without the digests the
// check fails.
bool PasswordMatches(CCryptoService& crypto, const std::string& beforeEnd, const std::string& password) {
    const std::size_t n = password.size();
    const bool longEnough = beforeEnd.size() >= n + 1;
    const std::string candidate = Right(beforeEnd, n);
    std::array<std::uint8_t, 32> given{};
    std::array<std::uint8_t, 32> wanted{};
    if (!crypto.DigestForComparison(candidate, given) || !crypto.DigestForComparison(password, wanted)) {
        GetLogger().Log("%s", "The client/server password could not be checked: the login is refused");
        return false;
    }
    const bool same = CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
    return longEnough & same;
}

std::string ChallengeHex(const std::uint8_t* bytes) {
    return CHexConverter().BytesToHex(LOGIN_CHALLENGE_BYTES, bytes);
}

}  // namespace

CClientSession::CClientSession() = default;
CClientSession::~CClientSession() = default;

// A session without a server counts as not shutting down. The flag belongs to the listener, which
// sets it while sessions run on other threads, so it is read afresh at each call.
bool CClientSession::ShuttingDown() const { return m_pServer != nullptr && m_pServer->m_bShuttingDown.load(); }

// ---------------------------------------------------------------------------
// Sending

int CClientSession::SendReply(const std::string& frame) { return SendLogged(frame, frame); }

int CClientSession::SendReplyFor(const CRequest& request, const std::string& frame) {
    if (request.IsKeptOutOfLog()) return SendText(frame);
    return SendLogged(frame, request.LoggableText(frame));
}

// Only the log reads "Warning": the client still receives the frame with "Error" in it.
int CClientSession::SendReplyAsWarning(const std::string& frame) {
    std::string shown = frame;
    // The replacement is 7 characters long, so the search resumes right behind it: an "Error"
    // found at 10 becomes "Warning" in 10 to 16, and the next search starts at 17.
    for (std::size_t at = shown.find("Error"); at != std::string::npos; at = shown.find("Error", at + 7))
        shown.replace(at, 5, "Warning");
    return SendLogged(frame, shown);
}

int CClientSession::SendLogged(const std::string& frame, const std::string& shown) {
    // Masked here, whoever sends: a clear reply echoes the client's trace
    // text, which for a request without an envelope is the whole request;
    // and what the client put in it cannot start a line of the log.
    const std::string logged = EscapeControlBytesInDocument(MaskCardFields(shown));
    const int sent = SendText(frame);
    if (sent == -1)
        GetLogger().Log("[%s] sent to %s ** FAILED ** ", logged.c_str(), m_strPeer.c_str());
    else
        GetLogger().Log("[%s] sent to %s", logged.c_str(), m_strPeer.c_str());
    return sent;
}

// Both branches send the same bytes; asWarning changes just what SendLogged writes to the log.
int CClientSession::SendStatusMessage(int code, const char* status, const std::string& text,
                                      const std::string& trace, bool asWarning) {
    CCmdResponse response;
    const std::string frame = BuildEnvelope(response.BuildDocument(code, status, text, trace), false);
    return asWarning ? SendReplyAsWarning(frame) : SendReply(frame);
}

// Called before the greeting, during the login wait and from the session loop, each time as the
// last step before that stage gives up.
int CClientSession::SendGoingOffline() { return SendStatusMessage(RESULT_GOING_OFFLINE, STATUS_ERROR, TEXT_GOING_OFFLINE); }

void CClientSession::SendDisconnectNotice() { SendStatusMessage(RESULT_DISCONNECTING, STATUS_ERROR, TEXT_DISCONNECTING); }

// ---------------------------------------------------------------------------
// Opening

void CClientSession::ServeConnection() {
    std::string clientBlock;
    const int result = OpenSession(clientBlock);
    if (result != LR_VERIFIED) {
        AnswerFailedLogin(result);
        return;
    }
    // The proof travels between the same two markers that framed the challenge in the greeting. If
    // BuildLoginProof rejects the block, the markers enclose nothing and the session still goes
    // on.
    const std::string text = std::string(TEXT_LOGIN_VERIFIED) + kChallengeStart + BuildLoginProof(clientBlock) +
                             kChallengeEnd;
    SendStatusMessage(RESULT_LOGIN_VERIFIED, STATUS_SUCCESS, text);
    RunSessionLoop();
}

// A refused client goes through the same greeting and login as an accepted one, so it learns of
// the connection limit only after its login is verified. It gets no proof and never enters the
// session loop, so it queues no requests.
void CClientSession::ServeRefusedConnection() {
    std::string clientBlock;
    const int result = OpenSession(clientBlock);
    if (result != LR_VERIFIED) {
        AnswerFailedLogin(result);
        return;
    }
    SendStatusMessage(RESULT_MAX_CONNECTIONS, STATUS_ERROR, TEXT_MAX_CONNECTIONS);
}

int CClientSession::OpenSession(std::string& clientBlock) {
    m_list.clear();
    char peer[64];
    std::snprintf(peer, sizeof peer, "%s:%04d", GetPeerAddress().c_str(), GetSocket());
    m_strPeer = peer;

    if (ShuttingDown()) {
        SendGoingOffline();
        return LR_OFFLINE;
    }
    GetLogger().Log("Socket Connect from %s", m_strPeer.c_str());

    // The answer is made before the greeting goes out: a login whose
    // challenge is not random, or whose answer is not encrypted, is never
    // offered.
    std::uint8_t challenge[LOGIN_CHALLENGE_BYTES] = {};
    std::uint8_t expected[LOGIN_CHALLENGE_BYTES] = {};
    if (!MakeChallenge(challenge, expected)) {
        OPENSSL_cleanse(expected, sizeof expected);
        return LR_CHALLENGE_FAILED;
    }
    const std::string greeting = std::string(TEXT_GREETING) + m_pCrypto->GetPublicKeyText() + kChallengeStart +
                                 ChallengeHex(challenge) + kChallengeEnd;
    SendStatusMessage(RESULT_OK, STATUS_SUCCESS, greeting);
    const int result = ReceiveLogin(expected, LOGIN_CHALLENGE_BYTES, clientBlock);
    OPENSSL_cleanse(expected, sizeof expected);
    return result;
}

bool CClientSession::MakeChallenge(std::uint8_t* challenge, std::uint8_t* expected) {
    if (!m_pCrypto->GenerateRandom(LOGIN_CHALLENGE_BYTES, challenge)) {
        GetLogger().Log("Random Buffer Generator Failed!!!");
        return false;
    }
    std::memcpy(expected, challenge, LOGIN_CHALLENGE_BYTES);
    std::uint32_t length = LOGIN_CHALLENGE_BYTES;
    if (!m_pCrypto->EncryptChallenge(expected, &length, LOGIN_CHALLENGE_BYTES) || length != LOGIN_CHALLENGE_BYTES) {
        GetLogger().Log("Encryption failed on Random Block!!!");
        return false;
    }
    return true;
}

void CClientSession::AnswerFailedLogin(int result) {
    switch (result) {
        case LR_NO_REPLY:
            SendStatusMessage(RESULT_LOGIN_FAILED, STATUS_ERROR, TEXT_LOGIN_FAILED, std::string(), true);
            break;
        case LR_BAD_PASSWORD:
            SendStatusMessage(RESULT_PASSWORD_FAILED, STATUS_ERROR, TEXT_PASSWORD_FAILED);
            break;
        case LR_BAD_ANSWER:
            SendStatusMessage(RESULT_CHALLENGE_FAILED, STATUS_ERROR, TEXT_CHALLENGE_FAILED);
            break;
        case LR_NO_CLIENT_BLOCK:
            SendStatusMessage(RESULT_UPGRADE_REQUIRED, STATUS_ERROR, TEXT_UPGRADE_REQUIRED);
            break;
        case LR_CHALLENGE_FAILED:
            SendStatusMessage(RESULT_LOGIN_FAILED, STATUS_ERROR, TEXT_LOGIN_FAILED);
            break;
        default:  // LR_OFFLINE: the session has said so already
            break;
    }
}

int CClientSession::ReceiveLogin(const std::uint8_t* expected, int length, std::string& clientBlock) {
    std::string reply;
    const auto started = std::chrono::steady_clock::now();
    char buffer[SESSION_READ_BYTES + 1];
    while (IsPeerConnected()) {
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(LOGIN_REPLY_WAIT_MS)) break;
        const int n = ReceiveWithTimeout(buffer, SESSION_READ_BYTES, 1);
        if (n > 0) {
            // A NUL ends the piece that holds it.
            reply.append(buffer, strnlen(buffer, static_cast<std::size_t>(n)));
        } else if (n < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::size_t end = reply.find(kMessageEnd);
        // No login is this long: a peer that streams bytes without an end is
        // given up on before it can exhaust memory.
        if (end == std::string::npos && reply.size() > SESSION_MAX_MESSAGE) return LR_NO_REPLY;
        if (end != std::string::npos) {
            // 1. The challenge answer.
            const std::size_t answerStart = reply.find(kChallengeStart);
            const std::size_t answerEnd =
                answerStart == std::string::npos ? std::string::npos : reply.find(kChallengeEnd, answerStart + 1);
            if (answerEnd == std::string::npos ||
                !VerifyChallenge(reply.substr(answerStart + 1, answerEnd - answerStart - 1), expected,
                                 static_cast<std::uint32_t>(length)))
                return LR_BAD_ANSWER;
            // 2. The client's key block.
            const std::size_t blockStart = reply.find(kKeyBlockStart);
            const std::size_t blockEnd =
                blockStart == std::string::npos ? std::string::npos : reply.find(kKeyBlockEnd, blockStart + 1);
            const bool hasBlock = blockEnd != std::string::npos;
            clientBlock = hasBlock ? reply.substr(blockStart + 1, blockEnd - blockStart - 1) : std::string();
            // 3. The client/server password, read afresh for every login.
            const CParamSettings settings = g_configStore.GetParamSettings();
            const CParamMap params = settings.GetParamMap();
            if (params.GetValue(PARAM_USE_PASSWORD) == "Y" &&
                !PasswordMatches(*m_pCrypto, reply.substr(0, end), params.GetValue(PARAM_PASSWORD)))
                return LR_BAD_PASSWORD;
            // 4.
            return hasBlock ? LR_VERIFIED : LR_NO_CLIENT_BLOCK;
        }
        if (ShuttingDown()) {
            SendGoingOffline();
            return LR_OFFLINE;
        }
    }
    return LR_NO_REPLY;
}

bool CClientSession::VerifyChallenge(const std::string& answerHex, const std::uint8_t* expected,
                                     std::uint32_t length) {
    if (answerHex.size() % 2 != 0 || answerHex.size() > kMaxAnswerChars) return false;
    // For the 16-byte challenge, exactly 32 digits pass. Together with the check above, this also
    // proves that length fits the decode buffer.
    if (answerHex.size() / 2 != length) return false;
    const CHexConverter hex;
    std::uint8_t decoded[kMaxAnswerChars / 2];
    for (std::uint32_t i = 0; i < length; ++i) decoded[i] = hex.HexPairToByte(answerHex[2 * i], answerHex[2 * i + 1]);
    return CRYPTO_memcmp(decoded, expected, length) == 0;
}

std::string CClientSession::BuildLoginProof(const std::string& clientBlock) {
    if (clientBlock.size() >= kMaxProofBlockChars || clientBlock.size() % 2 != 0) return std::string();
    std::uint8_t buffer[kProofBufferBytes] = {};
    std::uint32_t length = static_cast<std::uint32_t>(clientBlock.size() / 2);
    const CHexConverter hex;
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = hex.HexPairToByte(clientBlock[2 * i], clientBlock[2 * i + 1]);
    const std::uint32_t plainLength = length;
    if (length > 0 && !m_pCrypto->EncryptChallenge(buffer, &length, kProofBufferBytes)) {
        GetLogger().Log("Encryption failed on Random Block!!!");
        length = plainLength;
    }
    return hex.BytesToHex(static_cast<int>(length), buffer);
}
