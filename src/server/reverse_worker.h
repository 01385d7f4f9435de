#pragma once
// Reversals of transactions whose fate at the processor is unclear: a post
// that timed out after the request went out, or an approved reply that could
// not be delivered. AddReversal queues the reversal copy; the worker moves it
// into the transaction table ahead of everything else, lets the processing
// thread send it like any other entry, and settles each outcome, sending a
// failed reversal again until three attempts have been made. Nobody waits for
// a reversal: its outcome only reaches the log.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "server/transaction_table.h"

// A transaction gets at most this many reversals.
inline constexpr int MAX_REVERSAL_ATTEMPTS = 3;
// The worker's pass interval.
inline constexpr std::uint32_t REVERSE_WORKER_CYCLE_MS = 150;

inline constexpr char TEXT_REVERSE_WORKER_NOT_STARTED[] =
    "The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!";

// Builds the reversal entry of `request` (kind 50, "Reversal", queued, secure,
// one attempt more, the reply group emptied) and adds it to g_reversalQueue.
// Any thread may call it.
void AddReversal(CRequest request, const std::string& reason);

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

private:
    static int ReverseWorkerThreadProc(CReverseWorker* worker);
    void Run();
    void TakeNewReversals();
    void ProcessEntries();
    void RemoveFinished();

    platform::CEvent m_eventStarted;
    platform::CEvent m_eventStop;
    std::unique_ptr<std::thread> m_pThread;
    // Used by the worker thread alone while it runs; m_ids carries the
    // entries it owns over to the next run.
    CRequestList m_list;
    std::vector<std::uint32_t> m_ids;
};
