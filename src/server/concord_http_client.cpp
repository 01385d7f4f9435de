#include "server/concord_http_client.h"

#include <algorithm>
#include <cstring>

#include "foundation/config_store.h"
#include "foundation/interface_stop.h"
#include "foundation/logger.h"
#include "foundation/param_settings.h"
#include "platform/error_texts.h"
#include "platform/http_session.h"

CConcordHttpClient::CConcordHttpClient() : m_lastError(0, "") {}

std::string CConcordHttpClient::GetResponse() const { return m_strResponse; }

CErrorInfo CConcordHttpClient::GetLastErrorInfo() const { return m_lastError; }

// Which step fails decides the code (the libcurl results behind each step are
// tabled in platform/http_session.cpp):
//   connect (session closed, host not a host name)  its own code, no log line
//   open request (no handle, option refused)        its own code, no log line
//   send (resolve, connect, TLS, send, wait)        12002 + "HttpSendRequest" text
//   status query                                    12002 + "HttpQueryInfo" text
//   status not 200                                  12002 + "Status Code not '200'!"
//   read failed (broken, cut short, idle too long)  12002 + "InternetReadFile" text
//   empty body                                      12002 + "Empty Response!"
bool CConcordHttpClient::PostRequest(std::string document) {
    const std::string host = GetParamValue(PARAM_DESTINATION_HOST);

    platform::CHttpConnection connection;
    if (!connection.Connect(g_hInternet, host, platform::INTERNET_DEFAULT_HTTPS_PORT)) {
        m_lastError = MakeErrorInfo(platform::GetLastInternetError(), "InternetConnect");
        return false;
    }

    platform::CHttpRequest request;
    if (!request.Open(connection, CONCORD_VERB, CONCORD_OBJECT, CONCORD_HTTP_VERSION)) {
        m_lastError = MakeErrorInfo(platform::GetLastInternetError(), "HttpOpenRequest");
        connection.Close();
        return false;
    }

    request.WakeOn(&g_interfaceStopEvent);

    // From here on the request may have reached the processor.
    auto simulateTimeout = [&](const char* context) {
        m_lastError = MakeErrorInfo(platform::GetLastInternetError(), context);
        request.Close();
        connection.Close();
        m_lastError.m_dwCode = platform::ERROR_INTERNET_TIMEOUT;
    };
    const bool sent = request.Send(CONCORD_HEADERS, document);
    m_bReachedProcessor = request.MayHaveReachedServer();
    if (!sent) {
        simulateTimeout("HttpSendRequest");
        GetLogger().Log("Simulating Timeout - HttpSendRequest %s", m_lastError.m_strText.c_str());
        return false;
    }
    std::uint32_t status = 0;
    if (!request.QueryStatusCode(status)) {
        simulateTimeout("HttpQueryInfo");
        GetLogger().Log("Simulating Timeout - HttpQueryInfo %s", m_lastError.m_strText.c_str());
        return false;
    }

    m_strResponse.clear();
    bool readFailed = false;
    std::uint32_t readError = 0;
    char buffer[CONCORD_READ_SIZE + 1];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        std::size_t read = 0;
        if (!request.Read(buffer, CONCORD_READ_SIZE, read)) {
            readFailed = true;
            readError = platform::GetLastInternetError();
            break;
        }
        if (read == 0) break;
        // Each chunk joins the text up to its first NUL.
        buffer[read] = '\0';
        m_strResponse.append(buffer);
        // A stop while the rest is still coming fails the read (the
        // request's wake-up): part of an answer is no answer.
    }

    std::replace(m_strResponse.begin(), m_strResponse.end(), '+', ' ');
    std::replace(m_strResponse.begin(), m_strResponse.end(), '%', '$');

    request.Close();
    connection.Close();

    if (status != 200) {
        GetLogger().Log("Simulating Timeout - Status Code not '200' Status %d= !\n", static_cast<int>(status));
        m_lastError = CErrorInfo(platform::ERROR_INTERNET_TIMEOUT, "Status Code not '200'!");
        return false;
    }
    if (readFailed) {
        m_lastError = MakeErrorInfo(readError, "InternetReadFile");
        GetLogger().Log("Simulating Timeout - InternetReadFile %s", m_lastError.m_strText.c_str());
        m_lastError.m_dwCode = platform::ERROR_INTERNET_TIMEOUT;
        return false;
    }
    if (m_strResponse.empty()) {
        GetLogger().Log("Simulating Timeout - Response is empty!\n");
        m_lastError = CErrorInfo(platform::ERROR_INTERNET_TIMEOUT, "Empty Response!");
        return false;
    }
    return true;
}
