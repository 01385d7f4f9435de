#pragma once
// The processor link: one processing thread opens the process-wide HTTPS
// session, proves the processor answers, then every 50 ms applies the
// clients' cancel requests and hands every queued entry to a sender thread of
// its own, which posts it and writes the outcome back into the table.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/event.h"
#include "server/in_flight_registry.h"
#include "server/transaction_table.h"

// The session's send and receive bounds.
inline constexpr std::uint32_t CONCORD_SESSION_TIMEOUT_MS = 23500;
// The processing thread's cycle.
inline constexpr std::uint32_t CONCORD_CYCLE_MS = 50;
// How long a timed-out entry is held back from its client.
inline constexpr std::uint32_t CONCORD_TIMEOUT_HOLD_MS = 5000;
// How long Stop waits for the posts in flight, and in what steps.
inline constexpr std::uint32_t CONCORD_STOP_WAIT_MS = 20000;
inline constexpr std::uint32_t CONCORD_STOP_WAIT_STEP_MS = 500;

// Parameter 6 set to this skips the start-up check.
inline constexpr char NO_CONNECT_ON_STARTUP_YES[] = "Y";
inline constexpr char XML_SYSTEM_CHECK_BODY[] = "<SystemCheck />";
inline constexpr char XML_REQUEST_END[] = "</Request>";
// Stands in the log wherever a processor request or answer would be.
inline constexpr char LOG_TRUNCATED[] = "{Truncated}";
inline constexpr char TEXT_PROCESSING_NOT_STARTED[] =
    "The Concord Processing thread could NOT be started.\r\nThis error is FATAL!";

// The text between the first "<tag>" and the first "</tag>" after it; empty
// when either is missing. No attributes, nesting or references.
std::string GetXmlTagValue(const std::string& xml, const std::string& tag);

// The start block of one sender thread. The registry is shared, so a post
// still running when Stop stops waiting for it can release its id after the
// link is gone.
struct CSendJob {
    CRequest m_request;
    std::uint32_t m_nInFlightId = 0;
    std::shared_ptr<CInFlightRegistry> m_pRegistry;
    // The sender writes the post's reversal ahead before it posts.
    bool m_bWriteAhead = false;
};

class CConcordInterface {
public:
    CConcordInterface();
    // Stops the link first.
    virtual ~CConcordInterface();
    CConcordInterface(const CConcordInterface&) = delete;
    CConcordInterface& operator=(const CConcordInterface&) = delete;

    // Starts the processing thread and waits, the window still working, until
    // it is ready (true) or has failed (false, GetStatusText says why).
    bool Start();
    // Ends the posts in flight (at most 20 s) and the processing thread;
    // always 1, safe when nothing runs.
    int Stop();
    // The processing thread exists (owner's thread only).
    bool IsRunning() const { return m_pThread != nullptr; }
    std::string GetStatusText() const;

    // Sender threads that have not ended yet, across every link: what the
    // process must wait for before it tears down what they use.
    static int GetRunningSenders();

private:
    friend class CConcordInterfaceTestAccess;  // runs one dispatch pass on a snapshot of the test's making
    static int ProcessingThreadProc(CConcordInterface* link);
    static int SendRequestThreadProc(CSendJob* job);
    static void SendRequest(CSendJob* job);
    void ProcessingLoop();
    bool Connect();
    bool CloseSession();
    void ApplyCancellations(CRequestList& entries);
    void DispatchNewRequests(CRequestList& entries);

    // Written by the processing thread only while it connects, read on the
    // window thread after Start has its answer.
    std::string m_strStatus;
    platform::CEvent m_eventReady;
    platform::CEvent m_eventFailed;
    platform::CEvent m_eventStop;
    std::unique_ptr<std::thread> m_pThread;
    std::shared_ptr<CInFlightRegistry> m_registry;
};
