#include "server/request.h"

#include "foundation/helpers.h"
#include "server/result_codes.h"

std::optional<CRequest::CKeyBlockPlace> CRequest::ExtractKeyBlock(std::string& text) {
    m_strKeyBlock.clear();
    const size_t open = text.find(kKeyBlockStart);
    if (open == std::string::npos) return std::nullopt;
    const size_t close = text.find(kKeyBlockEnd, open);
    if (close == std::string::npos) return std::nullopt;
    m_strKeyBlock = text.substr(open + 1, close - open - 1);
    text.erase(open, close - open + 1);
    return CKeyBlockPlace{open, close};
}

bool CRequest::DecodeEnvelopeText(std::string& payloadHex) {
    payloadHex.clear();
    m_nResultCode = RESULT_BAD_ENVELOPE;
    m_nMode = RM_CLEAR;

    const size_t separator = m_strRequestText.find(kFieldSeparator);
    if (separator == std::string::npos) {
        m_strUserTraceData = m_strRequestText;
        return false;
    }
    m_strUserTraceData = m_strRequestText.substr(0, separator);

    size_t bodyStart = m_strRequestText.find(kBodyStart);
    if (bodyStart == std::string::npos) {
        m_strUserTraceData = m_strRequestText;
        return false;
    }
    // The mode character and at least one more must follow the separator.
    if (m_strRequestText.size() - separator - 1 < 2) return false;

    switch (m_strRequestText[separator + 1]) {
        case '2': {
            m_nMode = RM_SECURE;
            // Where the key block stood decides where the payload starts once
            // the block is cut out; see below.
            const std::optional<CKeyBlockPlace> block = ExtractKeyBlock(m_strRequestText);
            if (!block) {
                m_nMode = RM_CLEAR;
                m_nResultCode = RESULT_BAD_KEY_OR_PAYLOAD;
                return false;
            }
            if (block->close < bodyStart) {
                // A key block before the 0x02 moves the body's start with it:
                // the payload is everything after the 0x02 wherever the block
                // stood, and none of it is lost.
                bodyStart -= block->close - block->open + 1;
            } else if (block->open < bodyStart) {
                // The block enclosed the 0x02 itself: there is no body start
                // left to read the payload from.
                m_nMode = RM_CLEAR;
                m_nResultCode = RESULT_BAD_KEY_OR_PAYLOAD;
                return false;
            }
            payloadHex = MidFrom(m_strRequestText, static_cast<int>(bodyStart + 1));
            return true;
        }
        case 'A':
            m_nMode = RM_ABORT;
            return false;
        case '0':
            m_nResultCode = RESULT_CLEAR_TEXT_REQUEST;
            return false;
        case '1':
            m_nResultCode = RESULT_OLD_CLIENT;
            return false;
        case 'E':
            m_nResultCode = RESULT_WEAK_ENCRYPTION;
            return false;
        default:
            return false;
    }
}
