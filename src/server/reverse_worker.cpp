#include "server/reverse_worker.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "foundation/shared_constants.h"
#include "platform/shell_hooks.h"
#include "server/reply_text.h"
#include "server/reversal_journal.h"

namespace {

constexpr char kSettlementTakenOver[] = "SettlementLeftBySession";

// Entries that sessions left at the processor, by table id, until the
// worker's next pass takes them in. Never destroyed: session threads that the
// exit does not wait for may still hand one over.
std::mutex& s_handOverLock = *new std::mutex;
std::vector<std::uint32_t>& s_handedOver = *new std::vector<std::uint32_t>;

// Journals and queues the entry as it is, in the place of its record.
void QueueReversal(CRequest request, const std::string& reason) {
    // Only the first four account characters: enough to find the card in
    // the processor's records, never the number itself.
    const std::string accountHead = EscapeControlBytes(request.m_strAccount.substr(0, 4));
    GetLogger().Log("Adding Reversal (Attempt# %d) for this Transaction Acct:%sXXX... PurchAmt:%s -- because %s",
                    request.m_nReversalAttempts, accountHead.c_str(), EscapeControlBytes(request.m_strPurchase).c_str(),
                    reason.c_str());
    // On disk before it counts, in the place of the record it follows: a stop
    // or a crash from here on loses nothing.
    request.m_nJournalId = g_reversalJournal.Record(request, reason, request.m_nJournalId);
    g_reversalQueue.Add(request);
}

// The copy of `entry` that is tried again once its pause is over, without
// using up an attempt: nothing reached the processor.
CRequest AfterPause(const CRequest& entry, const char* what) {
    CRequest again = entry;
    again.m_nUnreachedTries += 1;
    const std::int64_t pause = UnreachedRetryPauseMs(again.m_nUnreachedTries);
    again.m_nNotBeforeMs = CReversalClock::NowMs() + pause;
    GetLogger().Log("%s for %s did not reach the processor: tried again in %d s", what, entry.m_strRequester.c_str(),
                    static_cast<int>(pause / 1000));
    return again;
}

// The log's record of a failed attempt: nobody receives this reply, and it
// is written as data.
void LogFailedAttempt(CRequest& entry) {
    const std::string reply = entry.SendStateErrorResponse();
    GetLogger().Log("%s", entry.LoggableText(reply).c_str());
}

}  // namespace

std::int64_t UnreachedRetryPauseMs(int tries) {
    std::int64_t pause = REVERSAL_FIRST_PAUSE_MS;
    for (int i = 1; i < tries && pause < REVERSAL_LONGEST_PAUSE_MS; ++i) pause *= 2;
    return pause < REVERSAL_LONGEST_PAUSE_MS ? pause : REVERSAL_LONGEST_PAUSE_MS;
}

void AddReversal(CRequest& request, const std::string& reason) {
    QueueReversal(MakeReversalEntry(request), reason);
    request.m_nJournalId = 0;
}

namespace {

// For the worker's next pass; the entry stays in the table.
void HandOver(const CRequest& entry) {
    std::lock_guard<std::mutex> lock(s_handOverLock);
    s_handedOver.push_back(static_cast<std::uint32_t>(entry.m_nEntryId));
}

}  // namespace

void HandOverSettlement(const CRequest& settlement) {
    GetLogger().Log("Settlement of an approved voice authorisation for %s taken over from its ending session",
                    settlement.m_strRequester.c_str());
    HandOver(settlement);
}

void HandOverEntry(const CRequest& entry) {
    GetLogger().Log("%s for %s taken over at the processor from its ending session: reversed if approved",
                    EscapeControlBytes(entry.m_strTranCode).c_str(), entry.m_strRequester.c_str());
    HandOver(entry);
}

bool IsPostMarkedInPlace(const CRequest& entry) {
    return entry.m_nKind == KIND_REVERSAL ||
           (entry.m_nJournalId != 0 && g_reversalJournal.KindOf(entry.m_nJournalId) == entry.m_nKind);
}

bool JournalBeforePost(CRequest& entry) {
    const std::uint32_t record = entry.m_nJournalId;
    // A reversal, or a settlement the worker posts from its own record: that
    // this post is out.
    if (IsPostMarkedInPlace(entry)) return g_reversalJournal.MarkPosted(record);
    // Anything else: the reversal it would become, in the place of a record
    // it carries (an approved authorisation's, for its settlement).
    const std::uint32_t ahead =
        g_reversalJournal.Record(MakeReversalEntry(entry), REVERSAL_PROGRAM_ENDED, record, CWriteRule::MustBeOnDisk);
    if (ahead == 0) return false;
    entry.m_nJournalId = ahead;
    return true;
}

void LogPendingReversals() {
    const CJournalLeftover left = g_reversalJournal.PrepareForExit();
    std::string text = "Pending reversals kept for the next start: " + std::to_string(left.takenUpNextStart);
    const bool tell = left.onlyInMemory > 0 || !left.endedButNotOnDisk.empty();
    if (!left.endedButNotOnDisk.empty()) {
        // Ended here, yet the file still holds them: the store hears of it
        // now rather than from its customers.
        text += "; of them " + std::to_string(left.endedButNotOnDisk.size()) +
                " were answered but their end could not be written, so the next start reverses them:";
        for (const std::string& sale : left.endedButNotOnDisk) text += " " + sale + ";";
        text.pop_back();
    }
    if (left.onlyInMemory > 0)
        text += "; " + std::to_string(left.onlyInMemory) +
                " more only in memory (the journal cannot be written): those are lost at exit";
    GetLogger().Log("%s", text.c_str());
    if (!tell) return;
    std::fprintf(stderr, "Harvane: %s\n", text.c_str());
    std::fflush(stderr);
    platform::ShowNotice(text);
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
    // What the last run of the program left: into the queue, each once.
    CRequestList leftovers = g_reversalJournal.TakeUpLeftovers();
    for (CRequest& entry : leftovers) {
        GetLogger().Log("%s (Attempt# %d) for %s PurchAmt:%s taken up from the journal",
                        entry.m_nKind == KIND_REVERSAL ? "Reversal" : "Settlement", entry.m_nReversalAttempts,
                        entry.m_strRequester.c_str(), EscapeControlBytes(entry.m_strPurchase).c_str());
        g_reversalQueue.Add(entry);
    }
    GetLogger().Log("Pending reversals taken up again: %d", static_cast<int>(leftovers.size()));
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
        // Off the posts' path: what the journal's ended lines cost on disk.
        g_reversalJournal.CompactIfDue();
        m_nPasses.fetch_add(1);
        // Without a window there are no thread messages: the stop event or
        // the end of the interval.
        if (m_eventStop.Wait(REVERSE_WORKER_CYCLE_MS)) break;
    }
}

void CReverseWorker::TakeNewReversals() {
    {
        std::lock_guard<std::mutex> lock(s_handOverLock);
        m_ids.insert(m_ids.end(), s_handedOver.begin(), s_handedOver.end());
        s_handedOver.clear();
    }
    const std::int64_t now = CReversalClock::NowMs();
    g_reversalQueue.Snapshot(m_list);
    // One lock after the other, never both: the queue's, then the table's.
    for (CRequest& reversal : m_list) {
        // A retry whose pause is not over waits in the queue (and the journal).
        if (reversal.m_nNotBeforeMs > now) continue;
        g_reversalQueue.RemoveById(reversal.m_nEntryId);
        g_transactionTable.AddToFront(reversal);
        m_ids.push_back(static_cast<std::uint32_t>(reversal.m_nEntryId));
    }
}

bool CReverseWorker::HandleReversalOutcome(CRequest& entry) {
    switch (entry.m_nState) {
        case RS_TIMED_OUT:
            // Sent: the processor may have seen it, which uses up an attempt.
            LogFailedAttempt(entry);
            if (entry.m_nReversalAttempts < MAX_REVERSAL_ATTEMPTS) {
                AddReversal(entry, REVERSAL_PREVIOUS_FAILED);
            } else {
                char why[100];
                std::snprintf(why, sizeof why, "its attempt %d timed out", entry.m_nReversalAttempts);
                ReportReversalGivenUp(entry, why);
            }
            return true;
        case RS_FAILED:
        case RS_NOT_SENT:
        case RS_CANCELLED: {
            // Never posted: the attempt is still owed to the processor, after
            // a pause so an unreachable processor is not hammered.
            CRequest again = AfterPause(entry, "Reversal");
            again.EmptyReplyGroup();
            again.m_nState = RS_QUEUED;
            QueueReversal(again, REVERSAL_PREVIOUS_FAILED);
            entry.m_nJournalId = 0;  // the retry's now
            LogFailedAttempt(entry);
            return true;
        }
        case RS_RESPONSE_RECEIVED:
            // Approved or declined, the processor has it: the built reply's
            // log line is the only record, and nothing is resent.
            entry.ProcessProcessorResponse();
            return true;
        default:
            // Queued and sent entries wait for their outcome; finished ones
            // go in the next step.
            return false;
    }
}

bool CReverseWorker::HandleSettlementOutcome(CRequest& entry) {
    switch (entry.m_nState) {
        case RS_TIMED_OUT:
            // Its sender has queued the reversal.
            LogFailedAttempt(entry);
            return true;
        case RS_FAILED:
        case RS_NOT_SENT:
        case RS_CANCELLED: {
            // Never posted, so still owed to the processor: kept as the
            // settlement itself, in the place of what its record said.
            CRequest again = AfterPause(entry, "Settlement");
            again.m_nState = RS_QUEUED;
            again.m_nJournalId = g_reversalJournal.Record(again, kSettlementTakenOver, entry.m_nJournalId);
            entry.m_nJournalId = 0;
            LogFailedAttempt(entry);
            g_reversalQueue.Add(again);
            return true;
        }
        case RS_RESPONSE_RECEIVED:
            entry.ProcessProcessorResponse();
            GetLogger().Log("Settlement for %s %s by the processor", entry.m_strRequester.c_str(),
                            entry.m_bApproved ? "approved" : "declined");
            // Its client has gone: an approval it can never hear of is undone.
            if (entry.m_bApproved) AddReversal(entry, REVERSAL_UNDELIVERABLE);
            return true;
        default:
            return false;
    }
}

bool CReverseWorker::HandleLeftEntryOutcome(CRequest& entry) {
    switch (entry.m_nState) {
        case RS_RESPONSE_RECEIVED:
            entry.ProcessProcessorResponse();
            GetLogger().Log("%s for %s %s by the processor after its session ended",
                            EscapeControlBytes(entry.m_strTranCode).c_str(),
                            entry.m_strRequester.c_str(), entry.m_bApproved ? "approved" : "declined");
            if (entry.m_bApproved) AddReversal(entry, REVERSAL_UNDELIVERABLE);
            return true;
        case RS_TIMED_OUT:  // its sender has queued the reversal
        case RS_FAILED:
        case RS_NOT_SENT:
        case RS_CANCELLED:
            return true;
        default:
            return false;
    }
}

void CReverseWorker::ProcessEntries() {
    if (m_ids.empty()) return;
    g_transactionTable.SnapshotByIds(m_ids, m_list);
    for (CRequest& entry : m_list) {
        bool handled = false;
        if (entry.m_nKind == KIND_REVERSAL)
            handled = HandleReversalOutcome(entry);
        else if (entry.m_nKind == KIND_CREDIT_SETTLE)
            handled = HandleSettlementOutcome(entry);
        else
            handled = HandleLeftEntryOutcome(entry);
        if (!handled) continue;
        // A record passed on to what follows was cleared by its handler;
        // any other ends here.
        g_reversalJournal.Remove(entry.m_nJournalId);
        entry.m_nState = RS_FINISHED;
        g_transactionTable.UpdateById(entry.m_nEntryId, entry);
    }
}

void CReverseWorker::RemoveFinished() {
    if (m_ids.empty()) return;
    g_transactionTable.SnapshotByIds(m_ids, m_list);
    for (const CRequest& entry : m_list) {
        if (entry.m_nState != RS_FINISHED) continue;
        g_transactionTable.RemoveById(entry.m_nEntryId);
        const auto id = static_cast<std::uint32_t>(entry.m_nEntryId);
        const auto found = std::find(m_ids.begin(), m_ids.end(), id);
        if (found != m_ids.end()) m_ids.erase(found);
    }
}
