/*
 * Brings the server's parts up in order and takes them down through one Stop, which failed starts
 * and the destructor share.
 */
#include "support/test_host.h"

#include "support/wait.h"

bool CTestHost::Start(std::string& error) {
    // Set before anything starts, so Stop also cleans up after a partial start.
    m_bStarted = true;
    if (!m_reverseWorker.Start()) {
        error = "the reversal worker did not start";
        return false;
    }
    if (!m_concord.Start()) {
        error = "the processor link did not start: " + m_concord.GetStatusText();
        Stop();
        return false;
    }
    m_pServer = std::make_unique<CClientServer>();
    const int result = m_pServer->Start();
    if (result != 0) {
        error = "the listener did not start: " + std::to_string(result);
        // Dropped first, so that Stop skips its listener steps and the wait for sessions.
        m_pServer.reset();
        Stop();
        return false;
    }
    return true;
}

void CTestHost::Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    if (m_pServer) m_pServer->StopAcceptThread();
    m_reverseWorker.Stop();
    m_concord.Stop();
    if (m_pServer) {
        m_pServer->m_bShuttingDown.store(true);
        WaitForConnectionsToEnd(*m_pServer);
        m_pServer.reset();
    }
    LogPendingReversals();
}
