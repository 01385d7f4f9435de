#pragma once
// The client listener: accepts the point-of-sale programs on port 9000, at
// most 200 at a time, and gives each connection its own client session.

#include <atomic>
#include <cstdint>

#include "foundation/crypto_service.h"
#include "platform/tcp_kit.h"

inline constexpr std::uint16_t CLIENT_PORT = 9000;
inline constexpr int CLIENT_CONNECTION_LIMIT = 200;

class CClientServer : public platform::CTcpServer {
public:
    CClientServer();
    // Sets m_bShuttingDown, stops accepting and waits, in steps of 500 ms,
    // until no connection runs.
    ~CClientServer() override;

    // 0 when accepting; otherwise ListenOnPort's code (1 to 4) or
    // StartAcceptThread's (1).
    int Start();

    // Where Start listens; tests that cannot own port 9000 choose another.
    void SetPort(std::uint16_t port) { m_port = port; }
    // The crypto service its sessions' logins use; tests give one that fails.
    void SetLoginCrypto(CCryptoService* crypto) { m_pLoginCrypto = crypto; }

protected:
    platform::CTcpServerThread* CreateSession() override;
    void DeleteSession(platform::CTcpServerThread* session) override;

private:
    std::uint16_t m_port = CLIENT_PORT;
    std::atomic<CCryptoService*> m_pLoginCrypto{&g_crypto};
};
