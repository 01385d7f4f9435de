#include "server/client_server.h"

#include <chrono>
#include <thread>

#include "server/client_session.h"

CClientServer::CClientServer() { SetConnectionLimit(CLIENT_CONNECTION_LIMIT); }

CClientServer::~CClientServer() {
    m_bShuttingDown.store(true);
    StopAcceptThread();
    // Every session wakes on the flag and ends by itself; the kit's
    // destructor must not run while one still calls into us.
    while (GetActiveConnectionCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

int CClientServer::Start() {
    const int listening = ListenOnPort(m_port);
    if (listening != platform::KIT_OK) return listening;
    return StartAcceptThread();
}

platform::CTcpServerThread* CClientServer::CreateSession() {
    auto* session = new CClientSession();
    session->SetLoginCrypto(m_pLoginCrypto.load());
    return session;
}

void CClientServer::DeleteSession(platform::CTcpServerThread* session) { delete session; }
