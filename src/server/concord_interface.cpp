#include "server/concord_interface.h"

#include <atomic>
#include <chrono>
#include <system_error>

#include "foundation/config_store.h"
#include "foundation/error_info.h"
#include "foundation/helpers.h"
#include "foundation/interface_stop.h"
#include "foundation/logger.h"
#include "foundation/param_settings.h"
#include "foundation/shared_constants.h"
#include "platform/error_texts.h"
#include "platform/http_session.h"
#include "platform/shell_hooks.h"
#include "platform/small_thread.h"
#include "server/concord_http_client.h"
#include "server/processor_xml.h"
#include "server/result_codes.h"
#include "server/reversal_journal.h"
#include "server/reverse_worker.h"

namespace {

// Counted from before a sender thread exists until after its last touch of
// anything shared.
std::atomic<int> s_runningSenders{0};

using CClock = std::chrono::steady_clock;

std::uint32_t ElapsedMs(CClock::time_point since) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(CClock::now() - since).count());
}

}  // namespace

std::string GetXmlTagValue(const std::string& xml, const std::string& tag) {
    const std::string open = "<" + tag + ">";
    const std::size_t openAt = xml.find(open);
    if (openAt == std::string::npos) return std::string();
    const std::size_t valueAt = openAt + open.size();
    const std::size_t closeAt = xml.find("</" + tag + ">", valueAt);
    if (closeAt == std::string::npos) return std::string();
    return xml.substr(valueAt, closeAt - valueAt);
}

CConcordInterface::CConcordInterface()
    : m_eventReady(true, false),
      m_eventFailed(false, false),
      m_eventStop(false, false),
      m_registry(std::make_shared<CInFlightRegistry>()) {}

CConcordInterface::~CConcordInterface() { Stop(); }

std::string CConcordInterface::GetStatusText() const { return m_strStatus; }

int CConcordInterface::GetRunningSenders() { return s_runningSenders.load(); }

bool CConcordInterface::Start() {
    // A second Start without a Stop would otherwise drop a running thread.
    if (m_pThread) Stop();
    m_eventFailed.Reset();
    m_eventReady.Reset();
    m_eventStop.Reset();
    g_interfaceStopEvent.Reset();

    try {
        m_pThread = std::make_unique<std::thread>(ProcessingThreadProc, this);
    } catch (const std::system_error&) {
        AppMessageBox(TEXT_PROCESSING_NOT_STARTED, platform::MB_OK);
        return false;
    }

    const int outcome = WaitWithMessageLoop({&m_eventFailed, &m_eventReady, &m_eventStop});
    if (outcome == 1) return true;
    // Failed, or the application quits while the thread connects or already
    // loops: nothing else would ever stop it, so it is told to stop here (no
    // new post either) and ends once its connect, bounded by the session's
    // time-outs, is over.
    g_interfaceStopEvent.Set();
    m_eventStop.Set();
    if (m_pThread->joinable()) m_pThread->join();
    Stop();
    return false;
}

int CConcordInterface::Stop() {
    g_interfaceStopEvent.Set();
    const CClock::time_point begin = CClock::now();
    while (m_registry->GetCount() > 0) {
        if (ElapsedMs(begin) >= CONCORD_STOP_WAIT_MS) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(CONCORD_STOP_WAIT_STEP_MS));
    }
    // Posts still running are no longer waited for; they hold the registry
    // themselves and touch nothing of this object.
    if (m_registry->GetCount() > 0) m_registry->Clear();

    m_eventStop.Set();
    // Joined whenever there is a thread: by now it is looping (and sees the
    // stop event within one cycle) or has already ended.
    if (m_pThread) {
        if (m_pThread->joinable()) m_pThread->join();
        m_pThread.reset();
    }
    m_eventReady.Reset();
    return 1;
}

int CConcordInterface::ProcessingThreadProc(CConcordInterface* link) {
    link->ProcessingLoop();
    return 0;
}

void CConcordInterface::ProcessingLoop() {
    if (!Connect()) {
        m_eventFailed.Set();
        return;
    }
    m_eventReady.Set();
    CRequestList entries;
    for (;;) {
        g_transactionTable.SnapshotQueued(entries);
        ApplyCancellations(entries);
        DispatchNewRequests(entries);
        // Without a window there are no thread messages: the stop event or
        // the end of the cycle.
        if (m_eventStop.Wait(CONCORD_CYCLE_MS)) break;
    }
    CloseSession();
}

bool CConcordInterface::Connect() {
    if (!g_hInternet.Open()) {
        m_strStatus = MakeErrorInfo(platform::GetLastInternetError(), "InternetOpen").GetErrorText();
        CloseSession();
        return false;
    }
    if (!g_hInternet.SetReceiveTimeout(CONCORD_SESSION_TIMEOUT_MS) ||
        !g_hInternet.SetSendTimeout(CONCORD_SESSION_TIMEOUT_MS)) {
        m_strStatus = MakeErrorInfo(platform::GetLastInternetError(), "InternetSetOption").GetErrorText();
        CloseSession();
        return false;
    }

    const CParamMap params = g_configStore.GetParamSettings().GetParamMap();
    // The same opening as every processor request, values escaped, so a
    // store setting can never break the document.
    const std::string document = RequestOpeningText(params.GetValue(PARAM_STORE_ID), params.GetValue(PARAM_STORE_KEY)) +
                                 XML_SYSTEM_CHECK_BODY + XML_REQUEST_END;
    if (params.GetValue(PARAM_NO_CONNECT_ON_STARTUP) == NO_CONNECT_ON_STARTUP_YES) return true;

    CConcordHttpClient client;
    if (!client.PostRequest(document)) {
        m_strStatus = client.GetLastErrorInfo().GetErrorText();
        CloseSession();
        return false;
    }
    const std::string answer = client.GetResponse();
    if (GetXmlTagValue(answer, REPLY_RESPONSE_CODE) == "0") return true;
    const std::string message = GetXmlTagValue(answer, REPLY_RESULT_MESSAGE);
    m_strStatus = message.empty() ? answer : message;
    CloseSession();
    return false;
}

bool CConcordInterface::CloseSession() {
    if (g_hInternet.IsOpen()) g_hInternet.Close();
    return true;
}

void CConcordInterface::ApplyCancellations(CRequestList& entries) {
    for (CRequest& cancel : entries) {
        if (cancel.m_nMode != RM_ABORT || cancel.m_nState != RS_QUEUED) continue;
        for (CRequest& entry : entries) {
            if (&entry == &cancel || entry.m_nMode == RM_ABORT || entry.m_nState != RS_QUEUED) continue;
            if (entry.m_strRequester != cancel.m_strRequester) continue;
            // A reversal carries the requester of what it reverses, but it is
            // the worker's and must reach the processor whatever the client
            // cancels.
            if (entry.m_nKind == KIND_REVERSAL) continue;
            entry.m_nState = RS_CANCELLED;
            g_transactionTable.UpdateById(entry.m_nEntryId, entry);
        }
        cancel.m_nState = RS_FINISHED;
        g_transactionTable.UpdateById(cancel.m_nEntryId, cancel);
    }
}

void CConcordInterface::DispatchNewRequests(CRequestList& entries) {
    for (CRequest& entry : entries) {
        if (entry.m_nState != RS_QUEUED || entry.m_nMode != RM_SECURE) continue;
        entry.BuildProcessorRequest();

        const std::uint32_t id = m_registry->Register();
        if (id == 0) {
            entry.m_nState = RS_NOT_SENT;
            entry.m_nResultCode = RESULT_SHUTTING_DOWN;
            g_transactionTable.UpdateById(entry.m_nEntryId, entry);
            continue;
        }
        // A reversal's (or the worker's settlement's) attempt is marked out
        // here, and waits in the table while that cannot be written; anything
        // else gets its reversal written ahead by its sender, so those syncs
        // are shared rather than made one after the other on this thread.
        const bool markedHere = IsPostMarkedInPlace(entry);
        if (markedHere && !JournalBeforePost(entry)) {
            m_registry->Release(id);
            continue;
        }
        entry.m_nState = RS_SENT;
        // Its owner removed it since the snapshot: nobody would take its
        // answer, so nothing is posted.
        if (!g_transactionTable.UpdateById(entry.m_nEntryId, entry)) {
            m_registry->Release(id);
            continue;
        }

        auto job = std::make_unique<CSendJob>();
        job->m_request = entry;
        job->m_nInFlightId = id;
        job->m_pRegistry = m_registry;
        job->m_bWriteAhead = !markedHere;
        s_runningSenders.fetch_add(1);
        // On the small stack: thousands of posts may be in flight at once.
        CSendJob* start = job.get();
        if (platform::StartDetachedThread([start] { SendRequestThreadProc(start); })) {
            job.release();  // the sender frees it
        } else {
            s_runningSenders.fetch_sub(1);
            m_registry->Release(id);
            job.reset();
            entry.m_nState = RS_NOT_SENT;
            entry.m_nResultCode = RESULT_THREAD_FAILED;
            g_transactionTable.UpdateById(entry.m_nEntryId, entry);
        }
    }
}

int CConcordInterface::SendRequestThreadProc(CSendJob* job) {
    SendRequest(job);
    // Last: everything the post used has been let go.
    s_runningSenders.fetch_sub(1);
    return 0;
}

void CConcordInterface::SendRequest(CSendJob* pJob) {
    std::unique_ptr<CSendJob> job(pJob);
    CRequest request = job->m_request;
    const std::uint32_t inFlightId = job->m_nInFlightId;
    const std::shared_ptr<CInFlightRegistry> registry = std::move(job->m_pRegistry);
    const bool writeAhead = job->m_bWriteAhead;
    job.reset();

    // On disk before anything goes out, so a crash from here on leaves what
    // must be reversed; while the journal cannot be written it is not sent.
    if (writeAhead && !JournalBeforePost(request)) {
        request.m_nState = RS_NOT_SENT;
        request.m_nResultCode = RESULT_THREAD_FAILED;
        g_transactionTable.UpdateById(request.m_nEntryId, request);
        registry->Release(inFlightId);
        return;
    }

    const std::string requester = request.m_strRequester;
    GetLogger().Log("SENDING to Concord ->[%s] for %s\n", LOG_TRUNCATED, requester.c_str());
    platform::PostViewMessage(platform::WM_AUTH_REQUEST_SENT);

    CConcordHttpClient client;
    if (client.PostRequest(request.m_strProcessorRequest)) {
        request.m_strProcessorResponse = client.GetResponse();
        platform::PostViewMessage(platform::WM_AUTH_RESPONSE_RECEIVED);
        GetLogger().Log("RESPONSE from CONCORD ->[%s] for %s", LOG_TRUNCATED, requester.c_str());
        request.m_nState = RS_RESPONSE_RECEIVED;
        g_transactionTable.UpdateById(request.m_nEntryId, request);
    } else {
        const CErrorInfo error = client.GetLastErrorInfo();
        // A reversal that never got through to the processor has not been
        // seen there: a communication error, which its worker retries
        // without counting it.
        const bool unreachedReversal = request.m_nKind == KIND_REVERSAL && !client.MayHaveReachedProcessor();
        if (error.m_dwCode == platform::ERROR_INTERNET_TIMEOUT && !unreachedReversal) {
            // The processor may have it: its reversal is queued before the
            // client can hear of the time-out.
            request.m_nState = RS_TIMED_OUT;
            if (request.m_nKind != KIND_REVERSAL) {
                // In the place of the record written ahead of the post.
                AddReversal(request, REVERSAL_CONCORD_TIMEOUT);
                request.m_nJournalId = 0;
            }
            request.m_strErrorText = error.m_strText;
            GetLogger().Log("RESPONSE from CONCORD INTERFACE ->[%s] for %s", request.m_strErrorText.c_str(),
                            requester.c_str());
            GetLogger().Log("Delaying Client response to allow reversal to process...");
            // Gives the reversal a head start; a stop of the interfaces ends it.
            // It sleeps on the stop event itself, not in steps, with the
            // stack pages the post used given back meanwhile.
            platform::ReleaseUnusedStack();
            g_interfaceStopEvent.Wait(CONCORD_TIMEOUT_HOLD_MS);
            g_transactionTable.UpdateById(request.m_nEntryId, request);
        } else {
            request.m_nState = RS_FAILED;
            request.m_strErrorText = error.m_strText;
            GetLogger().Log("RESPONSE from CONCORD INTERFACE ->[%s] for %s", request.m_strErrorText.c_str(),
                            requester.c_str());
            g_transactionTable.UpdateById(request.m_nEntryId, request);
        }
    }
    registry->Release(inFlightId);
}
