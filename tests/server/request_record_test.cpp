/*
 * Checks the request record as a plain value: what a new one holds, that copies are complete and
 * independent, what emptying the reply group removes, and which name belongs to each transaction
 * kind. The copy and reply-group tests share two helpers, one that fills a record with telling
 * values and one that compares two records field by field. Both helpers list the fields by hand,
 * so a field added to the record is covered only once it is in both lists.
 */
#include "server/request.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

namespace {

// Gives every field a value of its own, unlike its default and unlike every
// other field, so a copy that drops or mixes up a field shows.
void FillEveryField(CRequest& r) {
    // The counter runs through all the text fields, so the values follow the order of the lines:
    // "keyblock-1", "tstream-2", and so on. The name in the value tells which field a misplaced
    // text came from, and the number keeps two values apart even if their names were the same.
    int n = 0;
    auto next = [&n](const char* name) { return std::string(name) + "-" + std::to_string(++n); };
    r.m_strKeyBlock = next("keyblock");
    r.m_strTStream = next("tstream");
    r.m_strUserTraceData = next("trace");
    r.m_strRequestText = next("request");
    r.m_bFromCutMessage = true;
    r.m_strReply = next("reply");
    // Differs from the 1000 of a new record; the numbers below likewise avoid the defaults, or a
    // field that was not copied would still compare equal.
    r.m_nResultCode = 4011;
    r.m_nKind = 9;
    r.m_strTranCode = next("trancode");
    r.m_nTenderClass = 3;
    r.m_nState = RS_RESPONSE_RECEIVED;
    // A new record holds RM_CLEAR, so that value would prove nothing here.
    r.m_nMode = RM_ABORT;
    r.m_strAuthCode = next("auth");
    r.m_strRefNo = next("ref");
    r.m_strInvoiceNo = next("invoice");
    r.m_strVoucherNo = next("voucher");
    r.m_strRequester = next("requester");
    r.m_strAccount = next("account");
    r.m_strExpDate = next("exp");
    r.m_strCardDataXml = next("carddata");
    r.m_strCardType = next("cardtype");
    r.m_strRoutingNo = next("routing");
    r.m_strSequenceNo = next("sequence");
    r.m_strPINBlock = next("pin");
    r.m_strDervdKey = next("dervd");
    r.m_strAddress = next("address");
    r.m_strZip = next("zip");
    r.m_strCVVData = next("cvv");
    r.m_strMerchantID = next("merchant");
    r.m_strTotalAmount = next("total");
    r.m_strCashBack = next("cashback");
    r.m_strGratuity = next("gratuity");
    r.m_strPurchase = next("purchase");
    r.m_strTax = next("tax");
    r.m_strOriginalAmount = next("original");
    // The flags are set to true because a new record holds false in these four.
    r.m_bSwiped = true;
    r.m_bHasAvsData = true;
    r.m_bHasCvv = true;
    r.m_bHasTax = true;
    r.m_strOperatorID = next("operator");
    r.m_strMemo = next("memo");
    r.m_strTerminalID = next("terminal");
    // These three must be true for the reply-group test as well: it expects them to go back to
    // false, which shows only if they were set before.
    r.m_bApproved = true;
    r.m_bCaptured = true;
    r.m_bBatchOk = true;
    r.m_strProcessorRequest = next("procrequest");
    r.m_strProcessorResponse = next("procresponse");
    r.m_strApprovalNumber = next("approval");
    r.m_strTransactionID = next("transaction");
    r.m_strErrorText = next("error");
    r.m_strResultMessage = next("resultmsg");
    r.m_strCVVResult = next("cvvresult");
    r.m_strAVSResult = next("avsresult");
    r.m_strBalance = next("balance");
    r.m_strBatchMessage = next("batchmsg");
    r.m_strNetBatchTotal = next("nettotal");
    r.m_strDriverNumber = next("driver");
    r.m_strVehicleNumber = next("vehicle");
    r.m_strOdometerReading = next("odometer");
    r.m_strFleetPINBlock = next("fleetpin");
    r.m_strFleetDervdKey = next("fleetdervd");
    // The counter keeps running across the items, so no two share a value: the first gets code-49,
    // qty-50 and cost-51, the second starts at code-52. A copy that repeats one item or swaps two
    // therefore fails.
    for (auto& item : r.m_items) {
        item.m_strItemCode = next("code");
        item.m_strQuantity = next("qty");
        item.m_strUnitCost = next("cost");
    }
    r.m_nEntryId = 999999;
    r.m_nReversalAttempts = 2;
    r.m_nJournalId = 77;
    r.m_nUnreachedTries = 4;
    // Passed through a 32-bit integer this would come out as 705032704, so the comparison also
    // proves that the full width is carried.
    r.m_nNotBeforeMs = 5000000000;  // above 32 bits
}

// Uses EXPECT rather than ASSERT throughout, so one run reports all fields that differ instead of
// stopping at the first. The failures point to lines in here, not to the caller; the differing
// values show which field is meant.
void ExpectSameFields(const CRequest& a, const CRequest& b) {
    EXPECT_EQ(a.m_strKeyBlock, b.m_strKeyBlock);
    EXPECT_EQ(a.m_strTStream, b.m_strTStream);
    EXPECT_EQ(a.m_strUserTraceData, b.m_strUserTraceData);
    EXPECT_EQ(a.m_strRequestText, b.m_strRequestText);
    EXPECT_EQ(a.m_bFromCutMessage, b.m_bFromCutMessage);
    EXPECT_EQ(a.m_strReply, b.m_strReply);
    EXPECT_EQ(a.m_nResultCode, b.m_nResultCode);
    EXPECT_EQ(a.m_nKind, b.m_nKind);
    EXPECT_EQ(a.m_strTranCode, b.m_strTranCode);
    EXPECT_EQ(a.m_nTenderClass, b.m_nTenderClass);
    EXPECT_EQ(a.m_nState, b.m_nState);
    EXPECT_EQ(a.m_nMode, b.m_nMode);
    EXPECT_EQ(a.m_strAuthCode, b.m_strAuthCode);
    EXPECT_EQ(a.m_strRefNo, b.m_strRefNo);
    EXPECT_EQ(a.m_strInvoiceNo, b.m_strInvoiceNo);
    EXPECT_EQ(a.m_strVoucherNo, b.m_strVoucherNo);
    EXPECT_EQ(a.m_strRequester, b.m_strRequester);
    EXPECT_EQ(a.m_strAccount, b.m_strAccount);
    EXPECT_EQ(a.m_strExpDate, b.m_strExpDate);
    EXPECT_EQ(a.m_strCardDataXml, b.m_strCardDataXml);
    EXPECT_EQ(a.m_strCardType, b.m_strCardType);
    EXPECT_EQ(a.m_strRoutingNo, b.m_strRoutingNo);
    EXPECT_EQ(a.m_strSequenceNo, b.m_strSequenceNo);
    EXPECT_EQ(a.m_strPINBlock, b.m_strPINBlock);
    EXPECT_EQ(a.m_strDervdKey, b.m_strDervdKey);
    EXPECT_EQ(a.m_strAddress, b.m_strAddress);
    EXPECT_EQ(a.m_strZip, b.m_strZip);
    EXPECT_EQ(a.m_strCVVData, b.m_strCVVData);
    EXPECT_EQ(a.m_strMerchantID, b.m_strMerchantID);
    EXPECT_EQ(a.m_strTotalAmount, b.m_strTotalAmount);
    EXPECT_EQ(a.m_strCashBack, b.m_strCashBack);
    EXPECT_EQ(a.m_strGratuity, b.m_strGratuity);
    EXPECT_EQ(a.m_strPurchase, b.m_strPurchase);
    EXPECT_EQ(a.m_strTax, b.m_strTax);
    EXPECT_EQ(a.m_strOriginalAmount, b.m_strOriginalAmount);
    EXPECT_EQ(a.m_bSwiped, b.m_bSwiped);
    EXPECT_EQ(a.m_bHasAvsData, b.m_bHasAvsData);
    EXPECT_EQ(a.m_bHasCvv, b.m_bHasCvv);
    EXPECT_EQ(a.m_bHasTax, b.m_bHasTax);
    EXPECT_EQ(a.m_strOperatorID, b.m_strOperatorID);
    EXPECT_EQ(a.m_strMemo, b.m_strMemo);
    EXPECT_EQ(a.m_strTerminalID, b.m_strTerminalID);
    EXPECT_EQ(a.m_bApproved, b.m_bApproved);
    EXPECT_EQ(a.m_bCaptured, b.m_bCaptured);
    EXPECT_EQ(a.m_bBatchOk, b.m_bBatchOk);
    EXPECT_EQ(a.m_strProcessorRequest, b.m_strProcessorRequest);
    EXPECT_EQ(a.m_strProcessorResponse, b.m_strProcessorResponse);
    EXPECT_EQ(a.m_strApprovalNumber, b.m_strApprovalNumber);
    EXPECT_EQ(a.m_strTransactionID, b.m_strTransactionID);
    EXPECT_EQ(a.m_strErrorText, b.m_strErrorText);
    EXPECT_EQ(a.m_strResultMessage, b.m_strResultMessage);
    EXPECT_EQ(a.m_strCVVResult, b.m_strCVVResult);
    EXPECT_EQ(a.m_strAVSResult, b.m_strAVSResult);
    EXPECT_EQ(a.m_strBalance, b.m_strBalance);
    EXPECT_EQ(a.m_strBatchMessage, b.m_strBatchMessage);
    EXPECT_EQ(a.m_strNetBatchTotal, b.m_strNetBatchTotal);
    EXPECT_EQ(a.m_strDriverNumber, b.m_strDriverNumber);
    EXPECT_EQ(a.m_strVehicleNumber, b.m_strVehicleNumber);
    EXPECT_EQ(a.m_strOdometerReading, b.m_strOdometerReading);
    EXPECT_EQ(a.m_strFleetPINBlock, b.m_strFleetPINBlock);
    EXPECT_EQ(a.m_strFleetDervdKey, b.m_strFleetDervdKey);
    // The length of a's items bounds the loop and b is read at the same positions, so both must
    // hold equally many. The message counts from one: a difference in m_items[4] is reported as
    // item 5.
    for (size_t i = 0; i < a.m_items.size(); ++i) {
        EXPECT_EQ(a.m_items[i].m_strItemCode, b.m_items[i].m_strItemCode) << "item " << i + 1;
        EXPECT_EQ(a.m_items[i].m_strQuantity, b.m_items[i].m_strQuantity) << "item " << i + 1;
        EXPECT_EQ(a.m_items[i].m_strUnitCost, b.m_items[i].m_strUnitCost) << "item " << i + 1;
    }
    EXPECT_EQ(a.m_nEntryId, b.m_nEntryId);
    EXPECT_EQ(a.m_nReversalAttempts, b.m_nReversalAttempts);
    EXPECT_EQ(a.m_nJournalId, b.m_nJournalId);
    EXPECT_EQ(a.m_nUnreachedTries, b.m_nUnreachedTries);
    EXPECT_EQ(a.m_nNotBeforeMs, b.m_nNotBeforeMs);
}

}  // namespace

// The values here are what the fill helper has to stay clear of; if a default changes, check that
// the helper's value for that field still differs from it.
TEST(RequestRecord, ANewRecordHoldsTheDefaults) {
    const CRequest r;
    EXPECT_EQ(r.m_nResultCode, 1000);
    EXPECT_EQ(r.m_nKind, 0);
    // The same text that KindName gives for kind 0, so a new record's kind and transaction code
    // agree.
    EXPECT_EQ(r.m_strTranCode, "INVALID");
    EXPECT_EQ(r.m_nTenderClass, 0);
    EXPECT_EQ(r.m_nState, 0);
    EXPECT_EQ(r.m_nMode, RM_CLEAR);
    EXPECT_EQ(r.m_nEntryId, 0);
    EXPECT_EQ(r.m_nReversalAttempts, 0);
    EXPECT_FALSE(r.m_bSwiped || r.m_bHasAvsData || r.m_bHasCvv || r.m_bHasTax);
    EXPECT_FALSE(r.m_bApproved || r.m_bCaptured || r.m_bBatchOk);
    EXPECT_TRUE(r.m_strKeyBlock.empty() && r.m_strRequestText.empty() && r.m_strUserTraceData.empty());
    EXPECT_TRUE(r.m_strProcessorRequest.empty() && r.m_strCardDataXml.empty() && r.m_strTotalAmount.empty());
    for (const auto& item : r.m_items)
        EXPECT_TRUE(item.m_strItemCode.empty() && item.m_strQuantity.empty() && item.m_strUnitCost.empty());
}

// Construction and assignment are tested separately because a class can define them separately,
// and a field may be lost in one and kept in the other.
TEST(RequestRecord, ACopyCarriesEveryFieldOfEveryGroup) {
    CRequest original;
    FillEveryField(original);
    const CRequest constructed(original);
    ExpectSameFields(constructed, original);

    // Declared first and assigned on the next line on purpose: `CRequest assigned = original;`
    // would call the copy constructor again and leave the assignment untested.
    CRequest assigned;
    assigned = original;
    ExpectSameFields(assigned, original);

    // A copy is independent of its source, as the table's copies must be.
    assigned.m_strAccount = "changed";
    // An item is changed as well as a plain text field, since the items sit in a container of
    // their own that could be shared even where the texts are not.
    assigned.m_items[4].m_strItemCode = "XYZ";
    EXPECT_NE(original.m_strAccount, "changed");
    EXPECT_NE(original.m_items[4].m_strItemCode, "XYZ");
}

// The expected record is built by hand from a full copy, with three flags and eleven texts
// emptied, and then compared as a whole. So the test fails both when a reply field is left
// standing and when the method empties one too many. The reply text, the result code and
// m_strAuthCode are not among the emptied fields and must survive.
TEST(RequestRecord, EmptyingTheReplyGroupKeepsEverythingTheNewSendNeeds) {
    // A reversal and a settlement are sent anew from a copy: the earlier
    // exchange goes, the card, amounts, references and bookkeeping stay.
    CRequest r;
    FillEveryField(r);
    // Relies on the copy being complete, which the test before this one proves; if both fail, look
    // at the copy first.
    CRequest expected = r;
    expected.m_bApproved = false;
    expected.m_bCaptured = false;
    expected.m_bBatchOk = false;
    // Holds pointers into `expected`, so the loop clears the record's own fields and not copies. A
    // new field of the reply group has to be added here as well as to EmptyReplyGroup.
    for (std::string* field : std::initializer_list<std::string*>{
             &expected.m_strProcessorRequest, &expected.m_strProcessorResponse, &expected.m_strApprovalNumber,
          &expected.m_strTransactionID, &expected.m_strErrorText, &expected.m_strResultMessage,
          &expected.m_strCVVResult, &expected.m_strAVSResult, &expected.m_strBalance, &expected.m_strBatchMessage,
          &expected.m_strNetBatchTotal})
        field->clear();
    // Run on the filled record, where each field it should empty holds something beforehand.
    r.EmptyReplyGroup();
    ExpectSameFields(r, expected);
}

// One kind number and the name expected for it.
struct KindNameCase {
    int kind;
    const char* name;
};
// The instantiation below passes no name function, so the tests are merely numbered from 0; this
// text is what ties a failing number to its kind.
void PrintTo(const KindNameCase& c, std::ostream* os) { *os << "kind " << c.kind; }

class KindNameTest : public ::testing::TestWithParam<KindNameCase> {};

TEST_P(KindNameTest, NamesTheKind) { EXPECT_EQ(CRequest::KindName(GetParam().kind), GetParam().name) << GetParam().kind; }

// Several kinds share a name, for example 8, 9 and 14 are all PreAuthCapture, so a name cannot be
// turned back into its kind. Numbers without a name give "INVALID" rather than failing, also below
// the table (-1) and just past its last entry (101 after 100).
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindNameTest,
    ::testing::Values(KindNameCase{1, "Sale"}, KindNameCase{2, "Return"}, KindNameCase{3, "VoidSale"},
                      KindNameCase{4, "VoidReturn"}, KindNameCase{5, "VoiceAuth"}, KindNameCase{6, "AuthOnly"},
                      KindNameCase{7, "PreAuth"}, KindNameCase{8, "PreAuthCapture"}, KindNameCase{9, "PreAuthCapture"},
                      KindNameCase{10, "Sale"}, KindNameCase{11, "Return"}, KindNameCase{12, "PreAuth"},
                      KindNameCase{14, "PreAuthCapture"}, KindNameCase{15, "BatchSummary"},
                      KindNameCase{17, "BatchClose"}, KindNameCase{30, "Sale"}, KindNameCase{31, "Return"},
                      KindNameCase{32, "Sale"}, KindNameCase{34, "Voucher"}, KindNameCase{36, "Balance"},
                      KindNameCase{37, "Balance"}, KindNameCase{40, "Sale"}, KindNameCase{41, "Sale"},
                      KindNameCase{100, "ServerVersion"},
                      // No kinds: the gaps, the reversal, and values outside the table.
                      KindNameCase{0, "INVALID"}, KindNameCase{13, "INVALID"}, KindNameCase{16, "INVALID"},
                      KindNameCase{33, "INVALID"}, KindNameCase{35, "INVALID"}, KindNameCase{38, "INVALID"},
                      KindNameCase{39, "INVALID"}, KindNameCase{50, "INVALID"}, KindNameCase{-1, "INVALID"},
                      KindNameCase{101, "INVALID"}));
