/*
 * Checks how an error code becomes a readable text. MakeErrorInfo looks up a text for the code and
 * adds the name of the failed call in square brackets; a code without a text leaves only the
 * bracketed part. Internet codes (12xxx) and system codes have separate sources of text, and code
 * 12003 also takes in the last server response, which is state shared across calls.
 */
#include "foundation/error_info.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/error_texts.h"

TEST(ErrorInfoTest, CarriesCodeAndText) {
    const CErrorInfo info(10001, "Crypto Not Setup Properly -  ! LF !");
    EXPECT_EQ(info.m_dwCode, 10001u);
    EXPECT_EQ(info.GetErrorText(), "Crypto Not Setup Properly -  ! LF !");
    const CErrorInfo empty;
    EXPECT_EQ(empty.m_dwCode, 0u);
    EXPECT_EQ(empty.GetErrorText(), "");
}

struct InternetCase {
    std::uint32_t code;
    const char* context;
};

void PrintTo(const InternetCase& c, std::ostream* os) { *os << c.code; }

class InternetErrorTextTest : public ::testing::TestWithParam<InternetCase> {};

TEST_P(InternetErrorTextTest, HasAReadableTextFollowedByTheContext) {
    const CErrorInfo info = MakeErrorInfo(GetParam().code, GetParam().context);
    EXPECT_EQ(info.m_dwCode, GetParam().code);
    const std::string suffix = std::string("[") + GetParam().context + "]";
    // Asks for more than five characters of text before the suffix: "[InternetConnect]" has 17, so
    // the whole must exceed 22. It is an ASSERT because the subtraction below would wrap around on
    // a shorter text.
    ASSERT_GT(info.m_strText.size(), suffix.size() + 5) << info.m_strText;
    EXPECT_EQ(info.m_strText.substr(info.m_strText.size() - suffix.size()), suffix);
}

INSTANTIATE_TEST_SUITE_P(ProducedCodes, InternetErrorTextTest,
                         ::testing::Values(InternetCase{12002, "HttpSendRequest"},
                                           InternetCase{12007, "HttpSendRequest"},
                                           InternetCase{12029, "InternetConnect"},
                                           InternetCase{12030, "InternetReadFile"},
                                           InternetCase{12157, "HttpSendRequest"},
                                           InternetCase{12175, "HttpSendRequest"}));

TEST(ErrorInfoTest, InternetCodeWithoutATextGivesOnlyTheSuffix) {
    EXPECT_EQ(MakeErrorInfo(12099, "InternetOpen").m_strText, "[InternetOpen]");
}

TEST(ErrorInfoTest, ExtendedErrorAppendsTheServersReasonBeforeTheSuffix) {
    // The response text is set before the error is built and cleared right after, so that it
    // cannot leak into other tests.
    platform::SetLastResponseInfo("Proxy said no");
    const CErrorInfo info = MakeErrorInfo(12003, "HttpSendRequest");
    platform::SetLastResponseInfo("");
    EXPECT_EQ(info.m_strText, platform::InternetErrorText(12003) + "Proxy said no[HttpSendRequest]");
}

TEST(ErrorInfoTest, SystemCodesUseTheSystemText) {
    EXPECT_EQ(MakeErrorInfo(ECONNREFUSED, "connect").m_strText, std::string(std::strerror(ECONNREFUSED)) + "[connect]");
    EXPECT_EQ(GetSystemErrorText(ENOENT), std::strerror(ENOENT));
    // This code is no errno value, yet it has a text of its own. For the unknown 987654 the result
    // is empty, not a generic "unknown error" phrase.
    EXPECT_EQ(GetSystemErrorText(0x80090016u), "Keyset does not exist");
    EXPECT_EQ(GetSystemErrorText(987654), "");
    EXPECT_EQ(MakeErrorInfo(987654, "x").m_strText, "[x]");
}
