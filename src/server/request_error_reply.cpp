// The clear error reply of a record: its result code's fixed text, the
// processor's name, and for a field error the prefix that names it as one.
#include "server/cmd_response.h"
#include "server/reply_text.h"
#include "server/request.h"
#include "server/result_codes.h"

std::string CRequest::SendErrorResponse() {
    std::string text;
    if (m_nResultCode == RESULT_COMMUNICATION_ERROR) {
        // The post's own failure text; it may come from the network layer,
        // so nothing outside the printable range reaches the client.
        text = StripControlChars(m_strErrorText);
    } else if (!LookupErrorText(m_nResultCode, text)) {
        m_nResultCode = RESULT_UNDEFINED;
        text = ERROR_TEXT_UNDEFINED;
    }
    text += ERROR_TEXT_PROCESSOR_NAME;
    if (IsFieldErrorCode(m_nResultCode)) text = ERROR_TEXT_FIELD_PREFIX + text;

    CCmdResponse response;
    const std::string document = response.BuildDocument(m_nResultCode, STATUS_ERROR, text, m_strUserTraceData);
    // An error reply never depends on the session key: a request whose key
    // block is broken still gets its answer.
    m_nMode = RM_CLEAR;
    return FinishClearResponse(document);
}

std::string CRequest::SendStateErrorResponse() {
    if (m_nState == RS_CANCELLED) m_nResultCode = RESULT_USER_ABORT;
    if (m_nState == RS_TIMED_OUT) m_nResultCode = RESULT_TIMEOUT;
    if (m_nState == RS_FAILED) m_nResultCode = RESULT_COMMUNICATION_ERROR;
    return SendErrorResponse();
}
