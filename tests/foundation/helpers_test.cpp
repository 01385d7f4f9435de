/*
 * Checks the small text helpers: amount and quantity formats, message framing, splitting, cutting,
 * digit reading and map lookup. Most are table tests, where a case struct holds an input with its
 * expected result, one TEST_P body calls the helper, and the instantiation lists the cases. The
 * helpers are called directly and keep no state between the cases. The tables concentrate on the
 * edges, such as empty text, signs, embedded NUL bytes and numbers too large for their type.
 */
#include "foundation/helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>

// Used by both the amount and the quantity table; valid is the answer the helper should give.
struct TextCase {
    const char* input;
    bool valid;
};

// The quotes make an empty input or a trailing space visible in the output.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class AmountTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(AmountTest, FollowsTheTwoDecimalRule) {
    EXPECT_EQ(IsValidAmount(GetParam().input), GetParam().valid) << '"' << GetParam().input << '"';
}

// An amount needs a point followed by exactly two digits; the part before it may be empty. Minus
// signs pass anywhere before the point, even doubled, but a plus does not. The length is limited
// too, and more tightly with a minus: 123456.78 passes while -12345.67 fails, though both have
// nine characters. "12.5 " has its point in the right place but ends in a space.
INSTANTIATE_TEST_SUITE_P(Amounts, AmountTest,
                         ::testing::Values(TextCase{"0.00", true}, TextCase{".00", true}, TextCase{"12.50", true},
                                           TextCase{"123456.78", true}, TextCase{"-1234.56", true},
                                           TextCase{"1-2.00", true}, TextCase{"--1.00", true},
                                           TextCase{"12", false}, TextCase{"", false},
                                           TextCase{"-12345.67", false}, TextCase{"1234567.89", false},
                                           TextCase{"12.5", false}, TextCase{"12,50", false},
                                           TextCase{"1.2.34", false}, TextCase{"+1.00", false},
                                           TextCase{"12.345", false}, TextCase{"12a.00", false},
                                           TextCase{"12.5 ", false}));

class QuantityTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(QuantityTest, FollowsTheThreeDecimalRule) {
    EXPECT_EQ(IsValidQuantity(GetParam().input), GetParam().valid) << '"' << GetParam().input << '"';
}

// Here exactly three digits must follow the point, so "1.00", which has the form of an amount, is
// no quantity. At most three digits pass before the point in these cases: 123.456 is accepted and
// 1234.567 is not.
INSTANTIATE_TEST_SUITE_P(Quantities, QuantityTest,
                         ::testing::Values(TextCase{"1.000", true}, TextCase{"-1.000", true}, TextCase{"123.456", true},
                                           TextCase{".000", true}, TextCase{"--1.000", true},
                                           TextCase{"1.00", false}, TextCase{"12.50", false},
                                           TextCase{"1234.567", false}, TextCase{"1.0.00", false},
                                           TextCase{"1a.000", false}, TextCase{"000", false}));

struct FormatCase {
    const char* cents;
    const char* formatted;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.cents << '"'; }

class FormatAmountTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatAmountTest, TurnsCentsIntoTwoDecimals) {
    EXPECT_EQ(FormatAmount(GetParam().cents), GetParam().formatted) << '"' << GetParam().cents << '"';
}

// Without a point the text counts cents, so "5" is padded to 0.05 and "1250" becomes 12.50. With
// one point the decimals are filled up or cut, never rounded: 12.999 gives 12.99. A minus or a
// capital C, in front or behind, makes the result negative, and two of them do not cancel out.
// Spaces and a plus are dropped, leading zeros stay, and other characters, a small c among them,
// pass through unchecked.
INSTANTIATE_TEST_SUITE_P(Amounts, FormatAmountTest,
                         ::testing::Values(FormatCase{"", "0.00"}, FormatCase{"1", "0.01"}, FormatCase{"5", "0.05"},
                                           FormatCase{"99", "0.99"}, FormatCase{"100", "1.00"},
                                           FormatCase{"1250", "12.50"}, FormatCase{"12.5", "12.50"},
                                           FormatCase{"12.345", "12.34"}, FormatCase{"12.999", "12.99"},
                                           FormatCase{"-100", "-1.00"}, FormatCase{"100C", "-1.00"},
                                           FormatCase{"C5", "-0.05"}, FormatCase{"--5", "-0.05"},
                                           FormatCase{"C-5", "-0.05"}, FormatCase{"1 00", "1.00"},
                                           FormatCase{"0012", "00.12"}, FormatCase{"+100", "1.00"},
                                           FormatCase{"12.", "12.00"}, FormatCase{"1.2.3", "0.12"},
                                           FormatCase{"x5", "0.x5"}, FormatCase{"c5", "0.c5"}));

// The frames written out byte by byte, as a client reads them.
struct EnvelopeCase {
    // Also becomes the last part of the test name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // A std::string and not a char pointer, because a body may contain a NUL byte.
    std::string body;
    bool encrypted;
    // The expected bytes are 0x1C, three mode digits ("200" encrypted, "000" clear), 0x02, the
    // body and 0x03.
    std::string frame;
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, FramesTheBodyByteForByte) {
    EXPECT_EQ(BuildEnvelope(GetParam().body, GetParam().encrypted), GetParam().frame);
}

// The body letters in the frames are written as hex escapes on purpose: a hex escape takes in all
// hex digits that follow, so "\x02" directly before "ABC" would be read as one number. The case
// with a NUL passes its lengths, 3 and 9, since a literal alone would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Frames, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"Encrypted", "ABC", true, "\x1C\x32\x30\x30\x02\x41\x42\x43\x03"},
        EnvelopeCase{"Clear", "ABC", false, "\x1C\x30\x30\x30\x02\x41\x42\x43\x03"},
        EnvelopeCase{"EmptyClear", "", false, "\x1C\x30\x30\x30\x02\x03"},
        EnvelopeCase{"EmptyEncrypted", "", true, "\x1C\x32\x30\x30\x02\x03"},
        // The frame's own bytes inside a body go out as they are: nothing is
        // escaped, and the closing 0x03 is the builder's, after the body.
        EnvelopeCase{"BodyWithFrameBytes", "\x1C\x02\x03\x11\x12\x1E\x1F", false,
                     "\x1C\x30\x30\x30\x02\x1C\x02\x03\x11\x12\x1E\x1F\x03"},
        EnvelopeCase{"BodyWithModeLikeText", "200", true, "\x1C\x32\x30\x30\x02\x32\x30\x30\x03"},
        EnvelopeCase{"BodyWithNul", std::string("a\0b", 3), false,
                     std::string("\x1C\x30\x30\x30\x02\x61\x00\x62\x03", 9)}),
    [](const ::testing::TestParamInfo<EnvelopeCase>& info) { return std::string(info.param.name); });

TEST(TextHelpersTest, IntToStrWritesDecimalWithSign) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(8), "8");
    EXPECT_EQ(IntToStr(-42), "-42");
    // The smallest int is written as a subtraction because 2147483648 itself does not fit an int.
    EXPECT_EQ(IntToStr(-2147483647 - 1), "-2147483648");
}

struct SplitCase {
    const char* text;
    bool result;
    CTokenMap tokens;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class SplitToMapTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitToMapTest, NumbersTokensFromOne) {
    // The stale entry shows that the map is emptied first, even for the empty text, where the
    // function returns false.
    CTokenMap tokens{{99, "stale"}};
    EXPECT_EQ(SplitToMap(';', GetParam().text, tokens), GetParam().result);
    EXPECT_EQ(tokens, GetParam().tokens) << '"' << GetParam().text << '"';
}

// A separator closes a token and does not open a new one. "2;11;;" therefore gives three tokens,
// the last one empty, and ";" gives a single empty token.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitToMapTest,
    ::testing::Values(SplitCase{"", false, {}}, SplitCase{"x", true, {{1, "x"}}},
                      SplitCase{"2;11;;", true, {{1, "2"}, {2, "11"}, {3, ""}}},
                      SplitCase{"a;b", true, {{1, "a"}, {2, "b"}}}, SplitCase{";", true, {{1, ""}}},
                      SplitCase{";;a", true, {{1, ""}, {2, ""}, {3, "a"}}}));

TEST(TextHelpersTest, GetTokenIsEmptyForAMissingNumber) {
    CTokenMap tokens;
    SplitToMap(';', "x", tokens);
    EXPECT_EQ(GetToken(tokens, 1), "x");
    EXPECT_EQ(GetToken(tokens, 2), "");
    // Numbers start at one, so 0 is missing like 2. The caller cannot tell a missing token from an
    // empty one by this result.
    EXPECT_EQ(GetToken(tokens, 0), "");
}

TEST(TextHelpersTest, SafeMidAndMidFromStopAtTheEnd) {
    // Only two characters remain from position 4, so a count of 10 is cut down to them. A start
    // past the end gives an empty text, where std::string::substr would throw.
    EXPECT_EQ(SafeMid("abcdef", 4, 10), "ef");
    EXPECT_EQ(SafeMid("abcdef", 1, 2), "bc");
    EXPECT_EQ(SafeMid("abc", 3, 1), "");
    EXPECT_EQ(SafeMid("abc", 7, 1), "");
    EXPECT_EQ(SafeMid("abc", 0, 0), "");
    EXPECT_EQ(MidFrom("abc", 1), "bc");
    EXPECT_EQ(MidFrom("abc", 3), "");
    EXPECT_EQ(MidFrom("abc", 10), "");
}

struct EndsCase {
    const char* text;
    // The same count is applied to both ends.
    size_t count;
    const char* left;
    const char* right;
};

void PrintTo(const EndsCase& c, std::ostream* os) { *os << '"' << c.text << "\" " << c.count; }

class TextEndsTest : public ::testing::TestWithParam<EndsCase> {};

TEST_P(TextEndsTest, TakeAtMostCountCharacters) {
    EXPECT_EQ(Left(GetParam().text, GetParam().count), GetParam().left);
    EXPECT_EQ(Right(GetParam().text, GetParam().count), GetParam().right);
}

// The counts 5, 6 and 7 surround the length of "abcdef": from 6 on, both functions return the
// whole text. Spaces count as characters and are not trimmed.
INSTANTIATE_TEST_SUITE_P(Texts, TextEndsTest,
                         ::testing::Values(EndsCase{"abcdef", 2, "ab", "ef"}, EndsCase{"abcdef", 0, "", ""},
                                           EndsCase{"abcdef", 5, "abcde", "bcdef"},
                                           EndsCase{"abcdef", 6, "abcdef", "abcdef"},
                                           EndsCase{"abcdef", 7, "abcdef", "abcdef"}, EndsCase{"", 3, "", ""},
                                           EndsCase{" 12 ", 2, " 1", "2 "}));

struct DigitCase {
    char c;
    bool digit;
};

// The cast through unsigned char prints the byte value, 176 for 0xB0, even where plain char is
// signed.
void PrintTo(const DigitCase& c, std::ostream* os) { *os << static_cast<int>(static_cast<unsigned char>(c.c)); }

class IsDigitTest : public ::testing::TestWithParam<DigitCase> {};

TEST_P(IsDigitTest, OnlyTheTenAsciiDigits) { EXPECT_EQ(IsDigit(GetParam().c), GetParam().digit); }

// Around both ends of '0'..'9', and bytes above 0x7F, which a plain char holds
// as negative numbers.
INSTANTIATE_TEST_SUITE_P(Bytes, IsDigitTest,
                         ::testing::Values(DigitCase{'0', true}, DigitCase{'5', true}, DigitCase{'9', true},
                                           DigitCase{'/', false}, DigitCase{':', false}, DigitCase{'\0', false},
                                           DigitCase{' ', false}, DigitCase{'-', false}, DigitCase{'.', false},
                                           DigitCase{'\xB0', false}, DigitCase{'\xB9', false},
                                           DigitCase{'\xB2', false}, DigitCase{'\xFF', false}));

struct LeadingCase {
    // A std::string so that one case can hold a NUL between "4" and "2", which must end the number
    // at 4.
    std::string text;
    long long value;
};

void PrintTo(const LeadingCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class LeadingValueTest : public ::testing::TestWithParam<LeadingCase> {};

// Reading stops at the first character that is no digit, so a leading sign, space or point gives
// 0. Too large a number is held at LLONG_MAX instead of wrapping: 9223372036854775807 fits
// exactly, and one more gives the same result.
TEST_P(LeadingValueTest, ReadsTheLeadingDigitsOnly) {
    EXPECT_EQ(LeadingValue(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// The amounts of the parser (cents after the points and signs are gone) and
// the cash back of the processor's document go through the same cases.
INSTANTIATE_TEST_SUITE_P(
    Texts, LeadingValueTest,
    ::testing::Values(LeadingCase{"", 0}, LeadingCase{"0", 0}, LeadingCase{"000", 0}, LeadingCase{"1250", 1250},
                      LeadingCase{"0012", 12}, LeadingCase{"12.50", 12}, LeadingCase{"12 50", 12},
                      LeadingCase{"-5", 0}, LeadingCase{"+5", 0}, LeadingCase{" 5", 0}, LeadingCase{"5 ", 5},
                      LeadingCase{".50", 0}, LeadingCase{"12a3", 12}, LeadingCase{"7\xB2", 7},
                      LeadingCase{std::string("4\0" "2", 3), 4}, LeadingCase{"922337203685477580", 922337203685477580LL},
                      LeadingCase{"9223372036854775806", LLONG_MAX - 1}, LeadingCase{"9223372036854775807", LLONG_MAX},
                      LeadingCase{"9223372036854775808", LLONG_MAX}, LeadingCase{"9223372036854775810", LLONG_MAX},
                      LeadingCase{"99999999999999999999999999", LLONG_MAX},
                      LeadingCase{"99999999999999999999.99", LLONG_MAX}));

TEST(TextHelpersTest, FindPointsAtTheStoredValueOrIsNull) {
    const std::map<std::string, std::string> values{{"TranType", "Credit"}, {"Memo", ""}};
    const std::string* tranType = Find(values, "TranType");
    ASSERT_NE(tranType, nullptr);
    // Compares addresses: the result points into the map itself, so it is usable only as long as
    // that entry exists.
    EXPECT_EQ(tranType, &values.at("TranType"));
    // An empty stored value still gives a pointer; only a missing key gives null. Keys must match
    // exactly, in case and in trailing spaces.
    const std::string* memo = Find(values, "Memo");
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(*memo, "");
    EXPECT_EQ(Find(values, "trantype"), nullptr);
    EXPECT_EQ(Find(values, "TranType "), nullptr);
    EXPECT_EQ(Find(values, ""), nullptr);
}

TEST(StateFlagTest, StartsFalse) {
    // Declared without an initialiser, so the false must come from the class itself.
    CStateFlag flag;
    EXPECT_FALSE(flag.m_bState);
}
