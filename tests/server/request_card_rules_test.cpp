/*
 * Pins how CRequest names a card type, checks a check digit and takes numbered line items out of a
 * field map. The first two are static calls on a bare string, so their tests are tables of inputs
 * and expected results run through one-line TEST_P bodies. ValidateLineItems instead writes to the
 * object: it fills m_items, and on failure sets m_nResultCode. The line item tests therefore look
 * at both the returned bool and the record left behind, including what a failed call has already
 * stored.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server/request.h"

namespace {

// A number of the given length that begins with the prefix.
std::string Pan(const std::string& prefix, size_t length) {
    // Each filler digit is its own index modulo ten, so Pan("4", 13) gives 4123456789012. That
    // number's check sum is 51, not a multiple of ten, yet it must be typed VISA: typing takes no
    // account of the check digit. A prefix as long as the length or longer comes back unchanged.
    std::string pan = prefix;
    while (pan.size() < length) pan += static_cast<char>('0' + pan.size() % 10);
    return pan;
}

struct CardCase {
    std::string account;
    const char* type;
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as CardCase. The quotes make an empty account or one with blanks readable in a failure.
void PrintTo(const CardCase& c, std::ostream* os) { *os << '"' << c.account << '"'; }


class CardTypeTest : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardTypeTest, TypesTheNumberByLeadingDigitsAndLength) {
    EXPECT_EQ(CRequest::CardTypeFromPan(GetParam().account), GetParam().type) << '"' << GetParam().account << '"';
}

// Range limits are tested in pairs, so moving a limit by one breaks a case: 3528 and 3589 are DCVR
// at 16 characters, 3527 and 3590 are OTHER. Length counts characters, blanks included, which is
// why the grouped 4111 number passes as a 19-character VISA. Length and prefix must agree: 36 is
// DCVR at 14 characters, while 3600 at 16 is OTHER. In "3 4" followed by twelve ones the leading
// digits stop at the blank, leaving 3, so it is not AMEX although it has 15 characters.
INSTANTIATE_TEST_SUITE_P(
    Numbers, CardTypeTest,
    ::testing::Values(
        // VISA: 13, 16 or 19 characters.
        CardCase{Pan("4", 13), "VISA"}, CardCase{Pan("4", 16), "VISA"}, CardCase{Pan("4", 19), "VISA"},
        CardCase{Pan("4", 15), "OTHER"}, CardCase{Pan("4", 14), "OTHER"}, CardCase{Pan("4", 20), "OTHER"},
        CardCase{"4111 1111 1111 1111", "VISA"},
        // M/C: any 16 beginning 5; 16 beginning 222100 to 272099.
        CardCase{Pan("5", 16), "M/C"}, CardCase{Pan("59", 16), "M/C"}, CardCase{Pan("5", 15), "OTHER"},
        CardCase{Pan("5", 19), "OTHER"}, CardCase{Pan("222100", 16), "M/C"}, CardCase{Pan("272099", 16), "M/C"},
        CardCase{Pan("222099", 16), "OTHER"}, CardCase{Pan("272100", 16), "OTHER"},
        CardCase{Pan("222100", 15), "OTHER"},
        // Only the leading digits of the first six count: "2221 0" is 2221.
        CardCase{"2221 0" + std::string(10, '1'), "OTHER"},
        // AMEX: 15 beginning 34 or 37.
        CardCase{Pan("34", 15), "AMEX"}, CardCase{Pan("37", 15), "AMEX"}, CardCase{Pan("37", 16), "OTHER"},
        CardCase{Pan("35", 15), "OTHER"}, CardCase{"3 4" + std::string(12, '1'), "OTHER"},
        // DCVR beginning 3.
        CardCase{Pan("36", 14), "DCVR"}, CardCase{Pan("30", 14), "OTHER"}, CardCase{Pan("3000", 16), "DCVR"},
        CardCase{Pan("3095", 16), "DCVR"}, CardCase{Pan("3099", 16), "DCVR"}, CardCase{Pan("3100", 16), "OTHER"},
        CardCase{Pan("3527", 16), "OTHER"}, CardCase{Pan("3528", 16), "DCVR"}, CardCase{Pan("3589", 16), "DCVR"},
        CardCase{Pan("3590", 16), "OTHER"}, CardCase{Pan("3600", 16), "OTHER"}, CardCase{Pan("3799", 16), "OTHER"},
        CardCase{Pan("3800", 16), "DCVR"}, CardCase{Pan("3999", 16), "DCVR"}, CardCase{Pan("3528", 15), "OTHER"},
        // DCVR beginning 6: 16 to 19 characters.
        CardCase{Pan("6011", 16), "DCVR"}, CardCase{Pan("6011", 19), "DCVR"}, CardCase{Pan("6011", 15), "OTHER"},
        CardCase{Pan("6011", 20), "OTHER"}, CardCase{Pan("601100", 16), "DCVR"},
        CardCase{Pan("601199", 16), "DCVR"}, CardCase{Pan("601200", 16), "OTHER"},
        CardCase{Pan("601099", 16), "OTHER"}, CardCase{Pan("622125", 16), "OTHER"},
        CardCase{Pan("622126", 16), "DCVR"}, CardCase{Pan("622925", 16), "DCVR"},
        CardCase{Pan("622926", 16), "OTHER"}, CardCase{Pan("623999", 16), "OTHER"},
        CardCase{Pan("624000", 16), "DCVR"}, CardCase{Pan("626999", 16), "DCVR"},
        CardCase{Pan("627000", 16), "OTHER"}, CardCase{Pan("628199", 16), "OTHER"},
        CardCase{Pan("628200", 16), "DCVR"}, CardCase{Pan("628899", 16), "DCVR"},
        CardCase{Pan("628900", 16), "OTHER"}, CardCase{Pan("639999", 16), "OTHER"},
        CardCase{Pan("640000", 16), "DCVR"}, CardCase{Pan("659999", 18), "DCVR"},
        CardCase{Pan("660000", 16), "OTHER"},
        // Nothing else is typed.
        CardCase{"", "OTHER"}, CardCase{Pan("1", 16), "OTHER"}, CardCase{Pan("7", 16), "OTHER"},
        CardCase{"X" + Pan("4", 15), "OTHER"}));

struct LuhnCase {
    std::string account;
    bool valid;
};
void PrintTo(const LuhnCase& c, std::ostream* os) { *os << '"' << c.account << '"'; }


class CheckDigitTest : public ::testing::TestWithParam<LuhnCase> {};

// Position 0 is the last character, and characters at odd positions are doubled. For 79927398713
// the counted values from the right are 3, 2, 7, 7, 9, 6, 7, 4, 9, 9 and 7, which sum to 70, so it
// passes; ending in 0 instead gives 67 and fails.
TEST_P(CheckDigitTest, SumsEveryCharacterFromTheLast) {
    EXPECT_EQ(CRequest::CheckDigitValid(GetParam().account), GetParam().valid) << '"' << GetParam().account << '"';
}

// "4111 1111 1111 1118" has digits worth 34, and 34 - 64 = -30 passes; ending in 1 it is 27 - 64 =
// -37 and fails. " 2" gives 2 - 32 = -30, but "2 " gives 4 - 16 = -12. "1A" is 8 + 2 = 10. The
// empty string has to be refused explicitly, since its sum would be zero, the same sum that lets
// "0" pass.
INSTANTIATE_TEST_SUITE_P(
    Numbers, CheckDigitTest,
    ::testing::Values(LuhnCase{"79927398713", true}, LuhnCase{"79927398710", false},
                      LuhnCase{"4111111111111111", true}, LuhnCase{"4111111111111112", false},
                      LuhnCase{"4012888888881881", true}, LuhnCase{"0", true}, LuhnCase{"", false},
                      // Blanks count their code less '0' (-16), doubled at odd
                      // positions (-32): the grouped form of a good number fails,
                      // and a grouped number passes only when the blanks' -64 leaves
                      // a multiple of ten.
                      LuhnCase{"4111 1111 1111 1111", false}, LuhnCase{"4111 1111 1111 1118", true},
                      // A negative multiple of ten passes too.
                      LuhnCase{" 2", true}, LuhnCase{"2 ", false},
                      // A letter at an even position: 'A' is 17, counted 1 + 7.
                      LuhnCase{"A", false}, LuhnCase{"1A", true}));

class LineItemsTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so items stored by one test do not reach the
    // next.
    CRequest m_request;
};

TEST_F(LineItemsTest, NoItemsPassAndLeaveTheRecordAlone) {
    // An arbitrary earlier code is planted so that a successful validation that resets or
    // overwrites it is caught.
    m_request.m_nResultCode = 1003;
    EXPECT_TRUE(m_request.ValidateLineItems({{"TStream", "Transaction"}}));
    EXPECT_EQ(m_request.m_nResultCode, 1003);
    for (const auto& item : m_request.m_items) EXPECT_TRUE(item.m_strItemCode.empty());
}

// Values are kept as the text received: item 3 is stored at index 2 as C03, 3.500 and -3.999. The
// minus sign shows that a negative unit cost is accepted.
TEST_F(LineItemsTest, AllFiveValidItemsAreStoredInOrder) {
    CPayloadMap fields;
    for (int n = 1; n <= 5; ++n) {
        fields["ItemCode" + std::to_string(n)] = "C0" + std::to_string(n);
        fields["ItemQuantity" + std::to_string(n)] = std::to_string(n) + ".500";
        fields["ItemUnitCost" + std::to_string(n)] = "-" + std::to_string(n) + ".999";
    }
    m_request.m_nResultCode = 1003;
    EXPECT_TRUE(m_request.ValidateLineItems(fields));
    EXPECT_EQ(m_request.m_nResultCode, 1003);
    for (int n = 1; n <= 5; ++n) {
        const CLineItem& item = m_request.m_items[static_cast<size_t>(n - 1)];
        EXPECT_EQ(item.m_strItemCode, "C0" + std::to_string(n));
        EXPECT_EQ(item.m_strQuantity, std::to_string(n) + ".500");
        EXPECT_EQ(item.m_strUnitCost, "-" + std::to_string(n) + ".999");
    }
}

// The presence of ItemCodeN is what makes item N exist. Quantity 3 and unit cost 1 hold junk but
// have no code beside them, so they are neither checked nor stored. Items keep the slot of their
// own number, so item 2 lands at index 1 and the gaps stay empty.
TEST_F(LineItemsTest, ItemsNeedNotBeConsecutiveAndStrayFieldsAreIgnored) {
    const CPayloadMap fields = {{"ItemCode2", "UNL"},      {"ItemQuantity2", "10.000"}, {"ItemUnitCost2", "3.199"},
                                {"ItemQuantity3", "junk"}, {"ItemUnitCost1", "junk"},   {"ItemCode5", "DSL"},
                                {"ItemQuantity5", "1.000"}, {"ItemUnitCost5", "4.000"}};
    EXPECT_TRUE(m_request.ValidateLineItems(fields));
    EXPECT_EQ(m_request.m_items[0].m_strItemCode, "");
    EXPECT_EQ(m_request.m_items[0].m_strUnitCost, "");
    EXPECT_EQ(m_request.m_items[1].m_strItemCode, "UNL");
    EXPECT_EQ(m_request.m_items[2].m_strQuantity, "");
    EXPECT_EQ(m_request.m_items[4].m_strItemCode, "DSL");
}

struct BadItemCase {
    // Also used as the test's name suffix, so it must be unique in the table and hold just
    // letters, digits or underscores.
    const char* name;
    CPayloadMap fields;
    int code;
};
void PrintTo(const BadItemCase& c, std::ostream* os) { *os << c.name; }


class BadLineItemTest : public ::testing::TestWithParam<BadItemCase> {};

TEST_P(BadLineItemTest, TheFirstFailingItemSetsItsCode) {
    CRequest r;
    EXPECT_FALSE(r.ValidateLineItems(GetParam().fields));
    EXPECT_EQ(r.m_nResultCode, GetParam().code);
}

// The checks run in the order code (100239), quantity (100240), unit cost (100241).
// QuantityWithTwoDecimals also lacks a unit cost, yet expects 100240 because the quantity is
// judged first. EmptyCode shows that a code field present but empty counts as a bad item, unlike
// an absent one, which is skipped.
INSTANTIATE_TEST_SUITE_P(
    Items, BadLineItemTest,
    ::testing::Values(
        BadItemCase{"ShortCode", {{"ItemCode1", "AB"}, {"ItemQuantity1", "1.000"}, {"ItemUnitCost1", "1.000"}},
                    100239},
        BadItemCase{"LongCode", {{"ItemCode1", "ABCD"}, {"ItemQuantity1", "1.000"}, {"ItemUnitCost1", "1.000"}},
                    100239},
        BadItemCase{"EmptyCode", {{"ItemCode3", ""}}, 100239},
        BadItemCase{"NoQuantity", {{"ItemCode1", "ABC"}, {"ItemUnitCost1", "1.000"}}, 100240},
        BadItemCase{"QuantityWithTwoDecimals", {{"ItemCode1", "ABC"}, {"ItemQuantity1", "1.00"}}, 100240},
        BadItemCase{"NoUnitCost", {{"ItemCode1", "ABC"}, {"ItemQuantity1", "1.000"}}, 100241},
        BadItemCase{"UnitCostTooLong", {{"ItemCode1", "ABC"}, {"ItemQuantity1", "1.000"}, {"ItemUnitCost1", "1234.567"}},
                    100241},
        // Item 1 passes; item 4's code fails before its quantity is read.
        BadItemCase{"LaterItem",
                    {{"ItemCode1", "ABC"}, {"ItemQuantity1", "1.000"}, {"ItemUnitCost1", "1.000"}, {"ItemCode4", "X"}},
                    100239}),
    [](const ::testing::TestParamInfo<BadItemCase>& info) { return std::string(info.param.name); });

// The suite is named LineItems because GoogleTest does not allow TEST and TEST_F to share a suite
// name, and LineItemsTest is a fixture.
TEST(LineItems, ItemsStoredBeforeTheFailureStayInTheRecord) {
    CRequest r;
    EXPECT_FALSE(r.ValidateLineItems(
        {{"ItemCode1", "ABC"}, {"ItemQuantity1", "1.000"}, {"ItemUnitCost1", "2.000"}, {"ItemCode2", "XY"}}));
    EXPECT_EQ(r.m_items[0].m_strItemCode, "ABC");
    EXPECT_EQ(r.m_items[0].m_strUnitCost, "2.000");
    // The rejected code is in the record too, so it is stored before it is checked. After a false
    // return m_items may hold a partial, unvalidated item.
    EXPECT_EQ(r.m_items[1].m_strItemCode, "XY");
}

}  // namespace
