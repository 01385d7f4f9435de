// The status element of every client reply and the clear error replies, byte
// for byte: point-of-sale programs parse these documents as they stand.
#include "server/cmd_response.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <ostream>
#include <string>

#include "server/request.h"

namespace {

// Lines joined with the CRLF every line of a client document ends with.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    // The last line gets its CRLF too, so a framed document ends with CRLF and then the end byte.
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// Builds the expected text independently of the code under test. The values go in unchanged, so a
// case must give the code already padded to six digits and the status as a word.
std::string Document(const std::string& origin, const std::string& code, const std::string& status,
                     const std::string& text, const std::string& trace) {
    return Lines({"<?xml version=\"1.0\"?>", "<RStream>", "\t<CmdResponse>",
                  "\t\t<ResponseOrigin>" + origin + "</ResponseOrigin>",
                  "\t\t<TVKXReturnCode>" + code + "</TVKXReturnCode>", "\t\t<CmdStatus>" + status + "</CmdStatus>",
                  "\t\t<TextResponse>" + text + "</TextResponse>",
                  "\t\t<UserTraceData>" + trace + "</UserTraceData>", "\t</CmdResponse>", "</RStream>"});
}

// A clear frame is the byte 1C, the digits 000, the byte 02, the document and the byte 03. The
// literal is split because a hex escape takes every hex digit that follows: in one piece, 1C and
// the zeros would be read as a single number.
std::string ClearFrame(const std::string& document) { return "\x1C" "000\x02" + document + "\x03"; }

// A response that nobody fills in already reads as an error, so a forgotten build cannot look like
// a success.
TEST(CmdResponse, ANewResponseHoldsTheDefaults) {
    const CCmdResponse response;
    EXPECT_EQ(response.m_strOrigin, "Server");
    EXPECT_EQ(response.m_strCode, "999999");
    EXPECT_EQ(response.m_strStatus, "Error");
    EXPECT_EQ(response.m_strText, "Unknown Error");
    EXPECT_EQ(response.m_strTrace, "");
}

TEST(CmdResponse, DocumentIsTenExactLines) {
    CCmdResponse response;
    // The letter S becomes the word Success and the number 0 becomes six zeros. The origin is not
    // an argument; it comes from the member.
    EXPECT_EQ(response.BuildDocument(0, "S", "Hello there", ""), Document("Server", "000000", "Success", "Hello there", ""));
    // Building also stores the converted values in the members, where a caller can read them
    // afterwards.
    EXPECT_EQ(response.m_strCode, "000000");
    EXPECT_EQ(response.m_strStatus, "Success");
    EXPECT_EQ(response.m_strText, "Hello there");
    EXPECT_EQ(response.m_strOrigin, "Server");
}

// The fragment is the document without its three outer lines: the XML declaration and the opening
// and closing RStream tags. That leaves seven of the ten lines, with their tabs unchanged.
TEST(CmdResponse, FragmentIsTheCmdResponseElementAlone) {
    CCmdResponse response;
    // Set before the build, which writes whatever origin the member holds at that moment.
    response.m_strOrigin = "Processor";
    EXPECT_EQ(response.BuildFragment(1007, "D", "No", "T1"),
              Lines({"\t<CmdResponse>", "\t\t<ResponseOrigin>Processor</ResponseOrigin>",
                     "\t\t<TVKXReturnCode>001007</TVKXReturnCode>", "\t\t<CmdStatus>Declined</CmdStatus>",
                     "\t\t<TextResponse>No</TextResponse>", "\t\t<UserTraceData>T1</UserTraceData>",
                     "\t</CmdResponse>"}));
}

TEST(CmdResponse, ValuesGoInAsTheyAreWithoutEscapingOrTrimming) {
    CCmdResponse response;
    // The ampersand, the angle brackets and the outer blanks must all come out as given, in the
    // text and in the trace alike. A change that escaped them would alter what the clients
    // receive.
    EXPECT_EQ(response.BuildDocument(8888, "E", " a<b>&c ", "<POS & 1>"),
              Document("Server", "008888", "Error", " a<b>&c ", "<POS & 1>"));
}

struct CodeCase {
    int code;
    const char* written;
};

class ReturnCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ReturnCodeTest, IsWrittenInSixDigits) {
    CCmdResponse response;
    // The returned text is not needed, as the build leaves the six-digit form in m_strCode.
    response.BuildFragment(GetParam().code, "S", "", "");
    EXPECT_EQ(response.m_strCode, GetParam().written);
}

// The values run from 0 to 999999, the largest number that fits six digits. Shorter ones are
// padded on the left, so 7 becomes 000007, and 100201 stays as it is.
INSTANTIATE_TEST_SUITE_P(Codes, ReturnCodeTest,
                         ::testing::Values(CodeCase{0, "000000"}, CodeCase{7, "000007"}, CodeCase{1007, "001007"},
                                           CodeCase{8888, "008888"}, CodeCase{100201, "100201"},
                                           CodeCase{500000, "500000"}, CodeCase{999999, "999999"}));

struct StatusCase {
    const char* letter;
    const char* word;
};

class StatusWordTest : public ::testing::TestWithParam<StatusCase> {};

// The argument counts only as a whole and in upper case. A comparison of the first character alone
// would wrongly turn AA or Approved into an approval.
TEST_P(StatusWordTest, ComparesTheWholeLetterWithCase) {
    CCmdResponse response;
    response.BuildDocument(0, GetParam().letter, "", "");
    EXPECT_EQ(response.m_strStatus, GetParam().word) << '"' << GetParam().letter << '"';
}

// A, D and S have words of their own. E gives Error, and so does whatever is not recognised, the
// empty string included, so an unknown letter never reads as approved.
INSTANTIATE_TEST_SUITE_P(Letters, StatusWordTest,
                         ::testing::Values(StatusCase{"A", "Approved"}, StatusCase{"D", "Declined"},
                                           StatusCase{"S", "Success"}, StatusCase{"E", "Error"},
                                           StatusCase{"a", "Error"}, StatusCase{"X", "Error"},
                                           StatusCase{"", "Error"}, StatusCase{"AA", "Error"},
                                           StatusCase{"Approved", "Error"}));

// ---- error replies ----------------------------------------------------------

struct ErrorCase {
    int code;
    int written;  // the code after the reply: 8888 for one without a text
    std::string text;
    int state = 0;  // other than 0: the reply of an entry that ended in this state
};

// gtest calls this to name a case in its messages. The state is added because several cases share
// code 1000 and differ only in their state.
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.code;
    if (c.state != 0) *os << " in state " << c.state;
}

class ErrorReplyTest : public ::testing::TestWithParam<ErrorCase> {};

// The record starts out as a secure request with a key block, yet the reply must be a clear frame.
// The case then checks the returned text, the stored reply, the final code and the mode.
TEST_P(ErrorReplyTest, HasTheCodesFixedTextInClear) {
    const ErrorCase& c = GetParam();
    CRequest r;
    r.m_nMode = RM_SECURE;
    r.m_strKeyBlock = "00AA";  // an error reply never uses it
    r.m_nResultCode = c.code;
    r.m_nState = c.state;
    r.m_strUserTraceData = "Lane 3";
    // Present in every case, so a code other than 4003 that let this text into its reply would
    // fail.
    r.m_strErrorText = "no route[InternetConnect]";  // the text of 4003 alone
    // SendErrorResponse works from the result code alone, while SendStateErrorResponse first
    // derives the code from the state the entry ended in.
    const std::string reply = c.state == 0 ? r.SendErrorResponse() : r.SendStateErrorResponse();
    // Room for six digits and the terminating zero.
    char code[8];
    std::snprintf(code, sizeof code, "%06d", c.written);
    EXPECT_EQ(reply, ClearFrame(Document("Server", code, "Error", c.text, "Lane 3")));
    EXPECT_EQ(r.GetReply(), reply);
    // The record keeps the code that was really sent. A timed-out entry that came in with 1000
    // holds 1007 afterwards, and a code without a text holds 8888.
    EXPECT_EQ(r.m_nResultCode, c.written);
    EXPECT_EQ(r.m_nMode, RM_CLEAR);
}

// This name closes every error text and is joined on without a separator, so the timeout text runs
// straight into it.
const std::string P = "FDMS Concord";
// Leads the texts of the field codes, from 100201 to 100241; the codes below that range do not
// have it.
const std::string F = "Invalid Field - ";

// State 0 sends these through SendErrorResponse. Full stops belong to the single texts and are
// compared as well: 1007 and 4006 have none before the processor's name.
INSTANTIATE_TEST_SUITE_P(
    Fixed, ErrorReplyTest,
    ::testing::Values(ErrorCase{1003, 1003, "Invalid Command Format." + P},
                      ErrorCase{1007, 1007, "Timeout on Response" + P}, ErrorCase{1010, 1010, "User Abort." + P},
                      ErrorCase{4001, 4001, "Unable To Parse Concord Response." + P},
                      ErrorCase{4004, 4004, "Weak Encryption Request NOT supported." + P},
                      ErrorCase{4005, 4005, "Clear Text Request NOT supported." + P},
                      ErrorCase{4006, 4006, "Old Client NOT Supported" + P},
                      ErrorCase{4010, 4010, "Unrecognized Request Format." + P},
                      ErrorCase{4011, 4011, "Error occured while decrypting request." + P},
                      ErrorCase{4017, 4017, "Invalid Check Digit. Check Acct Number." + P},
                      ErrorCase{4018, 4018, "Merchant ID Missing." + P},
                      ErrorCase{4019, 4019, "TStream Type Missing." + P},
                      ErrorCase{4022, 4022, "Invoice Number Missing." + P},
                      ErrorCase{4023, 4023, "Data MUST BE MICR (Magnetic or Manual)." + P},
                      ErrorCase{4024, 4024,
                                "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Quorlan!" + P},
                      ErrorCase{4025, 4025, "Reference Number Missing." + P},
                      ErrorCase{4027, 4027, "Quorlan is Being Requested to ShutDown Restart Quorlan!" + P},
                      ErrorCase{8888, 8888, "Error to be defined." + P}));

// Each text is the prefix, the field and the processor's name, so 100204 reads as the prefix
// followed by Account Number. The range has gaps; 100202 and 100227, for example, are answered as
// undefined in the cases further down.
INSTANTIATE_TEST_SUITE_P(
    Fields, ErrorReplyTest,
    ::testing::Values(ErrorCase{100201, 100201, F + "Transaction Type" + P},
                      ErrorCase{100204, 100204, F + "Account Number" + P},
                      ErrorCase{100205, 100205, F + "Expiration Date" + P},
                      ErrorCase{100206, 100206, F + "Auth Code" + P},
                      ErrorCase{100208, 100208, F + "Auth Amount" + P},
                      ErrorCase{100209, 100209, F + "Cash Back Amount" + P},
                      ErrorCase{100210, 100210, F + "Gratuity Amount" + P},
                      ErrorCase{100211, 100211, F + "Purchase Amount" + P},
                      ErrorCase{100212, 100212, F + "Mag Stripe" + P}, ErrorCase{100213, 100213, F + "Pin Block" + P},
                      ErrorCase{100214, 100214, F + "DervdKey" + P}, ErrorCase{100215, 100215, F + "State Code" + P},
                      ErrorCase{100218, 100218, F + "Routing #" + P},
                      ErrorCase{100219, 100219, F + "Invalid TranCode." + P},
                      ErrorCase{100221, 100221, F + "TStream Type." + P},
                      ErrorCase{100224, 100224, F + "MICR Input Type" + P},
                      ErrorCase{100226, 100226, F + "Sequence Number" + P},
                      ErrorCase{100228, 100228, F + "Card Type" + P},
                      ErrorCase{100229, 100229, F + "Voucher No" + P}, ErrorCase{100230, 100230, F + "Tax Amount" + P},
                      ErrorCase{100239, 100239, F + "Item Code" + P},
                      ErrorCase{100240, 100240, F + "Item Quantity" + P},
                      ErrorCase{100241, 100241, F + "Unit Cost" + P}));

// An entry that ended without the processor's answer: the one mapping from
// its state to its code, for the session's replies and the reversal
// worker's log alike. A not-sent entry keeps the code it was given.
INSTANTIATE_TEST_SUITE_P(
    States, ErrorReplyTest,
    ::testing::Values(ErrorCase{1000, 1010, "User Abort." + P, RS_CANCELLED},
                      ErrorCase{1000, 1007, "Timeout on Response" + P, RS_TIMED_OUT},
                      ErrorCase{1000, 4003, "no route[InternetConnect]" + P, RS_FAILED},
                      ErrorCase{4027, 4027, "Quorlan is Being Requested to ShutDown Restart Quorlan!" + P, RS_NOT_SENT},
                      ErrorCase{4024, 4024,
                                "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Quorlan!" + P,
                                RS_NOT_SENT}));

// Codes without a text of their own, gaps of the field range included, are
// answered as 8888 without the field prefix.
INSTANTIATE_TEST_SUITE_P(
    Undefined, ErrorReplyTest,
    ::testing::Values(ErrorCase{0, 8888, "Error to be defined." + P}, ErrorCase{1000, 8888, "Error to be defined." + P},
                      ErrorCase{4020, 8888, "Error to be defined." + P},
                      ErrorCase{100202, 8888, "Error to be defined." + P},
                      ErrorCase{100227, 8888, "Error to be defined." + P},
                      ErrorCase{100200, 8888, "Error to be defined." + P},
                      ErrorCase{100242, 8888, "Error to be defined." + P},
                      ErrorCase{-1, 8888, "Error to be defined." + P}));

TEST(ErrorReply, CommunicationErrorShowsThePrintableErrorText) {
    CRequest r;
    r.m_nResultCode = 4003;
    // Mixes line breaks, a tab and bytes from both edges of the accepted range into a readable
    // message.
    r.m_strErrorText = "Cannot\r\n\tconnect \x01\x19\x1A\x7F\x80\xFF" "(12029)";
    r.SendErrorResponse();
    // Bytes 1A and 7F stay, while 01, 19, 80, FF, the line break and the tab go. Dropped bytes
    // leave no blank behind, so Cannot and connect are joined; the blank after connect was in the
    // input.
    EXPECT_EQ(r.GetReply(), ClearFrame(Document("Server", "004003", "Error",
                                                "Cannotconnect \x1A\x7F(12029)FDMS Concord", "")));
    EXPECT_EQ(r.m_nResultCode, 4003);
}

TEST(ErrorReply, CommunicationErrorOfControlCharactersOnlyShowsTheProcessorName) {
    CRequest r;
    r.m_nResultCode = 4003;
    // Each byte here is dropped, which leaves an empty error text in front of the processor's
    // name. The reply still goes out as a complete document.
    r.m_strErrorText = "\r\n\t\r\n";
    r.SendErrorResponse();
    EXPECT_EQ(r.GetReply(), ClearFrame(Document("Server", "004003", "Error", "FDMS Concord", "")));
}

TEST(ErrorReply, TimeoutOfAnAcceptedRequestGoesOutInClearWithItsTrace) {
    CRequest r;
    // Secure mode and a kind make this a request that had passed acceptance; the reply must
    // nevertheless switch the mode to clear.
    r.m_nMode = RM_SECURE;
    r.m_nKind = 1;
    r.m_nResultCode = 1007;
    r.m_strUserTraceData = "POS<7>&";
    const std::string reply = r.SendErrorResponse();
    // Stops the test on a short reply, since substr and back below need these bytes to be there.
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply.substr(0, 5), "\x1C" "000\x02");
    EXPECT_EQ(reply.back(), '\x03');
    EXPECT_NE(reply.find("<TextResponse>Timeout on ResponseFDMS Concord</TextResponse>\r\n"), std::string::npos);
    // The trace returns to the client exactly as it was sent, with its reserved characters
    // unescaped.
    EXPECT_NE(reply.find("<UserTraceData>POS<7>&</UserTraceData>"), std::string::npos);
    EXPECT_NE(reply.find("<ResponseOrigin>Server</ResponseOrigin>"), std::string::npos);
    EXPECT_EQ(r.m_nMode, RM_CLEAR);
}

}  // namespace
