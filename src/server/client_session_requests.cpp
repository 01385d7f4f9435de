// After the login: the session loop that cuts the client's bytes into
// requests, queues them in the transaction table, and delivers the replies
// of the session's own entries whenever the client is quiet for a second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "foundation/shared_constants.h"
#include "server/client_session.h"
#include "server/cmd_response.h"
#include "server/concord_interface.h"
#include "server/reply_text.h"
#include "server/result_codes.h"
#include "server/reversal_journal.h"
#include "server/reverse_worker.h"
#include "server/session_clock.h"

namespace {

constexpr int kPendingPollMs = 100;

// The request text as the log may show it: card fields masked (key blocks
// and challenge runs cut with them) and, for a request that was never
// decrypted, its encrypted payload cut, so a rejected request does not put
// it in the log; every control or high byte the client sent written out
// as \x{HH}.
std::string LoggableRequestText(const CRequest& request) {
    if (request.m_bFromCutMessage) return LOG_TRUNCATED;
    std::string text = CClientSession::MaskCardFields(request.m_strRequestText);
    if (request.m_nMode == RM_CLEAR) {
        const std::size_t separator = text.find(kFieldSeparator);
        if (separator != std::string::npos && separator + 1 < text.size() && text[separator + 1] != '0' &&
            text[separator + 1] != 'A') {
            const std::size_t body = text.find(kBodyStart, separator);
            if (body != std::string::npos && body + 1 < text.size())
                text.replace(body + 1, std::string::npos, "{Encrypted}");
        }
    }
    return EscapeControlBytes(text);
}

}  // namespace

std::string CClientSession::MaskCardFields(const std::string& text) { return MaskSecretFields(text); }

// ---------------------------------------------------------------------------
// The loop

void CClientSession::RunSessionLoop() {
    m_timeIdleDeadline = CSessionClock::Now() + SESSION_IDLE_SECONDS;
    std::string message;
    message.reserve(SESSION_MAX_MESSAGE + 1);
    char buffer[SESSION_READ_BYTES];
    bool afterCut = false;  // the message being read is the rest of a cut one
    // Without a shutdown wake-up, the loop keeps to its one-second wait.
    const bool shutdownWakes = m_pServer != nullptr && m_pServer->m_bShuttingDown.WakeDescriptor() >= 0;
    for (;;) {
        const int wait = m_ids.empty() && shutdownWakes ? SESSION_IDLE_WAKE_SECONDS : 1;
        const int n = ReceiveWithTimeout(buffer, SESSION_READ_BYTES, wait, true);
        if (n > 0) {
            for (int i = 0; i < n; ++i) {
                const char byte = buffer[i];
                if (byte == kMessageEnd || message.size() >= SESSION_MAX_MESSAGE) {
                    // The byte that ends the message is not kept, a 0x03 or
                    // the one that no longer fitted.
                    const bool cut = byte != kMessageEnd;
                    ProcessRequest(message.c_str(), cut || afterCut);
                    afterCut = cut;
                    m_timeIdleDeadline = CSessionClock::Now() + SESSION_IDLE_SECONDS;
                    message.clear();
                } else {
                    message.push_back(byte);
                }
            }
            if (!IsPeerConnected()) {
                WaitForPending();
                break;
            }
        } else {
            if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            DeliverReplies();
            PurgeFinished();
            if (!IsPeerConnected() || CSessionClock::Now() > m_timeIdleDeadline) {
                WaitForPending();
                break;
            }
        }
        if (!IsPeerConnected()) {
            WaitForPending();
            break;
        }
        if (ShuttingDown()) {
            // What is ready goes out before the client hears that the server
            // goes off line, so it never retries a transaction that was answered.
            DeliverReplies();
            PurgeFinished();
            SendGoingOffline();
            break;
        }
    }
    LeaveSessionLoop();
}

void CClientSession::LeaveSessionLoop() {
    if (ShuttingDown()) {
        // With the client gone, ready replies are tried once more, so an
        // approved one that cannot be sent is reversed.
        if (!IsPeerConnected()) {
            DeliverReplies();
            PurgeFinished();
        }
        RemoveOwnEntries();
    }
    if (IsPeerConnected()) SendDisconnectNotice();
}

void CClientSession::RemoveOwnEntries() {
    if (m_ids.empty()) return;
    g_transactionTable.SnapshotByIds(m_ids, m_list);
    for (CRequest& entry : m_list) {
        // A settlement not yet answered needs no client: the authorisation it
        // settles is approved, so it goes on under the reversal worker.
        if (entry.m_nState != RS_RESPONSE_RECEIVED && entry.m_nState != RS_TIMED_OUT &&
            entry.m_nState != RS_FINISHED && HandOverIfSettlement(entry))
            continue;
        // Still at the processor: its outcome is the worker's to settle, so
        // an approval nobody can be told of is reversed. One still queued
        // goes unless the processing thread has just sent it.
        if (entry.m_nState == RS_SENT ||
            (entry.m_nState == RS_QUEUED && !g_transactionTable.RemoveByIdInState(entry.m_nEntryId, RS_QUEUED))) {
            HandOverEntry(entry);
            continue;
        }
        if (entry.m_nState == RS_QUEUED) continue;  // removed, never sent
        // An approval that arrived but was never delivered is reversed rather
        // than dropped with the entry.
        if (entry.m_nState == RS_RESPONSE_RECEIVED) {
            entry.ProcessProcessorResponse();
            if (entry.m_bApproved) QueueUndeliverable(entry, REVERSAL_UNDELIVERABLE);
        }
        // A finished entry's record, if any, has gone on with what followed
        // it (an authorisation's with its settlement).
        if (entry.m_nState != RS_FINISHED) g_reversalJournal.Remove(entry.m_nJournalId);
        g_transactionTable.RemoveById(entry.m_nEntryId);
    }
    m_ids.clear();
    m_settleIds.clear();
}

// ---------------------------------------------------------------------------
// Intake

void CClientSession::ProcessRequest(const char* message, bool cut) {
    CRequest request;
    request.SetRequest(message);
    request.m_strRequester = m_strPeer;
    request.m_bFromCutMessage = cut;
    if (!request.IsKeptOutOfLog())
        GetLogger().Log("Request ->[%s] from %s", LoggableRequestText(request).c_str(), request.m_strRequester.c_str());

    if (request.m_nMode == RM_CLEAR) {
        SendReplyFor(request, request.SendErrorResponse());
        return;
    }
    if (request.m_nMode == RM_SECURE) {
        char text[32];
        std::snprintf(text, sizeof text, TEXT_QUEUED_FORMAT, QUEUED_FIRST_NUMBER, g_transactionTable.GetCount());
        CCmdResponse ack;
        const std::string document = ack.BuildDocument(RESULT_OK, STATUS_SUCCESS, text, request.m_strUserTraceData);
        SendReplyFor(request, BuildEnvelope(document, false));
        request.m_nState = RS_QUEUED;
    } else if (request.m_nMode == RM_ABORT) {
        request.m_nState = RS_QUEUED;
    }
    if (request.m_nKind == KIND_SERVER_VERSION) {
        SendReplyFor(request, BuildServerVersionReply(request));
        return;
    }
    g_transactionTable.Add(request);
    m_ids.push_back(static_cast<std::uint32_t>(request.m_nEntryId));
}

std::string CClientSession::BuildServerVersionReply(CRequest& request) {
    const std::string version = TEXT_SERVER_VERSION;
    CCmdResponse response;
    std::string text = RSTREAM_HEAD;
    text += response.BuildFragment(RESULT_SERVER_VERSION, STATUS_SUCCESS, version, request.m_strUserTraceData);
    text += "\t<ServerVersion>\r\n";
    text += "\t\t<ProductName>Quorlan</ProductName>\r\n";
    text += "\t\t<ProductClass>Host Based</ProductClass>\r\n";
    text += "\t\t<Provider>Concord</Provider>\r\n";
    text += "\t\t<ProductVersion>" + Right(version, 7) + "</ProductVersion>\r\n";
    text += "\t</ServerVersion>\r\n";
    text += RSTREAM_TAIL;

    std::string hex;
    if (request.EncryptResponse(hex, text)) return BuildEnvelope(hex, true);
    CCmdResponse failure;
    return BuildEnvelope(
        failure.BuildDocument(RESULT_ENCRYPT_FAILED, STATUS_ERROR, TEXT_ENCRYPT_FAILED, request.m_strUserTraceData),
        false);
}

// ---------------------------------------------------------------------------
// Delivery

void CClientSession::DeliverReplies() {
    if (m_ids.empty()) return;
    g_transactionTable.SnapshotByIds(m_ids, m_list);
    for (CRequest& entry : m_list) {
        switch (entry.m_nState) {
            case RS_CANCELLED:
            case RS_TIMED_OUT:
            case RS_FAILED:
            case RS_NOT_SENT:
                SendReplyFor(entry, entry.SendStateErrorResponse());
                // The client hears that it failed; a settlement that never
                // reached the processor is still owed to it, so it goes on
                // under the reversal worker (which reverses it once approved).
                if (entry.m_nState != RS_TIMED_OUT && HandOverIfSettlement(entry)) break;
                // Nothing to reverse (a time-out's reversal has already
                // taken the place of its record).
                g_reversalJournal.Remove(entry.m_nJournalId);
                entry.m_nState = RS_FINISHED;
                g_transactionTable.UpdateById(entry.m_nEntryId, entry);
                break;
            case RS_RESPONSE_RECEIVED:
                entry.ProcessProcessorResponse();
                if (entry.m_nKind == KIND_CREDIT_VOICE_AUTH && entry.m_bApproved) {
                    // The rest of the session's entries wait for the next pass.
                    MakeVoiceAuthFollowUp(entry);
                    return;
                }
                {
                    // An approval whose reply could not be encrypted went out
                    // as the clear failure: the client believes it failed.
                    const bool unencrypted = entry.m_bApproved && entry.m_nMode == RM_CLEAR;
                    if ((SendReplyFor(entry, entry.GetReply()) == -1 && entry.m_bApproved) || unencrypted)
                        QueueUndeliverable(entry, REVERSAL_UNDELIVERABLE);
                    else
                        g_reversalJournal.Remove(entry.m_nJournalId);  // declined, or delivered
                }
                entry.m_nState = RS_FINISHED;
                g_transactionTable.UpdateById(entry.m_nEntryId, entry);
                break;
            default:
                break;
        }
    }
}

void CClientSession::MakeVoiceAuthFollowUp(CRequest& authorisation) {
    // The authorisation is settled with the processor before the client
    // hears of it; the client gets the settlement's reply only.
    CRequest settle = authorisation;
    settle.EmptyReplyGroup();
    settle.m_strReply.clear();
    settle.m_nKind = KIND_CREDIT_SETTLE;
    // The authorisation's reply step may have left it in clear mode (its
    // encryption failed); the settlement must still be posted.
    settle.m_nMode = RM_SECURE;
    settle.m_strOriginalAmount = authorisation.m_strTotalAmount;
    settle.m_strRefNo = authorisation.m_strTransactionID;
    settle.m_nState = RS_QUEUED;
    g_transactionTable.Add(settle);
    m_ids.push_back(static_cast<std::uint32_t>(settle.m_nEntryId));
    m_settleIds.push_back(static_cast<std::uint32_t>(settle.m_nEntryId));

    authorisation.m_nState = RS_FINISHED;
    g_transactionTable.UpdateById(authorisation.m_nEntryId, authorisation);
}

bool CClientSession::HandOverIfSettlement(const CRequest& entry) {
    const auto id = static_cast<std::uint32_t>(entry.m_nEntryId);
    const auto settle = std::find(m_settleIds.begin(), m_settleIds.end(), id);
    if (settle == m_settleIds.end()) return false;
    // From here on the entry is the worker's: it stays in the table.
    HandOverSettlement(entry);
    m_settleIds.erase(settle);
    const auto it = std::find(m_ids.begin(), m_ids.end(), id);
    if (it != m_ids.end()) m_ids.erase(it);
    return true;
}

void CClientSession::PurgeFinished() {
    if (m_ids.empty()) return;
    g_transactionTable.SnapshotByIds(m_ids, m_list);
    for (const CRequest& entry : m_list) {
        if (entry.m_nState != RS_FINISHED) continue;
        g_transactionTable.RemoveById(entry.m_nEntryId);
        const auto it = std::find(m_ids.begin(), m_ids.end(), static_cast<std::uint32_t>(entry.m_nEntryId));
        if (it != m_ids.end()) m_ids.erase(it);
        const auto settle =
            std::find(m_settleIds.begin(), m_settleIds.end(), static_cast<std::uint32_t>(entry.m_nEntryId));
        if (settle != m_settleIds.end()) m_settleIds.erase(settle);
    }
}

bool CClientSession::WaitForPending() {
    if (m_ids.empty()) return true;
    const std::time_t started = CSessionClock::Now();
    while (CSessionClock::Now() - started < SESSION_PENDING_WAIT_SECONDS) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPendingPollMs));
        DeliverReplies();
        PurgeFinished();
        if (m_ids.empty() || ShuttingDown()) return true;
    }
    RemoveOwnEntries();
    return true;
}

void CClientSession::QueueUndeliverable(CRequest& request, const std::string& reason) {
    AddReversal(request, reason);
}
