#pragma once
// Posts one XML document to the processor over HTTPS and hands back its
// answer or an error record. The record's code is where the server decides
// whether a failed post may have reached the processor: every failure from the
// sending on is 12002 (answered with a reversal); a failure before anything
// could be sent keeps a code of its own.

#include <string>

#include "foundation/error_info.h"

// The fixed request of every post.
inline constexpr char CONCORD_VERB[] = "POST";
inline constexpr char CONCORD_OBJECT[] = "EFSNet.dll";
inline constexpr char CONCORD_HTTP_VERSION[] = "HTTP/1.0";
inline constexpr char CONCORD_HEADERS[] = "Content-Type: text/xml";
// Bytes asked for by one read.
inline constexpr int CONCORD_READ_SIZE = 4095;

class CConcordHttpClient {
public:
    CConcordHttpClient();

    // True only for status 200 with a non-empty body. Posts to port 443 of
    // parameter 1's host, read afresh, on the open g_hInternet session.
    bool PostRequest(std::string document);
    std::string GetResponse() const;
    CErrorInfo GetLastErrorInfo() const;
    // After a failed post: false when nothing of the request can have reached
    // the processor (no connection or no handshake), whatever the code says.
    bool MayHaveReachedProcessor() const { return m_bReachedProcessor; }

private:
    std::string m_strResponse;
    CErrorInfo m_lastError;
    bool m_bReachedProcessor = false;
};
