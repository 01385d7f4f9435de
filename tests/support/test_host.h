#pragma once
// The transaction server as the shell runs it, for end-to-end tests: the
// reversal worker, the processor link and the client listener, started in
// that order and stopped the way the traffic view stops them.

#include <memory>
#include <string>

#include "server/client_server.h"
#include "server/concord_interface.h"
#include "server/reverse_worker.h"

class CTestHost {
public:
    CTestHost() = default;
    ~CTestHost() { Stop(); }
    CTestHost(const CTestHost&) = delete;
    CTestHost& operator=(const CTestHost&) = delete;

    // False, with the reason, when a part does not start; what did start is
    // stopped again.
    bool Start(std::string& error);
    // New connections first, then the reversal worker, the processor link,
    // and the client sessions; safe when nothing runs.
    void Stop();

    CClientServer* Listener() { return m_pServer.get(); }

private:
    CReverseWorker m_reverseWorker;
    CConcordInterface m_concord;
    std::unique_ptr<CClientServer> m_pServer;
    bool m_bStarted = false;
};
