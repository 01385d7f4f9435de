/*
 * Checks MaskLogLine against a table of raw lines and their expected forms. Each row runs as its
 * own named test, which masks a copy in place and compares the whole result, so text that must
 * survive is checked along with text that must go. The rows cover frames opened by \x1C, key
 * blocks between \x11 and \x12, and challenges between \x1E and \x1F, alone and mixed.
 */
#include <gtest/gtest.h>

#include "foundation/logger.h"

struct MaskCase {
    const char* name;
    std::string line;
    std::string masked;
};

// GoogleTest finds this by argument lookup and prints the row's name instead of its control
// characters.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskLogLineTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskLogLineTest, CutsSecretsOutOfTheLine) {
    std::string line = GetParam().line;
    MaskLogLine(line);
    EXPECT_EQ(line, GetParam().masked);
}

// A frame is cut from \x1C to the marker, which stays. With both markers after it, as in "\x1C2 x
// received from a sent to b", the kept tail starts at " sent to ". The row names become test
// names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Lines, MaskLogLineTest,
    ::testing::Values(
        MaskCase{"PlainLineUnchanged", "[10:00:00]Server Startup", "[10:00:00]Server Startup"},
        MaskCase{"EncryptedFrameSentTo", "[10:00:00][\x1C" "200\x02" "ABCDEF0123\x03] sent to 10.0.0.5",
                 "[10:00:00][ Encrypted Msg ] sent to 10.0.0.5"},
        MaskCase{"OldClientFrameReceivedFrom", "[\x1C" "1\x11KEY\x12\x02" "CIPHER\x03] received from 1.2.3.4",
                 "[ Encrypted Msg ] received from 1.2.3.4"},
        MaskCase{"FrameOneIsLookedForFirst", "x\x1C" "2aa\x1C" "1bb sent to y", "x\x1C" "2aa Encrypted Msg ] sent to y"},
        MaskCase{"FrameAtTheStartHasAnEmptyHead", "\x1C" "2secret sent to z", " Encrypted Msg ] sent to z"},
        MaskCase{"FrameWithoutMarkerStays", "[\x1C" "1\x02" "CIPHER\x03]", "[\x1C" "1\x02" "CIPHER\x03]"},
        MaskCase{"FirstMarkerCounts", "\x1C" "2 x received from a sent to b", " Encrypted Msg ] sent to b"},
        MaskCase{"KeyBlockRemoved", "greeting \x11" "0602ABCD\x12 done", "greeting  done"},
        MaskCase{"EveryKeyBlockRemoved", "a\x11k1\x12" "b\x11k2\x12" "c", "abc"},
        MaskCase{"KeyBlockWithoutCloseCutToTheEnd", "a\x11" "k1 b", "a"},
        MaskCase{"CloseBeforeAnyOpenStays", "a\x12" "b\x11" "c", "a\x12" "b"},
        MaskCase{"KeyBlockInTheTextBeforeAFrameIsCut", "t\x11k\x12t\x1C" "2body sent to p", "tt Encrypted Msg ] sent to p"},
        MaskCase{"ChallengeRemoved", "Login Verified.\x1E" "ABCDEF\x1F" "!", "Login Verified.!"},
        MaskCase{"KeyBlockAndChallengeBothRemoved", "\x11pk\x12-\x1E" "ch\x1F-", "--"},
        MaskCase{"FrameTwoWithKeyBlockMasksTheFrameOnly", "h\x1C" "2\x11k\x12 sent to p", "h Encrypted Msg ] sent to p"},
        MaskCase{"MarkerBeforeTheFrameDoesNotKeepIt",
                 "[trace sent to x\x1C" "200\x11KEYHEX\x12\x02" "BODYHEX\x03] sent to 10.0.0.5",
                 "[trace sent to x Encrypted Msg ] sent to 10.0.0.5"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });
