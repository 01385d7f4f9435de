// The client's key=value payload into the record, rule by rule. The first
// rule that fails sets the result code and ends the parse with kind 0; the
// order of the checks is what the client sees, so it is kept as it stands.
#include <climits>
#include <cstdio>
#include <string>

#include "foundation/helpers.h"
#include "foundation/shared_constants.h"
#include "server/processor_xml.h"
#include "server/request.h"
#include "server/result_codes.h"

namespace {

// Limits of the client fields.
constexpr size_t kTrack2Max = 37;
// Compared with the text as the client sent it: the typed account, or the whole track when the
// card was read.
constexpr size_t kAccountMin = 8;
constexpr size_t kExpDateLength = 4;
constexpr size_t kPinBlockLength = 16;
// The key serial may be 16 to 20 characters long, both ends included, while the PIN block has one
// exact length.
constexpr size_t kDervdKeyMin = 16;
constexpr size_t kDervdKeyMax = 20;
constexpr size_t kRoutingLength = 9;
constexpr size_t kStateCodeLength = 2;

// Fields split at 0x1C; key before the first '=', the rest the value; a
// field without '=' is ignored and a later key replaces an earlier one.
void StoreField(const std::string& field, CPayloadMap& fields) {
    // Only the first '=' splits, so a track keeps its own: "Track2=4111=2512" gives the key
    // "Track2" and the value "4111=2512".
    const size_t equals = field.find('=');
    if (equals == std::string::npos) return;
    fields[field.substr(0, equals)] = field.substr(equals + 1);
}

// Walks the text once, storing a field at each separator. An empty stretch between two separators
// has no '=' and so adds nothing.
CPayloadMap BuildPayloadMap(const std::string& text) {
    CPayloadMap fields;
    std::string field;
    for (const char c : text) {
        if (c == kFieldSeparator) {
            StoreField(field, fields);
            field.clear();
        } else {
            field += c;
        }
    }
    // The last field needs no separator after it.
    if (!field.empty()) StoreField(field, fields);
    return fields;
}

// A sum of two amounts in cents, written without leading zeros. Integers
// only: cents never pass through floating point. A normalised amount's cents
// are its leading digits, saturating well above any amount the client can send.
std::string SumOfCents(const std::string& a, const std::string& b) {
    // An amount the client left out, such as a gratuity, arrives here as an empty string.
    const long long left = LeadingValue(a);
    const long long right = LeadingValue(b);
    // The test subtracts instead of adding first, because signed overflow is undefined in C++.
    // Amounts of 1000 and 150 pass it and give 1150.
    const long long sum = left > LLONG_MAX - right ? LLONG_MAX : left + right;
    // The largest long long has 19 digits, so the text fits with room to spare.
    char text[32];
    std::snprintf(text, sizeof text, "%lld", sum);
    return text;
}

// Judges the number, not the text: "000", which is what "0.00" becomes, is not above zero.
bool IsAboveZero(const std::string& amount) { return LeadingValue(amount) > 0; }

// Reads the record, not the payload, so ParseRequest must have stored the fleet fields and line
// items before ParseCredit asks.
bool IsAnyFleetOrItemData(const CRequest& r) {
    if (!r.m_strDriverNumber.empty() || !r.m_strVehicleNumber.empty() || !r.m_strOdometerReading.empty() ||
        !r.m_strFleetPINBlock.empty() || !r.m_strFleetDervdKey.empty())
        return true;
    // The code alone decides, since ValidateLineItems stores no quantity or cost without one.
    for (const CLineItem& item : r.m_items)
        if (!item.m_strItemCode.empty()) return true;
    return false;
}

// The card-data fragment of a keyed card: account, then the two halves of
// the MMYY expiry (an empty half is left out by the element writer).
std::string KeyedCardData(const std::string& account, const std::string& expDate) {
    // An expiry of "1225" gives month 12 and year 25. EBT cards may come without an expiry, and
    // then both halves are empty.
    return XmlElement(XML_ACCOUNT_NUMBER, account) + XmlElement(XML_EXPIRATION_MONTH, Left(expDate, 2)) +
           XmlElement(XML_EXPIRATION_YEAR, expDate.size() >= 2 ? Right(expDate, 2) : std::string());
}

// A track in m_strAccount becomes the account before its first '='; four
// characters after it, YYMM, become the MMYY expiry.
void SplitTrack(std::string& account, std::string& expDate) {
    // Without an '=' both arguments stay as they were and the whole text remains the account.
    const size_t equals = account.find('=');
    if (equals == std::string::npos) return;
    // For "4111=2512101" the four characters are "2512", and swapping the pairs gives "1225". With
    // fewer than four the expiry keeps the value it came with.
    if (account.size() - equals - 1 >= 4) {
        const std::string yymm = account.substr(equals + 1, 4);
        expDate = yymm.substr(2, 2) + yymm.substr(0, 2);
    }
    // Last, because the expiry is read from the part that is cut off here.
    account.erase(equals);
}

// A rule has failed: the record keeps its result code and the parse ends.
bool Refused(CRequest& request, int resultCode) {
    request.m_nResultCode = resultCode;
    return false;
}

}  // namespace

bool CRequest::IsKeptOutOfLog() const {
    // Only the value the parse took counts (the last TStream key wins), and
    // only the parse can refuse it: a request taken as a transaction or an
    // administrative request, or never parsed, is always logged.
    if (m_nKind != KIND_NONE || m_nResultCode != RESULT_FIELD_TSTREAM) return false;
    const CPayloadMap fields = BuildPayloadMap(m_strRequestText);
    const std::string* tstream = Find(fields, KEY_TSTREAM);
    return tstream != nullptr && *tstream == TSTREAM_UNLOGGED;
}

// "12.50" becomes "1250", and so does "-12.50". Where the point stands is not looked at, so the
// callers in this file run IsValidAmount on the text first.
std::string CRequest::NormalizeAmount(const std::string& amount) {
    std::string cents;
    cents.reserve(amount.size());
    for (const char c : amount)
        if (c != '.' && c != '-' && c != '+') cents += c;
    return cents;
}

// An abort, or a request the envelope decode turned down, is left alone and keeps the result code
// it was given there.
void CRequest::ParseIfAccepted() {
    if (m_nMode != RM_SECURE) return;
    ParseRequest();
    // The kind is the only sign of success, as the parsers' return values are not looked at. Going
    // back to clear mode means that the error reply is framed without the session key.
    if (m_nKind == KIND_NONE) m_nMode = RM_CLEAR;
}

// Checks the fields common to the tenders, then hands the same map to one tender parser. Fields
// are stored as they pass, so a rejected record can be partly filled; what marks it as rejected is
// that m_nKind is still unset.
void CRequest::ParseRequest() {
    // A default for failures without a code of their own. A parse that succeeds does not replace
    // it, so the code alone does not tell whether the request was accepted.
    m_nResultCode = RESULT_INVALID_COMMAND_FORMAT;
    const CPayloadMap fields = BuildPayloadMap(m_strRequestText);

    const std::string* tstream = Find(fields, KEY_TSTREAM);
    if (tstream == nullptr) {
        m_nResultCode = RESULT_TSTREAM_MISSING;
        return;
    }
    // A missing stream and an unknown one get different result codes.
    if (*tstream != TSTREAM_TRANSACTION && *tstream != TSTREAM_ADMIN) {
        m_nResultCode = RESULT_FIELD_TSTREAM;
        return;
    }
    m_strTStream = *tstream;

    // Optional and shortened rather than rejected: of "0012" the last two characters, "12", are
    // kept.
    if (const std::string* terminal = Find(fields, KEY_TERMINAL_ID)) m_strTerminalID = Right(*terminal, 2);

    const std::string* merchant = Find(fields, KEY_MERCHANT_ID);
    if (merchant == nullptr) {
        m_nResultCode = RESULT_MERCHANT_ID_MISSING;
        return;
    }
    // A merchant value may carry a further '=' part, which is dropped: "123=01" is stored as
    // "123". Without an '=', find gives npos and substr takes the whole value.
    m_strMerchantID = merchant->substr(0, merchant->find('='));

    // The operator keeps its last six characters, the memo its first twenty; neither is ever a
    // reason to reject.
    if (const std::string* op = Find(fields, KEY_OPERATOR_ID)) m_strOperatorID = Right(*op, 6);
    if (const std::string* memo = Find(fields, KEY_MEMO)) m_strMemo = Left(*memo, 20);

    // Admin commands leave here, so they need no transaction type, invoice or reference number.
    if (m_strTStream == TSTREAM_ADMIN) {
        ParseAdmin(fields);
        return;
    }

    // Only its presence is checked here. An unknown type is found out at the end, so a request
    // with an unknown type and no invoice number is answered with the invoice code.
    const std::string* tranType = Find(fields, KEY_TRAN_TYPE);
    if (tranType == nullptr) {
        m_nResultCode = RESULT_FIELD_TRAN_TYPE;
        return;
    }
    const std::string* invoice = Find(fields, KEY_INVOICE_NO);
    if (invoice == nullptr) {
        m_nResultCode = RESULT_INVOICE_MISSING;
        return;
    }
    // Longer numbers lose their front: the last twelve characters are kept, here and for the
    // reference number.
    m_strInvoiceNo = Right(*invoice, 12);
    const std::string* refNo = Find(fields, KEY_REF_NO);
    if (refNo == nullptr) {
        m_nResultCode = RESULT_REF_NO_MISSING;
        return;
    }
    m_strRefNo = Right(*refNo, 12);

    // Taken for every tender and without checks. They must be in the record before the tender
    // parse, since ParseCredit chooses between settle and capture by them.
    if (const std::string* v = Find(fields, KEY_DRIVER_NUMBER)) m_strDriverNumber = *v;
    if (const std::string* v = Find(fields, KEY_VEHICLE_NUMBER)) m_strVehicleNumber = *v;
    if (const std::string* v = Find(fields, KEY_ODOMETER_READING)) m_strOdometerReading = *v;
    if (const std::string* v = Find(fields, KEY_FLEET_PIN_BLOCK)) m_strFleetPINBlock = *v;
    if (const std::string* v = Find(fields, KEY_FLEET_DERVD_KEY)) m_strFleetDervdKey = *v;

    // Runs before the tender is known, so a bad line item rejects a debit, check or EBT request as
    // well. The result code is already set on failure.
    if (!ValidateLineItems(fields)) return;

    // Each parser sets its own result code on failure, and sets m_nKind only after its last check.
    if (*tranType == TRANTYPE_CREDIT) ParseCredit(fields);
    else if (*tranType == TRANTYPE_DEBIT) ParseDebit(fields);
    else if (*tranType == TRANTYPE_CHECK_AUTH) ParseCheck(fields);
    else if (*tranType == TRANTYPE_EBT) ParseEBT(fields);
    else m_nResultCode = RESULT_FIELD_TRAN_TYPE;
}

bool CRequest::ParseAdmin(const CPayloadMap& fields) {
    const std::string* tranCode = Find(fields, KEY_TRAN_CODE);
    int kind = KIND_NONE;
    if (tranCode != nullptr) {
        if (*tranCode == TRANCODE_BATCH_SUMMARY) kind = KIND_BATCH_SUMMARY;
        else if (*tranCode == TRANCODE_BATCH_CLOSE) kind = KIND_BATCH_CLOSE;
        else if (*tranCode == TRANCODE_SERVER_VERSION) kind = KIND_SERVER_VERSION;
    }
    if (kind == KIND_NONE) return Refused(*this, RESULT_FIELD_TRAN_CODE);
    m_nKind = kind;
    m_strTranCode = KindName(kind);
    return true;
}

bool CRequest::ParseCredit(const CPayloadMap& fields) {
    m_bSwiped = false;
    m_bHasAvsData = false;
    m_bHasTax = false;

    const std::string* tranCode = Find(fields, KEY_TRAN_CODE);
    int kind = KIND_NONE;
    if (tranCode != nullptr) {
        if (*tranCode == TRANCODE_SALE) kind = KIND_CREDIT_SALE;
        else if (*tranCode == TRANCODE_RETURN) kind = KIND_CREDIT_RETURN;
        else if (*tranCode == TRANCODE_VOID_SALE) kind = KIND_CREDIT_VOID_SALE;
        else if (*tranCode == TRANCODE_VOID_RETURN) kind = KIND_CREDIT_VOID_RETURN;
        else if (*tranCode == TRANCODE_VOICE_AUTH) kind = KIND_CREDIT_VOICE_AUTH;
        else if (*tranCode == TRANCODE_AUTH_ONLY) kind = KIND_CREDIT_AUTH_ONLY;
        else if (*tranCode == TRANCODE_PRE_AUTH) kind = KIND_CREDIT_PRE_AUTH;
        else if (*tranCode == TRANCODE_PRE_AUTH_CAPTURE) kind = KIND_CREDIT_SETTLE;
    }
    if (kind == KIND_NONE) return Refused(*this, RESULT_FIELD_TRAN_CODE);

    const std::string* track2 = Find(fields, KEY_TRACK2);
    std::string accountText;
    if (track2 != nullptr) {
        m_bSwiped = true;
        if (track2->size() > kTrack2Max) return Refused(*this, RESULT_FIELD_MAG_STRIPE);
        accountText = *track2;
    } else {
        const std::string* acctNo = Find(fields, KEY_ACCT_NO);
        if (acctNo == nullptr) return Refused(*this, RESULT_FIELD_ACCOUNT);
        accountText = *acctNo;
    }

    std::string expDate;
    if (!m_bSwiped) {
        const std::string* exp = Find(fields, KEY_EXP_DATE);
        if (exp == nullptr || exp->size() != kExpDateLength) return Refused(*this, RESULT_FIELD_EXP_DATE);
        expDate = *exp;
    }

    if (const std::string* zip = Find(fields, KEY_ZIP)) {
        m_strZip = Left(*zip, 9);
        if (!m_strZip.empty()) m_bHasAvsData = true;
        const std::string* address = Find(fields, KEY_ADDRESS);
        m_strAddress = address == nullptr ? std::string() : Left(*address, 20);
    }

    if (accountText.size() < kAccountMin) return Refused(*this, RESULT_FIELD_ACCOUNT);

    if (const std::string* tax = Find(fields, KEY_TAX)) {
        if (!IsValidAmount(*tax)) return Refused(*this, RESULT_FIELD_TAX);
        m_strTax = NormalizeAmount(*tax);
        if (Find(fields, KEY_CUSTOMER_CODE) != nullptr) m_bHasTax = true;
    }

    const std::string* authorize = Find(fields, KEY_AUTHORIZE);
    const bool authorizeValid = authorize != nullptr && IsValidAmount(*authorize);
    if (authorizeValid) m_strOriginalAmount = NormalizeAmount(*authorize);

    const std::string* purchase = Find(fields, KEY_PURCHASE);
    const std::string* gratuity = Find(fields, KEY_GRATUITY);
    const bool authorizes = kind == KIND_CREDIT_AUTH_ONLY || kind == KIND_CREDIT_PRE_AUTH;
    if (authorizes) {
        if (!authorizeValid) return Refused(*this, RESULT_FIELD_AUTH_AMOUNT);
        m_strTotalAmount = NormalizeAmount(*authorize);
    }
    if (purchase == nullptr || !IsValidAmount(*purchase)) return Refused(*this, RESULT_FIELD_PURCHASE);
    m_strPurchase = NormalizeAmount(*purchase);
    if (gratuity != nullptr) {
        if (!IsValidAmount(*gratuity)) return Refused(*this, RESULT_FIELD_GRATUITY);
        m_strGratuity = NormalizeAmount(*gratuity);
    }
    if (!authorizes) m_strTotalAmount = SumOfCents(m_strPurchase, m_strGratuity);
    if (!IsAboveZero(m_strTotalAmount)) return Refused(*this, RESULT_FIELD_AUTH_AMOUNT);

    m_strAccount = accountText;
    m_strExpDate = expDate;
    // Built before the track is split, so a swiped card sends its whole track.
    m_strCardDataXml = m_bSwiped ? XmlElement(XML_TRACK2, *track2) : KeyedCardData(m_strAccount, m_strExpDate);
    if (m_bSwiped) SplitTrack(m_strAccount, m_strExpDate);

    const std::string cardType = CardTypeFromPan(m_strAccount);
    if (cardType != CARD_OTHER && !CheckDigitValid(m_strAccount)) return Refused(*this, RESULT_CHECK_DIGIT);

    if (kind == KIND_CREDIT_VOID_SALE || kind == KIND_CREDIT_VOID_RETURN || kind == KIND_CREDIT_VOICE_AUTH ||
        kind == KIND_CREDIT_SETTLE) {
        const std::string* authCode = Find(fields, KEY_AUTH_CODE);
        if (authCode == nullptr) return Refused(*this, RESULT_FIELD_AUTH_CODE);
        m_strAuthCode = Left(*authCode, 16);
        if (kind == KIND_CREDIT_SETTLE && IsAnyFleetOrItemData(*this)) kind = KIND_CREDIT_CAPTURE;
    }

    if (const std::string* cvv = Find(fields, KEY_CVV_DATA)) {
        m_strCVVData = *cvv;
        m_bHasCvv = true;
    }
    if (const std::string* v = Find(fields, KEY_CVV_RESULT)) m_strCVVResult = *v;
    if (const std::string* v = Find(fields, KEY_AVS_RESULT)) m_strAVSResult = *v;

    m_nKind = kind;
    m_strTranCode = KindName(kind);
    m_strCardType = cardType;
    return true;
}

bool CRequest::ParseDebit(const CPayloadMap& fields) {
    const std::string* tranCode = Find(fields, KEY_TRAN_CODE);
    int kind = KIND_NONE;
    if (tranCode != nullptr) {
        if (*tranCode == TRANCODE_SALE) kind = KIND_DEBIT_SALE;
        else if (*tranCode == TRANCODE_RETURN) kind = KIND_DEBIT_RETURN;
        else if (*tranCode == TRANCODE_PRE_AUTH) kind = KIND_DEBIT_PRE_AUTH;
        else if (*tranCode == TRANCODE_PRE_AUTH_CAPTURE) kind = KIND_DEBIT_CAPTURE;
    }
    if (kind == KIND_NONE) return Refused(*this, RESULT_FIELD_TRAN_CODE);

    const std::string* track2 = Find(fields, KEY_TRACK2);
    if (track2 != nullptr) m_bSwiped = true;
    if (track2 == nullptr || track2->size() < kAccountMin || track2->size() > kTrack2Max) {
        return Refused(*this, RESULT_FIELD_MAG_STRIPE);
    }

    const std::string* purchase = Find(fields, KEY_PURCHASE);
    if (purchase == nullptr || !IsValidAmount(*purchase)) return Refused(*this, RESULT_FIELD_PURCHASE);
    m_strPurchase = NormalizeAmount(*purchase);

    if (const std::string* cashBack = Find(fields, KEY_CASH_BACK)) {
        if (!IsValidAmount(*cashBack) || kind == KIND_DEBIT_PRE_AUTH || kind == KIND_DEBIT_CAPTURE) {
            return Refused(*this, RESULT_FIELD_CASH_BACK);
        }
        m_strCashBack = NormalizeAmount(*cashBack);
    }

    m_strTotalAmount = SumOfCents(m_strPurchase, m_strCashBack);
    if (!IsAboveZero(m_strTotalAmount)) return Refused(*this, RESULT_FIELD_AUTH_AMOUNT);

    if (kind == KIND_DEBIT_CAPTURE) {
        const std::string* authCode = Find(fields, KEY_AUTH_CODE);
        if (authCode == nullptr) return Refused(*this, RESULT_FIELD_AUTH_CODE);
        m_strAuthCode = Left(*authCode, 16);
    }

    const std::string* pinBlock = Find(fields, KEY_PIN_BLOCK);
    if (pinBlock == nullptr || pinBlock->size() != kPinBlockLength) return Refused(*this, RESULT_FIELD_PIN_BLOCK);
    const std::string* dervdKey = Find(fields, KEY_DERVD_KEY);
    if (dervdKey == nullptr || dervdKey->size() < kDervdKeyMin || dervdKey->size() > kDervdKeyMax) {
        return Refused(*this, RESULT_FIELD_DERVD_KEY);
    }

    // The account is the part before the track's '='; the expiry stays with
    // the track, which is what the processor reads.
    const size_t equals = track2->find('=');
    m_strAccount = equals == std::string::npos ? std::string() : track2->substr(0, equals);
    m_strCardDataXml = XmlElement(XML_TRACK2, *track2);

    m_strPINBlock = *pinBlock;
    m_strDervdKey = *dervdKey;
    m_nKind = kind;
    m_strTranCode = KindName(kind);
    m_strCardType = CARD_DEBIT;
    return true;
}

bool CRequest::ParseEBT(const CPayloadMap& fields) {
    const std::string* tranCode = Find(fields, KEY_TRAN_CODE);
    if (tranCode == nullptr) return Refused(*this, RESULT_FIELD_TRAN_CODE);
    const std::string* cardType = Find(fields, KEY_CARD_TYPE);
    if (cardType == nullptr || (*cardType != EBT_FOODSTAMP && *cardType != EBT_CASH)) {
        return Refused(*this, RESULT_FIELD_CARD_TYPE);
    }

    int kind = KIND_NONE;
    if (*cardType == EBT_FOODSTAMP) {
        if (*tranCode == TRANCODE_SALE) kind = KIND_EBT_FOODSTAMP_SALE;
        else if (*tranCode == TRANCODE_RETURN) kind = KIND_EBT_FOODSTAMP_RETURN;
        else if (*tranCode == TRANCODE_VOUCHER) kind = KIND_EBT_FOODSTAMP_VOUCHER;
        else if (*tranCode == TRANCODE_BALANCE) kind = KIND_EBT_FOODSTAMP_BALANCE;
    } else {
        if (*tranCode == TRANCODE_SALE) kind = KIND_EBT_CASH_SALE;
        else if (*tranCode == TRANCODE_BALANCE) kind = KIND_EBT_CASH_BALANCE;
    }
    if (kind == KIND_NONE) return Refused(*this, RESULT_FIELD_TRAN_CODE);

    const std::string* track2 = Find(fields, KEY_TRACK2);
    std::string accountText;
    std::string expDate;
    if (track2 != nullptr) {
        if (track2->size() > kTrack2Max) return Refused(*this, RESULT_FIELD_MAG_STRIPE);
        m_bSwiped = true;
        accountText = *track2;
    } else {
        const std::string* acctNo = Find(fields, KEY_ACCT_NO);
        if (acctNo == nullptr) return Refused(*this, RESULT_FIELD_ACCOUNT);
        accountText = *acctNo;
        if (const std::string* exp = Find(fields, KEY_EXP_DATE)) {
            if (exp->size() != kExpDateLength) return Refused(*this, RESULT_FIELD_EXP_DATE);
            expDate = *exp;
        }
    }

    if (accountText.size() < kAccountMin) return Refused(*this, RESULT_FIELD_ACCOUNT);

    if (kind != KIND_EBT_FOODSTAMP_BALANCE && kind != KIND_EBT_CASH_BALANCE) {
        const std::string* purchase = Find(fields, KEY_PURCHASE);
        if (purchase == nullptr || !IsValidAmount(*purchase)) return Refused(*this, RESULT_FIELD_PURCHASE);
        m_strPurchase = NormalizeAmount(*purchase);
        if (const std::string* cashBack = Find(fields, KEY_CASH_BACK)) {
            if (kind != KIND_EBT_CASH_SALE || !IsValidAmount(*cashBack)) return Refused(*this, RESULT_FIELD_CASH_BACK);
            m_strCashBack = NormalizeAmount(*cashBack);
        }
        m_strTotalAmount = SumOfCents(m_strCashBack, m_strPurchase);
        if (!IsAboveZero(m_strTotalAmount)) return Refused(*this, RESULT_FIELD_AUTH_AMOUNT);
    }

    std::string pinBlock;
    std::string dervdKey;
    if (kind == KIND_EBT_FOODSTAMP_VOUCHER) {
        const std::string* authCode = Find(fields, KEY_AUTH_CODE);
        if (authCode == nullptr) return Refused(*this, RESULT_FIELD_AUTH_CODE);
        m_strAuthCode = Right(*authCode, 6);
        const std::string* voucher = Find(fields, KEY_VOUCHER_NO);
        if (voucher == nullptr) return Refused(*this, RESULT_FIELD_VOUCHER);
        m_strVoucherNo = *voucher;
    } else {
        const std::string* pin = Find(fields, KEY_PIN_BLOCK);
        if (pin == nullptr || pin->size() != kPinBlockLength) return Refused(*this, RESULT_FIELD_PIN_BLOCK);
        const std::string* key = Find(fields, KEY_DERVD_KEY);
        if (key == nullptr || key->size() < kDervdKeyMin || key->size() > kDervdKeyMax) {
            return Refused(*this, RESULT_FIELD_DERVD_KEY);
        }
        pinBlock = *pin;
        dervdKey = *key;
    }

    m_strPINBlock = pinBlock;
    m_strDervdKey = dervdKey;
    m_strAccount = accountText;
    m_strExpDate = expDate;
    m_strCardDataXml = m_bSwiped ? XmlElement(XML_TRACK2, *track2) : KeyedCardData(m_strAccount, m_strExpDate);
    if (m_bSwiped) {
        SplitTrack(m_strAccount, m_strExpDate);
        // A voucher is keyed at the processor even when the card was read.
        if (kind == KIND_EBT_FOODSTAMP_VOUCHER) m_strCardDataXml = KeyedCardData(m_strAccount, m_strExpDate);
    }

    m_nKind = kind;
    m_strTranCode = KindName(kind);
    m_strCardType = *cardType;
    return true;
}

bool CRequest::ParseCheck(const CPayloadMap& fields) {
    const std::string* tranCode = Find(fields, KEY_TRAN_CODE);
    if (tranCode == nullptr || *tranCode != TRANCODE_SALE) return Refused(*this, RESULT_FIELD_TRAN_CODE);

    const std::string* cardType = Find(fields, KEY_CARD_TYPE);
    const std::string checkType = cardType == nullptr ? std::string(CHECK_PERSONAL) : *cardType;
    if (checkType != CHECK_PERSONAL && checkType != CHECK_COMPANY) return Refused(*this, RESULT_FIELD_CARD_TYPE);
    m_strCardType = checkType;
    const int kind = checkType == CHECK_COMPANY ? KIND_CHECK_COMPANY : KIND_CHECK_PERSONAL;

    const std::string* micr = Find(fields, KEY_MICR);
    if (micr == nullptr) return Refused(*this, RESULT_MICR_MISSING);
    if (*micr == MICR_READER) {
        m_bSwiped = true;
    } else if (*micr != MICR_KEYED) {
        return Refused(*this, RESULT_FIELD_MICR);
    }

    const std::string* routing = Find(fields, KEY_ROUTING_NO);
    if (routing == nullptr || routing->size() != kRoutingLength) return Refused(*this, RESULT_FIELD_ROUTING);
    m_strRoutingNo = *routing;

    const std::string* acctNo = Find(fields, KEY_ACCT_NO);
    if (acctNo == nullptr) return Refused(*this, RESULT_FIELD_ACCOUNT);
    m_strAccount = *acctNo;

    const std::string* sequence = Find(fields, KEY_SEQUENCE_NO);
    if (sequence == nullptr) return Refused(*this, RESULT_FIELD_SEQUENCE);
    m_strSequenceNo = Right(*sequence, 6);

    const std::string* state = Find(fields, KEY_STATE_CODE);
    if (state == nullptr || state->size() != kStateCodeLength) return Refused(*this, RESULT_FIELD_STATE_CODE);

    const std::string* purchase = Find(fields, KEY_PURCHASE);
    if (purchase == nullptr || !IsValidAmount(*purchase)) return Refused(*this, RESULT_FIELD_PURCHASE);
    m_strPurchase = NormalizeAmount(*purchase);
    m_strTotalAmount = m_strPurchase;
    if (!IsAboveZero(m_strTotalAmount)) return Refused(*this, RESULT_FIELD_AUTH_AMOUNT);

    m_nKind = kind;
    m_strTranCode = KindName(kind);
    return true;
}
