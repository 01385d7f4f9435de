// The deployment's secrets: what the settings file's values may be, and the
// shift the clients apply to a key material before hashing it.
#include "foundation/deployment_secrets.h"

#include <pwd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "crypto/crypto_fixture.h"
#include "platform/error_texts.h"
#include "support/temp_dir.h"

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

namespace {

// Three groups of tests run the secrets code from the outside in value-driven tables. The first
// passes bytes straight to ShiftMaterial; the other two write a settings file, call Load on a
// fresh CDeploymentSecrets and look at the result, the members it filled, the error code, the
// explanation and the log. The file at TestPlaces().SettingsFile() is shared by the whole program,
// so each Load test puts it into the state it needs first, and the file mode test replaces it
// afterwards.
struct ShiftCase {
    const char* name;
    Bytes material;
    std::uint8_t even, odd;
    Bytes shifted;  // worked out by hand
};
// GoogleTest finds this overload through the type's namespace and prints the case's name instead
// of a dump of the struct's bytes.
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class ShiftMaterialTest : public ::testing::TestWithParam<ShiftCase> {};

}  // namespace

// Positions count from 0: the first byte takes the even addend, the second the odd one. The sum is
// kept to eight bits, and a sum of 0 is turned into 1.
TEST_P(ShiftMaterialTest, MovesEachByteByItsPositionsAddendAndNeverLeavesAZero) {
    EXPECT_EQ(ShiftMaterial(GetParam().material, GetParam().even, GetParam().odd), GetParam().shifted);
}

// With the addends 7 and 250, 0xF9 + 7 and 0x06 + 250 both reach 256, wrap to 0 and become 1,
// while 0x0A + 250 is 260 and leaves 4. The lambda turns each name into part of the test's name,
// so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShiftMaterialTest,
    ::testing::Values(
        // Nothing added: a 0 still becomes 1, and a 1 stays 1.
        ShiftCase{"NoAddend", {0x00, 0x01, 0xFF, 0x00}, 0, 0, {0x01, 0x01, 0xFF, 0x01}},
        // 0xFF + 1 and 0x01 + 0xFF wrap to 0, hence 1; 0x02 + 0xFF wraps to 1.
        ShiftCase{"WrapsOntoZero",
                  {0xFF, 0x01, 0xFE, 0x02, 0x00, 0x00},
                  1, 255,
                  {0x01, 0x01, 0xFF, 0x01, 0x01, 0xFF}},
        ShiftCase{"TheClientsUsualAddends",
                  {0xF9, 0x06, 0xF8, 0x05, 0x00, 0x0A},
                  7, 250,
                  {0x01, 0x01, 0xFF, 0xFF, 0x07, 0x04}},
        // The same byte meets each addend by its position, not by its value.
        ShiftCase{"ParityOfThePosition", {0xF0, 0xE0, 0xE0, 0xF0}, 0x10, 0x20, {0x01, 0x01, 0xF0, 0x10}},
        ShiftCase{"Empty", {}, 7, 250, {}}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.name); });

namespace {

struct ValueCase {
    const char* name;
    // A std::string and not a char pointer, so that a value can hold a NUL byte.
    std::string login;  // the login material's value, the rest of the file good
    std::string even;   // the even addend's value
    const char* faulty;  // the setting named as at fault; null: the file is taken
    Bytes loginBytes;
    std::uint8_t evenAddend;
};
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class SecretsValueTest : public ::testing::TestWithParam<ValueCase> {};

}  // namespace

// A good value is checked through the members, a bad one through the code, the log line and the
// text, and both texts must name the setting at fault.
TEST_P(SecretsValueTest, TakesHexOfEitherCaseAndDecimalAddendsAndNothingElse) {
    const ValueCase& c = GetParam();
    // The install material and the odd addend are the same good values in each case, so a refusal
    // can come only from the login value or the even addend.
    WritePrivateFileText(TestPlaces().SettingsFile(), "LoginKeyMaterial=" + c.login + "\nInstallKeyMaterial=00FF\n" +
                                                   "EvenPositionAddend=" + c.even + "\nOddPositionAddend=9\n");
    CDeploymentSecrets secrets;
    std::uint32_t code = 0;
    std::string why;
    bool ok = false;
    const Lines lines = LogLinesOf([&] { ok = secrets.Load(code, why); });
    // Fatal on a mismatch, because the rest depends on it: past the early return c.faulty is known
    // not to be null and can be made into a string.
    ASSERT_EQ(ok, c.faulty == nullptr);
    if (ok) {
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(secrets.m_loginMaterial, c.loginBytes);
        // The leading 00 must survive as a byte of its own, so the material cannot be handled as
        // NUL-terminated text.
        EXPECT_EQ(secrets.m_installMaterial, (Bytes{0x00, 0xFF}));
        EXPECT_EQ(secrets.m_evenAddend, c.evenAddend);
        EXPECT_EQ(secrets.m_oddAddend, 9);
        return;
    }
    const std::string setting = c.faulty;
    EXPECT_EQ(code, platform::ERROR_KEY_SETTING_INVALID);
    // Comparing the whole list also proves that one fault writes exactly one line.
    EXPECT_EQ(lines, Lines{"Crypto key setting " + setting + " is missing or not valid"});
    EXPECT_EQ(why, "the key setting " + setting + " in " + TestPlaces().SettingsFile() +
                       " is missing or not valid");
}

// An addend has at most three digits: "007" is taken as 7, but "0007" is refused although its
// value is the same. NulInside passes the length 4 explicitly; without it the string would end at
// the first NUL and become "AB", which is good hex. OddLength has three digits, so its last byte
// would be half a byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, SecretsValueTest,
    ::testing::Values(ValueCase{"UpperCase", "ABCDEF12", "7", nullptr, {0xAB, 0xCD, 0xEF, 0x12}, 7},
                      ValueCase{"LowerCase", "abcdef12", "7", nullptr, {0xAB, 0xCD, 0xEF, 0x12}, 7},
                      ValueCase{"MixedCase", "aBcD09", "7", nullptr, {0xAB, 0xCD, 0x09}, 7},
                      ValueCase{"AddendZero", "00", "0", nullptr, {0x00}, 0},
                      ValueCase{"AddendWithLeadingZeros", "00", "007", nullptr, {0x00}, 7},
                      ValueCase{"Addend255", "00", "255", nullptr, {0x00}, 255},
                      ValueCase{"LetterPastF", "0g", "7", "LoginKeyMaterial", {}, 0},
                      ValueCase{"HexPrefix", "0x12", "7", "LoginKeyMaterial", {}, 0},
                      ValueCase{"SpaceInside", "AB CD", "7", "LoginKeyMaterial", {}, 0},
                      ValueCase{"NulInside", std::string("AB\0\0", 4), "7", "LoginKeyMaterial", {}, 0},
                      ValueCase{"NotAscii", "\xC1\xE1", "7", "LoginKeyMaterial", {}, 0},
                      ValueCase{"OddLength", "ABC", "7", "LoginKeyMaterial", {}, 0},
                      ValueCase{"AddendOfFourDigits", "00", "0007", "EvenPositionAddend", {}, 0},
                      ValueCase{"AddendWithSign", "00", "+7", "EvenPositionAddend", {}, 0}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST(DeploymentSecrets, AMissingFileSaysWhichFileCannotBeRead) {
    // Removing a file that is already gone is no error here, so the test does not depend on what
    // ran before it.
    std::filesystem::remove(TestPlaces().SettingsFile());
    CDeploymentSecrets secrets;
    std::uint32_t code = 0;
    std::string why;
    const Lines lines = LogLinesOf([&] { EXPECT_FALSE(secrets.Load(code, why)); });
    EXPECT_EQ(code, platform::ERROR_KEY_SETTINGS_UNREADABLE);
    // The ending is the system's own text for a missing file. The log line and the explanation
    // below carry the same facts but begin differently, so they are compared separately.
    EXPECT_EQ(lines, Lines{"Crypto key settings file " + TestPlaces().SettingsFile() +
                           " cannot be read: No such file or directory"});
    EXPECT_EQ(why, "the key settings file " + TestPlaces().SettingsFile() +
                       " cannot be read: No such file or directory");
}

namespace {

const std::string kGoodSecrets =
    "LoginKeyMaterial=0123456789ABCDEF0123456789ABCDEF\nInstallKeyMaterial=00FF\nEvenPositionAddend=7\n"
    "OddPositionAddend=9\n";

// One owner and permission setting for a file whose content is good, so the outcome depends on the
// mode and the owner alone.
struct FileModeCase {
    const char* name;
    unsigned mode;
    bool foreign;  // owned by another user (only root can arrange it)
    bool taken;
};
void PrintTo(const FileModeCase& c, std::ostream* os) { *os << c.name; }

class SecretsFileModeTest : public ::testing::TestWithParam<FileModeCase> {};

}  // namespace

TEST_P(SecretsFileModeTest, AFileOtherUsersCouldReadOrChangeOrOwnIsRefusedWithTheCommandThatMendsIt) {
    const FileModeCase& c = GetParam();
    // Changing a file's owner needs root, so without it this case is skipped rather than failed.
    if (c.foreign && ::geteuid() != 0) GTEST_SKIP() << "only root can make a file another user's";
    const std::string file = TestPlaces().SettingsFile();
    WritePrivateFileText(file, kGoodSecrets);
    // Set after the write and by chmod, which the process's umask does not alter, so the file has
    // exactly the mode of the case.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.foreign) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    CDeploymentSecrets secrets;
    std::uint32_t code = 0;
    std::string why;
    const bool ok = secrets.Load(code, why);
    // The good file is put back before the first assertion on the result, since a failed ASSERT
    // leaves the test at once. Renaming a new file over the old one replaces its owner and mode
    // along with its content.
    WritePrivateFileText(TestPlaces().SettingsFile() + ".tmp", kGoodSecrets);
    std::filesystem::rename(TestPlaces().SettingsFile() + ".tmp", file);  // the next test finds a good file
    ASSERT_EQ(ok, c.taken) << why;
    if (ok) {
        EXPECT_TRUE(secrets.m_strUnsafeFileText.empty());
        return;
    }
    // The same code as for a missing file; the explanation and m_strUnsafeFileText tell the two
    // apart.
    EXPECT_EQ(code, platform::ERROR_KEY_SETTINGS_UNREADABLE);
    EXPECT_NE(why.find(file), std::string::npos) << why;
    // rfind from position 0 is a test for a prefix: the text must begin with the file's path.
    EXPECT_EQ(secrets.m_strUnsafeFileText.rfind(file + ": ", 0), 0u) << secrets.m_strUnsafeFileText;
    // Another user's file: only its owner can be mended, and chmod cannot.
    const std::string command =
        c.foreign ? "as root, chown " + std::string(::getpwuid(::geteuid())->pw_name) + " " : "chmod 600 ";
    EXPECT_NE(secrets.m_strUnsafeFileText.find(command + file), std::string::npos) << secrets.m_strUnsafeFileText;
    // The other command must be absent, so the reader gets one remedy, the one that fits the case.
    EXPECT_EQ(secrets.m_strUnsafeFileText.find(c.foreign ? "chmod" : "chown"), std::string::npos)
        << secrets.m_strUnsafeFileText;
    // A refused file must leave no material behind in the object, even though its values were
    // good.
    EXPECT_TRUE(secrets.m_loginMaterial.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretsFileModeTest,
    ::testing::Values(FileModeCase{"Private", 0600, false, true}, FileModeCase{"ReadOnlyForItsOwner", 0400, false, true},
                      FileModeCase{"GroupReadable", 0640, false, false},
                      FileModeCase{"OthersReadable", 0604, false, false},
                      FileModeCase{"GroupWritable", 0620, false, false},
                      FileModeCase{"AnotherUsersPrivateFile", 0600, true, false}),
    [](const ::testing::TestParamInfo<FileModeCase>& info) { return std::string(info.param.name); });
