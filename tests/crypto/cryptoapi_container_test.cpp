// Key containers on disk and the import of session-key blobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/cryptoapi.h"
#include "platform/error_texts.h"
#include "support/capi_client.h"
#include "support/temp_dir.h"

namespace capi = platform::capi;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Length goes in as the room in the buffer and comes back as the bytes written, so the blob is cut
// to its real size. A failed export gives an empty vector, which never equals a real blob.
Bytes PublicBlob(const capi::CCryptKey* key) {
    std::uint32_t length = capi::kPublicKeyBlobLength1024;
    Bytes blob(length);
    if (!capi::ExportKey(key, capi::PUBLICKEYBLOB, blob.data(), &length)) return {};
    blob.resize(length);
    return blob;
}

// Bare file names without the directory. The iterator promises no order, so a comparison with a
// fixed list holds only while at most one file is expected.
std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

class ContainerTest : public ::testing::Test {
protected:
    // The name "box" passed to AcquireContext is stored as box.keyset directly under the
    // directory. The tests reach around the API through this path to inspect, damage or replace
    // the file.
    std::string File() const { return m_dir.File("box.keyset"); }

    // A container with an exchange pair, as a first start leaves it.
    Bytes MakeFullContainer() {
        capi::ProviderHandle provider;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns Bytes. Both handles close on return, so whatever a test opens afterwards has
        // been read back from disk.
        EXPECT_TRUE(capi::AcquireContext(provider, m_dir.Path(), "box", capi::CRYPT_NEWKEYSET));
        capi::KeyHandle key;
        EXPECT_TRUE(capi::GenKey(provider.get(), capi::AT_KEYEXCHANGE, 0, key));
        return PublicBlob(key.get());
    }

    // GoogleTest builds a new fixture for each test, so a container made in one test is not seen
    // by another.
    CTempDir m_dir;
};

}  // namespace

TEST_F(ContainerTest, AMissingContainerIsBadKeysetUntilItIsMade) {
    capi::ProviderHandle provider;
    EXPECT_FALSE(capi::AcquireContext(provider, m_dir.Path(), "box", 0));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_KEYSET);
    // A failed call must leave the handle empty, not just return false.
    EXPECT_FALSE(provider);

    ASSERT_TRUE(capi::AcquireContext(provider, m_dir.Path(), "box", capi::CRYPT_NEWKEYSET));
    struct stat info{};
    ASSERT_EQ(stat(File().c_str(), &info), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    capi::KeyHandle key;
    // A new key set starts without keys. The container opens, but asking for the exchange pair
    // fails until GenKey has made one.
    EXPECT_FALSE(capi::GetUserKey(provider.get(), capi::AT_KEYEXCHANGE, key));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_NO_KEY);

    capi::ProviderHandle second;
    // Creating over an existing container is refused even though the first handle is still open.
    // The plain open below then succeeds, so two handles can share one container.
    EXPECT_FALSE(capi::AcquireContext(second, m_dir.Path(), "box", capi::CRYPT_NEWKEYSET));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_EXISTS);
    ASSERT_TRUE(capi::AcquireContext(second, m_dir.Path(), "box", 0));
}

TEST_F(ContainerTest, TheExchangePairOutlivesTheHandleAndDeletingRemovesIt) {
    const Bytes made = MakeFullContainer();
    // 148 is an 8-byte blob header, 12 bytes of RSA public key header and a 128-byte modulus. The
    // check also rules out the empty result of a failed export, so the comparisons below mean
    // something.
    ASSERT_EQ(made.size(), 148u);
    struct stat info{};
    ASSERT_EQ(stat(File().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Listing the whole directory shows leftovers of the write as well, not only that the
    // container exists.
    EXPECT_EQ(FilesIn(m_dir.Path()), std::vector<std::string>{"box.keyset"}) << "a temporary file was left";

    capi::ProviderHandle provider;
    ASSERT_TRUE(capi::AcquireContext(provider, m_dir.Path(), "box", 0));
    capi::KeyHandle key;
    ASSERT_TRUE(capi::GetUserKey(provider.get(), capi::AT_KEYEXCHANGE, key));
    EXPECT_EQ(PublicBlob(key.get()), made);
    // The provider goes first on purpose of the next check: the key must still export after its
    // provider is closed.
    provider.reset();
    // The key handle stands on its own.
    EXPECT_EQ(PublicBlob(key.get()), made);

    capi::ProviderHandle none;
    ASSERT_TRUE(capi::AcquireContext(none, m_dir.Path(), "box", capi::CRYPT_DELETEKEYSET));
    // Deleting succeeds without handing out a provider, so success here does not imply a usable
    // handle.
    EXPECT_FALSE(none);
    EXPECT_FALSE(capi::AcquireContext(provider, m_dir.Path(), "box", 0));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_KEYSET);
    // Deleting a container that is already gone reports the same error as opening it.
    EXPECT_FALSE(capi::AcquireContext(none, m_dir.Path(), "box", capi::CRYPT_DELETEKEYSET));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_KEYSET);
}

TEST_F(ContainerTest, ANewPairReplacesTheOldOne) {
    const Bytes first = MakeFullContainer();
    capi::ProviderHandle provider;
    ASSERT_TRUE(capi::AcquireContext(provider, m_dir.Path(), "box", 0));
    capi::KeyHandle key;
    ASSERT_TRUE(capi::GenKey(provider.get(), capi::AT_KEYEXCHANGE, 0, key));
    EXPECT_NE(PublicBlob(key.get()), first);
    // The first provider is still open here, so GenKey must have written the new pair to disk
    // before it returned, not when the handle closes.
    capi::ProviderHandle reopened;
    ASSERT_TRUE(capi::AcquireContext(reopened, m_dir.Path(), "box", 0));
    capi::KeyHandle again;
    ASSERT_TRUE(capi::GetUserKey(reopened.get(), capi::AT_KEYEXCHANGE, again));
    EXPECT_EQ(PublicBlob(again.get()), PublicBlob(key.get()));
}

TEST_F(ContainerTest, ExportableExchangePairsAndOddNamesAreRefused) {
    capi::ProviderHandle provider;
    ASSERT_TRUE(capi::AcquireContext(provider, m_dir.Path(), "box", capi::CRYPT_NEWKEYSET));
    capi::KeyHandle key;
    // The private half of an exchange pair may not be marked exportable. The request is refused
    // outright instead of the flag being dropped.
    EXPECT_FALSE(capi::GenKey(provider.get(), capi::AT_KEYEXCHANGE, capi::CRYPT_EXPORTABLE, key));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_FLAGS);
    // The name becomes part of a file name, so an empty name, the dot names and one with a slash
    // are refused with a parameter error, before any question of whether the container exists.
    for (const char* name : {"", ".", "..", "a/b"}) {
        capi::ProviderHandle other;
        EXPECT_FALSE(capi::AcquireContext(other, m_dir.Path(), name, capi::CRYPT_NEWKEYSET)) << name;
        EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_KEYSET_PARAM) << name;
    }
}

struct DamageCase {
    // Becomes the end of the test name, so it must be unique in the list and made of letters and
    // digits.
    const char* name;
    // Turns the good container text into a damaged one.
    std::string (*damage)(const std::string& text);
};

class DamagedContainerTest : public ContainerTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedContainerTest, IsBadKeyStateAndCanBeDeleted) {
    MakeFullContainer();
    const std::string text = ReadFileText(File());
    // Guards the cases below: the key has to be in the file as PEM text, or the edits would not
    // hit what they are meant to damage.
    ASSERT_NE(text.find("PRIVATE KEY"), std::string::npos);
    WriteFileText(File(), GetParam().damage(text));
    capi::ProviderHandle provider;
    EXPECT_FALSE(capi::AcquireContext(provider, m_dir.Path(), "box", 0));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_KEY_STATE);
    // A damaged container still counts as existing. Creating does not overwrite it; the caller has
    // to delete it first, which must work without the file being readable as a container.
    EXPECT_FALSE(capi::AcquireContext(provider, m_dir.Path(), "box", capi::CRYPT_NEWKEYSET));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_EXISTS);
    capi::ProviderHandle none;
    ASSERT_TRUE(capi::AcquireContext(none, m_dir.Path(), "box", capi::CRYPT_DELETEKEYSET));
    ASSERT_TRUE(capi::AcquireContext(provider, m_dir.Path(), "box", capi::CRYPT_NEWKEYSET));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedContainerTest,
    ::testing::Values(
        DamageCase{"Empty", [](const std::string&) { return std::string(); }},
        DamageCase{"Garbage", [](const std::string&) { return std::string("not a key container\n"); }},
        DamageCase{"OtherHeader", [](const std::string& t) { return "X" + t.substr(1); }},
        DamageCase{"OtherName",
                   [](const std::string& t) {
                       std::string s = t;
                       // Both names are 8 characters long, so the size and layout stay as they
                       // were and only the stored name disagrees with the file name. If the text
                       // were not found, replace would throw and the test would fail.
                       s.replace(s.find("name=box"), 8, "name=bot");
                       return s;
                   }},
        DamageCase{"CutShort", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
        DamageCase{"TrailingText", [](const std::string& t) { return t + "extra\n"; }},
        DamageCase{"ChangedKeyByte",
                   [](const std::string& t) {
                       // A base64 character inside the private numbers: still parses, no longer a pair.
                       std::string s = t;
                       // Counted back from the end marker, line breaks included, so the place does
                       // not depend on the length of the header lines.
                       const std::size_t at = s.find("-----END") - 200;
                       // The character always changes: an 'A' becomes 'B', and anything else, such
                       // as 'Q', becomes 'A'.
                       s[at] = s[at] == 'A' ? 'B' : 'A';
                       return s;
                   }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(ContainerTest, AContainerThatCannotBeReadFailsWithItsOwnErrorNotAsDamagedAndCannotBeDeleted) {
    // A directory in the container's place cannot be read as a file even by root, whom permission
    // bits would not stop.
    ASSERT_EQ(mkdir(File().c_str(), 0700), 0);
    capi::ProviderHandle provider;
    EXPECT_FALSE(capi::AcquireContext(provider, m_dir.Path(), "box", 0));
    EXPECT_EQ(capi::GetLastError(), platform::ERROR_NOT_A_REGULAR_FILE);
    capi::ProviderHandle none;
    EXPECT_FALSE(capi::AcquireContext(none, m_dir.Path(), "box", capi::CRYPT_DELETEKEYSET));
    // Failures of system calls come through GetLastError as the plain errno value, here the one
    // for removing a directory as if it were a file.
    EXPECT_EQ(capi::GetLastError(), static_cast<std::uint32_t>(EISDIR));
}

TEST_F(ContainerTest, AContainerBehindALinkOrOfAnotherUserIsNotOpened) {
    MakeFullContainer();
    const std::string real = File() + ".real";
    ASSERT_EQ(::rename(File().c_str(), real.c_str()), 0);
    // The link points to a good container with the right owner and mode, so only the link itself
    // can be the reason for the refusal.
    ASSERT_EQ(::symlink(real.c_str(), File().c_str()), 0);
    capi::ProviderHandle provider;
    EXPECT_FALSE(capi::AcquireContext(provider, m_dir.Path(), "box", 0));
    EXPECT_EQ(capi::GetLastError(), static_cast<std::uint32_t>(ELOOP));
    // Removes the link, not its target. The rename then puts the real file back for the owner
    // check.
    ASSERT_EQ(::unlink(File().c_str()), 0);
    ASSERT_EQ(::rename(real.c_str(), File().c_str()), 0);
    // Skipping ends the test here. The link checks above have already run, but without root the
    // whole test is reported as skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file another user's";
    ASSERT_EQ(::chown(File().c_str(), 65534, 65534), 0);
    // Root can read the file whoever owns it, so the refusal must come from a check of the owner
    // and not from a failed open.
    EXPECT_FALSE(capi::AcquireContext(provider, m_dir.Path(), "box", 0));
    EXPECT_EQ(capi::GetLastError(), platform::ERROR_FILE_NOT_OURS);
}

// ---- session-key blobs --------------------------------------------------------

class SimpleBlobTest : public ContainerTest {
protected:
    // The pair is written, closed and opened again, so the blob tests work with a key loaded from
    // disk. A fatal failure here keeps the test body from running.
    void SetUp() override {
        m_public = MakeFullContainer();
        ASSERT_TRUE(capi::AcquireContext(m_provider, m_dir.Path(), "box", 0));
        ASSERT_TRUE(capi::GetUserKey(m_provider.get(), capi::AT_KEYEXCHANGE, m_exchange));
    }

    // The exchange pair is handed in as the key that decrypts the blob. On false the reason stays
    // in GetLastError for the caller to check.
    bool Import(const Bytes& blob, capi::KeyHandle& key) {
        return capi::ImportKey(m_provider.get(), blob.data(), static_cast<std::uint32_t>(blob.size()),
                               m_exchange.get(), key);
    }

    // The first 32 bytes of the key's RC4 stream.
    static Bytes Stream(capi::CCryptKey* key) {
        // RC4 XORs its stream onto the data, so encrypting zeros yields the stream itself. Equal
        // streams stand for equal keys, which lets tests compare keys without exporting them.
        Bytes data(32, 0);
        std::uint32_t length = 32;
        EXPECT_TRUE(capi::Encrypt(key, true, data.data(), &length, 32));
        return data;
    }

    Bytes m_public;
    // Members are destroyed in reverse order, so the key handle goes before the provider and both
    // go before the directory of the base class.
    capi::ProviderHandle m_provider;
    capi::KeyHandle m_exchange;
    const Bytes m_sessionKey = FromHex("00112233445566778899AABBCCDDEEFF");
};

TEST_F(SimpleBlobTest, AClientBlobGivesTheClientsKey) {
    CPosCryptoClient client(m_public);
    ASSERT_TRUE(client.IsValid());
    capi::KeyHandle key;
    ASSERT_TRUE(Import(client.MakeSimpleBlob(capi::CALG_RC4, m_sessionKey), key)) << std::hex << capi::GetLastError();
    // The expected stream is computed from the session key without the imported handle, so a key
    // that arrived cut or in the wrong byte order would show.
    EXPECT_EQ(Stream(key.get()), Rc4(m_sessionKey, Bytes(32, 0)));
}

struct MalformedCase {
    const char* name;
    void (*change)(Bytes& blob);
    std::uint32_t code;
};

class MalformedBlobTest : public SimpleBlobTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedBlobTest, FailsAtOnce) {
    CPosCryptoClient client(m_public);
    Bytes blob = client.MakeSimpleBlob(capi::CALG_RC4, m_sessionKey);
    // Each case starts from a blob the import accepts and spoils one thing, so the expected code
    // belongs to that change.
    GetParam().change(blob);
    capi::KeyHandle key;
    EXPECT_FALSE(Import(blob, key));
    EXPECT_EQ(capi::GetLastError(), GetParam().code);
    EXPECT_FALSE(key);
}

// A simple blob has its type at byte 0, version at 1, the key's algorithm at 4 to 7 and the
// wrapping algorithm at 8 to 11, both little-endian, then the encrypted block from 12. Bytes 02 66
// thus read as 0x6602, which is RC2. With a 128-byte modulus a good blob has 140 bytes, so the
// length cases give 139 and 141. Filling the block with 0xFF keeps the length but makes a number
// above any 1024-bit modulus. These errors are visible in the blob or its number and may be
// reported at once, unlike bad padding.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedBlobTest,
    ::testing::Values(MalformedCase{"NotASimpleBlob", [](Bytes& b) { b[0] = 9; }, platform::NTE_BAD_TYPE},
                      MalformedCase{"OtherVersion", [](Bytes& b) { b[1] = 3; }, platform::NTE_BAD_VER},
                      MalformedCase{"Rc2Key", [](Bytes& b) { b[4] = 0x02; b[5] = 0x66; }, platform::NTE_BAD_ALGID},
                      MalformedCase{"SignatureKey", [](Bytes& b) { b[9] = 0x24; }, platform::NTE_BAD_ALGID},
                      MalformedCase{"OneByteShort", [](Bytes& b) { b.pop_back(); }, platform::NTE_BAD_DATA},
                      MalformedCase{"OneByteLong", [](Bytes& b) { b.push_back(0); }, platform::NTE_BAD_DATA},
                      MalformedCase{"HeaderOnly", [](Bytes& b) { b.resize(12); }, platform::NTE_BAD_DATA},
                      MalformedCase{"TooShortForAHeader", [](Bytes& b) { b.resize(5); }, platform::NTE_BAD_DATA},
                      MalformedCase{"NotBelowTheModulus",
                                    [](Bytes& b) { std::fill(b.begin() + 12, b.end(), 0xFF); },
                                    platform::NTE_BAD_DATA}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

struct PaddingCase {
    // The client is passed along with the key because the block has to be as long as its modulus.
    const char* name;
    // A plain text block that is not a good type 2 block of a 16-byte key.
    Bytes (*make)(const CPosCryptoClient& client, const Bytes& key);
};

class BadPaddingTest : public SimpleBlobTest, public ::testing::WithParamInterface<PaddingCase> {};

// No early answer: the blob gives a key, fixed for the blob, that is not the
// one the padding held, so the request fails later as a wrong key does.
TEST_P(BadPaddingTest, GivesAFixedKeyOfItsOwnInsteadOfAnError) {
    CPosCryptoClient client(m_public);
    const Bytes em = GetParam().make(client, m_sessionKey);
    ASSERT_EQ(em.size(), client.ModulusBytes());
    const Bytes blob = client.MakeRawSimpleBlob(capi::CALG_RC4, em);
    ASSERT_FALSE(blob.empty());
    capi::KeyHandle first, second;
    ASSERT_TRUE(Import(blob, first)) << std::hex << capi::GetLastError();
    // The same blob goes in twice through one provider; a fresh random key for each import would
    // fail the comparison below.
    ASSERT_TRUE(Import(blob, second));
    const Bytes stream = Stream(first.get());
    EXPECT_EQ(Stream(second.get()), stream);
    // The key must not be the one inside the bad block, and the output must not be the untouched
    // zeros either.
    EXPECT_NE(stream, Rc4(m_sessionKey, Bytes(32, 0)));
    EXPECT_NE(stream, Bytes(32, 0));

    // Another bad blob, another key.
    Bytes otherEm = em;
    // XOR with a nonzero value always changes the byte, and the block stays bad whatever the byte
    // was.
    otherEm[5] ^= 0x5A;
    capi::KeyHandle other;
    ASSERT_TRUE(Import(client.MakeRawSimpleBlob(capi::CALG_RC4, otherEm), other));
    EXPECT_NE(Stream(other.get()), stream);

    // The same container opened again gives the same key for the blob.
    capi::ProviderHandle reopened;
    // A second provider has to reach the same key, so the key can depend on the stored container
    // and the blob, but not on anything random held by one open handle.
    ASSERT_TRUE(capi::AcquireContext(reopened, m_dir.Path(), "box", 0));
    capi::KeyHandle exchange, again;
    ASSERT_TRUE(capi::GetUserKey(reopened.get(), capi::AT_KEYEXCHANGE, exchange));
    ASSERT_TRUE(capi::ImportKey(reopened.get(), blob.data(), static_cast<std::uint32_t>(blob.size()), exchange.get(),
                                again));
    EXPECT_EQ(Stream(again.get()), stream);
}

// For a 128-byte modulus and a 16-byte key a good type 2 block is 0 at index 0, 2 at index 1, 109
// nonzero padding bytes at 2 to 110, 0 at 111 and the key at 112 to 127. The cases break one of
// these rules, apart from AllZero, which has neither the type nor any padding.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPaddingTest,
    ::testing::Values(
        PaddingCase{"FirstByteNotZero",
                    [](const CPosCryptoClient& c, const Bytes& k) {
                        Bytes em = c.PadType2(k);
                        em[0] = 1;
                        return em;
                    }},
        PaddingCase{"BlockType1",
                    [](const CPosCryptoClient& c, const Bytes& k) {
                        Bytes em = c.PadType2(k);
                        em[1] = 1;
                        return em;
                    }},
        PaddingCase{"ZeroInThePadding",
                    [](const CPosCryptoClient& c, const Bytes& k) {
                        Bytes em = c.PadType2(k);
                        // The first zero after the type ends the padding, so the key would begin
                        // at 41 and be 87 bytes long instead of 16. The 38 padding bytes before it
                        // are more than the required 8, so only the length gives this block away.
                        em[40] = 0;
                        return em;
                    }},
        PaddingCase{"ZeroRightAfterTheType",
                    [](const CPosCryptoClient& c, const Bytes& k) {
                        Bytes em = c.PadType2(k);
                        // The padding ends before it starts, which breaks the minimum of 8 nonzero
                        // bytes.
                        em[2] = 0;
                        return em;
                    }},
        PaddingCase{"NoSeparator",
                    [](const CPosCryptoClient& c, const Bytes& k) {
                        Bytes em = c.PadType2(k);
                        // With 128 and 16 this is index 111. The session key itself starts with
                        // 0x00, so a search for the separator stops one byte later, at 112, and
                        // finds a key of 15 bytes.
                        em[em.size() - k.size() - 1] = 0x77;
                        return em;
                    }},
        PaddingCase{"ShorterKey",
                    [](const CPosCryptoClient& c, const Bytes& k) { return c.PadType2(Bytes(k.begin(), k.end() - 1)); }},
        PaddingCase{"LongerKey",
                    [](const CPosCryptoClient& c, const Bytes& k) {
                        Bytes longer = k;
                        // The padding is good but the key has 17 bytes, the first 16 being the
                        // session key. An import that merely cut it to length would produce the
                        // session key's stream, which the test rules out.
                        longer.push_back(0x42);
                        return c.PadType2(longer);
                    }},
        PaddingCase{"AllZero", [](const CPosCryptoClient& c, const Bytes&) { return Bytes(c.ModulusBytes(), 0); }}),
    [](const ::testing::TestParamInfo<PaddingCase>& info) { return std::string(info.param.name); });

TEST_F(SimpleBlobTest, AThreeDesBlobWithBadPaddingAlsoGivesAKey) {
    CPosCryptoClient client(m_public);
    Bytes em = client.PadType2(Bytes(24, 0x11));
    // Spoils the block type, while the 24-byte key inside has the right length for three-key 3DES.
    em[1] = 0;
    capi::KeyHandle key;
    ASSERT_TRUE(Import(client.MakeRawSimpleBlob(capi::CALG_3DES, em), key));
    Bytes data(16, 0);
    // Stream does not suit a block cipher: 32 bytes would grow to 40 and not fit its buffer. Here
    // 8 bytes fill one block, the final call adds a whole block of padding, and the result is the
    // 16 bytes the buffer holds.
    std::uint32_t length = 8;
    ASSERT_TRUE(capi::Encrypt(key.get(), true, data.data(), &length, 16));
    EXPECT_EQ(length, 16u);
}

TEST(GenRandom, FillsTheBufferWithFreshBytes) {
    Bytes a(32, 0), b(32, 0);
    ASSERT_TRUE(capi::GenRandom(32, a.data()));
    ASSERT_TRUE(capi::GenRandom(32, b.data()));
    // Two random 32-byte buffers agree with a chance of 1 in 2^256, so a match means the bytes are
    // not fresh. The check against zeros catches a call that reports success without writing.
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
    // A request for no bytes succeeds, and the null pointer is accepted with it.
    EXPECT_TRUE(capi::GenRandom(0, nullptr));
}
