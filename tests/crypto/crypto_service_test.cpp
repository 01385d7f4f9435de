// The crypto service: its start against the key container and its settings,
// and the operations the login and the sessions use.
#include "foundation/crypto_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include "crypto/crypto_fixture.h"
#include "foundation/config_store.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "platform/cryptoapi.h"
#include "support/capi_client.h"
#include "support/temp_dir.h"

namespace capi = platform::capi;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

namespace {

constexpr char kLoginMaterialHex[] = "5365637265742D4C6F67696E2D4B6579";
constexpr char kInstallMaterialHex[] = "496E7374616C6C2D4D6174657269616C";

std::string Settings(const std::string& login = kLoginMaterialHex, const std::string& install = kInstallMaterialHex,
                     const std::string& even = "7", const std::string& odd = "250") {
    return "# test settings\n"
           "LoginKeyMaterial=" + login + "\n"
           "InstallKeyMaterial = " + install + "\r\n"
           "\n"
           "EvenPositionAddend=" + even + "\n"
           "OddPositionAddend=" + odd + "\n";
}

const Lines kFirstStart = {
    "Trying ::CtAcCt('A')",
    "Failed ('A') with [0x80090016] Keyset does not exist",
    "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
    "Trying ::CryptAcquireContext('B')",
    "Success on Trying ::CryptAcquireContext('B')",
    "Trying ::CtGtUKy('GA')",
    "Failed ('GA') with [0x8009000d] Key does not exist.",
    "Failure is NTE_NO_KEY",
    "Trying ::CryptGenKey('GB')",
    "Success on Trying CryptGenKey('GB')",
};

const Lines kLaterStart = {
    "Trying ::CtAcCt('A')",
    "Success on Trying ::CtAcCt('A')",
    "Trying ::CtGtUKy('GA')",
    "Success on Trying CtGtUKy('GA')",
};

const Lines kDamagedStart = {
    "Trying ::CtAcCt('A')",
    "Failed ('A') with [0x8009000b] Key not valid for use in specified state.",
    "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler",
    "Trying ::CryptAcquireContext('B')",
    "Failed ('B') with [0x8009000f] Object already exists.",
    "Trying ::CryptAcquireContext('C')",
    "Success on Trying ::CryptAcquireContext('C')",
    "Deleted Keyset ...",
    "Trying ::CryptAcquireContext('D')",
    "Success on Trying ::CryptAcquireContext('D')",
    "Trying ::CtGtUKy('GA')",
    "Failed ('GA') with [0x8009000d] Key does not exist.",
    "Failure is NTE_NO_KEY",
    "Trying ::CryptGenKey('GB')",
    "Success on Trying CryptGenKey('GB')",
};

Bytes Shift(const Bytes& material, int even, int odd) {
    Bytes shifted;
    for (std::size_t i = 0; i < material.size(); ++i) {
        const std::uint8_t b = static_cast<std::uint8_t>(material[i] + (i % 2 == 0 ? even : odd));
        shifted.push_back(b == 0 ? 1 : b);
    }
    return shifted;
}

class CryptoServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_crypto.Shutdown();
        std::filesystem::remove_all(TestPlaces().ContainerFile());
        WriteSettings(Settings());
        ASSERT_TRUE(g_configStore.LoadInstallSeed());
    }
    void TearDown() override { g_crypto.Shutdown(); }

    static void WriteSettings(const std::string& text) { WritePrivateFileText(TestPlaces().SettingsFile(), text); }

    static Lines Start(bool& ok) {
        return LogLinesOf([&] { ok = g_crypto.Initialize(); });
    }
    static void Restart() {
        g_crypto.Shutdown();
        ASSERT_TRUE(g_crypto.Initialize());
    }
};

// A started service and a client that knows its public key.
class StartedServiceTest : public CryptoServiceTest {
protected:
    void SetUp() override {
        CryptoServiceTest::SetUp();
        ASSERT_TRUE(g_crypto.Initialize());
        m_client = std::make_unique<CPosCryptoClient>(
            CPosCryptoClient::FromPublicKeyText(g_crypto.GetPublicKeyText()));
        ASSERT_TRUE(m_client->IsValid());
        m_blob = m_client->MakeSimpleBlob(capi::CALG_RC4, m_sessionKey);
    }

    std::string ClientRequestHex(const std::string& text) const {
        return ToHex(Rc4(m_sessionKey, Bytes(text.begin(), text.end())));
    }

    bool Decrypt(const Bytes& blob, const std::string& hex, std::string& text) {
        return g_crypto.DecryptWithSessionKey(blob.data(), static_cast<std::uint32_t>(blob.size()), hex, text);
    }
    bool Encrypt(const Bytes& blob, const std::string& text, std::string& hex) {
        return g_crypto.EncryptWithSessionKey(blob.data(), static_cast<std::uint32_t>(blob.size()), hex, text);
    }

    std::unique_ptr<CPosCryptoClient> m_client;
    const Bytes m_sessionKey = FromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    Bytes m_blob;
};

}  // namespace

// ---- start-up -------------------------------------------------------------------

TEST_F(CryptoServiceTest, FirstStartMakesTheContainerAndLaterStartsFindTheSameKey) {
    bool ok = false;
    EXPECT_EQ(Start(ok), kFirstStart);
    ASSERT_TRUE(ok);
    const std::string text = g_crypto.GetPublicKeyText();
    ASSERT_EQ(text.size(), 298u);
    EXPECT_EQ(text.front(), '\x11');
    EXPECT_EQ(text.back(), '\x12');
    EXPECT_EQ(text.substr(1, 296).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(text.substr(1, 40), "0602000000A40000525341310004000001000100");
    struct stat info{};
    ASSERT_EQ(stat(TestPlaces().ContainerFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_TRUE(g_crypto.Shutdown());
    EXPECT_TRUE(g_crypto.Shutdown()) << "a second shutdown does nothing";
    EXPECT_EQ(Start(ok), kLaterStart);
    ASSERT_TRUE(ok);
    EXPECT_EQ(g_crypto.GetPublicKeyText(), text);
}

TEST_F(CryptoServiceTest, ADamagedContainerIsDeletedAndMadeAgainWithANewKey) {
    bool ok = false;
    Start(ok);
    ASSERT_TRUE(ok);
    const std::string before = g_crypto.GetPublicKeyText();
    g_crypto.Shutdown();
    WriteFileText(TestPlaces().ContainerFile(), "HARVANE KEY CONTAINER 1\nname=somebody else\n");
    EXPECT_EQ(Start(ok), kDamagedStart);
    ASSERT_TRUE(ok);
    EXPECT_EQ(g_crypto.GetPublicKeyText().size(), 298u);
    EXPECT_NE(g_crypto.GetPublicKeyText(), before);
}

// A key container that is there but cannot be read, for a reason other than
// being damaged: the start stops and says why, and the container is kept.
struct UnreadableCase {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& file)> make;
    const char* reason;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableContainerTest : public CryptoServiceTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableContainerTest, StopsTheStartWithTheCauseAndKeepsTheContainer) {
    const UnreadableCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can make a file another user's";
    bool ok = false;
    Start(ok);
    ASSERT_TRUE(ok);
    const std::string keyText = g_crypto.GetPublicKeyText();
    g_crypto.Shutdown();
    const std::string file = TestPlaces().ContainerFile();
    const std::string kept = ReadFileText(file);
    c.make(file);
    const Lines lines = Start(ok);
    EXPECT_FALSE(ok);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Trying ::CtAcCt('A')");
    EXPECT_NE(lines[1].find(c.reason), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "Not Handled When Failure is not NTE_BAD_KEYSET and is not NTE_BAD_KEY_STATE");
    for (const std::string& line : lines) EXPECT_EQ(line.find("Deleted Keyset"), std::string::npos) << line;
    EXPECT_EQ(g_crypto.GetStartFailureBoxText(), "The key container " + file + " cannot be read: " + c.reason);
    EXPECT_NE(g_crypto.GetStartFailureText().find(file), std::string::npos);
    g_crypto.Shutdown();

    // Mended, the same key pair starts again.
    std::filesystem::remove_all(file);
    WritePrivateFileText(file, kept);
    Start(ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(g_crypto.GetPublicKeyText(), keyText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableContainerTest,
    ::testing::Values(
        UnreadableCase{"AFolderInItsPlace", false,
                       [](const std::string& file) {
                           std::filesystem::remove(file);
                           std::filesystem::create_directory(file);
                       },
                       "It is not a regular file."},
        UnreadableCase{"ALinkInItsPlace", false,
                       [](const std::string& file) {
                           std::filesystem::rename(file, file + ".elsewhere");
                           std::filesystem::create_symlink(file + ".elsewhere", file);
                       },
                       "Too many levels of symbolic links"},
        UnreadableCase{"AnotherUsersFile", true,
                       [](const std::string& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
                       "The file belongs to another user."}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

TEST_F(CryptoServiceTest, ThePrivateKeyReachesNeitherTheLogNorTheText) {
    bool ok = false;
    const Lines lines = Start(ok);
    ASSERT_TRUE(ok);
    const std::string container = ReadFileText(TestPlaces().ContainerFile());
    const std::size_t begin = container.find("-----BEGIN PRIVATE KEY-----\n");
    ASSERT_NE(begin, std::string::npos);
    // Any line of the key's text would do; the log holds none of them.
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    for (std::size_t at = container.find('\n', begin) + 1, end; (end = container.find('\n', at)) != std::string::npos;
         at = end + 1) {
        const std::string keyLine = container.substr(at, end - at);
        if (keyLine.rfind("-----", 0) == 0) break;
        EXPECT_EQ(all.find(keyLine), std::string::npos);
        EXPECT_EQ(g_crypto.GetPublicKeyText().find(keyLine), std::string::npos);
    }
}

struct SettingsCase {
    const char* name;
    const char* text;  // null: no settings file
    Lines lines;       // after the exchange key's lines
};

class CryptoSettingsTest : public CryptoServiceTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(CryptoSettingsTest, FailTheStartNamingTheSettingNeverItsValue) {
    if (GetParam().text == nullptr) std::filesystem::remove(TestPlaces().SettingsFile());
    else WriteSettings(GetParam().text);
    bool ok = true;
    const Lines lines = Start(ok);
    EXPECT_FALSE(ok);
    ASSERT_EQ(lines.size(), kFirstStart.size() + GetParam().lines.size());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<long>(kFirstStart.size())), kFirstStart);
    Lines expected = GetParam().lines;
    for (std::string& line : expected) {
        const std::size_t at = line.find("<settings>");
        if (at != std::string::npos) line.replace(at, 10, TestPlaces().SettingsFile());
    }
    EXPECT_EQ(Lines(lines.begin() + static_cast<long>(kFirstStart.size()), lines.end()), expected);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(kLoginMaterialHex), std::string::npos);
        EXPECT_EQ(line.find("ABCDEF12"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CryptoSettingsTest,
    ::testing::Values(
        SettingsCase{"NoFile", nullptr,
                     {"Crypto key settings file <settings> cannot be read: No such file or directory",
                      "Error 277e  The key settings file cannot be read. Attempting to Start 128 bit Crypto"}},
        SettingsCase{"NoLoginMaterial",
                     "InstallKeyMaterial=ABCDEF12\nEvenPositionAddend=1\nOddPositionAddend=2\n",
                     {"Crypto key setting LoginKeyMaterial is missing or not valid",
                      "Error 277f  A key setting is missing or not valid. Attempting to Start 128 bit Crypto"}},
        SettingsCase{"OddLengthHex",
                     "LoginKeyMaterial=ABCDEF123\nInstallKeyMaterial=ABCDEF12\nEvenPositionAddend=1\n"
                     "OddPositionAddend=2\n",
                     {"Crypto key setting LoginKeyMaterial is missing or not valid",
                      "Error 277f  A key setting is missing or not valid. Attempting to Start 128 bit Crypto"}},
        SettingsCase{"NotHex",
                     "LoginKeyMaterial=ABCDEF12\nInstallKeyMaterial=ABCDEFXY\nEvenPositionAddend=1\n"
                     "OddPositionAddend=2\n",
                     {"Crypto key setting InstallKeyMaterial is missing or not valid",
                      "Error 277f  A key setting is missing or not valid. Attempting to Start 128 bit Crypto"}},
        SettingsCase{"EmptyMaterial",
                     "LoginKeyMaterial=ABCDEF12\nInstallKeyMaterial=\nEvenPositionAddend=1\nOddPositionAddend=2\n",
                     {"Crypto key setting InstallKeyMaterial is missing or not valid",
                      "Error 277f  A key setting is missing or not valid. Attempting to Start 128 bit Crypto"}},
        SettingsCase{"AddendAbove255",
                     "LoginKeyMaterial=ABCDEF12\nInstallKeyMaterial=ABCDEF12\nEvenPositionAddend=256\n"
                     "OddPositionAddend=2\n",
                     {"Crypto key setting EvenPositionAddend is missing or not valid",
                      "Error 277f  A key setting is missing or not valid. Attempting to Start 128 bit Crypto"}},
        SettingsCase{"NegativeAddend",
                     "LoginKeyMaterial=ABCDEF12\nInstallKeyMaterial=ABCDEF12\nEvenPositionAddend=1\n"
                     "OddPositionAddend=-2\n",
                     {"Crypto key setting OddPositionAddend is missing or not valid",
                      "Error 277f  A key setting is missing or not valid. Attempting to Start 128 bit Crypto"}},
        SettingsCase{"GivenTwice",
                     "LoginKeyMaterial=ABCDEF12\nInstallKeyMaterial=ABCDEF12\nEvenPositionAddend=1\n"
                     "OddPositionAddend=2\nLoginKeyMaterial=ABCDEF12\n",
                     {"Crypto key setting LoginKeyMaterial is missing or not valid",
                      "Error 277f  A key setting is missing or not valid. Attempting to Start 128 bit Crypto"}},
        SettingsCase{"LoginMaterialOf101Bytes",
                     "LoginKeyMaterial=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                     "\nInstallKeyMaterial=ABCDEF12\nEvenPositionAddend=1\nOddPositionAddend=2\n",
                     {"Crypto key setting LoginKeyMaterial is longer than 100 bytes with the seed",
                      "Error 2780  A key material is longer than 100 bytes. Attempting to Start 128 bit Crypto"}}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

TEST_F(CryptoServiceTest, TheInstallationMaterialMayFillOneHundredBytesWithTheSeed) {
    const std::size_t room = 100 - g_configStore.GetInstallSeed().size();
    WriteSettings(Settings(kLoginMaterialHex, std::string(2 * room, 'B')));
    bool ok = false;
    Start(ok);
    EXPECT_TRUE(ok);
    g_crypto.Shutdown();
    WriteSettings(Settings(kLoginMaterialHex, std::string(2 * (room + 1), 'B')));
    const Lines lines = Start(ok);
    EXPECT_FALSE(ok);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Crypto key setting InstallKeyMaterial is longer than 100 bytes with the seed");
}

// ---- the login key and the installation key -------------------------------------

TEST_F(CryptoServiceTest, TheChallengeIsEncryptedWithTheClientsLoginKeyFromTheStartOfItsStream) {
    REQUIRE_REFERENCE_VECTORS();
    WriteSettings(Settings(VectorValue("login", "material"), kInstallMaterialHex, VectorValue("login", "even"),
                           VectorValue("login", "odd")));
    ASSERT_TRUE(g_crypto.Initialize());
    const Bytes challenge = FromHex("000102030405060708090A0B0C0D0E0F");
    const Bytes expected = Rc4(FromHex(VectorValue("login", "rc4.key")), challenge);
    for (int round = 0; round < 2; ++round) {
        Bytes data = challenge;
        std::uint32_t length = 16;
        ASSERT_TRUE(g_crypto.EncryptChallenge(data.data(), &length, 16));
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(data, expected) << "round " << round;
    }
    Bytes data = challenge;
    std::uint32_t length = 16;
    EXPECT_FALSE(g_crypto.EncryptChallenge(data.data(), &length, 15));
}

TEST_F(CryptoServiceTest, TheLoginKeyHashesEveryMaterialByteThatShiftsToZeroAsOne) {
    // F9+7 and 06+250 wrap to 0; F8+7 and 05+250 stop at FF; 00+250 is no 0.
    WriteSettings(Settings("F906F8050A00", kInstallMaterialHex, "7", "250"));
    ASSERT_TRUE(g_crypto.Initialize());
    const Bytes shifted = {0x01, 0x01, 0xFF, 0xFF, 0x11, 0xFA};
    capi::HashHandle hash;
    ASSERT_TRUE(capi::CreateHash(capi::CALG_MD5, hash));
    ASSERT_TRUE(capi::HashData(hash.get(), shifted.data(), static_cast<std::uint32_t>(shifted.size())));
    capi::KeyHandle key;
    ASSERT_TRUE(capi::DeriveKey(capi::CALG_RC4, hash.get(), 128u << 16, key));
    const Bytes challenge = FromHex("000102030405060708090A0B0C0D0E0F");
    Bytes expected = challenge, data = challenge;
    std::uint32_t expectedLength = 16, length = 16;
    ASSERT_TRUE(capi::Encrypt(key.get(), true, expected.data(), &expectedLength, 16));
    ASSERT_TRUE(g_crypto.EncryptChallenge(data.data(), &length, 16));
    EXPECT_EQ(data, expected);
}

TEST_F(CryptoServiceTest, TheInstallationKeyComesFromTheMaterialFollowedByTheSeedText) {
    ASSERT_TRUE(g_crypto.Initialize());
    std::string hex;
    ASSERT_TRUE(g_crypto.EncryptToHex("installation text", hex));

    // The same key made by hand: material, seed text, shift, MD5, 3DES derivation.
    Bytes material = FromHex(kInstallMaterialHex);
    const std::string seed = g_configStore.GetInstallSeed();
    material.insert(material.end(), seed.begin(), seed.end());
    const Bytes shifted = Shift(material, 7, 250);
    capi::HashHandle hash;
    ASSERT_TRUE(capi::CreateHash(capi::CALG_MD5, hash));
    ASSERT_TRUE(capi::HashData(hash.get(), shifted.data(), static_cast<std::uint32_t>(shifted.size())));
    capi::KeyHandle key;
    ASSERT_TRUE(capi::DeriveKey(capi::CALG_3DES, hash.get(), 0, key));
    std::string text = "installation text";
    Bytes data(text.begin(), text.end());
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    data.resize(data.size() + 8);
    ASSERT_TRUE(capi::Encrypt(key.get(), true, data.data(), &length, static_cast<std::uint32_t>(data.size())));
    data.resize(length);
    EXPECT_EQ(hex, ToHex(data));
}

TEST_F(CryptoServiceTest, AnotherSeedGivesAnotherInstallationKey) {
    ASSERT_TRUE(g_crypto.Initialize());
    std::string first, second;
    ASSERT_TRUE(g_crypto.EncryptToHex("same text", first));
    ASSERT_TRUE(g_crypto.EncryptToHex("same text", second));
    EXPECT_EQ(first, second) << "each call starts the chain again";
    WriteFileText(TestPlaces().configDir + "/" + INSTALL_SEED_FILE_NAME, "424242");
    ASSERT_TRUE(g_configStore.LoadInstallSeed());
    Restart();
    ASSERT_TRUE(g_crypto.EncryptToHex("same text", second));
    EXPECT_NE(first, second);
}

struct InstallTextCase {
    const char* name;
    std::size_t length;
    bool ok;
};

class EncryptToHexLimitTest : public CryptoServiceTest, public ::testing::WithParamInterface<InstallTextCase> {};

TEST_P(EncryptToHexLimitTest, RoundTripsUpTo32760Bytes) {
    ASSERT_TRUE(g_crypto.Initialize());
    std::string text(GetParam().length, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string hex = "unchanged";
    Lines lines = LogLinesOf([&] { EXPECT_EQ(g_crypto.EncryptToHex(text, hex), GetParam().ok); });
    EXPECT_TRUE(lines.empty());
    if (!GetParam().ok) {
        EXPECT_EQ(hex, "unchanged");
        return;
    }
    EXPECT_EQ(hex.size(), (text.size() / 8 + 1) * 16);
    std::string back;
    ASSERT_TRUE(g_crypto.DecryptFromHex(hex, back));
    EXPECT_EQ(back, text);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptToHexLimitTest,
                         ::testing::Values(InstallTextCase{"Empty", 0, true}, InstallTextCase{"OneBlock", 8, true},
                                           InstallTextCase{"AtTheLimit", 32760, true},
                                           InstallTextCase{"OneBeyond", 32761, false},
                                           InstallTextCase{"FarBeyond", 40000, false}),
                         [](const ::testing::TestParamInfo<InstallTextCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CryptoServiceTest, DecryptFromHexRefusesWhatIsNotItsOwn) {
    ASSERT_TRUE(g_crypto.Initialize());
    std::string text = "previous";
    Lines lines = LogLinesOf([&] { EXPECT_FALSE(g_crypto.DecryptFromHex("ABC", text)); });
    EXPECT_EQ(lines, Lines{"Error during CRequest::TranslateHexStringToByteArray!"});
    EXPECT_EQ(text, "");
    lines = LogLinesOf([&] { EXPECT_FALSE(g_crypto.DecryptFromHex("", text)); });
    EXPECT_EQ(lines, Lines{"Error 80090005 during CryptDecrypt!"});
    lines = LogLinesOf([&] { EXPECT_FALSE(g_crypto.DecryptFromHex("0011223344556677889900", text)); });
    EXPECT_EQ(lines, Lines{"Error 80090005 during CryptDecrypt!"});
    lines = LogLinesOf([&] { EXPECT_FALSE(g_crypto.DecryptFromHex(std::string(2 * 32769, 'A'), text)); });
    EXPECT_TRUE(lines.empty());
    // 32,768 bytes, the longest result of EncryptToHex, is still taken. Random bytes would be
    // refused only by the padding check, which passes by chance for about one key in 256, so
    // the longest real cipher text is what shows the limit.
    const std::string longest(32760, 'x');
    std::string hex;
    ASSERT_TRUE(g_crypto.EncryptToHex(longest, hex));
    ASSERT_EQ(hex.size(), 2u * 32768);
    lines = LogLinesOf([&] { EXPECT_TRUE(g_crypto.DecryptFromHex(hex, text)); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(text, longest);
}

TEST_F(CryptoServiceTest, ADecryptedTextEndsAtItsFirstZeroByte) {
    ASSERT_TRUE(g_crypto.Initialize());
    std::string hex, text;
    ASSERT_TRUE(g_crypto.EncryptToHex(std::string("abc\0def", 7), hex));
    ASSERT_TRUE(g_crypto.DecryptFromHex(hex, text));
    EXPECT_EQ(text, "abc");
}

TEST_F(CryptoServiceTest, NothingWorksBeforeTheStartOrAfterTheShutdown) {
    Bytes data(16, 1);
    std::uint32_t length = 16;
    EXPECT_FALSE(g_crypto.EncryptChallenge(data.data(), &length, 16));
    std::string hex;
    const Lines lines = LogLinesOf([&] { EXPECT_FALSE(g_crypto.EncryptToHex("text", hex)); });
    EXPECT_EQ(lines, Lines{"Error 80090003 during CryptEncrypt!"});
    ASSERT_TRUE(g_crypto.Initialize());
    ASSERT_TRUE(g_crypto.EncryptChallenge(data.data(), &length, 16));
    g_crypto.Shutdown();
    EXPECT_FALSE(g_crypto.EncryptChallenge(data.data(), &length, 16));
    std::string text;
    const CPosCryptoClient client = CPosCryptoClient::FromPublicKeyText(g_crypto.GetPublicKeyText());
    const Bytes blob = client.MakeSimpleBlob(capi::CALG_RC4, Bytes(16, 7));
    EXPECT_FALSE(g_crypto.DecryptWithSessionKey(blob.data(), static_cast<std::uint32_t>(blob.size()), "00", text));
}

TEST_F(CryptoServiceTest, RandomBytesAreFreshEachTime) {
    ASSERT_TRUE(g_crypto.Initialize());
    Bytes a(16, 0), b(16, 0);
    ASSERT_TRUE(g_crypto.GenerateRandom(16, a.data()));
    ASSERT_TRUE(g_crypto.GenerateRandom(16, b.data()));
    EXPECT_NE(a, b);
    EXPECT_TRUE(g_crypto.GenerateRandom(0, nullptr));
}

// ---- session keys -------------------------------------------------------------

TEST_F(StartedServiceTest, ARequestOfTheClientDecryptsAndTheReplyEncryptsForIt) {
    const std::string request = "TStream=Transaction\x1CTranType=Credit";
    std::string text;
    ASSERT_TRUE(Decrypt(m_blob, ClientRequestHex(request), text));
    EXPECT_EQ(text, request);
    std::string hex;
    ASSERT_TRUE(Encrypt(m_blob, "<RStream>reply</RStream>", hex));
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    const Bytes plain = Rc4(m_sessionKey, FromHex(hex));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "<RStream>reply</RStream>");
}

TEST_F(StartedServiceTest, TheReferenceClientsRequestDecryptsWithTheReferenceServersKey) {
    REQUIRE_REFERENCE_VECTORS();
    // Put the reference server's pair into the service's own container.
    g_crypto.Shutdown();
    std::filesystem::remove(TestPlaces().ContainerFile());
    {
        capi::ProviderHandle provider;
        ASSERT_TRUE(capi::AcquireContext(provider, TestPlaces().dataDir, CRYPTO_CONTAINER_NAME, capi::CRYPT_NEWKEYSET));
        const Bytes pair = FromHex(VectorValue("rsa.server", "privatekeyblob"));
        capi::KeyHandle key;
        ASSERT_TRUE(capi::ImportKey(provider.get(), pair.data(), static_cast<std::uint32_t>(pair.size()), nullptr, key));
    }
    ASSERT_TRUE(g_crypto.Initialize());
    EXPECT_EQ(g_crypto.GetPublicKeyText(), "\x11" + VectorValue("rsa.server", "publickeyblob") + "\x12");
    const Bytes blob = FromHex(VectorValue("rsa.session.rc4", "simpleblob3"));
    std::string text;
    ASSERT_TRUE(Decrypt(blob, VectorValue("rsa.session.rc4", "ciphertext"), text));
    EXPECT_EQ(ToHex(Bytes(text.begin(), text.end())), VectorValue("rsa.session.rc4", "plaintext"));
    std::string hex;
    ASSERT_TRUE(Encrypt(blob, text, hex));
    EXPECT_EQ(hex, VectorValue("rsa.session.rc4", "ciphertext"));
}

TEST_F(StartedServiceTest, AKeyBlockThatIsNotASessionKeyIsRefusedAndTheServersKeysStay) {
    REQUIRE_REFERENCE_VECTORS();
    const std::string before = g_crypto.GetPublicKeyText();
    const std::string containerBefore = ReadFileText(TestPlaces().ContainerFile());
    // A client sends a whole key pair (or a plain key) where its session key belongs.
    const std::vector<Bytes> blobs = {FromHex(VectorValue("rsa.server", "privatekeyblob")),
                                      FromHex(VectorValue("rsa.server", "publickeyblob"))};
    std::string text = "unchanged", hex;
    for (const Bytes& blob : blobs) {
        EXPECT_FALSE(Decrypt(blob, ClientRequestHex("TStream=Transaction"), text));
        EXPECT_FALSE(Encrypt(blob, "reply", hex));
    }
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(ReadFileText(TestPlaces().ContainerFile()), containerBefore);
    Restart();
    EXPECT_EQ(g_crypto.GetPublicKeyText(), before);
    // The client's real session key still works afterwards.
    m_client = std::make_unique<CPosCryptoClient>(CPosCryptoClient::FromPublicKeyText(before));
    ASSERT_TRUE(m_client->IsValid());
    const Bytes blob = m_client->MakeSimpleBlob(capi::CALG_RC4, m_sessionKey);
    EXPECT_TRUE(Decrypt(blob, ClientRequestHex("TStream=Transaction"), text));
    EXPECT_EQ(text, "TStream=Transaction");
}

TEST_F(StartedServiceTest, MalformedHexFailsQuietlyAndLeavesTheTextAlone) {
    for (const std::string& hex : {std::string(), std::string("ABC")}) {
        std::string text = "before";
        const Lines lines = LogLinesOf([&] { EXPECT_FALSE(Decrypt(m_blob, hex, text)); });
        EXPECT_TRUE(lines.empty()) << hex;
        EXPECT_EQ(text, "before") << hex;
    }
}

TEST_F(StartedServiceTest, CharactersThatAreNotUpperCaseHexCountAsZero) {
    const std::string hex = ClientRequestHex("Amount=12.34;Tip=0.50");
    std::string lowered = hex, zeroed = hex;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        if (hex[i] < 'A') continue;
        lowered[i] = static_cast<char>(hex[i] - 'A' + 'a');
        zeroed[i] = '0';
    }
    ASSERT_NE(lowered, hex);
    std::string fromLowered = "x", fromZeroed = "y";
    ASSERT_TRUE(Decrypt(m_blob, lowered, fromLowered));
    ASSERT_TRUE(Decrypt(m_blob, zeroed, fromZeroed));
    EXPECT_EQ(fromLowered, fromZeroed);
    EXPECT_NE(fromLowered, "Amount=12.34;Tip=0.50");
}

TEST_F(StartedServiceTest, ADecryptedRequestEndsAtItsFirstZeroByte) {
    std::string text;
    ASSERT_TRUE(Decrypt(m_blob, ClientRequestHex(std::string("Amount=1.00\0Hidden=1", 20)), text));
    EXPECT_EQ(text, "Amount=1.00");
}

TEST_F(StartedServiceTest, ABlobThatDoesNotImportFailsWithoutALogLine) {
    Bytes broken = m_blob;
    broken[0] = 7;
    std::string text = "before", hex = "before";
    const Lines lines = LogLinesOf([&] {
        EXPECT_FALSE(Decrypt(broken, ClientRequestHex("x"), text));
        EXPECT_FALSE(Encrypt(broken, "x", hex));
        EXPECT_FALSE(g_crypto.DecryptWithSessionKey(nullptr, 0, "00", text));
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(text, "before");
    EXPECT_EQ(hex, "before");
}

TEST_F(StartedServiceTest, ABlockCipherSessionKeyDecryptsAndEncryptsWithItsPadding) {
    REQUIRE_REFERENCE_VECTORS();
    // A 3DES session key and its cipher text, made with the client's CBC and padding.
    const Bytes key = FromHex(VectorValue("rsa.session.3des", "session.key"));
    const Bytes blob = m_client->MakeSimpleBlob(capi::CALG_3DES, key);
    std::string text;
    ASSERT_TRUE(Decrypt(blob, VectorValue("rsa.session.3des", "ciphertext"), text));
    EXPECT_EQ(ToHex(Bytes(text.begin(), text.end())), VectorValue("rsa.session.3des", "plaintext"));
    // The reply gets the room its padding needs: one whole block more.
    for (const std::string& reply : {std::string("reply"), std::string("exactly8"), std::string(1000, 'R')}) {
        std::string hex;
        const Lines lines = LogLinesOf([&] { EXPECT_TRUE(Encrypt(blob, reply, hex)); });
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(hex.size(), 2 * (reply.size() / 8 + 1) * 8);
        EXPECT_EQ(TripleDes(key, FromHex(hex), false), Bytes(reply.begin(), reply.end()));
    }
}

TEST_F(StartedServiceTest, ABlobWithBadPaddingDecryptsToTheSameGarbageEveryTime) {
    Bytes em = m_client->PadType2(m_sessionKey);
    em[1] = 1;  // block type 1: not an encryption block
    const Bytes bad = m_client->MakeRawSimpleBlob(capi::CALG_RC4, em);
    const std::string request = "TStream=Transaction\x1CTranType=Credit";
    std::string first, second;
    const Lines lines = LogLinesOf([&] {
        ASSERT_TRUE(Decrypt(bad, ClientRequestHex(request), first));
        ASSERT_TRUE(Decrypt(bad, ClientRequestHex(request), second));
    });
    EXPECT_TRUE(lines.empty());
    // The garbage ends at its first NUL, which may be its first byte: an
    // empty text says nothing of the request either.
    EXPECT_TRUE(first.empty() || first != request.substr(0, first.size())) << first;
    EXPECT_EQ(first, second);
    // A reply for such a blob is made too, and says nothing the client can read.
    std::string hex;
    ASSERT_TRUE(Encrypt(bad, request, hex));
    EXPECT_NE(Rc4(m_sessionKey, FromHex(hex)), Bytes(request.begin(), request.end()));
}

TEST_F(StartedServiceTest, ManySessionsDecryptAndEncryptAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    const std::string publicKey = g_crypto.GetPublicKeyText();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const CPosCryptoClient client = CPosCryptoClient::FromPublicKeyText(publicKey);
            for (int round = 0; round < kRounds; ++round) {
                Bytes key(16);
                for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(t * 31 + round * 7 + i + 1);
                const Bytes blob = client.MakeSimpleBlob(capi::CALG_RC4, key);
                const std::string request = "Request=" + std::to_string(t) + "/" + std::to_string(round);
                std::string text, hex;
                const Bytes cipher = Rc4(key, Bytes(request.begin(), request.end()));
                if (!g_crypto.DecryptWithSessionKey(blob.data(), static_cast<std::uint32_t>(blob.size()),
                                                    ToHex(cipher), text) ||
                    text != request)
                    ++wrong;
                const std::string reply = "Reply=" + request;
                if (!g_crypto.EncryptWithSessionKey(blob.data(), static_cast<std::uint32_t>(blob.size()), hex,
                                                    reply) ||
                    Rc4(key, FromHex(hex)) != Bytes(reply.begin(), reply.end()))
                    ++wrong;
                if (!client.IsValid() || g_crypto.GetPublicKeyText() != publicKey) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- hex ----------------------------------------------------------------------

struct HexPairCase {
    char high, low;
    std::uint8_t value;
};

class HexPairTest : public ::testing::TestWithParam<HexPairCase> {};

TEST_P(HexPairTest, OnlyUpperCaseDigitsCount) {
    EXPECT_EQ(CHexConverter().HexPairToByte(GetParam().high, GetParam().low), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexPairTest,
                         ::testing::Values(HexPairCase{'0', 'A', 0x0A}, HexPairCase{'F', 'F', 0xFF},
                                           HexPairCase{'a', '0', 0x00}, HexPairCase{'G', '1', 0x01},
                                           HexPairCase{'9', '0', 0x90}, HexPairCase{'7', 'f', 0x70}),
                         [](const ::testing::TestParamInfo<HexPairCase>& info) {
                             return std::to_string(static_cast<int>(info.param.high)) + "_" +
                                    std::to_string(static_cast<int>(info.param.low));
                         });

TEST(HexConverter, BytesToHexIsUpperCaseTwoDigitsAByte) {
    const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
    EXPECT_EQ(CHexConverter().BytesToHex(2, bytes), "00AB");
    EXPECT_EQ(CHexConverter().BytesToHex(4, bytes), "00AB0FF0");
    EXPECT_EQ(CHexConverter().BytesToHex(0, bytes), "");
}

TEST(HexConverter, TranslateTakesWholePairsOnly) {
    std::uint8_t out[4] = {9, 9, 9, 9};
    int count = -1;
    EXPECT_FALSE(TranslateHexStringToByteArray(&count, out, "ABC"));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(TranslateHexStringToByteArray(&count, out, ""));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(TranslateHexStringToByteArray(&count, out, "00FF1A"));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x1A);
    EXPECT_EQ(out[3], 9);
}
