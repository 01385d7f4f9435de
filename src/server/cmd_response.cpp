/*
 * Builds the status element that client replies carry, either alone as a fragment or wrapped into
 * a complete document. Both public builders first store their arguments through Fill and then
 * render the members with Fragment, so each call overwrites the previous code, status, text and
 * trace, while the origin stays.
 */
#include "server/cmd_response.h"

#include <cstdio>

#include "server/result_codes.h"

CCmdResponse::CCmdResponse()
    : m_strOrigin(ORIGIN_SERVER), m_strCode("999999"), m_strStatus("Error"), m_strText("Unknown Error") {}

CCmdResponse::~CCmdResponse() = default;

// Matches the short codes exactly, so passing the finished word "Approved" yields "Error".
std::string CCmdResponse::StatusWord(const std::string& status) {
    if (status == STATUS_APPROVED) return "Approved";
    if (status == STATUS_DECLINED) return "Declined";
    if (status == STATUS_SUCCESS) return "Success";
    return "Error";
}

void CCmdResponse::Fill(int code, const std::string& status, const std::string& text, const std::string& trace) {
    char digits[16];
    // Pads to six digits: 45 becomes "000045". The buffer holds any 32-bit int, sign included.
    std::snprintf(digits, sizeof digits, "%06d", code);
    m_strCode = digits;
    m_strStatus = StatusWord(status);
    m_strText = text;
    m_strTrace = trace;
}

std::string CCmdResponse::Fragment() const {
    std::string out;
    // The 200 is a rough allowance for the fixed tags; the string still grows if it falls short.
    out.reserve(200 + m_strOrigin.size() + m_strText.size() + m_strTrace.size());
    out += "\t<CmdResponse>\r\n";
    out += "\t\t<ResponseOrigin>" + m_strOrigin + "</ResponseOrigin>\r\n";
    out += "\t\t<TVKXReturnCode>" + m_strCode + "</TVKXReturnCode>\r\n";
    out += "\t\t<CmdStatus>" + m_strStatus + "</CmdStatus>\r\n";
    out += "\t\t<TextResponse>" + m_strText + "</TextResponse>\r\n";
    out += "\t\t<UserTraceData>" + m_strTrace + "</UserTraceData>\r\n";
    out += "\t</CmdResponse>\r\n";
    return out;
}

std::string CCmdResponse::BuildDocument(int code, const std::string& status, const std::string& text,
                                        const std::string& trace) {
    Fill(code, status, text, trace);
    return RSTREAM_HEAD + Fragment() + RSTREAM_TAIL;
}

std::string CCmdResponse::BuildFragment(int code, const std::string& status, const std::string& text,
                                        const std::string& trace) {
    Fill(code, status, text, trace);
    return Fragment();
}
