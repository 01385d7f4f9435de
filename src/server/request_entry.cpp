// The session's one call per request. Kept apart from the parse because the
// envelope decode decrypts through the crypto service, and code that only
// parses a payload should not need that service to link.
#include "server/request.h"

CRequest& CRequest::SetRequest(const char* text) {
    m_strRequestText = text == nullptr ? std::string() : std::string(text);
    DecodeEnvelope();
    ParseIfAccepted();
    return *this;
}
