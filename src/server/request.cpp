#include "server/request.h"

#include "foundation/shared_constants.h"
#include "platform/cryptoapi.h"
#include "server/result_codes.h"

CCardText& CCardText::operator=(const std::string& text) {
    if (this == &text) return *this;
    Wipe();
    assign(text);
    return *this;
}

CCardText& CCardText::operator=(std::string&& text) noexcept {
    if (this == &text) return *this;
    Wipe();
    std::string::operator=(std::move(text));
    return *this;
}

void CCardText::Wipe() noexcept {
    // Within the capacity: nothing is allocated, so this cannot throw.
    resize(capacity());
    platform::capi::SecureZeroMemory(data(), size());
    clear();
}

// ParseIfAccepted takes a kind still at KIND_NONE as a failed parse, so the record has to start
// there.
CRequest::CRequest()
    : m_nResultCode(RESULT_INITIAL),
      m_nKind(KIND_NONE),
      m_strTranCode(KIND_NAME_INVALID),
      m_nTenderClass(TENDER_CREDIT),
      m_nState(0),
      m_nMode(RM_CLEAR),
      m_bSwiped(false),
      m_bHasAvsData(false),
      m_bHasCvv(false),
      m_bHasTax(false),
      m_bApproved(false),
      m_bCaptured(false),
      m_bBatchOk(false),
      m_nEntryId(0),
      m_nReversalAttempts(0) {}

CRequest::~CRequest() = default;

// Several kinds share a name, so a name cannot be turned back into a kind: 1, 10 and 40 all give
// the sale code, 8 and 9 both the capture code.
std::string CRequest::KindName(int kind) {
    switch (kind) {
        case KIND_CREDIT_SALE:
        case KIND_DEBIT_SALE:
        case KIND_EBT_FOODSTAMP_SALE:
        case KIND_EBT_CASH_SALE:
        case KIND_CHECK_PERSONAL:
        case KIND_CHECK_COMPANY:
            return TRANCODE_SALE;
        case KIND_CREDIT_RETURN:
        case KIND_DEBIT_RETURN:
        case KIND_EBT_FOODSTAMP_RETURN:
            return TRANCODE_RETURN;
        case KIND_CREDIT_VOID_SALE:
            return TRANCODE_VOID_SALE;
        case KIND_CREDIT_VOID_RETURN:
            return TRANCODE_VOID_RETURN;
        case KIND_CREDIT_VOICE_AUTH:
            return TRANCODE_VOICE_AUTH;
        case KIND_CREDIT_AUTH_ONLY:
            return TRANCODE_AUTH_ONLY;
        case KIND_CREDIT_PRE_AUTH:
        case KIND_DEBIT_PRE_AUTH:
            return TRANCODE_PRE_AUTH;
        case KIND_CREDIT_SETTLE:
        case KIND_CREDIT_CAPTURE:
        case KIND_DEBIT_CAPTURE:
            return TRANCODE_PRE_AUTH_CAPTURE;
        case KIND_BATCH_SUMMARY:
            return TRANCODE_BATCH_SUMMARY;
        case KIND_BATCH_CLOSE:
            return TRANCODE_BATCH_CLOSE;
        case KIND_EBT_FOODSTAMP_VOUCHER:
            return TRANCODE_VOUCHER;
        case KIND_EBT_FOODSTAMP_BALANCE:
        case KIND_EBT_CASH_BALANCE:
            return TRANCODE_BALANCE;
        case KIND_SERVER_VERSION:
            return TRANCODE_SERVER_VERSION;
        default:
            // Reversals (50) get their name from AddReversal, not from here.
            return KIND_NAME_INVALID;
    }
}

// Leaves m_nResultCode, m_nState and m_strReply as they are. The CVV and AVS results that
// ParseCredit took from the client are emptied too.
void CRequest::EmptyReplyGroup() {
    m_bApproved = false;
    m_bCaptured = false;
    m_bBatchOk = false;
    m_strProcessorRequest.clear();
    m_strProcessorResponse.clear();
    m_strApprovalNumber.clear();
    m_strTransactionID.clear();
    m_strErrorText.clear();
    m_strResultMessage.clear();
    m_strCVVResult.clear();
    m_strAVSResult.clear();
    m_strBalance.clear();
    m_strBatchMessage.clear();
    m_strNetBatchTotal.clear();
}
