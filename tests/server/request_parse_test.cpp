// The client's decrypted payload through the parse: which kind it becomes,
// which result code the first failing rule leaves, and what the record keeps.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "server/request.h"

namespace {

// The byte that separates one key=value field from the next. Payload puts it between fields, and
// some cases also add it by hand, because a map can hold neither a repeated key nor a field
// without an equals sign. LaterDuplicateWins, for instance, appends a second Purchase=2.00 after
// the base's 10.00 and expects "200".
const std::string FS = "\x1C";

using Fields = std::map<std::string, std::string>;
using Expected = std::vector<std::pair<std::string, std::string>>;

// A VISA number that passes mod 10, and one that does not.
const char kVisa[] = "4111111111111111";
// Differs from kVisa in the last digit only, so a refusal can come from nothing but the check
// digit. The mod 10 sum is 30 for kVisa and 31 here. Credit refuses it with 4017, while the debit
// and EBT tables expect the same number to be accepted.
const char kVisaBadDigit[] = "4111111111111112";
// The account, an equals sign, then the expiry as year and month: 2512 is expected back as "1225".
// The text is 24 characters long, so the cases that append 13 zeros reach 37 and pass, and those
// that append 14 reach 38 and are refused. With fewer than four digits after the equals sign, as
// in "=251", credit keeps the account and leaves the expiry empty.
const char kTrack[] = "4111111111111111=2512101";
// Sixteen characters, the length the PIN rule wants: the cases with 15 and with 17 both expect
// 100213.
const char kPin[] = "0123456789ABCDEF";
// Twenty characters. The debit cases accept lengths 16 and 20 and refuse 15 and 21 with 100214, so
// a change of length here can break every case built on the debit or EBT base.
const char kDervd[] = "FFFF9876543210E00001";

// Returns a payload that is accepted as it stands, so a case names only the fields it changes and
// its result follows from those alone. Adding or removing a field here shifts the starting point
// of every case of that tender. A tender name not listed below gets just the four shared fields
// and no TranType.
Fields Base(const std::string& tender) {
    Fields f = {{"TStream", "Transaction"}, {"MerchantID", "M100"}, {"InvoiceNo", "INV1"}, {"RefNo", "REF1"}};
    // Returns its own map instead of extending f, because an admin request must pass without
    // TranType, InvoiceNo and RefNo; starting from f would hide a parse that asked for the last
    // two.
    if (tender == "Admin") return {{"TStream", "Admin"}, {"MerchantID", "M100"}, {"TranCode", "BatchClose"}};
    if (tender == "Credit") {
        // A keyed card: there is no Track2, so the account and expiry rules apply. A case that
        // adds Track2 makes the request a swiped one, and the parse then takes both values from
        // the track even if AcctNo and ExpDate are still there.
        f.insert({{"TranType", "Credit"}, {"TranCode", "Sale"}, {"AcctNo", kVisa}, {"ExpDate", "1225"},
                  {"Purchase", "10.00"}});
    } else if (tender == "Debit") {
        // A swiped card with PIN data. CashBack is left out because PreAuth and PreAuthCapture are
        // refused when it is given, and those cases need a base that passes.
        f.insert({{"TranType", "Debit"}, {"TranCode", "Sale"}, {"Track2", kTrack}, {"Purchase", "20.00"},
                  {"PINBlock", kPin}, {"DervdKey", kDervd}});
    } else if (tender == "EBT") {
        // CardType has to be present here, and Foodstamp is the starting choice, so the cash cases
        // replace it. The keyed cases must drop Track2 as well as give AcctNo, since the track
        // would otherwise be used.
        f.insert({{"TranType", "EBT"}, {"CardType", "Foodstamp"}, {"TranCode", "Sale"}, {"Track2", kTrack},
                  {"Purchase", "15.00"}, {"PINBlock", kPin}, {"DervdKey", kDervd}});
    } else if (tender == "Check") {
        // CardType is left out on purpose: PersonalByDefault relies on its absence. SequenceNo has
        // seven characters, one more than the record keeps, so the unchanged base already shows
        // the shortening from "1234567" to "234567".
        f.insert({{"TranType", "CheckAuth"}, {"TranCode", "Sale"}, {"MICR", "Keyed"}, {"RoutingNo", "123456789"},
                  {"AcctNo", "12345678"}, {"SequenceNo", "1234567"}, {"StateCode", "CA"}, {"Purchase", "30.00"}});
    }
    // insert never overwrites a key that is already in the map, so a tender block can add to the
    // shared fields but not replace one of them.
    return f;
}

// The payload of a base with changed fields; a change to "\x7F" removes the key.
std::string Payload(const std::string& tender, const Fields& changes) {
    // Works on a fresh copy for each call, so the changes of one case cannot leak into another.
    Fields f = Base(tender);
    for (const auto& [key, value] : changes) {
        // Removal needs a marker of its own, because an empty string is a real value here:
        // EmptyInvoiceIsGiven sends "InvoiceNo=" and expects success, while InvoiceMissing drops
        // the key and expects 4022. Erasing a key the base does not have does nothing.
        if (value == "\x7F") f.erase(key);
        else f[key] = value;
    }
    // The map yields its keys in byte order, not in the order a case lists them. The admin base
    // becomes MerchantID=M100, TStream=Admin, TranCode=BatchClose, with a separator between each
    // pair. A case that depends on field order therefore has to append its fields to the returned
    // text.
    std::string text;
    for (const auto& [key, value] : f) text += (text.empty() ? "" : FS) + key + "=" + value;
    // No separator stands at either end, so a caller that appends a field must put FS in front of
    // it, as LaterDuplicateWins does.
    return text;
}
// Must stay the same byte as the literal in Payload, which is defined above this constant and so
// cannot use its name. If the two differed, a dropped field would be sent with this byte as its
// value, and the cases for missing fields would test something else.
const std::string DROP = "\x7F";

// The record's fields by a short name, so a case lists only what it is about.
std::string FieldOf(const CRequest& r, const std::string& name) {
    // Holds addresses of the members of r, so no text is copied until the one asked for is
    // returned. The map is rebuilt on each call and must not outlive r. The item entries use index
    // 0 for the field ItemCode1 and index 1 for ItemCode2.
    const std::map<std::string, const std::string*> texts = {
        {"tstream", &r.m_strTStream},       {"merchant", &r.m_strMerchantID}, {"terminal", &r.m_strTerminalID},
        {"operator", &r.m_strOperatorID},   {"memo", &r.m_strMemo},           {"invoice", &r.m_strInvoiceNo},
        {"refno", &r.m_strRefNo},           {"trancode", &r.m_strTranCode},   {"account", &r.m_strAccount},
        {"exp", &r.m_strExpDate},           {"carddata", &r.m_strCardDataXml}, {"cardtype", &r.m_strCardType},
        {"total", &r.m_strTotalAmount},     {"purchase", &r.m_strPurchase},   {"gratuity", &r.m_strGratuity},
        {"cashback", &r.m_strCashBack},     {"tax", &r.m_strTax},             {"original", &r.m_strOriginalAmount},
        {"authcode", &r.m_strAuthCode},     {"voucher", &r.m_strVoucherNo},   {"pin", &r.m_strPINBlock},
        {"dervd", &r.m_strDervdKey},        {"zip", &r.m_strZip},             {"address", &r.m_strAddress},
        {"cvv", &r.m_strCVVData},           {"cvvresult", &r.m_strCVVResult}, {"avsresult", &r.m_strAVSResult},
        {"routing", &r.m_strRoutingNo},     {"sequence", &r.m_strSequenceNo}, {"driver", &r.m_strDriverNumber},
        {"item1", &r.m_items[0].m_strItemCode}, {"item2", &r.m_items[1].m_strItemCode},
    };
    // The result is returned by value, so it stays valid after the map of pointers is gone.
    if (const auto it = texts.find(name); it != texts.end()) return *it->second;
    const std::map<std::string, bool> flags = {
        {"swiped", r.m_bSwiped}, {"avs", r.m_bHasAvsData}, {"hascvv", r.m_bHasCvv}, {"hastax", r.m_bHasTax}};
    // Flags are turned into "yes" and "no" so that one list of string pairs can hold expectations
    // for texts and flags alike.
    if (const auto it = flags.find(name); it != flags.end()) return it->second ? "yes" : "no";
    // Without this failure a misspelled name would yield an empty string, and a case that expects
    // "" would pass without checking anything.
    ADD_FAILURE() << "no field named " << name;
    return std::string();
}

// One row of the tables below. A refused request has kind 0 and the code of the rule that stopped
// it; an accepted one has a non-zero kind and code 1003. The fields list only what the case is
// about, and an empty list still leaves kind, code, mode and request text checked. The name
// becomes part of the test name, so it may use only letters, digits and underscores and must be
// unique within its table.
struct ParseCase {
    const char* name;
    std::string payload;
    int kind;
    int code;
    Expected fields;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ParseCase. Without it a failing case would be reported as a dump of the struct's bytes
// instead of its name.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Carries no state; it only binds the parameter type, and each case builds its own record.
class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Runs one row through a fresh record. The mode and the text are the only inputs set, so whatever
// else the checks find was put there by the parse or by the record's own defaults.
TEST_P(ParseTest, SetsKindCodeAndFields) {
    const ParseCase& c = GetParam();
    CRequest r;
    r.m_nMode = RM_SECURE;  // as the envelope leaves a decrypted request
    r.m_strRequestText = c.payload;
    r.ParseIfAccepted();
    EXPECT_EQ(r.m_nKind, c.kind);
    EXPECT_EQ(r.m_nResultCode, c.code);
    // Every refusal, whichever rule caused it, must also take the record out of secure mode; an
    // accepted request has to keep the mode it came with.
    EXPECT_EQ(r.m_nMode, c.kind == 0 ? RM_CLEAR : RM_SECURE);
    // The client's TranCode must not survive a refusal, even if it was a valid one such as Sale.
    if (c.kind == 0) {
        EXPECT_EQ(r.m_strTranCode, "INVALID");
    }
    // Splitting and shortening must work on copies: the received text has to come out unchanged,
    // for refused requests too.
    EXPECT_EQ(r.m_strRequestText, c.payload);
    // The field name is added to the message because every comparison of the loop fails on the
    // same source line. EXPECT rather than ASSERT lets one run report all the wrong fields of a
    // case.
    for (const auto& [field, value] : c.fields) EXPECT_EQ(FieldOf(r, field), value) << field;
}

// The fragment expected for a keyed kVisa with ExpDate 1225, split into month 12 and year 25. It
// also serves a swiped EBT voucher, whose track has to be turned into keyed form first.
const std::string kKeyedVisaData =
    "<AccountNumber>4111111111111111</AccountNumber><ExpirationMonth>12</ExpirationMonth>"
    "<ExpirationYear>25</ExpirationYear>";
// A swiped card is expected to carry its track whole, with no separate account or expiry elements.
const std::string kTrackData = "<Track2>4111111111111111=2512101</Track2>";

// Many rows break two rules at once, and the expected code shows which rule runs first: with
// TranType "Gift" and no InvoiceNo the result is 4022, so the invoice is looked at before the
// value of TranType. ShortenedReferenceFields shows which end of a long value survives. InvoiceNo
// and RefNo keep their last 12 characters, OperatorID its last 6 and TerminalID its last 2, so
// "T12345" becomes "45"; Memo keeps its first 20.
std::vector<ParseCase> GeneralCases() {
    return {
        // The request level, in the order the rules run.
        {"NoTStreamWinsOverEverythingElse", "MerchantID=M1" + FS + "TranType=Bogus" + FS + "Purchase=x", 0, 4019, {}},
        {"EmptyPayload", "", 0, 4019, {}},
        {"TStreamIsCaseSensitive", Payload("Credit", {{"TStream", "admin"}}), 0, 100221, {}},
        {"AdminWithoutMerchantId", Payload("Admin", {{"TranCode", "ServerVersion"}, {"MerchantID", DROP}}), 0, 4018,
         {}},
        {"TransactionWithoutMerchantId", Payload("Credit", {{"MerchantID", DROP}}), 0, 4018, {}},
        {"MerchantIdBeforeItsEquals", Payload("Credit", {{"MerchantID", "12=34"}}), 1, 1003, {{"merchant", "12"}}},
        {"ShortenedReferenceFields",
         Payload("Credit", {{"InvoiceNo", "ABCDEFGHIJKLMNO"}, {"RefNo", "0123456789ABCDEF"}, {"TerminalID", "T12345"},
                            {"OperatorID", "OP1234567"}, {"Memo", "abcdefghijklmnopqrstuvwxyz"}}),
         1, 1003,
         {{"invoice", "DEFGHIJKLMNO"}, {"refno", "456789ABCDEF"}, {"terminal", "45"}, {"operator", "234567"},
          {"memo", "abcdefghijklmnopqrst"}}},
        {"ShortReferenceFieldsStayWhole", Payload("Credit", {{"TerminalID", "7"}, {"OperatorID", "OP"}}), 1, 1003,
         {{"terminal", "7"}, {"operator", "OP"}, {"memo", ""}}},
        // Admin requests need no TranType, InvoiceNo or RefNo.
        {"AdminBatchClose", Payload("Admin", {}), 17, 1003, {{"trancode", "BatchClose"}, {"tstream", "Admin"}}},
        {"AdminBatchSummary", Payload("Admin", {{"TranCode", "BatchSummary"}}), 15, 1003,
         {{"trancode", "BatchSummary"}}},
        {"AdminServerVersion", Payload("Admin", {{"TranCode", "ServerVersion"}}), 100, 1003,
         {{"trancode", "ServerVersion"}}},
        {"AdminWithoutTranCode", Payload("Admin", {{"TranCode", DROP}}), 0, 100219, {}},
        {"AdminUnknownTranCode", Payload("Admin", {{"TranCode", "Sale"}}), 0, 100219, {}},
        // TranType is looked at before InvoiceNo; its value only after the line items.
        {"NoTranTypeBeforeInvoice", Payload("Credit", {{"TranType", DROP}, {"InvoiceNo", DROP}}), 0, 100201, {}},
        {"UnknownTranTypeAfterInvoice", Payload("Credit", {{"TranType", "Gift"}, {"InvoiceNo", DROP}}), 0, 4022, {}},
        {"UnknownTranTypeAfterRefNo", Payload("Credit", {{"TranType", "Gift"}, {"RefNo", DROP}}), 0, 4025, {}},
        {"UnknownTranTypeAfterItems", Payload("Credit", {{"TranType", "Gift"}, {"ItemCode1", "AB"}}), 0, 100239, {}},
        {"UnknownTranType", Payload("Credit", {{"TranType", "Gift"}}), 0, 100201, {}},
        {"TranTypeIsCaseSensitive", Payload("Credit", {{"TranType", "credit"}}), 0, 100201, {}},
        {"InvoiceMissing", Payload("Credit", {{"InvoiceNo", DROP}}), 0, 4022, {}},
        {"RefNoMissing", Payload("Credit", {{"RefNo", DROP}}), 0, 4025, {}},
        {"EmptyInvoiceIsGiven", Payload("Credit", {{"InvoiceNo", ""}}), 1, 1003, {{"invoice", ""}}},
        // The payload map.
        {"LaterDuplicateWins",
         Payload("Credit", {}) + FS + "Purchase=2.00" + FS + "Memo=first" + FS + "Memo=second", 1, 1003,
         {{"purchase", "200"}, {"memo", "second"}}},
        {"FieldWithoutEqualsIsIgnored", Payload("Credit", {{"Memo", "kept"}}) + FS + "Memo", 1, 1003,
         {{"memo", "kept"}}},
        {"EqualsWithNothingIsAnEmptyValue", Payload("Credit", {{"Memo", "old"}}) + FS + "Memo=", 1, 1003,
         {{"memo", ""}}},
        {"ValueKeepsFurtherEquals", Payload("Credit", {{"Memo", "a=b=c"}}), 1, 1003, {{"memo", "a=b=c"}}},
        {"TrailingAndEmptyFieldsDoNoHarm", FS + Payload("Credit", {}) + FS + FS + "=x" + FS, 1, 1003, {}},
        {"KeysAreCaseSensitive", Payload("Credit", {}) + FS + "purchase=5.00", 1, 1003, {{"purchase", "1000"}}},
        // Line items run for every transaction before the tender is chosen.
        {"BadItemCodeBeforeTender", Payload("Credit", {{"ItemCode1", "AB"}, {"TranCode", "Bogus"}}), 0, 100239, {}},
        {"ItemWithoutQuantity", Payload("Credit", {{"ItemCode1", "001"}}), 0, 100240, {}},
        {"ItemBadUnitCost", Payload("Credit", {{"ItemCode2", "001"}, {"ItemQuantity2", "1.000"},
                                               {"ItemUnitCost2", "1.00"}}),
         0, 100241, {}},
        {"StrayQuantityIgnored", Payload("Credit", {{"ItemQuantity3", "bad"}}), 1, 1003, {}},
    };
}

// For a sale the total is purchase plus gratuity: 10.00 and 1.50 give "1150". It is a number
// written without leading zeros, so 0.01 gives purchase "001" but total "1". AuthOnly and PreAuth
// take the digits of Authorize instead, zeros included, so 0.50 gives "050". PreAuthCapture
// changes from kind 8 to 9 once a driver number or a line item is given, though its TranCode text
// stays the same. Tax counts as present only together with a CustomerCode, which may be empty.
std::vector<ParseCase> CreditCases() {
    return {
        {"SaleKeyed", Payload("Credit", {{"Gratuity", "1.50"}}), 1, 1003,
         {{"trancode", "Sale"}, {"purchase", "1000"}, {"gratuity", "150"}, {"total", "1150"},
          {"account", kVisa}, {"exp", "1225"}, {"cardtype", "VISA"}, {"carddata", kKeyedVisaData},
          {"swiped", "no"}, {"avs", "no"}, {"hascvv", "no"}, {"hastax", "no"}}},
        {"ZeroPurchase", Payload("Credit", {{"Purchase", "0.00"}}), 0, 100208, {}},
        {"ZeroPurchaseZeroGratuity", Payload("Credit", {{"Purchase", "0.00"}, {"Gratuity", "0.00"}}), 0, 100208, {}},
        {"GratuityAloneMakesTheTotal", Payload("Credit", {{"Purchase", "0.00"}, {"Gratuity", "2.00"}}), 1, 1003,
         {{"total", "200"}}},
        {"NoPurchase", Payload("Credit", {{"Purchase", DROP}}), 0, 100211, {}},
        {"PurchaseWithoutDecimals", Payload("Credit", {{"Purchase", "10"}}), 0, 100211, {}},
        {"BadGratuity", Payload("Credit", {{"Gratuity", "1.5"}}), 0, 100210, {}},
        {"ReturnKind", Payload("Credit", {{"TranCode", "Return"}}), 2, 1003, {{"trancode", "Return"}}},
        {"VoidReturnKind", Payload("Credit", {{"TranCode", "VoidReturn"}, {"AuthCode", "A1"}}), 4, 1003,
         {{"authcode", "A1"}}},
        {"VoiceAuthKind", Payload("Credit", {{"TranCode", "VoiceAuth"}, {"AuthCode", "A1"}}), 5, 1003,
         {{"trancode", "VoiceAuth"}}},
        {"NoTranCode", Payload("Credit", {{"TranCode", DROP}}), 0, 100219, {}},
        {"TranCodeIsCaseSensitive", Payload("Credit", {{"TranCode", "sale"}}), 0, 100219, {}},
        // Authorisations carry their own total.
        {"AuthOnly", Payload("Credit", {{"TranCode", "AuthOnly"}, {"Authorize", "25.00"}, {"Purchase", "20.00"}}), 6,
         1003, {{"total", "2500"}, {"original", "2500"}, {"purchase", "2000"}, {"trancode", "AuthOnly"}}},
        {"AuthOnlyWithoutAuthorize", Payload("Credit", {{"TranCode", "AuthOnly"}}), 0, 100208, {}},
        {"AuthOnlyWithoutPurchase", Payload("Credit", {{"TranCode", "AuthOnly"}, {"Authorize", "25.00"},
                                                       {"Purchase", DROP}}),
         0, 100211, {}},
        {"PreAuthZeroAuthorize", Payload("Credit", {{"TranCode", "PreAuth"}, {"Authorize", "0.00"}}), 0, 100208, {}},
        {"PreAuthBadGratuity", Payload("Credit", {{"TranCode", "PreAuth"}, {"Authorize", "5.00"},
                                                  {"Gratuity", "x"}}),
         0, 100210, {}},
        {"PreAuthTotalIsAuthorizeWithItsZeros", Payload("Credit", {{"TranCode", "PreAuth"}, {"Authorize", "0.50"}}),
         7, 1003, {{"total", "050"}}},
        {"SaleKeepsAValidAuthorize", Payload("Credit", {{"Authorize", "5.00"}}), 1, 1003,
         {{"original", "500"}, {"total", "1000"}}},
        {"SaleIgnoresABadAuthorize", Payload("Credit", {{"Authorize", "5"}}), 1, 1003, {{"original", ""}}},
        // Card data.
        {"TrackTooLong", Payload("Credit", {{"Track2", kTrack + std::string(14, '0')}}), 0, 100212, {}},
        {"TrackAtItsLimit", Payload("Credit", {{"Track2", kTrack + std::string(13, '0')}}), 1, 1003,
         {{"account", kVisa}, {"exp", "1225"}}},
        {"Swiped", Payload("Credit", {{"Track2", kTrack}, {"AcctNo", DROP}, {"ExpDate", DROP}}), 1, 1003,
         {{"account", kVisa}, {"exp", "1225"}, {"swiped", "yes"}, {"carddata", kTrackData}, {"cardtype", "VISA"}}},
        {"SwipedIgnoresKeyedFields", Payload("Credit", {{"Track2", kTrack}, {"ExpDate", "0199"}}), 1, 1003,
         {{"exp", "1225"}}},
        {"TrackWithShortExpiry", Payload("Credit", {{"Track2", "4111111111111111=251"}}), 1, 1003,
         {{"account", kVisa}, {"exp", ""}, {"carddata", "<Track2>4111111111111111=251</Track2>"}}},
        {"TrackWithoutEquals", Payload("Credit", {{"Track2", kVisa}}), 1, 1003, {{"account", kVisa}, {"exp", ""}}},
        {"TrackTooShort", Payload("Credit", {{"Track2", "4111111"}}), 0, 100204, {}},
        {"TrackIsEscapedInTheFragment", Payload("Credit", {{"Track2", "99999999&<"}}), 1, 1003,
         {{"carddata", "<Track2>99999999&amp;&lt;</Track2>"}}},
        {"NoCardData", Payload("Credit", {{"AcctNo", DROP}}), 0, 100204, {}},
        {"ExpDateTooShort", Payload("Credit", {{"ExpDate", "122"}}), 0, 100205, {}},
        {"ExpDateMissing", Payload("Credit", {{"ExpDate", DROP}}), 0, 100205, {}},
        {"ExpDateBeforeAccountLength", Payload("Credit", {{"ExpDate", "12255"}, {"AcctNo", "4111111"}}), 0, 100205,
         {}},
        {"AccountTooShort", Payload("Credit", {{"AcctNo", "4111111"}}), 0, 100204, {}},
        {"AccountLengthBeforeAmounts", Payload("Credit", {{"AcctNo", "4111111"}, {"Purchase", DROP}}), 0, 100204, {}},
        {"CheckDigitFails", Payload("Credit", {{"AcctNo", kVisaBadDigit}}), 0, 4017, {}},
        {"UntypedNumberSkipsTheCheck", Payload("Credit", {{"AcctNo", "9999999999"}}), 1, 1003,
         {{"cardtype", "OTHER"}}},
        {"CheckDigitBeforeAuthCode", Payload("Credit", {{"TranCode", "VoidSale"}, {"AcctNo", kVisaBadDigit}}), 0,
         4017, {}},
        {"VoidWithoutAuthCode", Payload("Credit", {{"TranCode", "VoidSale"}}), 0, 100206, {}},
        {"VoidKeepsSixteenOfTheAuthCode", Payload("Credit", {{"TranCode", "VoidSale"},
                                                             {"AuthCode", "ABCDEFGHIJKLMNOPQRST"}}),
         3, 1003, {{"authcode", "ABCDEFGHIJKLMNOP"}, {"trancode", "VoidSale"}}},
        {"SettleWithoutFleetData", Payload("Credit", {{"TranCode", "PreAuthCapture"}, {"AuthCode", "X"}}), 8, 1003,
         {{"trancode", "PreAuthCapture"}}},
        {"SettleWithoutAuthCode", Payload("Credit", {{"TranCode", "PreAuthCapture"}}), 0, 100206, {}},
        {"CaptureWithDriver", Payload("Credit", {{"TranCode", "PreAuthCapture"}, {"AuthCode", "X"},
                                                 {"DriverNumber", "D7"}}),
         9, 1003, {{"trancode", "PreAuthCapture"}, {"driver", "D7"}}},
        {"CaptureWithLineItem", Payload("Credit", {{"TranCode", "PreAuthCapture"}, {"AuthCode", "X"},
                                                   {"ItemCode2", "001"}, {"ItemQuantity2", "1.000"},
                                                   {"ItemUnitCost2", "2.500"}}),
         9, 1003, {{"item2", "001"}, {"item1", ""}}},
        {"SaleWithFleetDataStaysASale", Payload("Credit", {{"DriverNumber", "D7"}}), 1, 1003, {}},
        // Tax, address and verification data.
        {"TaxWithoutCustomerCode", Payload("Credit", {{"Tax", "1.00"}}), 1, 1003, {{"tax", "100"}, {"hastax", "no"}}},
        {"TaxWithCustomerCode", Payload("Credit", {{"Tax", "1.00"}, {"CustomerCode", ""}}), 1, 1003,
         {{"tax", "100"}, {"hastax", "yes"}}},
        {"BadTax", Payload("Credit", {{"Tax", "1"}}), 0, 100230, {}},
        {"CustomerCodeWithoutTax", Payload("Credit", {{"CustomerCode", "C1"}}), 1, 1003, {{"hastax", "no"}}},
        {"ZipAndAddress", Payload("Credit", {{"Zip", "123456789012"}, {"Address", "1234 Long Street Name Ave"}}), 1,
         1003, {{"zip", "123456789"}, {"avs", "yes"}, {"address", "1234 Long Street Nam"}}},
        {"EmptyZipSendsNoAddressBlock", Payload("Credit", {{"Zip", ""}, {"Address", "Main St"}}), 1, 1003,
         {{"zip", ""}, {"avs", "no"}, {"address", "Main St"}}},
        {"AddressWithoutZipIsNotKept", Payload("Credit", {{"Address", "Main St"}}), 1, 1003,
         {{"address", ""}, {"avs", "no"}}},
        {"EmptyCvvCounts", Payload("Credit", {{"CVVData", ""}, {"CVVResult", "M"}, {"AVSResult", "Y"}}), 1, 1003,
         {{"hascvv", "yes"}, {"cvv", ""}, {"cvvresult", "M"}, {"avsresult", "Y"}}},
        // Amounts at their limits.
        {"LargestAmounts", Payload("Credit", {{"Purchase", "999999.99"}, {"Gratuity", "999999.99"}}), 1, 1003,
         {{"purchase", "99999999"}, {"gratuity", "99999999"}, {"total", "199999998"}}},
        {"AmountTooLong", Payload("Credit", {{"Purchase", "1000000.00"}}), 0, 100211, {}},
        {"OneCent", Payload("Credit", {{"Purchase", "0.01"}}), 1, 1003, {{"purchase", "001"}, {"total", "1"}}},
        {"NoWholePart", Payload("Credit", {{"Purchase", ".50"}}), 1, 1003, {{"purchase", "50"}, {"total", "50"}}},
        {"ThreeDecimals", Payload("Credit", {{"Purchase", "1.000"}}), 0, 100211, {}},
        {"MinusIsDropped", Payload("Credit", {{"Purchase", "-1.00"}}), 1, 1003, {{"purchase", "100"}, {"total", "100"}}},
        {"TotalHasNoLeadingZeros", Payload("Credit", {{"Purchase", "000.10"}, {"Gratuity", "00.05"}}), 1, 1003,
         {{"purchase", "00010"}, {"gratuity", "0005"}, {"total", "15"}}},
    };
}

// The total is purchase plus cash back: 20.00 and 5.00 give "2500". PreAuth and PreAuthCapture
// refuse CashBack, and for the capture even "0.00" is too much, so its presence decides and not
// its amount. Two results differ from credit for the same track. The expiry stays empty although
// the track holds one, and a track without an equals sign leaves the account empty where credit
// fills it. A track that is too short gives 100212 here and 100204 there.
std::vector<ParseCase> DebitCases() {
    return {
        {"Sale", Payload("Debit", {{"CashBack", "5.00"}}), 10, 1003,
         {{"trancode", "Sale"}, {"purchase", "2000"}, {"cashback", "500"}, {"total", "2500"}, {"account", kVisa},
          {"exp", ""}, {"cardtype", "DEBIT"}, {"carddata", kTrackData}, {"swiped", "yes"}, {"pin", kPin},
          {"dervd", kDervd}}},
        {"Return", Payload("Debit", {{"TranCode", "Return"}}), 11, 1003, {{"trancode", "Return"}}},
        {"PreAuth", Payload("Debit", {{"TranCode", "PreAuth"}}), 12, 1003, {{"total", "2000"}}},
        {"Capture", Payload("Debit", {{"TranCode", "PreAuthCapture"}, {"AuthCode", "ABCDEFGHIJKLMNOPQ"}}), 14, 1003,
         {{"authcode", "ABCDEFGHIJKLMNOP"}}},
        {"CaptureWithoutAuthCode", Payload("Debit", {{"TranCode", "PreAuthCapture"}}), 0, 100206, {}},
        {"UnknownTranCode", Payload("Debit", {{"TranCode", "VoidSale"}}), 0, 100219, {}},
        {"PreAuthWithCashBack", Payload("Debit", {{"TranCode", "PreAuth"}, {"CashBack", "5.00"}}), 0, 100209, {}},
        {"CaptureWithCashBack", Payload("Debit", {{"TranCode", "PreAuthCapture"}, {"CashBack", "0.00"}}), 0, 100209,
         {}},
        {"BadCashBack", Payload("Debit", {{"CashBack", "5"}}), 0, 100209, {}},
        {"NoTrack", Payload("Debit", {{"Track2", DROP}}), 0, 100212, {}},
        {"TrackOfSeven", Payload("Debit", {{"Track2", "4111111"}}), 0, 100212, {}},
        {"TrackOfThirtyEight", Payload("Debit", {{"Track2", kTrack + std::string(14, '0')}}), 0, 100212, {}},
        {"TrackWithoutEquals", Payload("Debit", {{"Track2", kVisa}}), 10, 1003,
         {{"account", ""}, {"carddata", "<Track2>4111111111111111</Track2>"}}},
        {"TrackBeforePurchase", Payload("Debit", {{"Track2", DROP}, {"Purchase", DROP}}), 0, 100212, {}},
        {"NoPurchase", Payload("Debit", {{"Purchase", DROP}}), 0, 100211, {}},
        {"ZeroTotal", Payload("Debit", {{"Purchase", "0.00"}, {"CashBack", "0.00"}}), 0, 100208, {}},
        {"PinBlockShort", Payload("Debit", {{"PINBlock", "0123456789ABCDE"}}), 0, 100213, {}},
        {"PinBlockMissing", Payload("Debit", {{"PINBlock", DROP}}), 0, 100213, {}},
        {"DervdKeyShort", Payload("Debit", {{"DervdKey", "0123456789ABCDE"}}), 0, 100214, {}},
        {"DervdKeyLong", Payload("Debit", {{"DervdKey", "0123456789ABCDEF01234"}}), 0, 100214, {}},
        {"DervdKeyOfSixteen", Payload("Debit", {{"DervdKey", "0123456789ABCDEF"}}), 10, 1003,
         {{"dervd", "0123456789ABCDEF"}}},
        {"NoCheckDigitForDebit", Payload("Debit", {{"Track2", "4111111111111112=2512"}}), 10, 1003,
         {{"account", kVisaBadDigit}}},
    };
}

// CardType and TranCode together choose the kind: a sale is 30 for Foodstamp and 32 for Cash,
// while Return and Voucher exist for Foodstamp only. Balance does not look at the purchase, so
// even "x" passes and the total stays empty, but it still needs the PIN block. A voucher is the
// reverse: PIN data is not required and is not kept when the base supplies it. Its AuthCode keeps
// the last six characters, "123456789" becoming "456789", where credit and debit keep the first
// sixteen.
std::vector<ParseCase> EbtCases() {
    return {
        {"FoodstampSaleSwiped", Payload("EBT", {}), 30, 1003,
         {{"trancode", "Sale"}, {"cardtype", "Foodstamp"}, {"account", kVisa}, {"exp", "1225"}, {"swiped", "yes"},
          {"carddata", kTrackData}, {"total", "1500"}, {"pin", kPin}, {"dervd", kDervd}}},
        {"FoodstampReturn", Payload("EBT", {{"TranCode", "Return"}}), 31, 1003, {{"trancode", "Return"}}},
        {"CashSaleWithCashBack", Payload("EBT", {{"CardType", "Cash"}, {"CashBack", "5.00"}, {"Purchase", "10.00"}}),
         32, 1003, {{"cashback", "500"}, {"total", "1500"}, {"cardtype", "Cash"}}},
        {"NoTranCodeBeforeCardType", Payload("EBT", {{"TranCode", DROP}, {"CardType", DROP}}), 0, 100219, {}},
        {"NoCardType", Payload("EBT", {{"CardType", DROP}}), 0, 100228, {}},
        {"CardTypeOfCredit", Payload("EBT", {{"CardType", "Credit"}}), 0, 100228, {}},
        {"CashReturn", Payload("EBT", {{"CardType", "Cash"}, {"TranCode", "Return"}}), 0, 100219, {}},
        {"CashVoucher", Payload("EBT", {{"CardType", "Cash"}, {"TranCode", "Voucher"}}), 0, 100219, {}},
        {"FoodstampBalanceWithoutPurchase", Payload("EBT", {{"TranCode", "Balance"}, {"Purchase", DROP}}), 36, 1003,
         {{"total", ""}, {"purchase", ""}, {"trancode", "Balance"}}},
        {"CashBalance", Payload("EBT", {{"CardType", "Cash"}, {"TranCode", "Balance"}, {"Purchase", "x"}}), 37, 1003,
         {{"total", ""}}},
        {"BalanceStillNeedsPin", Payload("EBT", {{"TranCode", "Balance"}, {"PINBlock", DROP}}), 0, 100213, {}},
        {"FoodstampSaleWithCashBack", Payload("EBT", {{"CashBack", "1.00"}}), 0, 100209, {}},
        {"CashSaleBadCashBack", Payload("EBT", {{"CardType", "Cash"}, {"CashBack", "1"}}), 0, 100209, {}},
        {"NoPurchase", Payload("EBT", {{"Purchase", DROP}}), 0, 100211, {}},
        {"ZeroPurchase", Payload("EBT", {{"Purchase", "0.00"}}), 0, 100208, {}},
        {"TrackTooLong", Payload("EBT", {{"Track2", kTrack + std::string(14, '0')}}), 0, 100212, {}},
        {"TrackTooShort", Payload("EBT", {{"Track2", "1234567"}}), 0, 100204, {}},
        {"KeyedWithoutExpDate", Payload("EBT", {{"Track2", DROP}, {"AcctNo", "6001234567890"}}), 30, 1003,
         {{"account", "6001234567890"}, {"exp", ""}, {"swiped", "no"},
          {"carddata", "<AccountNumber>6001234567890</AccountNumber>"}}},
        {"KeyedWithExpDate", Payload("EBT", {{"Track2", DROP}, {"AcctNo", "6001234567890"}, {"ExpDate", "0327"}}), 30,
         1003, {{"exp", "0327"},
                {"carddata", "<AccountNumber>6001234567890</AccountNumber><ExpirationMonth>03</ExpirationMonth>"
                             "<ExpirationYear>27</ExpirationYear>"}}},
        {"KeyedBadExpDate", Payload("EBT", {{"Track2", DROP}, {"AcctNo", "6001234567890"}, {"ExpDate", "03270"}}), 0,
         100205, {}},
        {"KeyedWithoutAccount", Payload("EBT", {{"Track2", DROP}}), 0, 100204, {}},
        {"KeyedShortAccount", Payload("EBT", {{"Track2", DROP}, {"AcctNo", "6001234"}}), 0, 100204, {}},
        {"NoCheckDigitForEbt", Payload("EBT", {{"Track2", DROP}, {"AcctNo", kVisaBadDigit}}), 30, 1003,
         {{"cardtype", "Foodstamp"}}},
        {"VoucherKeyed", Payload("EBT", {{"TranCode", "Voucher"}, {"Track2", DROP}, {"AcctNo", "6001234567890"},
                                         {"AuthCode", "123456789"}, {"VoucherNo", "V55"}, {"PINBlock", DROP},
                                         {"DervdKey", DROP}}),
         34, 1003, {{"authcode", "456789"}, {"voucher", "V55"}, {"pin", ""}, {"dervd", ""}, {"trancode", "Voucher"}}},
        {"VoucherSwipedIsSentKeyed", Payload("EBT", {{"TranCode", "Voucher"}, {"AuthCode", "12"}, {"VoucherNo", "V"}}),
         34, 1003, {{"account", kVisa}, {"exp", "1225"}, {"authcode", "12"}, {"pin", ""}, {"carddata", kKeyedVisaData}}},
        {"VoucherWithoutAuthCode", Payload("EBT", {{"TranCode", "Voucher"}, {"VoucherNo", "V"}}), 0, 100206, {}},
        {"VoucherWithoutVoucherNo", Payload("EBT", {{"TranCode", "Voucher"}, {"AuthCode", "12"}}), 0, 100229, {}},
        {"PinBlockLong", Payload("EBT", {{"PINBlock", "0123456789ABCDEF0"}}), 0, 100213, {}},
        {"DervdKeyMissing", Payload("EBT", {{"DervdKey", DROP}}), 0, 100214, {}},
    };
}

// MICR sets the swiped flag: Keyed gives no and Reader gives yes. Leaving it out and giving
// another value are separate failures, 4023 and 100224. An account of two characters is accepted,
// unlike a card number, where seven are already too few. With both numbers missing the result is
// 100218, so the routing number is checked before the account.
std::vector<ParseCase> CheckCases() {
    return {
        {"PersonalByDefault", Payload("Check", {}), 40, 1003,
         {{"cardtype", "PersonalCheck"}, {"trancode", "Sale"}, {"routing", "123456789"}, {"account", "12345678"},
          {"sequence", "234567"}, {"purchase", "3000"}, {"total", "3000"}, {"swiped", "no"}}},
        {"Company", Payload("Check", {{"CardType", "CompanyCheck"}, {"MICR", "Reader"}}), 41, 1003,
         {{"cardtype", "CompanyCheck"}, {"swiped", "yes"}}},
        {"PersonalNamed", Payload("Check", {{"CardType", "PersonalCheck"}}), 40, 1003, {}},
        {"UnknownCardType", Payload("Check", {{"CardType", "Foodstamp"}}), 0, 100228, {}},
        {"TranCodeReturn", Payload("Check", {{"TranCode", "Return"}}), 0, 100219, {}},
        {"NoMicr", Payload("Check", {{"MICR", DROP}}), 0, 4023, {}},
        {"OtherMicr", Payload("Check", {{"MICR", "Scanned"}}), 0, 100224, {}},
        {"RoutingOfEight", Payload("Check", {{"RoutingNo", "12345678"}}), 0, 100218, {}},
        {"NoAccount", Payload("Check", {{"AcctNo", DROP}}), 0, 100204, {}},
        {"ShortAccountIsAccepted", Payload("Check", {{"AcctNo", "12"}}), 40, 1003, {{"account", "12"}}},
        {"NoSequence", Payload("Check", {{"SequenceNo", DROP}}), 0, 100226, {}},
        {"ShortSequence", Payload("Check", {{"SequenceNo", "77"}}), 40, 1003, {{"sequence", "77"}}},
        {"StateCodeOfThree", Payload("Check", {{"StateCode", "CAL"}}), 0, 100215, {}},
        {"NoStateCode", Payload("Check", {{"StateCode", DROP}}), 0, 100215, {}},
        {"NoPurchase", Payload("Check", {{"Purchase", DROP}}), 0, 100211, {}},
        {"ZeroPurchase", Payload("Check", {{"Purchase", "0.00"}}), 0, 100208, {}},
        {"RoutingBeforeAccount", Payload("Check", {{"RoutingNo", DROP}, {"AcctNo", DROP}}), 0, 100218, {}},
    };
}

// GoogleTest stops the run if two names within one instantiation are equal. Failures then read
// like Debit/ParseTest.SetsKindCodeAndFields/NoTrack instead of ending in an index that shifts
// whenever a row is added.
std::string CaseName(const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; }

// GoogleTest calls the table functions while it is being initialised in main, after this file's
// global strings are constructed, so the rows can safely be built from FS, DROP and the fragments
// above.
INSTANTIATE_TEST_SUITE_P(Request, ParseTest, ::testing::ValuesIn(GeneralCases()), CaseName);
// The prefix keeps the tables apart, which is why a name such as NoPurchase can appear in several
// of them.
INSTANTIATE_TEST_SUITE_P(Credit, ParseTest, ::testing::ValuesIn(CreditCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Debit, ParseTest, ::testing::ValuesIn(DebitCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(EBT, ParseTest, ::testing::ValuesIn(EbtCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Check, ParseTest, ::testing::ValuesIn(CheckCases()), CaseName);

// Uses a payload that would be accepted in secure mode, so if the mode check were lost the kind,
// the code and the merchant would all change and the test would notice.
TEST(ParseIfAccepted, ParsesOnlyAnAcceptedEncryptedRequest) {
    for (const int mode : {RM_CLEAR, RM_ABORT}) {
        CRequest r;
        r.m_nMode = mode;
        // A code set beforehand, to show that an earlier verdict is left alone; a parse of this
        // payload would replace it with 1003.
        r.m_nResultCode = 4005;
        r.m_strRequestText = Payload("Credit", {});
        r.ParseIfAccepted();
        EXPECT_EQ(r.m_nKind, 0);
        EXPECT_EQ(r.m_nResultCode, 4005);
        EXPECT_EQ(r.m_nMode, mode);
        // The payload carries M100, so an empty merchant shows that not even the first fields were
        // read.
        EXPECT_EQ(r.m_strMerchantID, "");
    }
}

// A refusal does not clear the record. Code that reads it must go by the kind or the result code,
// not by whether an amount or account is filled in.
TEST(ParseRequest, FieldsSetBeforeTheFailureStayInTheRejectedRecord) {
    CRequest r;
    r.m_nMode = RM_SECURE;
    // VoidSale needs an AuthCode and the credit base has none. That rule runs after the card data
    // and the amounts, so by the time it fails both are already stored.
    r.m_strRequestText = Payload("Credit", {{"Gratuity", "2.00"}, {"TranCode", "VoidSale"}});
    r.ParseIfAccepted();
    EXPECT_EQ(r.m_nResultCode, 100206);
    EXPECT_EQ(r.m_nKind, 0);
    // 10.00 from the base plus the gratuity of 2.00, in cents.
    EXPECT_EQ(r.m_strTotalAmount, "1200");
    EXPECT_EQ(r.m_strAccount, kVisa);
    // The exception to what is kept: the transaction code is overwritten on refusal.
    EXPECT_EQ(r.m_strTranCode, "INVALID");
}

// Plain removal of characters, with no rounding, padding or check of the format. The result counts
// cents only if the input had two decimals: "10" would stay "10" and read as ten cents. That is
// why the parse has to refuse such an amount first, as PurchaseWithoutDecimals expects.
TEST(NormalizeAmount, RemovesPointsAndSignsOnly) {
    EXPECT_EQ(CRequest::NormalizeAmount("12.34"), "1234");
    // Leading zeros stay, so two equal amounts can differ as text, like "050" and "50"; compare
    // them as numbers.
    EXPECT_EQ(CRequest::NormalizeAmount("0.50"), "050");
    EXPECT_EQ(CRequest::NormalizeAmount("-1.00"), "100");
    // Every point and sign goes, wherever it stands and however many there are, so malformed input
    // still comes out as digits and not as an error.
    EXPECT_EQ(CRequest::NormalizeAmount("+-1.2.3"), "123");
    EXPECT_EQ(CRequest::NormalizeAmount(""), "");
}

}  // namespace
