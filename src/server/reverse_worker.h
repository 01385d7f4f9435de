#pragma once
// Reversals of transactions whose fate at the processor is unclear: a post
// that timed out after the request went out, or an approved reply that could
// not be delivered. AddReversal queues the reversal copy; the worker moves it
// into the transaction table ahead of everything else, lets the processing
// thread send it like any other entry, and settles each outcome, sending a
// failed reversal again until three attempts have been made. Nobody waits for
// a reversal: its outcome only reaches the log.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "server/reversal_entry.h"
#include "server/transaction_table.h"

// The worker's pass interval.
inline constexpr std::uint32_t REVERSE_WORKER_CYCLE_MS = 150;

inline constexpr char TEXT_REVERSE_WORKER_NOT_STARTED[] =
    "The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!";

// A failure that never reached the processor (no connection, refused while
// stopping, no sender thread) uses up no attempt; its retry waits this long,
// doubling with each such failure in a row up to the longest pause.
inline constexpr std::int64_t REVERSAL_FIRST_PAUSE_MS = 5000;
inline constexpr std::int64_t REVERSAL_LONGEST_PAUSE_MS = 300000;
// The pause before the retry that follows the `tries`th such failure.
std::int64_t UnreachedRetryPauseMs(int tries);

// Builds the reversal entry of `request`, records it in the pending-reversal
// journal in the place of the record the request carries, and adds it to
// g_reversalQueue. The request's record is the reversal's from then on, so
// its m_nJournalId is cleared: nothing ends it by the request. Any thread may
// call it.
void AddReversal(CRequest& request, const std::string& reason);
// For a request whose record nobody ends by it afterwards.
inline void AddReversal(CRequest&& request, const std::string& reason) { AddReversal(request, reason); }

// Takes over a voice authorisation's settlement that its session has to leave
// unanswered: it stays in the table, is posted as soon as the link can, and
// its outcome is logged; an approval, which no client can be told of any
// more, is reversed. Kept in the journal until its outcome is in.
void HandOverSettlement(const CRequest& settlement);
// Takes over an entry still at the processor whose session ends: once its
// outcome is in, an approval is reversed and anything else dropped.
void HandOverEntry(const CRequest& entry);

// Before a post goes out: a reversal's (or the worker's settlement's)
// attempt is marked as out (the processing thread does this); any other entry
// gets the reversal it would become written ahead, its id in m_nJournalId
// (its sender does this). False when that is not on disk: the post must not
// go out.
bool JournalBeforePost(CRequest& entry);
// The post of this entry is marked on its own record (a reversal, or a
// settlement the worker posts from its record) rather than written ahead.
bool IsPostMarkedInPlace(const CRequest& entry);

// Logs how many reversals (and taken-over settlements) the journal keeps for
// the next start, and how many of them are only in memory; for the end of a
// stop, once the sessions, whose going off line may still queue reversals,
// are gone.
void LogPendingReversals();

class CReverseWorker {
public:
    CReverseWorker();
    // Stops a worker that still runs: a running thread object must not be
    // dropped.
    virtual ~CReverseWorker();
    CReverseWorker(const CReverseWorker&) = delete;
    CReverseWorker& operator=(const CReverseWorker&) = delete;

    // Starts the worker thread and waits, the window still working, until it
    // runs; false when it cannot be started or the application quits first.
    bool Start();
    // Ends the worker thread once its current pass is over; always 1.
    int Stop();
    // Passes finished since the object was made: a test waits for passes
    // instead of guessing how long one takes.
    std::uint64_t GetPassCount() const { return m_nPasses.load(); }
    // A worker thread exists (owner's thread only).
    bool IsRunning() const { return m_pThread != nullptr; }

private:
    static int ReverseWorkerThreadProc(CReverseWorker* worker);
    void Run();
    void TakeNewReversals();
    void ProcessEntries();
    void RemoveFinished();
    // Each true when the entry's outcome is handled and it is finished; a
    // handler that passes the journal record on (a retry, a reversal) clears
    // the entry's m_nJournalId, and the record of any other ends.
    bool HandleReversalOutcome(CRequest& entry);
    bool HandleSettlementOutcome(CRequest& entry);
    bool HandleLeftEntryOutcome(CRequest& entry);

    std::atomic<std::uint64_t> m_nPasses{0};
    platform::CEvent m_eventStarted;
    platform::CEvent m_eventStop;
    std::unique_ptr<std::thread> m_pThread;
    // Used by the worker thread alone while it runs; m_ids carries the
    // entries it owns over to the next run. Each entry carries its journal
    // record (m_nJournalId).
    CRequestList m_list;
    std::vector<std::uint32_t> m_ids;
};
