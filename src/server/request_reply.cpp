// The processor's answer into the record, and the client's RStream reply
// built from the record. The reply document is what point-of-sale programs
// parse: CRLF line ends, TAB indentation and the values as they stand.
#include <string>

#include "foundation/helpers.h"
#include "foundation/shared_constants.h"
#include "server/cmd_response.h"
#include "server/reply_text.h"
#include "server/request.h"
#include "server/result_codes.h"

namespace {

// A missing element leaves the field as it was, so whatever the record already held survives.
void CopyIfPresent(const CElementMap& elements, const char* name, std::string& field) {
    if (const std::string* value = Find(elements, name)) field = *value;
}

// An empty string counts as blank too, because the search finds nothing in it.
bool IsBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// One value line: the TABs, start tag, value, end tag, CRLF.
void AppendLine(std::string& out, int tabs, const char* tag, const std::string& value) {
    out.append(static_cast<size_t>(tabs), '\t');
    out += '<';
    out += tag;
    out += '>';
    out += value;
    out += "</";
    out += tag;
    out += ">\r\n";
}

// An empty value drops the whole line, so the client sees no empty element.
void AppendIfNotEmpty(std::string& out, int tabs, const char* tag, const std::string& value) {
    if (!value.empty()) AppendLine(out, tabs, tag, value);
}

bool IsBatchKind(int kind) { return kind == KIND_BATCH_SUMMARY || kind == KIND_BATCH_CLOSE; }

// Chooses which of the two EBT balances ApplyProcessorResponse reads. The voucher counts as food
// stamp; the cash kinds do not.
bool IsFoodStampKind(int kind) {
    return kind == KIND_EBT_FOODSTAMP_SALE || kind == KIND_EBT_FOODSTAMP_RETURN ||
           kind == KIND_EBT_FOODSTAMP_VOUCHER || kind == KIND_EBT_FOODSTAMP_BALANCE;
}

}  // namespace

// Moves the answer into the record for BuildRStream to report. True means the answer could be
// read, not that it was approved: a decline also returns true. The three flags are cleared first
// so that no earlier outcome in the record can pass for this one.
bool CRequest::ApplyProcessorResponse() {
    m_bApproved = false;
    m_bCaptured = false;
    m_bBatchOk = false;

    CElementMap elements;
    ParseFlatXml(m_strProcessorResponse, elements, true);
    const std::string* responseCode = Find(elements, REPLY_RESPONSE_CODE);
    // The response code is the test of a usable answer. Without it the error reply goes out from
    // here, and the false result tells the caller that the normal path has ended.
    if (responseCode == nullptr) {
        m_nResultCode = RESULT_UNPARSABLE_RESPONSE;
        m_nMode = RM_CLEAR;
        SendErrorResponse();
        return false;
    }
    // Only the one-character "0" approves; "00" or " 0" is a decline.
    const bool success = *responseCode == "0";

    // Batch answers end here, with m_bApproved and m_bCaptured still false; m_bBatchOk alone
    // carries their outcome. The net total is taken on success only.
    if (IsBatchKind(m_nKind)) {
        CopyIfPresent(elements, REPLY_RESULT_MESSAGE, m_strBatchMessage);
        if (success) {
            m_bBatchOk = true;
            CopyIfPresent(elements, REPLY_PROCESSED_AMOUNT, m_strNetBatchTotal);
        }
        return true;
    }

    // Both flags are set for authorisations as well; BuildTranResponse holds back the capture line
    // for those kinds.
    if (success) {
        m_bApproved = true;
        m_bCaptured = true;
    }
    const std::string* message = Find(elements, REPLY_RESULT_MESSAGE);
    // A missing message clears the field, unlike the copies below, so an older text is not
    // reported with this answer.
    m_strResultMessage = message == nullptr ? std::string() : StripControlChars(*message);
    CopyIfPresent(elements, REPLY_CVV_RESPONSE_CODE, m_strCVVResult);
    CopyIfPresent(elements, REPLY_AVS_RESPONSE_CODE, m_strAVSResult);
    CopyIfPresent(elements, REPLY_APPROVAL_NUMBER, m_strApprovalNumber);
    CopyIfPresent(elements, REPLY_TRANSACTION_ID, m_strTransactionID);
    // Relies on the tender class set when the request was built, so building must come before
    // this.
    if (m_nTenderClass == TENDER_EBT) {
        CopyIfPresent(elements,
                      IsFoodStampKind(m_nKind) ? REPLY_FOOD_STAMP_BALANCE_AMOUNT : REPLY_CASH_BENEFIT_BALANCE_AMOUNT,
                      m_strBalance);
    }
    return true;
}

// Call after ApplyProcessorResponse, which sets the flags and messages used here. The stream type,
// not the kind, selects the batch or transaction form. RESULT_OK is given even for a decline,
// since the status carries the verdict.
std::string CRequest::BuildRStream() {
    CCmdResponse response;
    response.m_strOrigin = ORIGIN_PROCESSOR;
    std::string fragment;
    std::string body;
    if (m_strTStream == TSTREAM_ADMIN) {
        fragment = response.BuildFragment(RESULT_OK, m_bBatchOk ? STATUS_SUCCESS : STATUS_ERROR, m_strBatchMessage,
                                          m_strUserTraceData);
        body = BuildBatchResponse();
    } else {
        fragment = response.BuildFragment(RESULT_OK, m_bApproved ? STATUS_APPROVED : STATUS_DECLINED,
                                          m_strResultMessage, m_strUserTraceData);
        body = BuildTranResponse();
    }
    return RSTREAM_HEAD + fragment + body + RSTREAM_TAIL;
}

// Not const, because the fallback below writes into the record as well as into the reply.
std::string CRequest::BuildTranResponse() {
    // A void, a voice authorisation, a settle and a voucher refer to an
    // earlier authorisation: when the processor does not repeat its numbers,
    // the client gets back the ones it sent.
    if (m_nKind == KIND_CREDIT_VOID_SALE || m_nKind == KIND_CREDIT_VOID_RETURN ||
        m_nKind == KIND_CREDIT_VOICE_AUTH || m_nKind == KIND_CREDIT_SETTLE ||
        m_nKind == KIND_EBT_FOODSTAMP_VOUCHER) {
        // Each number is tested on its own, and one made only of spaces counts as missing. If the
        // client sent code 123456 and the answer's approval number is blank, AuthCode shows
        // 123456.
        if (IsBlank(m_strApprovalNumber)) m_strApprovalNumber = m_strAuthCode;
        if (IsBlank(m_strTransactionID)) m_strTransactionID = m_strRefNo;
    }

    const bool debitOrEbt = m_nTenderClass == TENDER_DEBIT || m_nTenderClass == TENDER_EBT;
    std::string out = "\t<TranResponse>\r\n";
    AppendIfNotEmpty(out, 2, "MerchantID", m_strMerchantID);
    AppendIfNotEmpty(out, 2, "TerminalID", m_strTerminalID);
    // Only the masked form goes to the client. The test comes first so that an empty account gives
    // no line.
    if (!m_strAccount.empty()) AppendLine(out, 2, "AcctNo", MaskAccountNumber(m_strAccount));
    if (!m_strExpDate.empty()) AppendLine(out, 2, "ExpDate", MaskExpDate(m_strExpDate));
    AppendIfNotEmpty(out, 2, "CardType", m_strCardType);
    AppendIfNotEmpty(out, 2, "TranCode", m_strTranCode);
    AppendIfNotEmpty(out, 2, "AuthCode", m_strApprovalNumber);
    if (m_nKind == KIND_EBT_FOODSTAMP_VOUCHER) AppendIfNotEmpty(out, 2, "VoucherNo", m_strVoucherNo);
    // An authorisation alone is approved but not captured at the processor.
    if (m_bCaptured && m_nKind != KIND_CREDIT_AUTH_ONLY && m_nKind != KIND_CREDIT_PRE_AUTH)
        AppendLine(out, 2, "CaptureStatus", "Captured");
    // The client gets the transaction ID as RefNo; a void or settle sends m_strRefNo back as the
    // ID of the earlier transaction.
    AppendIfNotEmpty(out, 2, "RefNo", m_strTransactionID);
    AppendIfNotEmpty(out, 2, "InvoiceNo", m_strInvoiceNo);
    AppendIfNotEmpty(out, 2, "AVSResult", m_strAVSResult);
    AppendIfNotEmpty(out, 2, "CVVResult", m_strCVVResult);
    AppendIfNotEmpty(out, 2, "OperatorID", m_strOperatorID);
    AppendIfNotEmpty(out, 2, "Memo", m_strMemo);
    // The Amount element is written even when no amount inside it applies.
    out += "\t\t<Amount>\r\n";
    if (!m_strPurchase.empty()) AppendLine(out, 3, "Purchase", FormatAmount(m_strPurchase));
    if (!m_strTotalAmount.empty()) AppendLine(out, 3, "Authorize", FormatAmount(m_strTotalAmount));
    if (!m_strGratuity.empty() && m_nTenderClass == TENDER_CREDIT)
        AppendLine(out, 3, "Gratuity", FormatAmount(m_strGratuity));
    // Tests for text, not value, so a zero cash back is echoed here although the request left it
    // out.
    if (!m_strCashBack.empty() && debitOrEbt) AppendLine(out, 3, "CashBack", FormatAmount(m_strCashBack));
    // The balance goes out exactly as the processor gave it, without FormatAmount.
    if (!m_strBalance.empty() && debitOrEbt) AppendLine(out, 3, "Balance", m_strBalance);
    out += "\t\t</Amount>\r\n";
    out += "\t</TranResponse>\r\n";
    return out;
}

std::string CRequest::BuildBatchResponse() const {
    // Only a close is a close; any other batch answer reads as a summary.
    const char* element = m_nKind == KIND_BATCH_CLOSE ? "BatchClose" : "BatchSummary";
    std::string out = std::string("\t<") + element + ">\r\n";
    AppendIfNotEmpty(out, 2, "MerchantID", m_strMerchantID);
    AppendIfNotEmpty(out, 2, "TerminalID", m_strTerminalID);
    AppendIfNotEmpty(out, 2, "OperatorID", m_strOperatorID);
    AppendIfNotEmpty(out, 2, "NetBatchTotal", m_strNetBatchTotal);
    out += std::string("\t</") + element + ">\r\n";
    return out;
}

// Keeps the enveloped reply in the record as well as returning it; a second call replaces the
// stored one.
std::string CRequest::FinishClearResponse(const std::string& document) {
    m_strReply = BuildEnvelope(document, false);
    return m_strReply;
}
