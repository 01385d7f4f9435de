#pragma once
// A plain outgoing IPv4 TCP client: resolve, connect with a time-out, send,
// receive with a time-out that also ends when the interfaces are stopped, a
// liveness test, and the code and text of the last failure.
//
// What it is for: the base of the TLS client (tls_client.h), a general
// outgoing connection of the foundation. No traffic of the server goes
// through it: the clients come in through the listener's own TCP kit
// (platform/tcp_kit.h) and the processor posts go through libcurl
// (platform/http_session.h). Only the TLS client and tests/net use it.

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

// Error codes of the network classes; any other code is the errno of the
// failing call (or the resolver's code for a failed lookup).
inline constexpr int SOCKET_ERROR_SEND_FAILED = 3003;
inline constexpr int SOCKET_ERROR_CREATE_FAILED = 3005;
inline constexpr int SOCKET_ERROR_CONNECT_FAILED = 3006;
inline constexpr int SOCKET_ERROR_NONE_YET = 9999;

inline constexpr int INVALID_SOCKET = -1;

class CSocketClient {
public:
    CSocketClient();
    virtual ~CSocketClient();
    CSocketClient(const CSocketClient&) = delete;
    CSocketClient& operator=(const CSocketClient&) = delete;

    bool ConnectHost(const char* host, int port, std::uint32_t timeoutMs);
    // `address` in network byte order.
    bool ConnectAddress(std::uint32_t address, int port, std::uint32_t timeoutMs);
    bool Close();

    bool SetBlocking();
    bool SetNonBlocking();
    bool IsDataAvailable();
    bool IsConnected();

    int RawReceive(char* buffer, int size);
    // Bytes read; 0 for a time-out, a closed or broken connection or a stop of
    // the interfaces; -1 on a socket error.
    int Receive(char* buffer, int size, std::uint32_t timeoutMs);
    int Send(const char* data, int length);

    int GetLastErrorCode() const { return m_nLastError; }
    std::string GetLastErrorText() const { return m_strLastError; }

protected:
    void SetLastError(int code, const std::string& text);

    platform::CUniqueFd m_socket;
    sockaddr_in m_address{};
    int m_nLastError = SOCKET_ERROR_NONE_YET;
    std::string m_strLastError;
};
