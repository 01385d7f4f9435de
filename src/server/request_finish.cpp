// The encrypting end of the reply: a reply to an accepted request goes out
// under the client's session key. Kept apart from the reply builders so that
// they link without the crypto service.
#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "server/cmd_response.h"
#include "server/concord_interface.h"
#include "server/reply_text.h"
#include "server/request.h"
#include "server/result_codes.h"

void CRequest::ProcessProcessorResponse() {
    if (ApplyProcessorResponse()) FinishResponse(std::string());
}

std::string CRequest::FinishResponse(const std::string& document) {
    if (m_nMode == RM_SECURE) {
        const std::string reply = BuildRStream();
        // The reply shows card data masked only; the frame sent is encrypted.
        GetLogger().Log("Response Built [%s] for %s", LoggableText(reply).c_str(), m_strRequester.c_str());
        std::string hex;
        if (EncryptResponse(hex, reply)) {
            m_strReply = BuildEnvelope(hex, true);
        } else {
            m_nMode = RM_CLEAR;
            CCmdResponse response;
            m_strReply = BuildEnvelope(
                response.BuildDocument(RESULT_ENCRYPT_FAILED, STATUS_ERROR, TEXT_ENCRYPT_FAILED, m_strUserTraceData),
                false);
        }
    } else if (m_nMode == RM_CLEAR) {
        FinishClearResponse(document);
    }
    return m_strReply;
}

std::string CRequest::LoggableText(const std::string& text) const {
    std::string shown = text;
    if (m_bFromCutMessage && !m_strUserTraceData.empty()) {
        const std::string echoed = "<UserTraceData>" + m_strUserTraceData + "</UserTraceData>";
        const std::string placeholder = std::string("<UserTraceData>") + LOG_TRUNCATED + "</UserTraceData>";
        for (std::size_t at = shown.find(echoed); at != std::string::npos;
             at = shown.find(echoed, at + placeholder.size()))
            shown.replace(at, echoed.size(), placeholder);
    }
    return EscapeControlBytesInDocument(MaskSecretFields(shown));
}
