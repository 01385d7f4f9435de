/*
 * Pins how CRequest splits a received envelope into trace, mode, key block and payload. Each table
 * case loads m_strRequestText, runs DecodeEnvelopeText and compares everything the call leaves
 * behind. The separator 0x1C ends the trace and the character after it selects the mode; for an
 * encrypted request the key block is cut out of the text and what follows the first 0x02 is handed
 * on for decryption. The last two tests call ExtractKeyBlock directly, to fix which characters it
 * cuts and what it does when the marks are not a proper pair.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server/request.h"

namespace {

// The wire's marks, spelled out so each case reads as the bytes it is.
const std::string FS = "\x1C";
// Each mark stays in a literal of its own because a hex escape swallows the hex digits that follow
// it: "\x02ABCD" would be one oversized escape, not a mark and four characters.
const std::string STX = "\x02";
const std::string KB = "\x11";
const std::string KE = "\x12";

struct EnvelopeCase {
    // Becomes the test's name suffix, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::string text;
    int mode;
    int code;
    std::string trace;
    std::string keyBlock;
    // The expected return value: true when a payload was found and still has to be decrypted.
    bool awaitsDecryption;
    std::string payload;      // handed to the decryption
    std::string textAfter;    // m_strRequestText once the decode is done
};
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }


class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, DecodesModeCodeTraceAndKeyBlock) {
    const EnvelopeCase& c = GetParam();
    CRequest r;
    r.m_strRequestText = c.text;
    // A leftover value, so that the rejected cases prove the decode empties the payload instead of
    // leaving the caller's old text in it.
    std::string payload = "stale";
    EXPECT_EQ(r.DecodeEnvelopeText(payload), c.awaitsDecryption);
    EXPECT_EQ(r.m_nMode, c.mode);
    // The code alone does not tell success from failure: envelopes ready for decryption carry
    // 4010, as do the ones with an unknown mode. The return value and the mode make the
    // difference.
    EXPECT_EQ(r.m_nResultCode, c.code);
    EXPECT_EQ(r.m_strUserTraceData, c.trace);
    EXPECT_EQ(r.m_strKeyBlock, c.keyBlock);
    // The body start has to be found in the text as it stands after the cut. In
    // KeyBlockBeforeBodyStart the 0x02 is at index 15 on arrival and at 5 once the ten characters
    // of the block are gone, so the payload begins at 6.
    EXPECT_EQ(payload, c.payload);
    // An accepted key block is gone from the stored text, while a request refused for lack of one
    // keeps its text unchanged. KeyBlockAroundBodyStart is refused after the cut, so there the
    // text is already shortened and the key block already set.
    EXPECT_EQ(r.m_strRequestText, c.textAfter);
    EXPECT_EQ(r.m_nKind, 0);
}

const std::string kKey = "0102A4FF";

// The mode is read when at least two characters follow the separator: SeparatorNextToLast ends in
// a lone 2 and gets 4010, not the 4011 of an encrypted request without a key block, whereas an A
// followed by 0x02 is enough for an abort. Mode becomes RM_SECURE once both key block and body
// start are found; until then an encrypted request stays RM_CLEAR.
INSTANTIATE_TEST_SUITE_P(
    Envelopes, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"Empty", "", RM_CLEAR, 4010, "", "", false, "", ""},
        EnvelopeCase{"NoSeparator", "POS-7 hello" + STX, RM_CLEAR, 4010, "POS-7 hello" + STX, "", false, "",
                     "POS-7 hello" + STX},
        // Without a body the whole text is the trace, not only its first field.
        EnvelopeCase{"SeparatorWithoutBody", "POS-7" + FS + "200ABC", RM_CLEAR, 4010, "POS-7" + FS + "200ABC", "",
                     false, "", "POS-7" + FS + "200ABC"},
        EnvelopeCase{"SeparatorLast", "PO" + STX + "S" + FS, RM_CLEAR, 4010, "PO" + STX + "S", "", false, "",
                     "PO" + STX + "S" + FS},
        EnvelopeCase{"SeparatorNextToLast", "PO" + STX + "S" + FS + "2", RM_CLEAR, 4010, "PO" + STX + "S", "", false,
                     "", "PO" + STX + "S" + FS + "2"},
        EnvelopeCase{"Abort", "POS1" + FS + "A00" + STX, RM_ABORT, 4010, "POS1", "", false, "",
                     "POS1" + FS + "A00" + STX},
        EnvelopeCase{"AbortWithOneFurtherCharacter", "POS1" + FS + "A" + STX, RM_ABORT, 4010, "POS1", "", false, "",
                     "POS1" + FS + "A" + STX},
        EnvelopeCase{"ClearTextMode", "T" + FS + "000" + STX + "TStream=Admin", RM_CLEAR, 4005, "T", "", false, "",
                     "T" + FS + "000" + STX + "TStream=Admin"},
        EnvelopeCase{"OldClientMode", "T" + FS + "100" + STX + "x", RM_CLEAR, 4006, "T", "", false, "",
                     "T" + FS + "100" + STX + "x"},
        EnvelopeCase{"WeakEncryptionMode", "T" + FS + "E00" + STX + "x", RM_CLEAR, 4004, "T", "", false, "",
                     "T" + FS + "E00" + STX + "x"},
        EnvelopeCase{"UnknownMode", "T" + FS + "X00" + STX + "x", RM_CLEAR, 4010, "T", "", false, "",
                     "T" + FS + "X00" + STX + "x"},
        EnvelopeCase{"LowerCaseAbortIsUnknown", "T" + FS + "a00" + STX, RM_CLEAR, 4010, "T", "", false, "",
                     "T" + FS + "a00" + STX},
        EnvelopeCase{"EncryptedWithoutKeyBlock", "T" + FS + "200" + STX + "ABCD", RM_CLEAR, 4011, "T", "", false, "",
                     "T" + FS + "200" + STX + "ABCD"},
        EnvelopeCase{"EncryptedWithUnclosedKeyBlock", "T" + FS + "200" + STX + "ABCD" + KB + kKey, RM_CLEAR, 4011,
                     "T", "", false, "", "T" + FS + "200" + STX + "ABCD" + KB + kKey},
        EnvelopeCase{"EncryptedWithCloseBeforeOpen", "T" + FS + "200" + STX + KE + "AB" + KB + "CD", RM_CLEAR, 4011,
                     "T", "", false, "", "T" + FS + "200" + STX + KE + "AB" + KB + "CD"},
        EnvelopeCase{"KeyBlockAfterPayload", "T" + FS + "200" + STX + "C0FFEE" + KB + kKey + KE, RM_SECURE, 4010, "T",
                     kKey, true, "C0FFEE", "T" + FS + "200" + STX + "C0FFEE"},
        EnvelopeCase{"KeyBlockBeforePayload", "T" + FS + "200" + STX + KB + kKey + KE + "C0FFEE", RM_SECURE, 4010,
                     "T", kKey, true, "C0FFEE", "T" + FS + "200" + STX + "C0FFEE"},
        // A key block before the 0x02 costs the payload none of its characters.
        EnvelopeCase{"KeyBlockBeforeBodyStart", "T" + FS + "200" + KB + kKey + KE + STX + "C0FFEE", RM_SECURE, 4010,
                     "T", kKey, true, "C0FFEE", "T" + FS + "200" + STX + "C0FFEE"},
        EnvelopeCase{"KeyBlockRightAfterMode", "T" + FS + "2" + KB + kKey + KE + "00" + STX + "C0FFEE", RM_SECURE,
                     4010, "T", kKey, true, "C0FFEE", "T" + FS + "200" + STX + "C0FFEE"},
        // The block swallowed the body's start: nothing tells where the payload begins.
        EnvelopeCase{"KeyBlockAroundBodyStart", "T" + FS + "200" + KB + "01" + STX + "02" + KE + "C0FFEE", RM_CLEAR,
                     4011, "T", "01" + STX + "02", false, "", "T" + FS + "200C0FFEE"},
        EnvelopeCase{"EmptyKeyBlock", "T" + FS + "200" + STX + KB + KE + "C0FFEE", RM_SECURE, 4010, "T", "", true,
                     "C0FFEE", "T" + FS + "200" + STX + "C0FFEE"},
        // The first 0x02 of the whole text opens the body, even inside the trace.
        EnvelopeCase{"BodyStartInsideTrace", "T" + STX + "R" + FS + "200" + KB + kKey + KE + "C0", RM_SECURE, 4010,
                     "T" + STX + "R", kKey, true, "R" + FS + "200C0", "T" + STX + "R" + FS + "200C0"},
        EnvelopeCase{"EmptyTrace", FS + "200" + STX + "AB" + KB + kKey + KE, RM_SECURE, 4010, "", kKey, true, "AB",
                     FS + "200" + STX + "AB"}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) { return std::string(info.param.name); });

TEST(ExtractKeyBlock, CutsTheFirstBlockAndItsMarksOnly) {
    CRequest r;
    std::string text = "a" + KB + "K1" + KE + "b" + KB + "K2" + KE;
    const auto place = r.ExtractKeyBlock(text);
    // ASSERT rather than EXPECT, because reading place after a failed extraction would dereference
    // an empty optional.
    ASSERT_TRUE(place.has_value());
    // Where the marks stood before the cut.
    EXPECT_EQ(place->open, 1u);
    // Both marks go with the block, so close - open + 1 = 4 characters disappear here. A caller
    // comparing these positions with the shortened text must allow for that shift.
    EXPECT_EQ(place->close, 4u);
    EXPECT_EQ(r.m_strKeyBlock, "K1");
    EXPECT_EQ(text, "ab" + KB + "K2" + KE);
}

TEST(ExtractKeyBlock, WithoutBothMarksLeavesTheTextAndClearsTheBlock) {
    CRequest r;
    r.m_strKeyBlock = "old";
    // The three texts have no mark, an opening mark alone, and both marks in the wrong order. The
    // loop takes each by value because list elements are const and ExtractKeyBlock edits its
    // argument in place.
    for (std::string text : {std::string("plain"), "a" + KB + "K1", "a" + KE + "K1" + KB}) {
        const std::string before = text;
        EXPECT_FALSE(r.ExtractKeyBlock(text).has_value());
        EXPECT_EQ(r.m_strKeyBlock, "");
        EXPECT_EQ(text, before);
    }
}

}  // namespace
