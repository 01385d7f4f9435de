// The processor's answer read into the record and the client's RStream reply
// built from it. The documents are compared whole: point-of-sale programs
// read them line by line.
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

#include "server/reply_text.h"
#include "server/request.h"

namespace {

// Each line gets its CR LF, the last one included, so results can be joined with + without adding
// a separator. An empty list gives an empty string.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// ---- the flat element map ---------------------------------------------------

struct FlatCase {
    const char* name;
    std::string text;
    CElementMap elements;
};

// Shows a failing case by its short name instead of its text, which may hold line ends and bytes
// that do not print.
void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }

class FlatXmlTest : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatXmlTest, KeepsLeafElementsOnly) {
    // The stale entry is there to be removed: with the flag true the map must be emptied first,
    // even for text that yields no elements.
    CElementMap out = {{"stale", "x"}};
    // The result is true for each case here, including empty text and plain words. It therefore
    // says nothing about whether the text was XML; a caller has to look for the element it needs.
    EXPECT_TRUE(ParseFlatXml(GetParam().text, out, true));
    EXPECT_EQ(out, GetParam().elements);
}

// An element counts as a leaf only if no other tag opens before it is closed. In
// "<P>lead<C>v</C>tail</P>" the opening of C drops "lead", and "tail" is not stored either, so
// only C remains. Attributes are part of the key, so a lookup of plain "ResponseCode" misses a tag
// that carries one.
INSTANTIATE_TEST_SUITE_P(
    Texts, FlatXmlTest,
    ::testing::Values(
        FlatCase{"Leaf", "<A>1</A>", {{"A", "1"}}},
        FlatCase{"DeclarationAndNesting",
                 "<?xml version=\"1.0\"?>\n<Response>\n  <Result>\n    <ResponseCode>0</ResponseCode>\n"
                 "    <ResultMessage>APPROVED</ResultMessage>\n  </Result>\n</Response>\n",
                 {{"ResponseCode", "0"}, {"ResultMessage", "APPROVED"}}},
        FlatCase{"ParentTextBeforeChildIsDropped", "<P>lead<C>v</C>tail</P>", {{"C", "v"}}},
        FlatCase{"LaterLeafReplacesEarlier", "<R><A>1</A><B>2</B><A>3</A></R>", {{"A", "3"}, {"B", "2"}}},
        FlatCase{"AttributesStayInTheName", "<ResponseCode type=\"n\">0</ResponseCode>",
                 {{"ResponseCode type=\"n\"", "0"}}},
        FlatCase{"EmptyLeafIsStored", "<R><A></A></R>", {{"A", ""}}},
        // No self-closing form: the '/' is part of the name.
        FlatCase{"SelfClosingTagIsAnEmptyLeafWithTheSlash", "<R><B/></R>", {{"B/", ""}}},
        FlatCase{"WhiteSpaceStaysInTheValue", "<A> two\r\nlines\t</A>", {{"A", " two\r\nlines\t"}}},
        FlatCase{"NothingIsUnescaped", "<A>a&amp;b&lt;</A>", {{"A", "a&amp;b&lt;"}}},
        FlatCase{"CloseAngleInValueIsText", "<A>1>2</A>", {{"A", "1>2"}}},
        FlatCase{"EndTagNameIsNotChecked", "<A>1</B>", {{"A", "1"}}},
        FlatCase{"UnclosedLeafIsNotStored", "<A>1", {}},
        FlatCase{"NotXml", "HTTP error 500: internal failure", {}},
        FlatCase{"Empty", "", {}},
        FlatCase{"HighBytesKept", "<M>caf\xE9\x01</M>", {{"M", "caf\xE9\x01"}}},
        FlatCase{"DoubleOpenStillReadsTheName", "<A>x<<B>y</B>", {{"B", "y"}}}));

// Without the flag the map is merged into: "Old" stays because the text does not mention it, while
// "A" goes from "0" to "2".
TEST(FlatXml, WithoutTheFlagAddsToWhatIsThere) {
    CElementMap out = {{"Old", "1"}, {"A", "0"}};
    EXPECT_TRUE(ParseFlatXml("<A>2</A>", out, false));
    EXPECT_EQ(out, (CElementMap{{"Old", "1"}, {"A", "2"}}));
}

// Both ends of the range belong to it, which leaves 102 of the 256 byte values. Tab, LF and CR (9,
// 10, 13) go, while the field separator 0x1C, which is 28, stays.
TEST(StripControlChars, KeepsOnlyBytesFrom26To127) {
    std::string all;
    // The loop counts in int and casts, since a char counter could not reach 256. Bytes from 128
    // up are negative where char is signed and still have to be dropped.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    std::string kept;
    for (int b = 26; b <= 127; ++b) kept += static_cast<char>(b);
    EXPECT_EQ(StripControlChars(all), kept);
    EXPECT_EQ(StripControlChars(""), "");
}

// A mask keeps the length of its input: 16 digits give twelve X and the last four. An account of
// four digits or fewer comes back unchanged, whereas an expiry is replaced in full whatever its
// length.
TEST(Masks, ShowOnlyTheLastFourOfAnAccountAndNoneOfAnExpiry) {
    EXPECT_EQ(MaskAccountNumber("4111111111111111"), "XXXXXXXXXXXX1111");
    EXPECT_EQ(MaskAccountNumber("12345"), "X2345");
    EXPECT_EQ(MaskAccountNumber("1234"), "1234");
    EXPECT_EQ(MaskAccountNumber("12"), "12");
    EXPECT_EQ(MaskAccountNumber(""), "");
    EXPECT_EQ(MaskExpDate("1225"), "XXXX");
    EXPECT_EQ(MaskExpDate("12"), "XX");
    EXPECT_EQ(MaskExpDate(""), "");
}

// ---- processor answers into replies ----------------------------------------

const std::string FS = "\x1C";

// A record as the parse leaves an accepted request.
CRequest Accepted(const std::string& payload, int tenderClass) {
    CRequest r;
    // Starting in secure mode makes a change of mode visible: an answer that can be read leaves it
    // alone, one that cannot switches the record to RM_CLEAR.
    r.m_nMode = RM_SECURE;
    r.m_strRequestText = payload;
    // The parse takes no argument and works on the text in the record, so the text has to be set
    // first.
    r.ParseIfAccepted();
    // ASSERT cannot be used in a function that returns a value, so a payload that fails to parse
    // is reported here and the calling test still goes on.
    EXPECT_NE(r.m_nKind, 0) << payload;
    // Set after the parse, so the caller's value stands whatever the parse left there. The tests
    // pass 0 for credit and checks, 1 for debit, 3 for EBT and 5 for batches.
    r.m_nTenderClass = tenderClass;
    r.m_strUserTraceData = "POS-1";
    r.m_strRequester = "127.0.0.1:4242";
    r.m_nState = RS_RESPONSE_RECEIVED;
    return r;
}

// The extra text is appended as it is and has to begin with its own separator. The amounts are
// chosen to add up: a purchase of 10.00 and a gratuity of 1.50 give the 11.50 that replies show as
// Authorize. AVSResult=N is the request's own value and shows up when the answer brings none.
std::string CreditPayload(const std::string& tranCode, const std::string& extra = "") {
    return "TStream=Transaction" + FS + "MerchantID=M100" + FS + "TerminalID=T01" + FS + "OperatorID=OP7" + FS +
           "Memo=Lunch" + FS + "TranType=Credit" + FS + "TranCode=" + tranCode + FS + "InvoiceNo=INV1" + FS +
           "RefNo=REF1" + FS + "AcctNo=4111111111111111" + FS + "ExpDate=1225" + FS + "Purchase=10.00" + FS +
           "Gratuity=1.50" + FS + "AVSResult=N" + extra;
}

// A processor answer as it comes over the wire: indented, line ends, nested.
std::string Answer(const std::string& code, const std::string& message, const std::string& more = "") {
    // The extra leaves go in after ResultMessage, inside the same parent. The parent's name is the
    // same for voids, checks and EBT too; this does no harm, because only leaf names reach the
    // element map.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<EFSNetResponse>\r\n  <CreditCardChargeResponse>\r\n"
           "    <ResponseCode>" + code + "</ResponseCode>\r\n    <ResultMessage>" + message +
           "</ResultMessage>\r\n" + more + "  </CreditCardChargeResponse>\r\n</EFSNetResponse>\r\n";
}

// The return code is 000000 for declines and failed batches as well: it tells that an answer was
// received and read, while CmdStatus tells how it turned out.
std::string CmdLines(const std::string& status, const std::string& text, const std::string& trace = "POS-1") {
    return Lines({"\t<CmdResponse>", "\t\t<ResponseOrigin>Processor</ResponseOrigin>",
                  "\t\t<TVKXReturnCode>000000</TVKXReturnCode>", "\t\t<CmdStatus>" + status + "</CmdStatus>",
                  "\t\t<TextResponse>" + text + "</TextResponse>", "\t\t<UserTraceData>" + trace + "</UserTraceData>",
                  "\t</CmdResponse>"});
}

// BuildRStream returns a document that starts with this text and ends with the tail below. The
// framing bytes around it appear only in what GetReply returns.
const std::string HEAD = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";
const std::string TAIL = "</RStream>\r\n";

// Several values change on their way from request to reply: terminal T01 comes out as 01, account
// and expiry are masked, and the card type VISA is not in the payload at all.
TEST(ProcessorReply, ApprovedCreditSaleGivesTheWholeReply) {
    CRequest r = Accepted(CreditPayload("Sale"), 0);
    r.m_strProcessorResponse = Answer("0", "APPROVED",
                                      "    <ApprovalNumber>123456</ApprovalNumber>\r\n"
                                      "    <TransactionID>TX998877</TransactionID>\r\n"
                                      "    <AVSResponseCode>Y</AVSResponseCode>\r\n"
                                      "    <CVVResponseCode>M</CVVResponseCode>\r\n");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_TRUE(r.m_bApproved);
    EXPECT_TRUE(r.m_bCaptured);
    EXPECT_EQ(r.m_strResultMessage, "APPROVED");
    // The request said N; a result code sent by the processor takes its place.
    EXPECT_EQ(r.m_strAVSResult, "Y");
    EXPECT_EQ(r.m_nMode, RM_SECURE);
    // Reading a usable answer only fills the record. The stored reply stays empty until a response
    // is finished, unlike the case of an unreadable answer, where it is ready at once.
    EXPECT_EQ(r.GetReply(), "");
    EXPECT_EQ(r.BuildRStream(),
              HEAD + CmdLines("Approved", "APPROVED") +
                  Lines({"\t<TranResponse>", "\t\t<MerchantID>M100</MerchantID>", "\t\t<TerminalID>01</TerminalID>",
                         "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>", "\t\t<ExpDate>XXXX</ExpDate>",
                         "\t\t<CardType>VISA</CardType>", "\t\t<TranCode>Sale</TranCode>",
                         "\t\t<AuthCode>123456</AuthCode>", "\t\t<CaptureStatus>Captured</CaptureStatus>",
                         "\t\t<RefNo>TX998877</RefNo>", "\t\t<InvoiceNo>INV1</InvoiceNo>",
                         "\t\t<AVSResult>Y</AVSResult>", "\t\t<CVVResult>M</CVVResult>",
                         "\t\t<OperatorID>OP7</OperatorID>", "\t\t<Memo>Lunch</Memo>", "\t\t<Amount>",
                         "\t\t\t<Purchase>10.00</Purchase>", "\t\t\t<Authorize>11.50</Authorize>",
                         "\t\t\t<Gratuity>1.50</Gratuity>", "\t\t</Amount>", "\t</TranResponse>"}) +
                  TAIL);
}

// This answer has no approval number, transaction number or AVS code. The AuthCode and RefNo lines
// are left out, though the request had a RefNo of REF1, while AVSResult falls back to the N of the
// request. The amounts are shown as for an approved sale.
TEST(ProcessorReply, DeclinedSaleHasNoCaptureLineAndKeepsTheRequestsOwnResults) {
    CRequest r = Accepted(CreditPayload("Sale"), 0);
    r.m_strProcessorResponse = Answer("5", "DECLINED");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_FALSE(r.m_bApproved);
    EXPECT_FALSE(r.m_bCaptured);
    EXPECT_EQ(r.BuildRStream(),
              HEAD + CmdLines("Declined", "DECLINED") +
                  Lines({"\t<TranResponse>", "\t\t<MerchantID>M100</MerchantID>", "\t\t<TerminalID>01</TerminalID>",
                         "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>", "\t\t<ExpDate>XXXX</ExpDate>",
                         "\t\t<CardType>VISA</CardType>", "\t\t<TranCode>Sale</TranCode>",
                         "\t\t<InvoiceNo>INV1</InvoiceNo>", "\t\t<AVSResult>N</AVSResult>",
                         "\t\t<OperatorID>OP7</OperatorID>", "\t\t<Memo>Lunch</Memo>", "\t\t<Amount>",
                         "\t\t\t<Purchase>10.00</Purchase>", "\t\t\t<Authorize>11.50</Authorize>",
                         "\t\t\t<Gratuity>1.50</Gratuity>", "\t\t</Amount>", "\t</TranResponse>"}) +
                  TAIL);
}

struct ApprovalCase {
    const char* name;
    std::string tranCode;
    std::string responseCodes;  // one or more ResponseCode leaves, in order
    bool approved;
    // Kept apart from approval because an approved AuthOnly or PreAuth has no capture line in its
    // reply.
    bool captureLine;
};

void PrintTo(const ApprovalCase& c, std::ostream* os) { *os << c.name; }

class ApprovalTest : public ::testing::TestWithParam<ApprovalCase> {};

TEST_P(ApprovalTest, OnlyTheTextZeroApproves) {
    const ApprovalCase& c = GetParam();
    // AuthOnly and PreAuth requests get an Authorize amount as well; the others get an empty text,
    // so no stray separator ends their payload.
    const std::string extra = c.tranCode == "AuthOnly" || c.tranCode == "PreAuth" ? FS + "Authorize=12.00" : "";
    CRequest r = Accepted(CreditPayload(c.tranCode, extra), 0);
    // With the flag already set, a declining case passes only if reading the answer clears it.
    r.m_bApproved = true;  // left from nothing: the answer decides
    r.m_strProcessorResponse = "<R>" + c.responseCodes + "<ResultMessage>M</ResultMessage></R>";
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_EQ(r.m_bApproved, c.approved);
    // The flag follows the approval for each kind in the table, AuthOnly and PreAuth included.
    // Whether the reply has a capture line is thus decided by more than this flag.
    EXPECT_EQ(r.m_bCaptured, c.approved);
    const std::string reply = r.BuildRStream();
    EXPECT_NE(reply.find(c.approved ? "<CmdStatus>Approved</CmdStatus>" : "<CmdStatus>Declined</CmdStatus>"),
              std::string::npos);
    EXPECT_EQ(reply.find("\t\t<CaptureStatus>Captured</CaptureStatus>\r\n") != std::string::npos, c.captureLine);
}

// The code is compared as text, not as a number: "00" and " 0" decline although both would convert
// to zero. With two codes the later leaf replaces the earlier one in the map, so 0 followed by 5
// declines and 5 followed by 0 approves.
INSTANTIATE_TEST_SUITE_P(
    Codes, ApprovalTest,
    ::testing::Values(ApprovalCase{"Zero", "Sale", "<ResponseCode>0</ResponseCode>", true, true},
                      ApprovalCase{"DoubleZero", "Sale", "<ResponseCode>00</ResponseCode>", false, false},
                      ApprovalCase{"BlankZero", "Sale", "<ResponseCode> 0</ResponseCode>", false, false},
                      ApprovalCase{"Empty", "Sale", "<ResponseCode></ResponseCode>", false, false},
                      ApprovalCase{"LaterDecline", "Sale",
                                   "<ResponseCode>0</ResponseCode><ResponseCode>5</ResponseCode>", false, false},
                      ApprovalCase{"LaterApproval", "Sale",
                                   "<ResponseCode>5</ResponseCode><ResponseCode>0</ResponseCode>", true, true},
                      ApprovalCase{"AuthOnlyIsNotCaptured", "AuthOnly", "<ResponseCode>0</ResponseCode>", true, false},
                      ApprovalCase{"PreAuthIsNotCaptured", "PreAuth", "<ResponseCode>0</ResponseCode>", true, false},
                      ApprovalCase{"ReturnIsCaptured", "Return", "<ResponseCode>0</ResponseCode>", true, true}));

// The message passes through the filter for bytes 26 to 127. CR and LF go but the three blanks
// after them stay, and the two bytes of the accented letter, 0xFF and 0x01 vanish, leaving one
// blank before the "!".
TEST(ProcessorReply, ResultMessageLosesLineEndsAndHighBytes) {
    CRequest r = Accepted(CreditPayload("Sale"), 0);
    r.m_strProcessorResponse = Answer("0", "APPROVED\r\n   CARD OK \xC3\xA9\xFF\x01!");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_EQ(r.m_strResultMessage, "APPROVED   CARD OK !");
    EXPECT_NE(r.BuildRStream().find("\t\t<TextResponse>APPROVED   CARD OK !</TextResponse>\r\n"), std::string::npos);
}

TEST(ProcessorReply, AnswerWithoutResultMessageEmptiesTheText) {
    CRequest r = Accepted(CreditPayload("Sale"), 0);
    // An old text must not survive into the new reply: a missing ResultMessage empties the field.
    // The answer still counts as readable, since ResponseCode is the one leaf it needs.
    r.m_strResultMessage = "old";
    r.m_strProcessorResponse = "<R><ResponseCode>0</ResponseCode></R>";
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_EQ(r.m_strResultMessage, "");
}

struct UnparsableCase {
    const char* name;
    std::string answer;
};

void PrintTo(const UnparsableCase& c, std::ostream* os) { *os << c.name; }

class UnparsableTest : public ::testing::TestWithParam<UnparsableCase> {};

TEST_P(UnparsableTest, GivesTheClear4001Reply) {
    CRequest r = Accepted(CreditPayload("Sale"), 0);
    // The record has both secure mode and a key block, so the clear reply expected below cannot
    // come from a record that had nothing to encrypt with.
    r.m_strKeyBlock = "00FF";
    r.m_strProcessorResponse = GetParam().answer;
    // On false the error reply is already in the record and can be fetched with GetReply; no call
    // to BuildRStream is needed.
    EXPECT_FALSE(r.ApplyProcessorResponse());
    EXPECT_EQ(r.m_nResultCode, 4001);
    EXPECT_EQ(r.m_nMode, RM_CLEAR);
    EXPECT_FALSE(r.m_bApproved);
    // The frame is 0x1C, the digits 000, 0x02, the document and 0x03. The literal is split after
    // \x1C because a hex escape takes in each hex digit that follows and would swallow the zeros.
    // The result code 4001 is padded to six digits in the document.
    EXPECT_EQ(r.GetReply(),
              "\x1C" "000\x02" + HEAD +
                  Lines({"\t<CmdResponse>", "\t\t<ResponseOrigin>Server</ResponseOrigin>",
                         "\t\t<TVKXReturnCode>004001</TVKXReturnCode>", "\t\t<CmdStatus>Error</CmdStatus>",
                         "\t\t<TextResponse>Unable To Parse Concord Response.FDMS Concord</TextResponse>",
                         "\t\t<UserTraceData>POS-1</UserTraceData>", "\t</CmdResponse>"}) +
                  TAIL + "\x03");
}

// In each of these answers the map ends up without a leaf named exactly "ResponseCode": it is
// absent, has an attribute in its key, is cut off before its end tag, or has a child and so is a
// parent. A ResultMessage of APPROVED does not help.
INSTANTIATE_TEST_SUITE_P(
    Answers, UnparsableTest,
    ::testing::Values(UnparsableCase{"NotXml", "Service Unavailable"}, UnparsableCase{"Empty", ""},
                      UnparsableCase{"AttributeOnResponseCode",
                                     "<R><ResponseCode xsi:type=\"int\">0</ResponseCode>"
                                     "<ResultMessage>APPROVED</ResultMessage></R>"},
                      UnparsableCase{"CutBeforeTheCode", "<R><ResultMessage>APPROVED</ResultMessage><Respo"},
                      UnparsableCase{"CodeNotClosed", "<R><ResponseCode>0"},
                      UnparsableCase{"CodeOnlyAsParent", "<ResponseCode><V>0</V></ResponseCode>"}));

TEST(ProcessorReply, VoidWithoutProcessorNumbersShowsTheRequestsOwn) {
    CRequest r = Accepted(CreditPayload("VoidSale", FS + "AuthCode=AUTH77"), 0);
    // The approval number consists of blanks and a tab, which counts as not sent. The transaction
    // number is missing altogether, so both fall back to the request.
    r.m_strProcessorResponse = Answer("0", "VOIDED", "    <ApprovalNumber>  \t</ApprovalNumber>\r\n");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    const std::string reply = r.BuildRStream();
    EXPECT_NE(reply.find("\t\t<AuthCode>AUTH77</AuthCode>\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\t\t<RefNo>REF1</RefNo>\r\n"), std::string::npos);
    // The filled-in numbers stay in the record that is written back.
    EXPECT_EQ(r.m_strApprovalNumber, "AUTH77");
    EXPECT_EQ(r.m_strTransactionID, "REF1");
}

// The request has AUTH77 and REF1 here too, so this shows that the fall-back replaces missing
// numbers only and does not override what the processor sent.
TEST(ProcessorReply, VoidKeepsTheProcessorsNumbersWhenItSendsThem) {
    CRequest r = Accepted(CreditPayload("VoidSale", FS + "AuthCode=AUTH77"), 0);
    r.m_strProcessorResponse =
        Answer("0", "VOIDED", "<ApprovalNumber>P1</ApprovalNumber><TransactionID>T2</TransactionID>");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    const std::string reply = r.BuildRStream();
    EXPECT_NE(reply.find("\t\t<AuthCode>P1</AuthCode>\r\n"), std::string::npos);
    EXPECT_NE(reply.find("\t\t<RefNo>T2</RefNo>\r\n"), std::string::npos);
}

// Kinds that refer to an earlier authorisation answer with the request's
// AuthCode and RefNo where the processor's answer has none (or only blanks),
// each number on its own; a capture with fleet data is not one of them.
struct FallbackCase {
    const char* name;
    std::string tranCode;
    std::string extra;  // more request fields
    int kind;
    std::string numbers;  // the answer's ApprovalNumber and TransactionID leaves
    // The same text is expected in the record's approval number, so an empty value stands for both
    // a missing line and an empty field.
    std::string authCode;  // the reply's AuthCode; empty: no line
    std::string refNo;     // the reply's RefNo; empty: no line
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class NumberFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(NumberFallbackTest, RepliesWithTheRequestsNumbersWhereTheProcessorSentNone) {
    const FallbackCase& c = GetParam();
    CRequest r = Accepted(CreditPayload(c.tranCode, FS + "AuthCode=AUTH77" + c.extra), 0);
    // The transaction code does not settle the kind: PreAuthCapture is a settlement by itself but
    // becomes a capture once the request has a DriverNumber. Checking the kind first keeps a wrong
    // parse from looking like a wrong fall-back.
    ASSERT_EQ(r.m_nKind, c.kind);
    r.m_strProcessorResponse = Answer("0", "OK", c.numbers);
    ASSERT_TRUE(r.ApplyProcessorResponse());
    const std::string reply = r.BuildRStream();
    // Builds the line with its two tabs and CR LF, so the search matches the full value at the
    // right depth and not just the start of a longer one.
    const auto line = [](const std::string& tag, const std::string& value) {
        return "\t\t<" + tag + ">" + value + "</" + tag + ">\r\n";
    };
    // For an empty expectation the bare opening tag is searched for, so a line with an empty value
    // fails as well.
    if (c.authCode.empty())
        EXPECT_EQ(reply.find("<AuthCode>"), std::string::npos) << reply;
    else
        EXPECT_NE(reply.find(line("AuthCode", c.authCode)), std::string::npos) << reply;
    if (c.refNo.empty())
        EXPECT_EQ(reply.find("<RefNo>"), std::string::npos) << reply;
    else
        EXPECT_NE(reply.find(line("RefNo", c.refNo)), std::string::npos) << reply;
    // What the reply shows is what the record written back holds.
    EXPECT_EQ(r.m_strApprovalNumber, c.authCode);
    EXPECT_EQ(r.m_strTransactionID, c.refNo);
}

const std::string kBothNumbers = "<ApprovalNumber>P1</ApprovalNumber><TransactionID>T2</TransactionID>";
// Mixes one unusable number with a good one, to show that each falls back by itself: a void return
// gives AUTH77 from the request next to T2 from the processor.
const std::string kBlankApproval = "<ApprovalNumber> \t </ApprovalNumber><TransactionID>T2</TransactionID>";
const std::string kApprovalOnly = "<ApprovalNumber>P1</ApprovalNumber>";

// The last argument turns the case names into test names, so they have to be unique and free of
// blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NumberFallbackTest,
    ::testing::Values(
        FallbackCase{"VoidReturnWithoutNumbers", "VoidReturn", "", KIND_CREDIT_VOID_RETURN, "", "AUTH77", "REF1"},
        FallbackCase{"VoidReturnWithBoth", "VoidReturn", "", KIND_CREDIT_VOID_RETURN, kBothNumbers, "P1", "T2"},
        FallbackCase{"VoidReturnWithBlankApproval", "VoidReturn", "", KIND_CREDIT_VOID_RETURN, kBlankApproval,
                     "AUTH77", "T2"},
        FallbackCase{"VoiceAuthWithoutNumbers", "VoiceAuth", "", KIND_CREDIT_VOICE_AUTH, "", "AUTH77", "REF1"},
        FallbackCase{"VoiceAuthWithBoth", "VoiceAuth", "", KIND_CREDIT_VOICE_AUTH, kBothNumbers, "P1", "T2"},
        FallbackCase{"VoiceAuthWithApprovalOnly", "VoiceAuth", "", KIND_CREDIT_VOICE_AUTH, kApprovalOnly, "P1",
                     "REF1"},
        FallbackCase{"SettleWithoutNumbers", "PreAuthCapture", "", KIND_CREDIT_SETTLE, "", "AUTH77", "REF1"},
        FallbackCase{"SettleWithBoth", "PreAuthCapture", "", KIND_CREDIT_SETTLE, kBothNumbers, "P1", "T2"},
        FallbackCase{"SettleWithBlankApproval", "PreAuthCapture", "", KIND_CREDIT_SETTLE, kBlankApproval, "AUTH77",
                     "T2"},
        FallbackCase{"FleetCaptureWithoutNumbersHasNone", "PreAuthCapture", FS + "DriverNumber=D1",
                     KIND_CREDIT_CAPTURE, "", "", ""},
        FallbackCase{"FleetCaptureWithBoth", "PreAuthCapture", FS + "DriverNumber=D1", KIND_CREDIT_CAPTURE,
                     kBothNumbers, "P1", "T2"}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

// A sale does not refer to an earlier authorisation. The request's AUTH77 and REF1 are therefore
// not put into the reply, where they would look like numbers of this sale.
TEST(ProcessorReply, SaleWithoutProcessorNumbersLeavesTheLinesOut) {
    CRequest r = Accepted(CreditPayload("Sale", FS + "AuthCode=AUTH77"), 0);
    r.m_strProcessorResponse = Answer("0", "APPROVED");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    const std::string reply = r.BuildRStream();
    EXPECT_EQ(reply.find("<AuthCode>"), std::string::npos);
    EXPECT_EQ(reply.find("<RefNo>"), std::string::npos);
}

// Plain character arrays, shared by the debit and EBT payloads. They can be added there because
// the text to their left is already a std::string; a literal followed by + and one of these would
// not compile.
const char kPin[] = "0123456789ABCDEF";
const char kDervd[] = "FFFF9876543210E00001";

TEST(ProcessorReply, DebitShowsCashBackAndBalanceButNoGratuity) {
    // The account comes from the part of Track2 before the "=", and no expiry line appears
    // although there are digits behind it. Authorize is the purchase plus the cash back, 20.00 +
    // 5.00 = 25.00.
    CRequest r = Accepted("TStream=Transaction" + FS + "MerchantID=M100" + FS + "TranType=Debit" + FS +
                              "TranCode=Sale" + FS + "InvoiceNo=INV2" + FS + "RefNo=R2" + FS +
                              "Track2=4111111111111111=2512101" + FS + "Purchase=20.00" + FS + "CashBack=5.00" + FS +
                              "PINBlock=" + kPin + FS + "DervdKey=" + kDervd,
                          1);
    r.m_strGratuity = "300";  // never shown for debit
    // Put into the record by hand, as the answer below has none; the reply shows for a debit
    // whatever balance the record holds.
    r.m_strBalance = "41.07";
    r.m_strProcessorResponse = Answer("0", "APPROVED", "<TransactionID>D9</TransactionID>");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_EQ(r.BuildRStream(),
              HEAD + CmdLines("Approved", "APPROVED") +
                  Lines({"\t<TranResponse>", "\t\t<MerchantID>M100</MerchantID>",
                         "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>", "\t\t<CardType>DEBIT</CardType>",
                         "\t\t<TranCode>Sale</TranCode>", "\t\t<CaptureStatus>Captured</CaptureStatus>",
                         "\t\t<RefNo>D9</RefNo>", "\t\t<InvoiceNo>INV2</InvoiceNo>", "\t\t<Amount>",
                         "\t\t\t<Purchase>20.00</Purchase>", "\t\t\t<Authorize>25.00</Authorize>",
                         "\t\t\t<CashBack>5.00</CashBack>", "\t\t\t<Balance>41.07</Balance>", "\t\t</Amount>",
                         "\t</TranResponse>"}) +
                  TAIL);
}

TEST(ProcessorReply, CreditShowsNeitherCashBackNorBalance) {
    CRequest r = Accepted(CreditPayload("Sale"), 0);
    // Both fields are filled directly, so their lines are missing from the reply because of the
    // tender and not because there was nothing to show.
    r.m_strCashBack = "500";
    r.m_strBalance = "1.00";
    r.m_strProcessorResponse = Answer("0", "OK", "<FoodStampBalanceAmount>9.99</FoodStampBalanceAmount>");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_EQ(r.m_strBalance, "1.00");  // a balance is read for EBT only
    const std::string reply = r.BuildRStream();
    EXPECT_NE(reply.find("\t\t\t<Gratuity>1.50</Gratuity>\r\n"), std::string::npos);
    EXPECT_EQ(reply.find("<CashBack>"), std::string::npos);
    EXPECT_EQ(reply.find("<Balance>"), std::string::npos);
}

// The payload has no purchase of its own, because a balance inquiry is sent without one; the other
// kinds add it through the extra text, which starts with its separator.
std::string EbtPayload(const std::string& cardType, const std::string& tranCode, const std::string& extra) {
    return "TStream=Transaction" + FS + "MerchantID=M100" + FS + "TranType=EBT" + FS + "CardType=" + cardType + FS +
           "TranCode=" + tranCode + FS + "InvoiceNo=INV3" + FS + "RefNo=R3" + FS + "AcctNo=6001234567890" + FS +
           "PINBlock=" + kPin + FS + "DervdKey=" + kDervd + extra;
}

struct BalanceCase {
    const char* name;
    std::string cardType;
    std::string tranCode;
    std::string extra;
    std::string balance;
};

void PrintTo(const BalanceCase& c, std::ostream* os) { *os << c.name; }

class EbtBalanceTest : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(EbtBalanceTest, TakesTheBalanceOfItsBenefit) {
    const BalanceCase& c = GetParam();
    CRequest r = Accepted(EbtPayload(c.cardType, c.tranCode, c.extra), 3);
    // Both balances are in each answer with different amounts, so a record that takes the wrong
    // one, or simply the last one, is found out.
    r.m_strProcessorResponse = Answer("0", "OK",
                                      "<FoodStampBalanceAmount>12.34</FoodStampBalanceAmount>"
                                      "<CashBenefitBalanceAmount>56.78</CashBenefitBalanceAmount>");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_EQ(r.m_strBalance, c.balance);
    EXPECT_NE(r.BuildRStream().find("\t\t\t<Balance>" + c.balance + "</Balance>\r\n"), std::string::npos);
}

// The benefit named by CardType decides, not the transaction code: each Foodstamp case expects
// 12.34 and each Cash case 56.78.
INSTANTIATE_TEST_SUITE_P(
    Kinds, EbtBalanceTest,
    ::testing::Values(BalanceCase{"FoodstampSale", "Foodstamp", "Sale", FS + "Purchase=1.00", "12.34"},
                      BalanceCase{"FoodstampReturn", "Foodstamp", "Return", FS + "Purchase=1.00", "12.34"},
                      BalanceCase{"FoodstampBalance", "Foodstamp", "Balance", "", "12.34"},
                      BalanceCase{"FoodstampVoucher", "Foodstamp", "Voucher",
                                  FS + "Purchase=1.00" + FS + "AuthCode=1" + FS + "VoucherNo=V1", "12.34"},
                      BalanceCase{"CashSale", "Cash", "Sale", FS + "Purchase=1.00", "56.78"},
                      BalanceCase{"CashBalance", "Cash", "Balance", "", "56.78"}));

// The nine-digit AuthCode 987654321 is shown by its last six digits, 654321. RefNo falls back to
// R3 because the answer has no transaction number. With neither gratuity nor cash back, Authorize
// equals the purchase of 7.00.
TEST(ProcessorReply, VoucherShowsItsNumberAndFallsBackToTheRequestsCodes) {
    CRequest r = Accepted(EbtPayload("Foodstamp", "Voucher", FS + "Purchase=7.00" + FS + "AuthCode=987654321" + FS +
                                                                 "VoucherNo=V123" + FS + "ExpDate=0327"),
                          3);
    r.m_strProcessorResponse = Answer("0", "OK", "<FoodStampBalanceAmount>2.00</FoodStampBalanceAmount>");
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_EQ(r.BuildRStream(),
              HEAD + CmdLines("Approved", "OK") +
                  Lines({"\t<TranResponse>", "\t\t<MerchantID>M100</MerchantID>", "\t\t<AcctNo>XXXXXXXXX7890</AcctNo>",
                         "\t\t<ExpDate>XXXX</ExpDate>", "\t\t<CardType>Foodstamp</CardType>",
                         "\t\t<TranCode>Voucher</TranCode>", "\t\t<AuthCode>654321</AuthCode>",
                         "\t\t<VoucherNo>V123</VoucherNo>", "\t\t<CaptureStatus>Captured</CaptureStatus>",
                         "\t\t<RefNo>R3</RefNo>", "\t\t<InvoiceNo>INV3</InvoiceNo>", "\t\t<Amount>",
                         "\t\t\t<Purchase>7.00</Purchase>", "\t\t\t<Authorize>7.00</Authorize>",
                         "\t\t\t<Balance>2.00</Balance>", "\t\t</Amount>", "\t</TranResponse>"}) +
                  TAIL);
}

// A declined balance inquiry has no purchase and got no balance, yet the Amount element is still
// opened and closed. A client that reads line by line finds both lines in any case.
TEST(ProcessorReply, AmountLinesStandEvenWithNothingBetween) {
    CRequest r = Accepted(EbtPayload("Cash", "Balance", ""), 3);
    r.m_strProcessorResponse = "<R><ResponseCode>3</ResponseCode></R>";
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_NE(r.BuildRStream().find("\t\t<Amount>\r\n\t\t</Amount>\r\n\t</TranResponse>\r\n</RStream>\r\n"),
              std::string::npos);
}

// A check: its account and the requested amount, no expiry, no fall-back
// to the request's RefNo.
struct CheckCase {
    const char* name;
    // Goes into the middle of the payload and so ends with its own separator, unlike the extra
    // texts elsewhere, which begin with one.
    std::string cardType;  // the request's CardType field, or none
    int kind;
    std::string answer;
    std::string cmdLines;
    std::string numberLines;  // between TranCode and InvoiceNo
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckReplyTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckReplyTest, GivesTheWholeReply) {
    const CheckCase& c = GetParam();
    // The leading zeros of the account count as digits: 000123456789 has twelve, so the mask gives
    // eight X and 6789. The routing number, sequence number and state are sent but have no line in
    // the reply.
    CRequest r = Accepted("TStream=Transaction" + FS + "MerchantID=M100" + FS + "TerminalID=T01" + FS +
                              "OperatorID=OP7" + FS + "Memo=Rent" + FS + "TranType=CheckAuth" + FS + "TranCode=Sale" +
                              FS + c.cardType + "MICR=Keyed" + FS + "RoutingNo=123456789" + FS +
                              "AcctNo=000123456789" + FS + "SequenceNo=1042" + FS + "StateCode=TX" + FS +
                              "InvoiceNo=INV4" + FS + "RefNo=REF4" + FS + "Purchase=25.00",
                          0);
    ASSERT_EQ(r.m_nKind, c.kind);
    r.m_strProcessorResponse = c.answer;
    ASSERT_TRUE(r.ApplyProcessorResponse());
    // Derived from the kind and not from the request field, so a check sent without a CardType
    // must still be answered as PersonalCheck.
    const std::string cardType = c.kind == KIND_CHECK_COMPANY ? "CompanyCheck" : "PersonalCheck";
    EXPECT_EQ(r.BuildRStream(),
              HEAD + c.cmdLines +
                  Lines({"\t<TranResponse>", "\t\t<MerchantID>M100</MerchantID>", "\t\t<TerminalID>01</TerminalID>",
                         "\t\t<AcctNo>XXXXXXXX6789</AcctNo>", "\t\t<CardType>" + cardType + "</CardType>",
                         "\t\t<TranCode>Sale</TranCode>"}) +
                  c.numberLines +
                  Lines({"\t\t<InvoiceNo>INV4</InvoiceNo>", "\t\t<OperatorID>OP7</OperatorID>",
                         "\t\t<Memo>Rent</Memo>", "\t\t<Amount>", "\t\t\t<Purchase>25.00</Purchase>",
                         "\t\t\t<Authorize>25.00</Authorize>", "\t\t</Amount>", "\t</TranResponse>"}) +
                  TAIL);
}

// Used for both kinds of check, so the cases differ only in what the request says.
const std::string kCheckApproved = Answer("0", "APPROVED",
                                          "    <ApprovalNumber>CK5521</ApprovalNumber>\r\n"
                                          "    <TransactionID>TX4400</TransactionID>\r\n");
const std::string kCheckApprovedLines = Lines({"\t\t<AuthCode>CK5521</AuthCode>",
                                               "\t\t<CaptureStatus>Captured</CaptureStatus>",
                                               "\t\t<RefNo>TX4400</RefNo>"});

// The declined cases expect no line between TranCode and InvoiceNo. The request's REF4 is not used
// as a RefNo, and without an approval there is no capture line.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CheckReplyTest,
    ::testing::Values(
        CheckCase{"PersonalByDefault", "", KIND_CHECK_PERSONAL, kCheckApproved, CmdLines("Approved", "APPROVED"),
                  kCheckApprovedLines},
        CheckCase{"Personal", "CardType=PersonalCheck" + FS, KIND_CHECK_PERSONAL, kCheckApproved,
                  CmdLines("Approved", "APPROVED"), kCheckApprovedLines},
        CheckCase{"Company", "CardType=CompanyCheck" + FS, KIND_CHECK_COMPANY, kCheckApproved,
                  CmdLines("Approved", "APPROVED"), kCheckApprovedLines},
        CheckCase{"DeclinedPersonalHasNoNumbers", "", KIND_CHECK_PERSONAL, Answer("5", "DECLINED"),
                  CmdLines("Declined", "DECLINED"), ""},
        CheckCase{"DeclinedCompanyHasNoNumbers", "CardType=CompanyCheck" + FS, KIND_CHECK_COMPANY,
                  Answer("5", "DECLINED"), CmdLines("Declined", "DECLINED"), ""}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// A batch request belongs to the Admin stream and has no card, amount or invoice fields, which is
// why its reply has a block of its own in place of TranResponse.
std::string BatchPayload(const std::string& tranCode) {
    return "TStream=Admin" + FS + "MerchantID=M100" + FS + "TerminalID=T01" + FS + "OperatorID=OP7" + FS +
           "TranCode=" + tranCode;
}

TEST(BatchReply, SuccessfulCloseGivesTheNetTotal) {
    CRequest r = Accepted(BatchPayload("BatchClose"), 5);
    r.m_strProcessorResponse =
        "<R><BatchCloseResponse><ResponseCode>0</ResponseCode><ResultMessage>BATCH\r\nCLOSED\xE9</ResultMessage>"
        "<ProcessedAmount>1234.56</ProcessedAmount></BatchCloseResponse></R>";
    ASSERT_TRUE(r.ApplyProcessorResponse());
    // A batch reports its success in a flag of its own and leaves the approval flag unset. The
    // status text differs too: Success or Error in place of Approved or Declined.
    EXPECT_TRUE(r.m_bBatchOk);
    EXPECT_FALSE(r.m_bApproved);
    EXPECT_EQ(r.m_strBatchMessage, "BATCH\r\nCLOSED\xE9");  // a batch message is not filtered
    // The line break and the high byte of the message reach the client unchanged, so this
    // TextResponse spans two lines. ProcessedAmount is what appears as NetBatchTotal.
    EXPECT_EQ(r.BuildRStream(),
              HEAD + CmdLines("Success", "BATCH\r\nCLOSED\xE9") +
                  Lines({"\t<BatchClose>", "\t\t<MerchantID>M100</MerchantID>", "\t\t<TerminalID>01</TerminalID>",
                         "\t\t<OperatorID>OP7</OperatorID>", "\t\t<NetBatchTotal>1234.56</NetBatchTotal>",
                         "\t</BatchClose>"}) +
                  TAIL);
}

// The answer does carry an amount of 1.00, so the missing total comes from the failed code. It is
// still a readable answer: the call returns true and the return code stays 000000.
TEST(BatchReply, FailedCloseIsAnErrorWithoutNetTotal) {
    CRequest r = Accepted(BatchPayload("BatchClose"), 5);
    r.m_strProcessorResponse =
        "<R><ResponseCode>2</ResponseCode><ResultMessage>NO BATCH</ResultMessage>"
        "<ProcessedAmount>1.00</ProcessedAmount></R>";
    ASSERT_TRUE(r.ApplyProcessorResponse());
    EXPECT_FALSE(r.m_bBatchOk);
    EXPECT_EQ(r.BuildRStream(),
              HEAD + CmdLines("Error", "NO BATCH") +
                  Lines({"\t<BatchClose>", "\t\t<MerchantID>M100</MerchantID>", "\t\t<TerminalID>01</TerminalID>",
                         "\t\t<OperatorID>OP7</OperatorID>", "\t</BatchClose>"}) +
                  TAIL);
}

TEST(BatchReply, SummaryHasItsOwnElement) {
    CRequest r = Accepted(BatchPayload("BatchSummary"), 5);
    // An empty operator leaves its line out rather than giving an empty element.
    r.m_strOperatorID.clear();
    r.m_strProcessorResponse = "<R><ResponseCode>0</ResponseCode><ProcessedAmount>9.00</ProcessedAmount></R>";
    ASSERT_TRUE(r.ApplyProcessorResponse());
    // BuildBatchResponse returns the inner block alone, without the XML declaration, the
    // CmdResponse part or the closing tag; its element is named after the transaction code. The
    // answer has no message, which does not keep the total from being shown.
    EXPECT_EQ(r.BuildBatchResponse(), Lines({"\t<BatchSummary>", "\t\t<MerchantID>M100</MerchantID>",
                                             "\t\t<TerminalID>01</TerminalID>",
                                             "\t\t<NetBatchTotal>9.00</NetBatchTotal>", "\t</BatchSummary>"}));
}

TEST(ClearReply, FramesTheGivenDocumentAsAClearBody) {
    CRequest r;
    // The framed text is both returned and stored, as the next check shows. "doc" stands in a
    // literal of its own because its "d" is a hex digit and would otherwise become part of \x02.
    EXPECT_EQ(r.FinishClearResponse("doc"), "\x1C" "000\x02" "doc\x03");
    EXPECT_EQ(r.GetReply(), "\x1C" "000\x02" "doc\x03");
}

}  // namespace
