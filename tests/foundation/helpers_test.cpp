#include "foundation/helpers.h"

#include <gtest/gtest.h>

struct TextCase {
    const char* input;
    bool valid;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class AmountTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(AmountTest, FollowsTheTwoDecimalRule) {
    EXPECT_EQ(IsValidAmount(GetParam().input), GetParam().valid) << '"' << GetParam().input << '"';
}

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

TEST(EnvelopeTest, FramesTheBodyByteForByte) {
    EXPECT_EQ(BuildEnvelope("ABC", true), std::string("\x1C" "200\x02" "ABC\x03"));
    EXPECT_EQ(BuildEnvelope("ABC", false), std::string("\x1C" "000\x02" "ABC\x03"));
    EXPECT_EQ(BuildEnvelope("", false).size(), 6u);
    const std::string withNul("a\0b", 3);
    EXPECT_EQ(BuildEnvelope(withNul, false).substr(5, 3), withNul);
}

TEST(TextHelpersTest, IntToStrWritesDecimalWithSign) {
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(8), "8");
    EXPECT_EQ(IntToStr(-42), "-42");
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
    CTokenMap tokens{{99, "stale"}};
    EXPECT_EQ(SplitToMap(';', GetParam().text, tokens), GetParam().result);
    EXPECT_EQ(tokens, GetParam().tokens) << '"' << GetParam().text << '"';
}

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
    EXPECT_EQ(GetToken(tokens, 0), "");
}

TEST(TextHelpersTest, SafeMidAndMidFromStopAtTheEnd) {
    EXPECT_EQ(SafeMid("abcdef", 4, 10), "ef");
    EXPECT_EQ(SafeMid("abcdef", 1, 2), "bc");
    EXPECT_EQ(SafeMid("abc", 3, 1), "");
    EXPECT_EQ(SafeMid("abc", 7, 1), "");
    EXPECT_EQ(SafeMid("abc", 0, 0), "");
    EXPECT_EQ(MidFrom("abc", 1), "bc");
    EXPECT_EQ(MidFrom("abc", 3), "");
    EXPECT_EQ(MidFrom("abc", 10), "");
}

TEST(StateFlagTest, StartsFalse) {
    CStateFlag flag;
    EXPECT_FALSE(flag.m_bState);
}
