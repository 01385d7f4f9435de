#pragma once
// One point-of-sale client on its own connection thread: the greeting and
// the login (client_session_login.cpp), then the session loop that takes its
// requests in, queues them and delivers their replies
// (client_session_requests.cpp).

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/crypto_service.h"
#include "platform/tcp_kit.h"
#include "server/transaction_table.h"

// What ReceiveLogin returns.
inline constexpr int LR_VERIFIED = 0;
inline constexpr int LR_NO_REPLY = 1;
inline constexpr int LR_BAD_PASSWORD = 2;
inline constexpr int LR_BAD_ANSWER = 3;
inline constexpr int LR_NO_CLIENT_BLOCK = 4;
inline constexpr int LR_OFFLINE = 5;
// No greeting was sent: the challenge or its answer could not be made.
inline constexpr int LR_CHALLENGE_FAILED = 6;

inline constexpr int LOGIN_CHALLENGE_BYTES = 16;
inline constexpr std::uint32_t LOGIN_REPLY_WAIT_MS = 30000;
inline constexpr int SESSION_READ_BYTES = 1023;
inline constexpr std::size_t SESSION_MAX_MESSAGE = 32767;
inline constexpr std::time_t SESSION_IDLE_SECONDS = 3600;
inline constexpr std::time_t SESSION_PENDING_WAIT_SECONDS = 300;
// How long a session with nothing pending sleeps on its socket: replies are
// looked for each second only while the session has entries, and a shutdown
// wakes it at once, so only the idle hour is checked this coarsely.
inline constexpr int SESSION_IDLE_WAKE_SECONDS = 5;
// The first number of every "Queued" acknowledgement.
inline constexpr int QUEUED_FIRST_NUMBER = 45;

class CClientSession : public platform::CTcpServerThread {
public:
    CClientSession();
    ~CClientSession() override;

    void ServeConnection() override;
    void ServeRefusedConnection() override;

    // The crypto service of the login (g_crypto unless a test gives another).
    void SetLoginCrypto(CCryptoService* crypto) { m_pCrypto = crypto; }

    // --- Opening and sending (client_session_login.cpp) ---
    int ReceiveLogin(const std::uint8_t* expected, int length, std::string& clientBlock);
    static bool VerifyChallenge(const std::string& answerHex, const std::uint8_t* expected, std::uint32_t length);
    int SendReply(const std::string& frame);
    int SendReplyAsWarning(const std::string& frame);
    void SendDisconnectNotice();

    // --- Requests and replies (client_session_requests.cpp) ---
    // cut: the message was ended by the size limit, or is the rest after
    // such a cut; the log then shows neither its text nor its trace.
    void ProcessRequest(const char* message, bool cut = false);
    std::string BuildServerVersionReply(CRequest& request);
    void DeliverReplies();
    void PurgeFinished();
    bool WaitForPending();
    void QueueUndeliverable(CRequest& request, const std::string& reason);
    // A copy of a request text fit for the log: card fields overwritten
    // with 'X' (the last four of an account and a track's kept), same length.
    static std::string MaskCardFields(const std::string& text);

private:
    // Touched by the session's own thread only.
    CCryptoService* m_pCrypto = &g_crypto;
    std::string m_strPeer;  // "%s:%04d": peer address and socket handle
    std::time_t m_timeIdleDeadline = 0;
    CRequestList m_list;    // latest copies of the session's own entries
    std::vector<std::uint32_t> m_ids;  // their entry ids, in the order added
    std::vector<std::uint32_t> m_settleIds;  // those of them that settle an approved voice authorisation

    // The greeting and the login; LR_OFFLINE also when the listener was
    // already going off line before the greeting.
    int OpenSession(std::string& clientBlock);
    // A random challenge and, in a copy, the answer the client must give:
    // the challenge encrypted with the login key. False, with the cause
    // logged, when either cannot be made.
    bool MakeChallenge(std::uint8_t* challenge, std::uint8_t* expected);
    void AnswerFailedLogin(int result);
    std::string BuildLoginProof(const std::string& clientBlock);
    // An RStream status document, framed in clear and sent with SendReply.
    int SendStatusMessage(int code, const char* status, const std::string& text,
                          const std::string& trace = std::string(), bool asWarning = false);
    int SendGoingOffline();
    // SendReply for a frame that answers a request: logged as the request's
    // own texts may be.
    int SendReplyFor(const CRequest& request, const std::string& frame);
    // The one send-and-log step of every reply: sends the frame unchanged and
    // logs `shown` (the frame as its caller would show it) with card fields
    // masked.
    int SendLogged(const std::string& frame, const std::string& shown);
    bool ShuttingDown() const;

    void RunSessionLoop();
    void LeaveSessionLoop();
    void MakeVoiceAuthFollowUp(CRequest& authorisation);
    // A voice authorisation's settlement among the session's entries is
    // handed to the reversal worker and leaves the session; false for any
    // other entry.
    bool HandOverIfSettlement(const CRequest& entry);
    void RemoveOwnEntries();
};
