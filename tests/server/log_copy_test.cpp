// The logged copy of what a lane sent: masks that follow the fields, and
// control bytes written out so that no lane can write a line of its own.
#include <gtest/gtest.h>

#include "server/reply_text.h"

namespace {

// The hex escapes in this file are often cut into two literals, as in "\x1C" "2". A hex escape
// takes every hex digit that follows it, so "\x1C2" would be read as one number instead of the
// separator and the digit.
const std::string FS = "\x1C";

// `name` becomes the last part of the test's name, `text` goes in as the lane sent it and `logged`
// is the whole expected result. Both texts are std::string, so they can hold a NUL when built with
// an explicit length, as DeleteTabAndNul does with its 6 bytes.
struct CopyCase {
    const char* name;
    std::string text;
    std::string logged;
};
// GoogleTest finds this by the argument's namespace, so it has to stay beside CopyCase. Without it
// a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// Three empty fixtures, one for each function under test: a TEST_P runs with the tables
// instantiated for its own fixture, so separate types keep the three tables apart.
class MaskFieldsTest : public ::testing::TestWithParam<CopyCase> {};
class EscapeTest : public ::testing::TestWithParam<CopyCase> {};
class EscapeDocumentTest : public ::testing::TestWithParam<CopyCase> {};

// GoogleTest accepts only letters, digits and underscores here and wants each name once in a
// suite, so a new case needs a name without blanks or dashes.
std::string CaseName(const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; }

}  // namespace

TEST_P(MaskFieldsTest, NoRunMovesAProtectedValueOutOfItsField) {
    EXPECT_EQ(MaskSecretFields(GetParam().text), GetParam().logged);
}

// Each mask is as long as what it hides. In ChallengeRunEndsWithItsField the open \x1E run is
// dropped at the separator, while the \x1F after "Track2=" counts as a byte of the value: 1 + 16 +
// 1 + 4 gives 22 X. In AClosedKeyBlockInsideAnAccount the run goes and 12 + 4 digits remain, but a
// value that held a run does not keep its last four.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskFieldsTest,
    ::testing::Values(
        CopyCase{"ChallengeRunEndsWithItsField", "Memo=a\x1E" + FS + "Track2=\x1F" "4111111111111111=2512",
                 "Memo=a" + FS + "Track2=" + std::string(22, 'X')},
        CopyCase{"KeyBlockRunEndsWithItsField", "Memo=\x11" + FS + "PINBlock=\x12" "123456789ABCDEF",
                 "Memo=" + FS + "PINBlock=XXXXXXXXXXXXXXXX"},
        CopyCase{"KeyInAnyCase", "pinblock=0123456789ABCDEF" + FS + "ACCTNO=4111111111111111",
                 "pinblock=XXXXXXXXXXXXXXXX" + FS + "ACCTNO=XXXXXXXXXXXX1111"},
        CopyCase{"BlanksBeforeTheEquals", "AcctNo =4111111111111111" + FS + "CVVData\t \t=123",
                 "AcctNo =XXXXXXXXXXXX1111" + FS + "CVVData\t \t=XXX"},
        CopyCase{"KeyInsideAnotherValue", "Memo=see DervdKey=FFFF9876543210E00001",
                 "Memo=see DervdKey=XXXXXXXXXXXXXXXXXXXX"},
        CopyCase{"KeySplitByARunInItsField", "Fleet\x11" "00\x12PINBlock=89ABCDEF01234567", "FleetPINBlock=XXXXXXXXXXXXXXXX"},
        CopyCase{"NoKeyWithoutItsEquals", "Memo=AcctNo 4111" + FS + "ExpDate", "Memo=AcctNo 4111" + FS + "ExpDate"},
        CopyCase{"EmptyFieldsKept", FS + FS + "AcctNo=" + FS, FS + FS + "AcctNo=" + FS},
        // Only an account keeps its last four: 12 to 19 digits, nothing else.
        CopyCase{"AccountsOfTwelveAndNineteenDigits", "AcctNo=411111111113" + FS + "AcctNo=6011000000000000004",
                 "AcctNo=XXXXXXXX1113" + FS + "AcctNo=XXXXXXXXXXXXXXX0004"},
        CopyCase{"ElevenOrTwentyDigitsAreNoAccount", "AcctNo=41111111111" + FS + "AcctNo=41111111111111111111",
                 "AcctNo=XXXXXXXXXXX" + FS + "AcctNo=" + std::string(20, 'X')},
        CopyCase{"AValueRunningPastTheAccount", "AcctNo=4111111111111111 code 7373",
                 "AcctNo=" + std::string(26, 'X')},
        CopyCase{"ATrackWhoseAccountIsNoAccount", "Track2=4111111=2512101" + FS + "Track2=;4111111111111111=25",
                 "Track2=" + std::string(15, 'X') + FS + "Track2=" + std::string(20, 'X')},
        CopyCase{"AnOpenKeyBlockInsideAnAccount", "AcctNo=47617390\x11" "01010010", "AcctNo=XXXXXXXX"},
        CopyCase{"AClosedKeyBlockInsideAnAccount", "AcctNo=476173900101\x11" "k\x12" "0010",
                 "AcctNo=" + std::string(16, 'X')}),
    CaseName);

// The bytes that stay are those in MarksStay: 02, 03, 11, 12, 1C, 1E and 1F.
TEST_P(EscapeTest, WritesEveryControlByteButTheFramesMarks) {
    EXPECT_EQ(EscapeControlBytes(GetParam().text), GetParam().logged);
}

// An escaped byte becomes \x{HH} with two upper-case digits, so CR LF is written as \x{0D}\x{0A}
// and the text after it stays on the same log line. The closing brace ends the escape: "\n" before
// "cctNo" gives \x{0A}cctNo, where a bare trailing A would have spelled AcctNo.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTest,
    ::testing::Values(CopyCase{"LineBreaks", "Memo=x\r\n[23:59:59]y", "Memo=x\\x{0D}\\x{0A}[23:59:59]y"},
                      CopyCase{"DeleteTabAndNul", std::string("a\x7F\tb\0c", 6), "a\\x{7F}\\x{09}b\\x{00}c"},
                      CopyCase{"MarksStay", "\x1C" "2\x02\x11k\x12\x1E" "c\x1F\x03", "\x1C" "2\x02\x11k\x12\x1E" "c\x1F\x03"},
                      // What splits lines the Unicode way: NEL in UTF-8 and raw,
                      // U+2028, U+2029, and every other byte from 0x80 up.
                      CopyCase{"HighBytes", "a\xC2\x85" "b\x85" "c\xE2\x80\xA8" "d\xE2\x80\xA9" "e\xFF",
                               "a\\x{C2}\\x{85}b\\x{85}c\\x{E2}\\x{80}\\x{A8}d\\x{E2}\\x{80}\\x{A9}e\\x{FF}"},
                      // No escape's last digit joins the text after it into a key.
                      CopyCase{"AnEscapeSpellsNoKey", "A\x01\n" "cctNo=4111111111111111 X\x0C" "VVData=737",
                               "A\\x{01}\\x{0A}cctNo=4111111111111111 X\\x{0C}VVData=737"}),
    CaseName);

TEST_P(EscapeDocumentTest, KeepsTheDocumentsLayoutAndEscapesTheValues) {
    EXPECT_EQ(EscapeControlBytesInDocument(GetParam().text), GetParam().logged);
}

// Where a break stands decides its fate. Between two tags or after the last one it is layout and
// stays; within a value, within a tag or in text without tags it is escaped. In
// ValueThatBreaksAndOpensATag the break stays because a tag follows at once, so the new line
// starts with <x> and not with the time stamp.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeDocumentTest,
    ::testing::Values(
        CopyCase{"LayoutStays", "\x1C" "000\x02<a>\r\n\t<b>v</b>\r\n</a>\r\n\x03",
                 "\x1C" "000\x02<a>\r\n\t<b>v</b>\r\n</a>\r\n\x03"},
        CopyCase{"ValueWithALineBreak", "<b>x\r\n[23:59:59]y</b>\r\n", "<b>x\\x{0D}\\x{0A}[23:59:59]y</b>\r\n"},
        CopyCase{"ValueWithALineSeparator", "<b>x\xE2\x80\xA8[23:59:59]y</b>\r\n",
                 "<b>x\\x{E2}\\x{80}\\x{A8}[23:59:59]y</b>\r\n"},
        CopyCase{"ValueThatBreaksAndOpensATag", "<b>\r\n<x>[23:59:59]y</b>", "<b>\r\n<x>[23:59:59]y</b>"},
        CopyCase{"LineBreakInsideATag", "<b\r\n[1]>v</b>", "<b\\x{0D}\\x{0A}[1]>v</b>"},
        CopyCase{"TextWithoutTags", "x\ny", "x\\x{0A}y"}),
    CaseName);
