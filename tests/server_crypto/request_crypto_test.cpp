// The request record against the real crypto service: a client's session key
// wrapped for the service's exchange key, a request encrypted with it and
// decoded, and a reply encrypted for the client.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config_store.h"
#include "foundation/crypto_service.h"
#include "platform/cryptoapi.h"
#include "server/request.h"
#include "crypto_test_places.h"
#include "support/capi_client.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks that the request record can open what a client wrapped and sent, and can answer with the
// same key. SetUpTestSuite brings up the shared g_crypto once; SetUp then gives each test a new
// session key and wraps it with the service's public key into a hex key block. The tests build the
// envelope text by hand, let DecodeEnvelope work on it, and judge it by the mode, code and text
// left in the record.
const std::string FS = "\x1C";
const std::string STX = "\x02";
const std::string KB = "\x11";
const std::string KE = "\x12";

const CCryptoTestPlaces& g_places = CCryptoTestPlaces::Get();

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class RequestCryptoTest : public ::testing::Test {
protected:
    // The seed is loaded before Initialize runs; a failed load returns here and leaves the service
    // uninitialised.
    static void SetUpTestSuite() {
        ASSERT_TRUE(g_configStore.LoadInstallSeed());
        ASSERT_TRUE(g_crypto.Initialize());
    }
    static void TearDownTestSuite() { g_crypto.Shutdown(); }

    void SetUp() override {
        m_client = std::make_unique<CPosCryptoClient>(CPosCryptoClient::FromPublicKeyText(g_crypto.GetPublicKeyText()));
        ASSERT_TRUE(m_client->IsValid());
        m_sessionKey.resize(16);
        ASSERT_EQ(RAND_bytes(m_sessionKey.data(), 16), 1);
        const Bytes blob = m_client->MakeSimpleBlob(platform::capi::CALG_RC4, m_sessionKey);
        // A simple blob is 8 bytes of blob header and 4 of key algorithm, then the wrapped key:
        // 128 bytes for a 1024-bit RSA key. In hex that makes 280 digits.
        ASSERT_EQ(blob.size(), 12u + 128u);
        m_keyBlock = ToHex(blob);
    }

    std::string EncryptedPayload(const std::string& text) const { return ToHex(Rc4(m_sessionKey, ToBytes(text))); }

    std::unique_ptr<CPosCryptoClient> m_client;
    Bytes m_sessionKey;
    std::string m_keyBlock;
};

// Must stand below FS: strings at namespace scope in one source file are constructed in the order
// of their definitions.
const std::string kPayload = "TStream=Transaction" + FS + "TranType=Credit" + FS + "TranCode=Sale" + FS +
                             "MerchantID=M1" + FS + "AcctNo=4111111111111111";

}  // namespace

TEST_F(RequestCryptoTest, AnEncryptedRequestIsDecodedAndDecryptedWhereverItsKeyBlockStands) {
    const std::string payload = EncryptedPayload(kPayload);
    const std::string block = KB + m_keyBlock + KE;
    for (const std::string& text : {"POS-1" + FS + "200" + STX + payload + block,
                                    "POS-1" + FS + "200" + STX + block + payload,
                                    // Before the 0x02 the block costs the payload nothing.
                                    "POS-1" + FS + "200" + block + STX + payload}) {
        CRequest r;
        r.m_strRequestText = text;
        r.DecodeEnvelope();
        EXPECT_EQ(r.m_nMode, RM_SECURE);
        // A well decoded request carries 4010 too, so the mode and not this code tells it from a
        // failed one, which has RM_CLEAR and 4011.
        EXPECT_EQ(r.m_nResultCode, 4010);
        EXPECT_EQ(r.m_strUserTraceData, "POS-1");
        EXPECT_EQ(r.m_strKeyBlock, m_keyBlock);
        EXPECT_EQ(r.m_strRequestText, kPayload);
    }
}

TEST_F(RequestCryptoTest, AReplyEncryptedWithTheRequestsKeyDecryptsBackForTheClient) {
    CRequest r;
    r.m_strRequestText = "POS-1" + FS + "200" + STX + EncryptedPayload(kPayload) + KB + m_keyBlock + KE;
    r.DecodeEnvelope();
    ASSERT_EQ(r.m_nMode, RM_SECURE);

    // A copy carries the key block, so the table's copy answers with the same key.
    CRequest stored = r;
    const std::string reply = "<RStream>\r\n\t<TranCode>Sale</TranCode>\r\n</RStream>\r\n";
    std::string hex;
    ASSERT_TRUE(stored.EncryptResponse(hex, reply));
    // A stream cipher adds no padding, so each reply byte becomes exactly two hex digits.
    EXPECT_EQ(hex.size(), reply.size() * 2);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
    // RC4 is its own inverse: running it again from the start of the same key's stream gives the
    // text back.
    EXPECT_EQ(ToText(Rc4(m_sessionKey, FromHex(hex))), reply);
}

TEST_F(RequestCryptoTest, ABrokenKeyBlockOrPayloadIsRejectedAs4011WithTheBlockCutOut) {
    const std::string payload = EncryptedPayload(kPayload);
    std::string malformedBlob = m_keyBlock;
    malformedBlob.replace(0, 2, "FF");  // a blob type that does not exist
    struct Case {
        const char* name;
        std::string keyBlock;
        std::string payload;
    };
    // The extra digit makes the block 281 digits long, which is no whole number of bytes; the
    // extra "0" does the same to the payload.
    for (const Case& c : {Case{"odd-length block", m_keyBlock + "A", payload},
                          Case{"empty block", "", payload},
                          Case{"malformed blob", malformedBlob, payload},
                          Case{"empty payload", m_keyBlock, ""},
                          Case{"odd-length payload", m_keyBlock, payload + "0"}}) {
        CRequest r;
        r.m_strRequestText = "POS-1" + FS + "200" + STX + c.payload + KB + c.keyBlock + KE;
        r.DecodeEnvelope();
        EXPECT_EQ(r.m_nMode, RM_CLEAR) << c.name;
        EXPECT_EQ(r.m_nResultCode, 4011) << c.name;
        EXPECT_EQ(r.m_strUserTraceData, "POS-1") << c.name;
        // On failure the text is not replaced by a decrypted payload. The whole envelope stays,
        // still encrypted, and only the part from KB to KE is gone.
        EXPECT_EQ(r.m_strRequestText, "POS-1" + FS + "200" + STX + c.payload) << c.name;
    }
}

TEST_F(RequestCryptoTest, WithoutAUsableKeyBlockNothingIsEncryptedOrDecrypted) {
    CRequest r;
    std::string out = "untouched";
    EXPECT_FALSE(r.EncryptResponse(out, "reply"));
    EXPECT_FALSE(r.DecryptRequest(EncryptedPayload("x"), out));
    // Dropping the first digit leaves 279, so this block is present but cannot be turned into
    // bytes.
    r.m_strKeyBlock = m_keyBlock.substr(1);
    EXPECT_FALSE(r.EncryptResponse(out, "reply"));
    EXPECT_FALSE(r.DecryptRequest(EncryptedPayload("x"), out));
    // None of the four failed calls may write to its output argument.
    EXPECT_EQ(out, "untouched");
}
