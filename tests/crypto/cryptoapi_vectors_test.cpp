// The provider layer against the reference vectors of an independent CryptoAPI.
#include <gtest/gtest.h>

#include <cctype>
#include <type_traits>

#include "crypto/crypto_fixture.h"
#include "platform/cryptoapi.h"
#include "platform/error_texts.h"
#include "support/capi_client.h"
#include "support/temp_dir.h"

namespace capi = platform::capi;
using Bytes = std::vector<std::uint8_t>;
// A vector (or vector field) name and the algorithm its key is made for.
using CNamedAlgorithm = std::pair<const char*, capi::ALG_ID>;

namespace {

// "cipher.3des" -> "cipher_3des": a test name of the vector's own name.
template <typename Param>
std::string VectorName(const ::testing::TestParamInfo<Param>& info) {
    std::string name;
    // The parameter is either the bare name or a pair that starts with it. The choice has to be
    // made at compile time, because a const char* has no member first and an ordinary if would not
    // compile for it.
    if constexpr (std::is_same_v<Param, const char*>) name = info.param;
    else name = info.param.first;
    // googletest takes only letters, digits and underscores in the name of a parameterised test,
    // so the dots are replaced: "3des.5in8" becomes "3des_5in8". The cast is needed because
    // isalnum is undefined for a negative char.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Feeds the bytes to a fresh MD5 object and hands the handle over with the hash value not yet
// taken, so a caller may still read the value or derive keys from it. Failures are reported with
// EXPECT because ASSERT can only be used in a function returning void.
capi::HashHandle HashOf(const Bytes& data) {
    capi::HashHandle hash;
    EXPECT_TRUE(capi::CreateHash(capi::CALG_MD5, hash));
    EXPECT_TRUE(capi::HashData(hash.get(), data.data(), static_cast<std::uint32_t>(data.size())));
    return hash;
}

// Exports in two calls, as CryptoAPI callers do: a null buffer asks for the length, then a buffer
// of that size is filled. If either call is refused the result is empty, and the caller's
// comparison with the reference hex shows it.
Bytes PlainTextBlob(const capi::CCryptKey* key) {
    std::uint32_t length = 0;
    if (!capi::ExportKey(key, capi::PLAINTEXTKEYBLOB, nullptr, &length)) return {};
    Bytes blob(length);
    if (!capi::ExportKey(key, capi::PLAINTEXTKEYBLOB, blob.data(), &length)) return {};
    return blob;
}

// Works like PlainTextBlob, but for the public half of a pair. Imported, reopened and generated
// pairs are all read through it, so their bytes can be compared directly.
Bytes PublicBlob(const capi::CCryptKey* key) {
    std::uint32_t length = 0;
    if (!capi::ExportKey(key, capi::PUBLICKEYBLOB, nullptr, &length)) return {};
    Bytes blob(length);
    if (!capi::ExportKey(key, capi::PUBLICKEYBLOB, blob.data(), &length)) return {};
    return blob;
}

// Hashes the "data" field of the named vector with HashOf and derives a key from it. The hash goes
// out of scope on return, so the key has to work without it. With the default flags of 0 the key
// cannot be exported: a test that wants to read it back has to pass CRYPT_EXPORTABLE.
capi::KeyHandle DerivedKey(capi::ALG_ID algorithm, const std::string& dataVector, std::uint32_t flags = 0) {
    capi::HashHandle hash = HashOf(FromHex(VectorValue(dataVector, "data")));
    capi::KeyHandle key;
    EXPECT_TRUE(capi::DeriveKey(algorithm, hash.get(), flags, key)) << std::hex << capi::GetLastError();
    return key;
}

// Reads the hexadecimal fields of the vectors, error codes and flags alike; a leading 0x is
// accepted in base 16. Text without digits makes std::stoul throw, so an absent field ends the
// test instead of passing as code 0.
std::uint32_t Code(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16)); }

}  // namespace

// The parameter names one "derive" vector, which holds the input, its MD5, and the flags and
// expected blob for each of the two keys.
class DeriveVectorTest : public ::testing::TestWithParam<const char*> {};

// One hash object is used throughout: its value is read, then two keys are derived from it. The
// test therefore also shows that neither reading the value nor deriving a first key spoils the
// hash for the next derivation.
TEST_P(DeriveVectorTest, HashAndBothDerivedKeysMatch) {
    REQUIRE_REFERENCE_VECTORS();
    const std::string name = GetParam();
    capi::HashHandle hash = HashOf(FromHex(VectorValue(name, "data")));
    Bytes value;
    ASSERT_TRUE(capi::GetHashValue(hash.get(), value));
    EXPECT_EQ(ToHex(value), VectorValue(name, "md5"));

    capi::KeyHandle rc4, des3;
    // The flags are taken from the vector because the result depends on the key length they carry.
    // They must also make the key exportable, or PlainTextBlob would return nothing to compare.
    ASSERT_TRUE(capi::DeriveKey(capi::CALG_RC4, hash.get(), Code(VectorValue(name, "rc4.flags")), rc4));
    EXPECT_EQ(ToHex(PlainTextBlob(rc4.get())), VectorValue(name, "rc4.plaintextkeyblob"));
    ASSERT_TRUE(capi::DeriveKey(capi::CALG_3DES, hash.get(), Code(VectorValue(name, "3des.flags")), des3));
    EXPECT_EQ(ToHex(PlainTextBlob(des3.get())), VectorValue(name, "3des.plaintextkeyblob"));
    // The value has been taken: the hash takes no more data.
    const std::uint8_t more = 1;
    EXPECT_FALSE(capi::HashData(hash.get(), &more, 1));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_HASH_STATE);
}

INSTANTIATE_TEST_SUITE_P(Vectors, DeriveVectorTest, ::testing::Values("derive.ascii", "derive.100bytes", "derive.01FF"),
                         VectorName<const char*>);

// CRYPT_EXPORTABLE alone leaves the upper half of the flags at 0, which asks for no particular
// length. The result is held against its own field, rc4_default, and not against the blob made
// with the vector's explicit flags.
TEST(DeriveVector, WithoutALengthRc4IsTheDefault128Bits) {
    REQUIRE_REFERENCE_VECTORS();
    capi::KeyHandle key = DerivedKey(capi::CALG_RC4, "derive.ascii", capi::CRYPT_EXPORTABLE);
    EXPECT_EQ(ToHex(PlainTextBlob(key.get())), VectorValue("derive.ascii", "rc4_default.plaintextkeyblob"));
}

// DerivedKey is called with its default flags of 0. Even the query for the length has to fail, so
// the refusal comes before a caller learns the size of the blob.
TEST(DeriveVector, KeysDerivedWithoutExportableStayInside) {
    REQUIRE_REFERENCE_VECTORS();
    capi::KeyHandle key = DerivedKey(capi::CALG_3DES, "derive.ascii");
    std::uint32_t length = 0;
    EXPECT_FALSE(capi::ExportKey(key.get(), capi::PLAINTEXTKEYBLOB, nullptr, &length));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_KEY_STATE);
}

// The key length in bits travels in the upper 16 bits of the flags: 40u << 16 is 0x00280000. A
// length the algorithm does not take gives NTE_BAD_FLAGS, while an algorithm that makes no cipher
// key, here MD5, gives NTE_BAD_ALGID. The expected codes are constants, so the test runs without
// the reference vectors.
TEST(DeriveVector, UnsupportedLengthsAndAlgorithmsAreRefused) {
    capi::HashHandle hash = HashOf({1, 2, 3});
    capi::KeyHandle key;
    EXPECT_FALSE(capi::DeriveKey(capi::CALG_RC4, hash.get(), 40u << 16, key));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_FLAGS);
    EXPECT_FALSE(capi::DeriveKey(capi::CALG_3DES, hash.get(), 128u << 16, key));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_FLAGS);
    EXPECT_FALSE(capi::DeriveKey(capi::CALG_MD5, hash.get(), 0, key));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_ALGID);
    // The same handle went through the three refusals, so this one check shows that none of them
    // left a key in it.
    EXPECT_FALSE(key);
}

// Pairs a vector name with the algorithm of its key. The data for the key is found through the
// vector's "source" field, which names another vector.
class CipherVectorTest : public ::testing::TestWithParam<CNamedAlgorithm> {};

// The ops of a vector run in order on one key, as the reference program ran them.
TEST_P(CipherVectorTest, EveryOperationOnOneKeyGivesTheReferenceBytes) {
    REQUIRE_REFERENCE_VECTORS();
    const std::string name = GetParam().first;
    capi::KeyHandle key = DerivedKey(GetParam().second, VectorValue(name, "source"));
    ASSERT_TRUE(key);
    const CVector& vector = ReferenceVectors()->at(name);
    int ops = 0;
    // Operations are numbered from 1, and the first number without a ".dir" field ends the loop. A
    // gap in the numbering would cut the run short, which the count after the loop is there to
    // notice.
    for (int n = 1; vector.count("op" + std::to_string(n) + ".dir") != 0; ++n, ++ops) {
        const std::string op = "op" + std::to_string(n) + ".";
        const bool final = vector.at(op + "final") == "1";
        Bytes data = FromHex(vector.at(op + "in"));
        std::uint32_t length = static_cast<std::uint32_t>(data.size());
        // The result is written over the input, and a final 3DES encryption grows by its padding:
        // 5 bytes become 8, and 8 become 16. One extra block of 8 is enough for any input. The
        // length was taken before this, so the spare bytes are not encrypted as text.
        data.resize(data.size() + 8);
        const bool ok = vector.at(op + "dir") == "encrypt"
                            ? capi::Encrypt(key.get(), final, data.data(), &length,
                                            static_cast<std::uint32_t>(data.size()))
                            : capi::Decrypt(key.get(), final, data.data(), &length);
        // Fatal, because the key carries its state from one operation to the next: after a failure
        // the later results would say nothing.
        ASSERT_TRUE(ok) << op << std::hex << capi::GetLastError();
        // The call has replaced length with the size of its result. Cutting the buffer to it drops
        // the spare block, and the padding after a final 3DES decryption.
        data.resize(length);
        EXPECT_EQ(ToHex(data), vector.at(op + "out")) << op;
    }
    // A vector with missing or misnamed operations would otherwise pass with nothing checked.
    EXPECT_GE(ops, 10);
}

INSTANTIATE_TEST_SUITE_P(Vectors, CipherVectorTest,
                         ::testing::Values(std::make_pair("cipher.rc4", capi::CALG_RC4),
                                           std::make_pair("cipher.3des", capi::CALG_3DES)),
                         VectorName<CNamedAlgorithm>);

// Decrypts three reference texts on one key, in the order 5, 6, 1. Each call is final, so the next
// one has to begin again from the initial chaining value. If the chain ran on from op5 instead,
// the first block of op6 would come out wrong.
TEST(CipherVector, ThreeDesFinalDecryptionRemovesThePaddingAndRestartsTheChain) {
    REQUIRE_REFERENCE_VECTORS();
    capi::KeyHandle key = DerivedKey(capi::CALG_3DES, "derive.ascii");
    for (const char* op : {"op5", "op6", "op1"}) {
        Bytes data = FromHex(VectorValue("cipher.3des", std::string(op) + ".out"));
        std::uint32_t length = static_cast<std::uint32_t>(data.size());
        ASSERT_TRUE(capi::Decrypt(key.get(), true, data.data(), &length)) << op;
        data.resize(length);
        EXPECT_EQ(ToHex(data), VectorValue("cipher.3des", std::string(op) + ".in")) << op;
    }
}

// One key goes through three failing final decryptions, then a good encryption, then a refused
// part block. Using the same key throughout is the point: a failure must not disturb what comes
// after it.
TEST(CipherVector, ThreeDesRefusesBrokenCipherTextAndStaysUsable) {
    REQUIRE_REFERENCE_VECTORS();
    capi::KeyHandle key = DerivedKey(capi::CALG_3DES, "derive.ascii");
    // Seven bytes are not a whole number of 8-byte blocks.
    Bytes odd(7, 0x41);
    std::uint32_t length = 7;
    EXPECT_FALSE(capi::Decrypt(key.get(), true, odd.data(), &length));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_DATA);
    // The reference text with its last byte changed no longer ends in padding.
    Bytes bad = FromHex(VectorValue("cipher.3des", "op4.out"));
    bad.back() ^= 0x55;
    length = static_cast<std::uint32_t>(bad.size());
    EXPECT_FALSE(capi::Decrypt(key.get(), true, bad.data(), &length));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_DATA);
    // The buffer has room, but the length passed is 0. A final 3DES text holds at least one block
    // of padding, so an empty one is an error and not an empty message.
    Bytes empty(8);
    length = 0;
    EXPECT_FALSE(capi::Decrypt(key.get(), true, empty.data(), &length));
    // A failed final call leaves the key at the start of its chain.
    Bytes data = FromHex(VectorValue("cipher.3des", "op4.in"));
    // The length is read before the buffer grows, or the room for the padding would be encrypted
    // too. The whole 16-byte buffer is compared afterwards, so the match also needs the cipher
    // text of op4 to be exactly two blocks long.
    length = static_cast<std::uint32_t>(data.size());
    data.resize(16);
    ASSERT_TRUE(capi::Encrypt(key.get(), true, data.data(), &length, 16));
    EXPECT_EQ(ToHex(data), VectorValue("cipher.3des", "op4.out"));
    // Not final, a part block is refused.
    Bytes part(5);
    length = 5;
    EXPECT_FALSE(capi::Encrypt(key.get(), false, part.data(), &length, 16));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_DATA);
}

// Here the name in the pair is a prefix of fields within the one vector buffer_too_small, and not
// a vector of its own as in CipherVectorTest.
class BufferRoomVectorTest : public ::testing::TestWithParam<CNamedAlgorithm> {};

// Follows the reference in both outcomes: whether the call succeeds, which error it leaves and
// what length it reports all come from the vector, so one body serves the cases with enough room
// and those without.
TEST_P(BufferRoomVectorTest, FinalEncryptionNeedsRoomForThePadding) {
    REQUIRE_REFERENCE_VECTORS();
    const std::string prefix = GetParam().first;
    // Builds the full field name: for the prefix "3des.eq8" and the field "ok" it reads
    // "3des.eq8.ok".
    const auto value = [&](const char* field) { return VectorValue("buffer_too_small", prefix + "." + field); };
    capi::KeyHandle key = DerivedKey(GetParam().second, "derive.ascii");
    // Lengths are written in decimal and go through stoul directly; the error code is hexadecimal
    // and goes through Code.
    const std::uint32_t dataLength = static_cast<std::uint32_t>(std::stoul(value("data_len")));
    const std::uint32_t bufferLength = static_cast<std::uint32_t>(std::stoul(value("buf_len")));
    // One byte more than the call is told about. It starts as 0x30 and must still be 0x30 at the
    // end, which shows a write just past the stated room.
    Bytes buffer(bufferLength + 1, 0x30);
    std::uint32_t length = dataLength;
    const bool ok = capi::Encrypt(key.get(), true, buffer.data(), &length, bufferLength);
    EXPECT_EQ(ok, value("ok") == "1");
    if (!ok) {
        EXPECT_EQ(capi::GetLastError(), Code(value("error")));
    }
    // Checked after a refusal as well, because the caller's length has to be left as the reference
    // left it in that case too.
    EXPECT_EQ(length, std::stoul(value("out_len")));
    EXPECT_EQ(buffer[bufferLength], 0x30) << "wrote past the room";
}

INSTANTIATE_TEST_SUITE_P(Vectors, BufferRoomVectorTest,
                         ::testing::Values(std::make_pair("3des.eq8", capi::CALG_3DES),
                                           std::make_pair("3des.eq0", capi::CALG_3DES),
                                           std::make_pair("3des.5in8", capi::CALG_3DES),
                                           std::make_pair("3des.eq16", capi::CALG_3DES),
                                           std::make_pair("rc4.eq16", capi::CALG_RC4)),
                         VectorName<CNamedAlgorithm>);

// Goes from the raw material to the key in stages, the shift, the MD5 and the RC4 derivation. The
// shifted bytes are compared on their own first, so a wrong shift is not mistaken for a wrong
// derivation.
TEST(LoginVector, TheShiftedMaterialGivesTheClientsLoginKey) {
    REQUIRE_REFERENCE_VECTORS();
    const Bytes material = FromHex(VectorValue("login", "material"));
    const int even = std::stoi(VectorValue("login", "even"));
    const int odd = std::stoi(VectorValue("login", "odd"));
    Bytes shifted;
    for (std::size_t i = 0; i < material.size(); ++i) {
        // The addend depends on the position, counted from 0, and the cast wraps the sum modulo
        // 256. With an even addend of 7, 0xF9 at position 0 gives 0x100, which wraps to 0 and is
        // then stored as 1.
        const std::uint8_t b = static_cast<std::uint8_t>(material[i] + (i % 2 == 0 ? even : odd));
        shifted.push_back(b == 0 ? 1 : b);
    }
    ASSERT_EQ(ToHex(shifted), VectorValue("login", "shifted"));
    capi::HashHandle hash = HashOf(shifted);
    capi::KeyHandle key;
    // The shift binds tighter than the |, so this is a length of 128 bits in the upper half with
    // the exportable bit added below it.
    ASSERT_TRUE(capi::DeriveKey(capi::CALG_RC4, hash.get(), 128u << 16 | capi::CRYPT_EXPORTABLE, key));
    EXPECT_EQ(ToHex(PlainTextBlob(key.get())), VectorValue("login", "rc4.plaintextkeyblob"));
}

// A container holding the reference server's exchange pair.
class ReferenceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_REFERENCE_VECTORS();
        ASSERT_TRUE(capi::AcquireContext(m_provider, m_dir.Path(), "reference", capi::CRYPT_NEWKEYSET));
        const Bytes blob = FromHex(VectorValue("rsa.server", "privatekeyblob"));
        ASSERT_TRUE(capi::ImportKey(m_provider.get(), blob.data(), static_cast<std::uint32_t>(blob.size()), nullptr,
                                    m_exchange))
            << std::hex << capi::GetLastError();
    }

    // Takes the server's part in a session: the exchange key opens the session key blob, and the
    // session key decrypts the vector's cipher text in one final call. If the import fails, that
    // is reported and an empty result returned, so no decryption is tried with an empty handle.
    Bytes DecryptWithBlob(const std::string& vector, const std::string& blobName) {
        const Bytes blob = FromHex(VectorValue(vector, blobName));
        capi::KeyHandle session;
        EXPECT_TRUE(capi::ImportKey(m_provider.get(), blob.data(), static_cast<std::uint32_t>(blob.size()),
                                    m_exchange.get(), session))
            << std::hex << capi::GetLastError();
        if (!session) return {};
        Bytes data = FromHex(VectorValue(vector, "ciphertext"));
        std::uint32_t length = static_cast<std::uint32_t>(data.size());
        EXPECT_TRUE(capi::Decrypt(session.get(), true, data.data(), &length));
        data.resize(length);
        return data;
    }

    // Declared before the handles so that it is destroyed after them: members go in reverse order,
    // first the key, then the provider, and the directory last.
    CTempDir m_dir;
    capi::ProviderHandle m_provider;
    capi::KeyHandle m_exchange;
};

TEST_F(ReferenceServerTest, ThePublicKeyBlobIsTheReferenceBlobByteForByte) {
    EXPECT_EQ(ToHex(PublicBlob(m_exchange.get())), VectorValue("rsa.server", "publickeyblob"));
    EXPECT_EQ(PublicBlob(m_exchange.get()).size(), std::stoul(VectorValue("rsa.server", "publickeyblob_len")));
    std::uint32_t length = 0;
    // Asking for the length alone is enough to be refused. The expected code is the one the vector
    // records under gen_flags0.
    EXPECT_FALSE(capi::ExportKey(m_exchange.get(), capi::PRIVATEKEYBLOB, nullptr, &length));
    EXPECT_EQ(capi::GetLastError(), Code(VectorValue("rsa.server", "gen_flags0.export_private.error")));
}

// Opens the container again by its name, with flags 0 in place of CRYPT_NEWKEYSET. The pair found
// there can only come from the import in SetUp, so ImportKey has to store a private key blob as
// the container's exchange pair and not merely return a handle.
TEST_F(ReferenceServerTest, TheImportedPairIsKeptInTheContainer) {
    capi::ProviderHandle reopened;
    ASSERT_TRUE(capi::AcquireContext(reopened, m_dir.Path(), "reference", 0));
    capi::KeyHandle key;
    ASSERT_TRUE(capi::GetUserKey(reopened.get(), capi::AT_KEYEXCHANGE, key));
    EXPECT_EQ(ToHex(PublicBlob(key.get())), VectorValue("rsa.server", "publickeyblob"));
}

// The three blobs carry the same session key, so each of them has to turn the vector's one cipher
// text into its one plain text.
TEST_F(ReferenceServerTest, EveryClientBlobOfTheRc4SessionKeyOpens) {
    for (const char* blob : {"simpleblob1", "simpleblob2", "simpleblob3"}) {
        EXPECT_EQ(FromHex(VectorValue("rsa.session.rc4", blob)).size(),
                  std::stoul(VectorValue("rsa.session.rc4", std::string(blob) + "_len")));
        EXPECT_EQ(ToHex(DecryptWithBlob("rsa.session.rc4", blob)), VectorValue("rsa.session.rc4", "plaintext"))
            << blob;
    }
}

TEST_F(ReferenceServerTest, TheRc4SessionKeyEncryptsAsTheClientsDecrypt) {
    const Bytes blob = FromHex(VectorValue("rsa.session.rc4", "simpleblob2"));
    capi::KeyHandle session;
    ASSERT_TRUE(capi::ImportKey(m_provider.get(), blob.data(), static_cast<std::uint32_t>(blob.size()),
                                m_exchange.get(), session));
    Bytes data = FromHex(VectorValue("rsa.session.rc4", "plaintext"));
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    // RC4 is a stream cipher and adds no padding, so the room may be exactly the length of the
    // data. The 3DES test below needs 8 bytes more.
    ASSERT_TRUE(capi::Encrypt(session.get(), true, data.data(), &length, length));
    EXPECT_EQ(ToHex(data), VectorValue("rsa.session.rc4", "ciphertext"));
    // And the client's own RC4 of its key agrees.
    EXPECT_EQ(Rc4(FromHex(VectorValue("rsa.session.rc4", "session.key")),
                  FromHex(VectorValue("rsa.session.rc4", "plaintext"))),
              data);
}

TEST_F(ReferenceServerTest, TheThreeDesSessionKeyOpensAndEncryptsWithRoom) {
    EXPECT_EQ(ToHex(DecryptWithBlob("rsa.session.3des", "simpleblob1")), VectorValue("rsa.session.3des", "plaintext"));
    const Bytes blob = FromHex(VectorValue("rsa.session.3des", "simpleblob1"));
    // DecryptWithBlob used a session key of its own, so the blob is imported again and the
    // encryption starts on a key that has done nothing yet.
    capi::KeyHandle session;
    ASSERT_TRUE(capi::ImportKey(m_provider.get(), blob.data(), static_cast<std::uint32_t>(blob.size()),
                                m_exchange.get(), session));
    Bytes data = FromHex(VectorValue("rsa.session.3des", "plaintext"));
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    data.resize(data.size() + 8);
    ASSERT_TRUE(capi::Encrypt(session.get(), true, data.data(), &length, static_cast<std::uint32_t>(data.size())));
    data.resize(length);
    EXPECT_EQ(ToHex(data), VectorValue("rsa.session.3des", "ciphertext"));
}

// The same blob opens in the tests above when the exchange key is passed. With a null key the
// import must fail with the code the vector records for a zero key handle.
TEST_F(ReferenceServerTest, ABlobWithoutTheExchangeKeyIsRefused) {
    const Bytes blob = FromHex(VectorValue("rsa.session.rc4", "simpleblob1"));
    capi::KeyHandle session;
    EXPECT_FALSE(capi::ImportKey(m_provider.get(), blob.data(), static_cast<std::uint32_t>(blob.size()), nullptr,
                                 session));
    EXPECT_EQ(capi::GetLastError(), Code(VectorValue("rsa.session.rc4", "server_import.hpub_zero.error")));
}

TEST_F(ReferenceServerTest, APrivateKeyBlobOfTheWrongLengthIsRefused) {
    Bytes blob = FromHex(VectorValue("rsa.server", "privatekeyblob"));
    // Pins the good length first, so that the refusal below can be put down to the one byte taken
    // off and not to a vector that was already wrong.
    ASSERT_EQ(blob.size(), std::stoul(VectorValue("layout.privatekeyblob", "expected_len")));
    blob.pop_back();
    capi::KeyHandle key;
    EXPECT_FALSE(capi::ImportKey(m_provider.get(), blob.data(), static_cast<std::uint32_t>(blob.size()), nullptr, key));
    EXPECT_EQ(capi::GetLastError(), platform::NTE_BAD_DATA);
}

// A generated modulus is different on each run, so it cannot be compared byte for byte. The test
// checks the fixed fields in front of it and the properties that a full-length modulus must have.
TEST(PublicKeyBlobLayout, AGeneratedExchangeKeyHasTheReferenceLayout) {
    REQUIRE_REFERENCE_VECTORS();
    CTempDir dir;
    capi::ProviderHandle provider;
    ASSERT_TRUE(capi::AcquireContext(provider, dir.Path(), "layout", capi::CRYPT_NEWKEYSET));
    capi::KeyHandle key;
    ASSERT_TRUE(capi::GenKey(provider.get(), capi::AT_KEYEXCHANGE, 0, key));
    const Bytes blob = PublicBlob(key.get());
    const auto value = [](const char* field) { return VectorValue("layout.publickeyblob", field); };
    // Puts four bytes together with the lowest first, whatever the host's own order: 01 00 01 00
    // gives 0x00010001, which is 65537. It checks no bounds, so the ASSERT on the blob's size has
    // to come before the first use.
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(blob[at] | blob[at + 1] << 8 | blob[at + 2] << 16 | blob[at + 3] << 24);
    };
    ASSERT_EQ(blob.size(), std::stoul(value("total_len")));
    EXPECT_EQ(blob[0], std::stoul(value("bType")));
    EXPECT_EQ(blob[1], std::stoul(value("bVersion")));
    EXPECT_EQ(blob[2] | blob[3] << 8, std::stoi(value("reserved")));
    // The same field is checked against two vectors that write it differently, hexadecimal in the
    // layout vector and decimal in rsa.server.
    EXPECT_EQ(le32(4), Code(value("aiKeyAlg")));
    EXPECT_EQ(le32(4), std::stoul(VectorValue("rsa.server", "gen_flags0.algid")));
    EXPECT_EQ(le32(8), Code(value("magic")));
    EXPECT_EQ(std::string(blob.begin() + 8, blob.begin() + 12), value("magic_ascii"));
    EXPECT_EQ(le32(12), std::stoul(value("bitlen")));
    EXPECT_EQ(le32(12), std::stoul(VectorValue("rsa.server", "gen_flags0.keylen_bits")));
    EXPECT_EQ(le32(16), std::stoul(value("pubexp")));
    // Little-endian: the modulus is odd at its first byte and full at its last.
    const std::size_t offset = std::stoul(value("modulus_offset"));
    EXPECT_EQ(blob.size() - offset, std::stoul(value("modulus_len")));
    // An RSA modulus is the product of two odd primes, so its lowest bit is 1. The 0x80 bit of the
    // last byte is the highest bit of the number; without it the modulus would be shorter than the
    // stated bit length.
    EXPECT_EQ(blob[offset] & 1, 1);
    EXPECT_GE(blob.back(), 0x80);
    // The reference blob has the same two ends.
    const Bytes reference = FromHex(VectorValue("rsa.server", "publickeyblob"));
    EXPECT_EQ(reference[offset], Code(value("modulus_first_byte")));
    EXPECT_EQ(reference.back(), Code(value("modulus_last_byte")));
}
