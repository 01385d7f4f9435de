#pragma once
// The element writer and the envelope of the processor's XML request. The
// document carries the store key and card data: nothing here logs it.

#include <string>

// Sent as the request's ApplicationID, in every document and in the
// processor link's start-up check.
inline constexpr char APPLICATION_ID[] = "Quorlan VH 3.12";

// Kind elements of the processor request.
inline constexpr char XML_CREDIT_CARD_CHARGE[] = "CreditCardCharge";
inline constexpr char XML_CREDIT_CARD_CREDIT[] = "CreditCardCredit";
inline constexpr char XML_VOID_TRANSACTION[] = "VoidTransaction";
inline constexpr char XML_CREDIT_CARD_VOICE_AUTHORIZE[] = "CreditCardVoiceAuthorize";
inline constexpr char XML_CREDIT_CARD_AUTHORIZE[] = "CreditCardAuthorize";
inline constexpr char XML_CREDIT_CARD_SETTLE[] = "CreditCardSettle";
inline constexpr char XML_CREDIT_CARD_CAPTURE[] = "CreditCardCapture";
inline constexpr char XML_DEBIT_CARD_CHARGE[] = "DebitCardCharge";
inline constexpr char XML_DEBIT_CARD_CREDIT[] = "DebitCardCredit";
inline constexpr char XML_DEBIT_CARD_AUTHORIZE[] = "DebitCardAuthorize";
inline constexpr char XML_DEBIT_CARD_CAPTURE[] = "DebitCardCapture";
inline constexpr char XML_GET_PROCESSOR_TOTALS[] = "GetProcessorTotals";
inline constexpr char XML_FOOD_STAMP_CHARGE[] = "FoodStampCharge";
inline constexpr char XML_FOOD_STAMP_CREDIT[] = "FoodStampCredit";
inline constexpr char XML_CASH_BENEFIT_CHARGE[] = "CashBenefitCharge";
inline constexpr char XML_FOOD_STAMP_VOUCHER[] = "FoodStampVoucher";
inline constexpr char XML_BENEFITS_BALANCE_INQUIRY[] = "BenefitsBalanceInquiry";
inline constexpr char XML_STAR_CHEK[] = "STARChek";
inline constexpr char XML_TIME_OUT_REVERSAL[] = "TimeOutReversal";

// The text with XML's five reserved characters as entity references.
std::string XmlEscape(const std::string& text);

// Start tag, escaped value, end tag; empty text for an empty value, so the
// element is left out of the document.
std::string XmlElement(const std::string& name, const std::string& value);

// "<Request StoreID=\"..\" StoreKey=\"..\" ApplicationID=\"..\">", the two
// values escaped.
std::string RequestOpeningText(const std::string& storeId, const std::string& storeKey);

// The Request element and the kind element around one body.
class CConcordEnvelope {
public:
    explicit CConcordEnvelope(int kind);
    virtual ~CConcordEnvelope() = default;

    // Reads the store identifier and key afresh, so a changed setting is in
    // the next document.
    void Build(int kind);

    std::string m_strHead;  // opening text and the kind element's start tag
    std::string m_strTail;  // the kind element's end tag and "</Request>"
};

// The kind element for a kind; CreditCardCharge for every kind without one.
const char* KindElementName(int kind);
