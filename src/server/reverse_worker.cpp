#include "server/reverse_worker.h"

#include <algorithm>
#include <system_error>

#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "foundation/shared_constants.h"
#include "platform/shell_hooks.h"
#include "server/result_codes.h"

namespace {

// Queues the next reversal of a reversal that failed. A reversal that was
// never posted (the link refused it while stopping, or its thread did not
// start) has not used up an attempt, so its retry keeps the count and is
// always made: otherwise a transaction could lose its reversal without the
// processor ever having seen one.
void RetryReversal(const CRequest& entry) {
    if (entry.m_nState == RS_NOT_SENT) {
        CRequest again = entry;
        again.m_nReversalAttempts -= 1;
        AddReversal(again, REVERSAL_PREVIOUS_FAILED);
    } else if (entry.m_nReversalAttempts < MAX_REVERSAL_ATTEMPTS) {
        AddReversal(entry, REVERSAL_PREVIOUS_FAILED);
    }
}

}  // namespace

void AddReversal(CRequest request, const std::string& reason) {
    request.EmptyReplyGroup();
    request.m_strTranCode = KIND_NAME_REVERSAL;
    request.m_nKind = KIND_REVERSAL;
    request.m_nState = RS_QUEUED;
    request.m_nMode = RM_SECURE;
    request.m_nReversalAttempts += 1;
    // Only the first four account characters: enough to find the card in
    // the processor's records, never the number itself.
    const std::string accountHead = request.m_strAccount.substr(0, 4);
    GetLogger().Log("Adding Reversal (Attempt# %d) for this Transaction Acct:%sXXX... PurchAmt:%s -- because %s",
                    request.m_nReversalAttempts, accountHead.c_str(), request.m_strPurchase.c_str(), reason.c_str());
    g_reversalQueue.Add(request);
}

CReverseWorker::CReverseWorker() : m_eventStarted(true, false), m_eventStop(false, false) {}

CReverseWorker::~CReverseWorker() {
    if (m_pThread) Stop();
}

int CReverseWorker::ReverseWorkerThreadProc(CReverseWorker* worker) {
    worker->Run();
    return 0;
}

bool CReverseWorker::Start() {
    // A second Start without a Stop would otherwise drop a running thread.
    if (m_pThread) Stop();
    m_eventStarted.Reset();
    m_eventStop.Reset();
    try {
        m_pThread = std::make_unique<std::thread>(ReverseWorkerThreadProc, this);
    } catch (const std::system_error&) {
        AppMessageBox(TEXT_REVERSE_WORKER_NOT_STARTED, platform::MB_OK);
        return false;
    }
    if (WaitWithMessageLoop({&m_eventStarted}) == 0) return true;
    // The application quits before the worker reported in.
    Stop();
    return false;
}

int CReverseWorker::Stop() {
    m_eventStop.Set();
    // Joined whenever there is a thread, started or not: the stop event ends
    // it at its first wait, and a thread object that still runs must never be
    // dropped.
    if (m_pThread) {
        if (m_pThread->joinable()) m_pThread->join();
        m_pThread.reset();
    }
    m_eventStarted.Reset();
    return 1;
}

void CReverseWorker::Run() {
    m_eventStarted.Set();
    for (;;) {
        TakeNewReversals();
        ProcessEntries();
        RemoveFinished();
        // Without a window there are no thread messages: the stop event or
        // the end of the interval.
        if (m_eventStop.Wait(REVERSE_WORKER_CYCLE_MS)) break;
    }
}

void CReverseWorker::TakeNewReversals() {
    g_reversalQueue.Snapshot(m_list);
    // One lock after the other, never both: the queue's, then the table's.
    for (CRequest& reversal : m_list) {
        g_reversalQueue.RemoveById(reversal.m_nEntryId);
        g_transactionTable.AddToFront(reversal);
        m_ids.push_back(static_cast<std::uint32_t>(reversal.m_nEntryId));
    }
}

void CReverseWorker::ProcessEntries() {
    if (m_ids.empty()) return;
    g_transactionTable.SnapshotByIds(m_ids, m_list);
    for (CRequest& entry : m_list) {
        switch (entry.m_nState) {
            case RS_TIMED_OUT:
            case RS_FAILED:
            case RS_NOT_SENT: {
                RetryReversal(entry);
                if (entry.m_nState == RS_TIMED_OUT) entry.m_nResultCode = RESULT_TIMEOUT;
                if (entry.m_nState == RS_FAILED) entry.m_nResultCode = RESULT_COMMUNICATION_ERROR;
                // Nobody receives this reply: it is the log's record of the
                // failed attempt, written as data.
                const std::string reply = entry.SendErrorResponse();
                GetLogger().Log("%s", entry.LoggableText(reply).c_str());
                entry.m_nState = RS_FINISHED;
                g_transactionTable.UpdateById(entry.m_nEntryId, entry);
                break;
            }
            case RS_RESPONSE_RECEIVED:
                // Approved or declined, the processor has it: the built
                // reply's log line is the only record, and nothing is resent.
                entry.ProcessProcessorResponse();
                entry.m_nState = RS_FINISHED;
                g_transactionTable.UpdateById(entry.m_nEntryId, entry);
                break;
            default:
                // Queued and sent entries wait for their outcome; finished
                // ones go in the next step.
                break;
        }
    }
}

void CReverseWorker::RemoveFinished() {
    if (m_ids.empty()) return;
    g_transactionTable.SnapshotByIds(m_ids, m_list);
    for (const CRequest& entry : m_list) {
        if (entry.m_nState != RS_FINISHED) continue;
        g_transactionTable.RemoveById(entry.m_nEntryId);
        const auto found = std::find(m_ids.begin(), m_ids.end(), static_cast<std::uint32_t>(entry.m_nEntryId));
        if (found != m_ids.end()) m_ids.erase(found);
    }
}
