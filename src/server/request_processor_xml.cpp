// The processor's XML request for a record. The document holds the store key
// and card data; it lives in the record and the post only, never in the log.
#include <string>
#include <vector>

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

namespace {

// The pieces a body is made of.
enum class EPart {
    Avs,                  // BillingAddress, BillingPostalCode, with AVS data only
    CardData,             // the card-data fragment the parse made
    Cvv,                  // CardVerificationValue, when given
    TerminalToAmount,     // TerminalID, ReferenceNumber, CashierNumber, TransactionAmount
    Tax,                  // SalesTaxAmount, with its flag only
    Fleet,                // FleetInfo, when any fleet field is given
    Petroleum,            // PetroleumInfo, when any line item has a code
    AuthorizationNumber,  // the client's AuthCode
    VoidedTransaction,    // TransactionID: the RefNo of what is voided
    SettleAmount,         // ReferenceNumber, CashierNumber, TransactionAmount
    OriginalTransaction,  // OriginalTransactionID, OriginalTransactionAmount
    CashBack,             // CashBackAmount, when above zero
    Pin,                  // PINData, KeySerialNumber
    ActivityPeriod,       // the batch kinds' period
    Voucher,              // ApprovalNumber, VoucherNumber
    TerminalAndCashier,   // TerminalID, CashierNumber
    CheckAccount,         // the MICR line when swiped, else account, routing and check number
    ReversalAmount,       // ReferenceNumber, TransactionAmount
};

// A reversal is a copy of the reversed record: it keeps that record's tender
// class, which the reply side reads.
constexpr int kKeepTender = -1;

struct CBodyRecipe {
    int kind;
    std::vector<EPart> parts;
    int tender;
};

const std::vector<CBodyRecipe>& Recipes() {
    using P = EPart;
    static const std::vector<CBodyRecipe> recipes = {
        {KIND_CREDIT_SALE, {P::Avs, P::CardData, P::Cvv, P::TerminalToAmount, P::Tax, P::Fleet, P::Petroleum},
         TENDER_CREDIT},
        {KIND_CREDIT_RETURN, {P::CardData, P::TerminalToAmount, P::Tax, P::Fleet}, TENDER_CREDIT},
        {KIND_CREDIT_VOID_SALE, {P::VoidedTransaction}, TENDER_CREDIT},
        {KIND_CREDIT_VOID_RETURN, {P::VoidedTransaction}, TENDER_CREDIT},
        {KIND_CREDIT_VOICE_AUTH, {P::Avs, P::CardData, P::Cvv, P::TerminalToAmount, P::Tax, P::AuthorizationNumber},
         TENDER_CREDIT},
        {KIND_CREDIT_AUTH_ONLY, {P::Avs, P::CardData, P::Cvv, P::TerminalToAmount, P::Tax, P::Fleet}, TENDER_CREDIT},
        {KIND_CREDIT_PRE_AUTH, {P::Avs, P::CardData, P::Cvv, P::TerminalToAmount, P::Tax, P::Fleet}, TENDER_CREDIT},
        {KIND_CREDIT_SETTLE, {P::SettleAmount, P::Tax, P::OriginalTransaction}, TENDER_CREDIT},
        {KIND_CREDIT_CAPTURE,
         {P::Avs, P::CardData, P::TerminalToAmount, P::Tax, P::Fleet, P::Petroleum, P::AuthorizationNumber},
         TENDER_CREDIT},
        {KIND_DEBIT_SALE, {P::TerminalToAmount, P::CashBack, P::CardData, P::Pin, P::Petroleum}, TENDER_DEBIT},
        {KIND_DEBIT_RETURN, {P::TerminalToAmount, P::CardData, P::Pin}, TENDER_DEBIT},
        {KIND_DEBIT_PRE_AUTH, {P::TerminalToAmount, P::CardData, P::Pin}, TENDER_DEBIT},
        {KIND_DEBIT_CAPTURE, {P::TerminalToAmount, P::CardData, P::Pin, P::AuthorizationNumber, P::Petroleum},
         TENDER_DEBIT},
        {KIND_BATCH_SUMMARY, {P::ActivityPeriod}, TENDER_BATCH},
        {KIND_BATCH_CLOSE, {P::ActivityPeriod}, TENDER_BATCH},
        {KIND_EBT_FOODSTAMP_SALE, {P::TerminalToAmount, P::CashBack, P::CardData, P::Pin}, TENDER_EBT},
        {KIND_EBT_CASH_SALE, {P::TerminalToAmount, P::CashBack, P::CardData, P::Pin}, TENDER_EBT},
        {KIND_EBT_FOODSTAMP_RETURN, {P::TerminalToAmount, P::CardData, P::Pin}, TENDER_EBT},
        {KIND_EBT_FOODSTAMP_VOUCHER, {P::TerminalToAmount, P::CashBack, P::CardData, P::Voucher}, TENDER_EBT},
        {KIND_EBT_FOODSTAMP_BALANCE, {P::TerminalAndCashier, P::CardData, P::Pin}, TENDER_EBT},
        {KIND_EBT_CASH_BALANCE, {P::TerminalAndCashier, P::CardData, P::Pin}, TENDER_EBT},
        {KIND_CHECK_PERSONAL, {P::TerminalToAmount, P::CheckAccount}, TENDER_CREDIT},
        {KIND_CHECK_COMPANY, {P::TerminalToAmount, P::CheckAccount}, TENDER_CREDIT},
        {KIND_REVERSAL, {P::ReversalAmount}, kKeepTender},
    };
    return recipes;
}

// The kind's row; null for a kind the processor is never sent.
const CBodyRecipe* RecipeOf(int kind) {
    for (const CBodyRecipe& recipe : Recipes())
        if (recipe.kind == kind) return &recipe;
    return nullptr;
}

void AppendPart(CDocument& doc, const CRequest& r, EPart part) {
    switch (part) {
        case EPart::Avs: AppendAvsBlock(doc, r); break;
        case EPart::CardData: doc.Text(r.m_strCardDataXml); break;
        case EPart::Cvv: AppendCvv(doc, r); break;
        case EPart::TerminalToAmount: AppendTerminalToAmount(doc, r); break;
        case EPart::Tax: AppendTax(doc, r); break;
        case EPart::Fleet: doc.Text(r.BuildFleetInfo()); break;
        case EPart::Petroleum: doc.Text(r.BuildPetroleumInfo()); break;
        case EPart::AuthorizationNumber: doc.Element(XML_AUTHORIZATION_NUMBER, r.m_strAuthCode); break;
        case EPart::VoidedTransaction: doc.Element(XML_TRANSACTION_ID, r.m_strRefNo); break;
        case EPart::SettleAmount:
            doc.Element(XML_REFERENCE_NUMBER, r.m_strInvoiceNo)
                .Element(XML_CASHIER_NUMBER, r.m_strOperatorID)
                .Element(XML_TRANSACTION_AMOUNT, FormatAmount(r.m_strTotalAmount));
            break;
        case EPart::OriginalTransaction:
            doc.Element(XML_ORIGINAL_TRANSACTION_ID, r.m_strRefNo)
                .Element(XML_ORIGINAL_TRANSACTION_AMOUNT, FormatAmount(r.m_strOriginalAmount));
            break;
        case EPart::CashBack: AppendCashBackIfAny(doc, r); break;
        case EPart::Pin: AppendPin(doc, r); break;
        case EPart::ActivityPeriod:
            doc.Element(XML_ACTIVITY_PERIOD, r.m_nKind == KIND_BATCH_CLOSE ? ACTIVITY_FORCE_CUTOFF : ACTIVITY_CURRENT);
            break;
        case EPart::Voucher:
            doc.Element(XML_APPROVAL_NUMBER, r.m_strAuthCode).Element(XML_VOUCHER_NUMBER, r.m_strVoucherNo);
            break;
        case EPart::TerminalAndCashier:
            doc.Element(XML_TERMINAL_ID, r.m_strTerminalID).Element(XML_CASHIER_NUMBER, r.m_strOperatorID);
            break;
        case EPart::CheckAccount:
            if (r.m_bSwiped) {
                // The MICR line as a reader gives it: routing, 'T', account, 'A', check number.
                doc.Element(XML_MICR, r.m_strRoutingNo + "T" + r.m_strAccount + "A" + r.m_strSequenceNo);
            } else {
                doc.Element(XML_ACCOUNT_NUMBER, r.m_strAccount)
                    .Element(XML_ROUTING_NUMBER, r.m_strRoutingNo)
                    .Element(XML_CHECK_NUMBER, r.m_strSequenceNo);
            }
            break;
        case EPart::ReversalAmount:
            doc.Element(XML_REFERENCE_NUMBER, r.m_strInvoiceNo)
                .Element(XML_TRANSACTION_AMOUNT, FormatAmount(r.m_strTotalAmount));
            break;
    }
}

// The recipe's body under the record's own kind element.
bool BuildWith(CRequest& r, const CBodyRecipe& recipe) {
    CDocument doc(r.m_nKind);
    for (const EPart part : recipe.parts) AppendPart(doc, r, part);
    r.m_strProcessorRequest = doc.Finish();
    if (recipe.tender != kKeepTender) r.m_nTenderClass = recipe.tender;
    return true;
}

}  // namespace

bool CRequest::BuildProcessorRequest() {
    const CBodyRecipe* recipe = RecipeOf(m_nKind);
    return recipe != nullptr && BuildWith(*this, *recipe);
}

bool CRequest::BuildCreditSale() { return BuildWith(*this, *RecipeOf(KIND_CREDIT_SALE)); }

bool CRequest::BuildBatchRequest() {
    if (m_nKind != KIND_BATCH_SUMMARY && m_nKind != KIND_BATCH_CLOSE) return false;
    return BuildProcessorRequest();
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
