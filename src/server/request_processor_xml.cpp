// The processor's XML request for a record. The document holds the store key
// and card data; it lives in the record and the post only, never in the log.
#include <string>

#include "foundation/helpers.h"
#include "foundation/shared_constants.h"
#include "server/processor_xml.h"
#include "server/request.h"

namespace {

// One document: the envelope's head, the body as appended, the tail.
class CDocument {
public:
    // Head and tail come from one envelope built for this kind, so the opening and closing of the
    // document stay a pair.
    explicit CDocument(int kind) : m_envelope(kind), m_text(m_envelope.m_strHead) {}

    // Returns the document itself so that calls chain. Elements land in the XML in the order of
    // the calls, so reordering calls in a builder reorders what is posted.
    CDocument& Element(const char* name, const std::string& value) {
        m_text += XmlElement(name, value);
        return *this;
    }
    // Takes markup that is already complete and appends it untouched. An empty string adds
    // nothing, which lets builders pass an optional block without testing it first.
    CDocument& Text(const std::string& ready) {
        m_text += ready;
        return *this;
    }
    // The tail is joined to a copy and m_text stays open, so anything appended after this call is
    // missing from the string already returned.
    std::string Finish() { return m_text + m_envelope.m_strTail; }

private:
    // Must stay declared above m_text: members are constructed in declaration order, and m_text
    // starts from this envelope's head.
    CConcordEnvelope m_envelope;
    std::string m_text;
};

}  // namespace

// --- The parts several bodies share ---

namespace {

// The flag decides, not the fields: once it is set, both elements are appended even if one string
// is empty. The address is limited to 80 characters and the postal code to 10, counted from the
// start.
void AppendAvsBlock(CDocument& doc, const CRequest& r) {
    if (!r.m_bHasAvsData) return;
    doc.Element(XML_BILLING_ADDRESS, SafeMid(r.m_strAddress, 0, 80))
        .Element(XML_BILLING_POSTAL_CODE, SafeMid(r.m_strZip, 0, 10));
}

// Keeps the last four characters, so a five-character "91234" goes out as "1234" and a three-digit
// value is sent whole.
void AppendCvv(CDocument& doc, const CRequest& r) {
    if (r.m_bHasCvv) doc.Element(XML_CARD_VERIFICATION_VALUE, Right(r.m_strCVVData, 4));
}

void AppendTax(CDocument& doc, const CRequest& r) {
    if (r.m_bHasTax) doc.Element(XML_SALES_TAX_AMOUNT, FormatAmount(r.m_strTax));
}

// TerminalID, ReferenceNumber, CashierNumber, TransactionAmount.
void AppendTerminalToAmount(CDocument& doc, const CRequest& r) {
    // The client's invoice number travels as the reference number and its operator as the cashier.
    // Settle, balance and reversal write their own shorter lists because they leave out some of
    // these four.
    doc.Element(XML_TERMINAL_ID, r.m_strTerminalID)
        .Element(XML_REFERENCE_NUMBER, r.m_strInvoiceNo)
        .Element(XML_CASHIER_NUMBER, r.m_strOperatorID)
        .Element(XML_TRANSACTION_AMOUNT, FormatAmount(r.m_strTotalAmount));
}

// The test is on the numeric value, not on whether text is present, so a zero cash back adds no
// element at all.
void AppendCashBackIfAny(CDocument& doc, const CRequest& r) {
    if (LeadingValue(r.m_strCashBack) > 0) doc.Element(XML_CASH_BACK_AMOUNT, FormatAmount(r.m_strCashBack));
}

void AppendPin(CDocument& doc, const CRequest& r) {
    doc.Element(XML_PIN_DATA, r.m_strPINBlock).Element(XML_KEY_SERIAL_NUMBER, r.m_strDervdKey);
}

}  // namespace

// Picks the builder from m_nKind. A builder that succeeds stores the document in
// m_strProcessorRequest and, except for a reversal, sets m_nTenderClass, which the reply code
// reads later. On false neither field has been touched, so an earlier request text may still be
// there and the result must be checked.
bool CRequest::BuildProcessorRequest() {
    switch (m_nKind) {
        case KIND_CREDIT_SALE:
        case KIND_CREDIT_RETURN:
        case KIND_CREDIT_VOID_SALE:
        case KIND_CREDIT_VOID_RETURN:
        case KIND_CREDIT_VOICE_AUTH:
        case KIND_CREDIT_AUTH_ONLY:
        case KIND_CREDIT_PRE_AUTH:
        case KIND_CREDIT_SETTLE:
        case KIND_CREDIT_CAPTURE:
            return BuildCreditRequest();
        case KIND_DEBIT_SALE:
        case KIND_DEBIT_RETURN:
        case KIND_DEBIT_PRE_AUTH:
        case KIND_DEBIT_CAPTURE:
            return BuildDebitRequest();
        case KIND_BATCH_SUMMARY:
        case KIND_BATCH_CLOSE:
            return BuildBatchRequest();
        case KIND_EBT_FOODSTAMP_SALE:
        case KIND_EBT_FOODSTAMP_RETURN:
        case KIND_EBT_CASH_SALE:
        case KIND_EBT_FOODSTAMP_VOUCHER:
        case KIND_EBT_FOODSTAMP_BALANCE:
        case KIND_EBT_CASH_BALANCE:
            return BuildEBTRequest();
        case KIND_CHECK_PERSONAL:
        case KIND_CHECK_COMPANY:
            return BuildCheckRequest();
        case KIND_REVERSAL:
            return BuildReversalRequest();
        default:
            return false;
    }
}

// Second step of the dispatch. A new credit kind needs a case here as well as in
// BuildProcessorRequest; with only the outer one it ends in the default and no request is built.
bool CRequest::BuildCreditRequest() {
    switch (m_nKind) {
        case KIND_CREDIT_SALE: return BuildCreditSale();
        case KIND_CREDIT_RETURN: return BuildCreditReturn();
        case KIND_CREDIT_VOID_SALE:
        // Both voids have the same body; the kind handed to the envelope is all that can tell them
        // apart.
        case KIND_CREDIT_VOID_RETURN: return BuildVoid();
        case KIND_CREDIT_VOICE_AUTH: return BuildVoiceAuth();
        case KIND_CREDIT_AUTH_ONLY:
        case KIND_CREDIT_PRE_AUTH: return BuildCreditAuth();
        case KIND_CREDIT_SETTLE: return BuildCreditSettle();
        case KIND_CREDIT_CAPTURE: return BuildCreditCapture();
        default: return false;
    }
}

// Food stamp and cash kinds share the sale and balance builders, while return and voucher are
// accepted for food stamps only.
bool CRequest::BuildEBTRequest() {
    switch (m_nKind) {
        case KIND_EBT_FOODSTAMP_SALE:
        case KIND_EBT_CASH_SALE: return BuildEBTSale();
        case KIND_EBT_FOODSTAMP_RETURN: return BuildEBTReturn();
        case KIND_EBT_FOODSTAMP_VOUCHER: return BuildEBTVoucher();
        case KIND_EBT_FOODSTAMP_BALANCE:
        case KIND_EBT_CASH_BALANCE: return BuildEBTBalance();
        default: return false;
    }
}

bool CRequest::BuildCreditSale() {
    CDocument doc(m_nKind);
    AppendAvsBlock(doc, *this);
    // Goes in as raw markup, so m_strCardDataXml has to be filled with finished elements before
    // any builder that uses it runs.
    doc.Text(m_strCardDataXml);
    AppendCvv(doc, *this);
    AppendTerminalToAmount(doc, *this);
    AppendTax(doc, *this);
    // Both calls give an empty string when the record has no such data, so an ordinary sale
    // carries neither block.
    doc.Text(BuildFleetInfo()).Text(BuildPetroleumInfo());
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_CREDIT;
    return true;
}

// Leaves out the billing address, the card verification value and the petroleum items that a sale
// sends, but keeps tax and fleet data.
bool CRequest::BuildCreditReturn() {
    CDocument doc(m_nKind);
    doc.Text(m_strCardDataXml);
    AppendTerminalToAmount(doc, *this);
    AppendTax(doc, *this);
    doc.Text(BuildFleetInfo());
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_CREDIT;
    return true;
}

bool CRequest::BuildVoid() {
    CDocument doc(m_nKind);
    // The earlier transaction's ID is the whole body: no card data and no amount.
    // BuildTranResponse falls back on the same m_strRefNo when the answer names no transaction.
    doc.Element(XML_TRANSACTION_ID, m_strRefNo);
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_CREDIT;
    return true;
}

bool CRequest::BuildVoiceAuth() {
    CDocument doc(m_nKind);
    AppendAvsBlock(doc, *this);
    doc.Text(m_strCardDataXml);
    AppendCvv(doc, *this);
    AppendTerminalToAmount(doc, *this);
    AppendTax(doc, *this);
    // The authorisation was obtained before this request, so its code comes from the record and
    // closes the body.
    doc.Element(XML_AUTHORIZATION_NUMBER, m_strAuthCode);
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_CREDIT;
    return true;
}

// Same body as a sale without the petroleum items. It serves both authorisation kinds, which the
// reply later reports without a capture line.
bool CRequest::BuildCreditAuth() {
    CDocument doc(m_nKind);
    AppendAvsBlock(doc, *this);
    doc.Text(m_strCardDataXml);
    AppendCvv(doc, *this);
    AppendTerminalToAmount(doc, *this);
    AppendTax(doc, *this);
    doc.Text(BuildFleetInfo());
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_CREDIT;
    return true;
}

// Works from the earlier authorisation instead of the card: no card data or terminal ID is sent.
// If 50 was authorised and 62 is settled, m_strTotalAmount holds 62 and m_strOriginalAmount holds
// 50.
bool CRequest::BuildCreditSettle() {
    CDocument doc(m_nKind);
    doc.Element(XML_REFERENCE_NUMBER, m_strInvoiceNo)
        .Element(XML_CASHIER_NUMBER, m_strOperatorID)
        .Element(XML_TRANSACTION_AMOUNT, FormatAmount(m_strTotalAmount));
    AppendTax(doc, *this);
    doc.Element(XML_ORIGINAL_TRANSACTION_ID, m_strRefNo)
        .Element(XML_ORIGINAL_TRANSACTION_AMOUNT, FormatAmount(m_strOriginalAmount));
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_CREDIT;
    return true;
}

// Unlike a settle, this sends the card data again and points to the authorisation by its code, not
// by a transaction ID. The card verification value is not sent even when the record has one.
bool CRequest::BuildCreditCapture() {
    CDocument doc(m_nKind);
    AppendAvsBlock(doc, *this);
    doc.Text(m_strCardDataXml);
    AppendTerminalToAmount(doc, *this);
    AppendTax(doc, *this);
    doc.Text(BuildFleetInfo()).Text(BuildPetroleumInfo()).Element(XML_AUTHORIZATION_NUMBER, m_strAuthCode);
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_CREDIT;
    return true;
}

// One body for four kinds. Return and pre-authorisation send just the common part; a sale adds
// cash back and petroleum items, a capture adds the authorisation number and petroleum items.
bool CRequest::BuildDebitRequest() {
    CDocument doc(m_nKind);
    AppendTerminalToAmount(doc, *this);
    if (m_nKind == KIND_DEBIT_SALE) AppendCashBackIfAny(doc, *this);
    doc.Text(m_strCardDataXml);
    AppendPin(doc, *this);
    if (m_nKind == KIND_DEBIT_CAPTURE) doc.Element(XML_AUTHORIZATION_NUMBER, m_strAuthCode);
    if (m_nKind == KIND_DEBIT_SALE || m_nKind == KIND_DEBIT_CAPTURE) doc.Text(BuildPetroleumInfo());
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_DEBIT;
    return true;
}

bool CRequest::BuildBatchRequest() {
    // Without this guard any other kind would be sent as a request for the current period, because
    // the choice below only singles out a close.
    if (m_nKind != KIND_BATCH_SUMMARY && m_nKind != KIND_BATCH_CLOSE) return false;
    CDocument doc(m_nKind);
    doc.Element(XML_ACTIVITY_PERIOD, m_nKind == KIND_BATCH_CLOSE ? ACTIVITY_FORCE_CUTOFF : ACTIVITY_CURRENT);
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_BATCH;
    return true;
}

bool CRequest::BuildEBTSale() {
    CDocument doc(m_nKind);
    AppendTerminalToAmount(doc, *this);
    AppendCashBackIfAny(doc, *this);
    doc.Text(m_strCardDataXml);
    AppendPin(doc, *this);
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_EBT;
    return true;
}

// The EBT sale body without cash back, which is not sent on a return even if the record holds one.
bool CRequest::BuildEBTReturn() {
    CDocument doc(m_nKind);
    AppendTerminalToAmount(doc, *this);
    doc.Text(m_strCardDataXml);
    AppendPin(doc, *this);
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_EBT;
    return true;
}

// No PIN data is sent here; the approval number and the voucher number follow the card data
// instead.
bool CRequest::BuildEBTVoucher() {
    CDocument doc(m_nKind);
    AppendTerminalToAmount(doc, *this);
    AppendCashBackIfAny(doc, *this);
    doc.Text(m_strCardDataXml)
        .Element(XML_APPROVAL_NUMBER, m_strAuthCode)
        .Element(XML_VOUCHER_NUMBER, m_strVoucherNo);
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_EBT;
    return true;
}

// A balance enquiry moves no money, so it has neither amount nor reference number.
bool CRequest::BuildEBTBalance() {
    CDocument doc(m_nKind);
    doc.Element(XML_TERMINAL_ID, m_strTerminalID).Element(XML_CASHIER_NUMBER, m_strOperatorID).Text(m_strCardDataXml);
    AppendPin(doc, *this);
    m_strProcessorRequest = doc.Finish();
    m_nTenderClass = TENDER_EBT;
    return true;
}

bool CRequest::BuildCheckRequest() {
    CDocument doc(m_nKind);
    AppendTerminalToAmount(doc, *this);
    // A swiped check sends its three numbers as one string: routing 123, account 456 and check 789
    // become "123T456A789". A keyed one sends them as separate elements.
    if (m_bSwiped) {
        // The MICR line as a reader gives it: routing, 'T', account, 'A', check number.
        doc.Element(XML_MICR, m_strRoutingNo + "T" + m_strAccount + "A" + m_strSequenceNo);
    } else {
        doc.Element(XML_ACCOUNT_NUMBER, m_strAccount)
            .Element(XML_ROUTING_NUMBER, m_strRoutingNo)
            .Element(XML_CHECK_NUMBER, m_strSequenceNo);
    }
    m_strProcessorRequest = doc.Finish();
    // Checks count as credit, so the reply may show a gratuity but no cash back or balance.
    m_nTenderClass = TENDER_CREDIT;
    return true;
}

bool CRequest::BuildReversalRequest() {
    // A reversal is a copy of the reversed record: it keeps that record's
    // tender class, which the reply side reads.
    CDocument doc(m_nKind);
    doc.Element(XML_REFERENCE_NUMBER, m_strInvoiceNo).Element(XML_TRANSACTION_AMOUNT, FormatAmount(m_strTotalAmount));
    m_strProcessorRequest = doc.Finish();
    return true;
}

std::string CRequest::BuildFleetInfo() const {
    // All or nothing: one filled field is enough to write the block, and then all five values are
    // passed on, empty ones included.
    if (m_strDriverNumber.empty() && m_strVehicleNumber.empty() && m_strOdometerReading.empty() &&
        m_strFleetPINBlock.empty() && m_strFleetDervdKey.empty())
        return std::string();
    return TAG_FLEET_INFO_OPEN + XmlElement(XML_DRIVER_NUMBER, m_strDriverNumber) +
           XmlElement(XML_VEHICLE_NUMBER, m_strVehicleNumber) + XmlElement(XML_ODOMETER_READING, m_strOdometerReading) +
           XmlElement(XML_PIN_DATA, m_strFleetPINBlock) + XmlElement(XML_KEY_SERIAL_NUMBER, m_strFleetDervdKey) +
           TAG_FLEET_INFO_CLOSE;
}

std::string CRequest::BuildPetroleumInfo() const {
    std::string items;
    for (const CLineItem& item : m_items) {
        // An item without a code is dropped even if it has a quantity and cost. If every item is
        // dropped, the result is empty and no hollow wrapper is sent.
        if (item.m_strItemCode.empty()) continue;
        items += TAG_LINE_ITEM_OPEN;
        items += XmlElement(XML_ITEM_CODE, item.m_strItemCode) + XmlElement(XML_ITEM_QUANTITY, item.m_strQuantity) +
                 XmlElement(XML_ITEM_UNIT_COST, item.m_strUnitCost);
        items += TAG_LINE_ITEM_CLOSE;
    }
    if (items.empty()) return std::string();
    // The explicit std::string gives the chain of additions a string to start from, since two
    // character pointers cannot be added.
    return std::string(TAG_PETROLEUM_INFO_OPEN) + TAG_PETROLEUM_ITEMS_OPEN + items + TAG_PETROLEUM_ITEMS_CLOSE +
           TAG_PETROLEUM_INFO_CLOSE;
}
