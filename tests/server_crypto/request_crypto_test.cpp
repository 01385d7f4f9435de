// The request record against the real crypto service: a client's session key
// wrapped for the service's exchange key, a request encrypted with it and
// decoded, and a reply encrypted for the client.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config_store.h"
#include "foundation/crypto_service.h"
#include "server/request.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string FS = "\x1C";
const std::string STX = "\x02";
const std::string KB = "\x11";
const std::string KE = "\x12";

// The process's own configuration, data and working directories, named
// during static initialisation so no thread reads the environment while it
// changes.
struct CPlaces {
    std::string root;
    CPlaces() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harvane-request-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root = pattern;
        std::filesystem::create_directories(root + "/config");
        std::filesystem::create_directories(root + "/data");
        ::setenv("HARVANE_CONFIG_DIR", (root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        if (::chdir(root.c_str()) != 0) std::abort();
        std::ofstream settings(root + "/config/" + CRYPTO_SETTINGS_FILE_NAME, std::ios::binary);
        settings << CRYPTO_SETTING_LOGIN_MATERIAL << "=54657374204C6F67696E204D6174657269616C\n"
                 << CRYPTO_SETTING_INSTALL_MATERIAL << "=5465737420496E7374616C6C\n"
                 << CRYPTO_SETTING_EVEN_ADDEND << "=3\n"
                 << CRYPTO_SETTING_ODD_ADDEND << "=11\n";
    }
    ~CPlaces() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};
const CPlaces g_places;

std::string ToHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// RC4 from the start of its key stream, as a final CryptoAPI call leaves it.
Bytes Rc4(const Bytes& key, const Bytes& data) {
    std::uint8_t s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[static_cast<size_t>(i) % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    Bytes out;
    int i = 0, j = 0;
    for (std::uint8_t b : data) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        out.push_back(static_cast<std::uint8_t>(b ^ s[(s[i] + s[j]) & 0xFF]));
    }
    return out;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::uint32_t ReadLe32(const Bytes& b, size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The point-of-sale side: the server's public key from its greeting text,
// and session-key blobs made for it the way the clients' CryptoAPI makes them.
class CClientKeys {
public:
    explicit CClientKeys(const std::string& publicKeyText) {
        if (publicKeyText.size() < 2 || publicKeyText.front() != '\x11' || publicKeyText.back() != '\x12') return;
        const Bytes blob = FromHex(publicKeyText.substr(1, publicKeyText.size() - 2));
        // PUBLICKEYBLOB: 06 02 00 00, CALG_RSA_KEYX, "RSA1", bit length, exponent, modulus little-endian.
        if (blob.size() < 20 || blob[0] != 0x06 || blob[1] != 0x02 || ReadLe32(blob, 4) != 0x0000A400 ||
            std::string(blob.begin() + 8, blob.begin() + 12) != "RSA1")
            return;
        const std::uint32_t bits = ReadLe32(blob, 12);
        const std::uint32_t exponent = ReadLe32(blob, 16);
        if (blob.size() != 20 + bits / 8) return;
        Bytes modulusBigEndian(blob.begin() + 20, blob.end());
        std::reverse(modulusBigEndian.begin(), modulusBigEndian.end());

        BIGNUM* n = BN_bin2bn(modulusBigEndian.data(), static_cast<int>(modulusBigEndian.size()), nullptr);
        BIGNUM* e = BN_new();
        BN_set_word(e, exponent);
        OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
            EVP_PKEY_fromdata(ctx, &m_key, EVP_PKEY_PUBLIC_KEY, params);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(build);
        BN_free(e);
        BN_free(n);
    }
    ~CClientKeys() { EVP_PKEY_free(m_key); }
    CClientKeys(const CClientKeys&) = delete;
    CClientKeys& operator=(const CClientKeys&) = delete;

    bool IsValid() const { return m_key != nullptr; }

    // SIMPLEBLOB of an RC4 session key: 01 02 00 00, CALG_RC4, CALG_RSA_KEYX,
    // then the PKCS#1 v1.5 cipher text of the key bytes, little-endian.
    Bytes SimpleBlob(const Bytes& sessionKey) const {
        Bytes cipher;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m_key, nullptr);
        size_t length = 0;
        if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &length, sessionKey.data(), sessionKey.size()) == 1) {
            cipher.resize(length);
            if (EVP_PKEY_encrypt(ctx, cipher.data(), &length, sessionKey.data(), sessionKey.size()) == 1)
                cipher.resize(length);
            else
                cipher.clear();
        }
        EVP_PKEY_CTX_free(ctx);
        std::reverse(cipher.begin(), cipher.end());
        Bytes blob = {0x01, 0x02, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
        blob.insert(blob.end(), cipher.begin(), cipher.end());
        return blob;
    }

private:
    EVP_PKEY* m_key = nullptr;
};

class RequestCryptoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(g_configStore.LoadInstallSeed());
        ASSERT_TRUE(g_crypto.Initialize());
    }
    static void TearDownTestSuite() { g_crypto.Shutdown(); }

    void SetUp() override {
        m_client = std::make_unique<CClientKeys>(g_crypto.GetPublicKeyText());
        ASSERT_TRUE(m_client->IsValid());
        m_sessionKey.resize(16);
        ASSERT_EQ(RAND_bytes(m_sessionKey.data(), 16), 1);
        const Bytes blob = m_client->SimpleBlob(m_sessionKey);
        ASSERT_EQ(blob.size(), 12u + 128u);
        m_keyBlock = ToHex(blob);
    }

    std::string EncryptedPayload(const std::string& text) const { return ToHex(Rc4(m_sessionKey, ToBytes(text))); }

    std::unique_ptr<CClientKeys> m_client;
    Bytes m_sessionKey;
    std::string m_keyBlock;
};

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
    EXPECT_EQ(hex.size(), reply.size() * 2);
    EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }));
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
        EXPECT_EQ(r.m_strRequestText, "POS-1" + FS + "200" + STX + c.payload) << c.name;
    }
}

TEST_F(RequestCryptoTest, WithoutAUsableKeyBlockNothingIsEncryptedOrDecrypted) {
    CRequest r;
    std::string out = "untouched";
    EXPECT_FALSE(r.EncryptResponse(out, "reply"));
    EXPECT_FALSE(r.DecryptRequest(EncryptedPayload("x"), out));
    r.m_strKeyBlock = m_keyBlock.substr(1);
    EXPECT_FALSE(r.EncryptResponse(out, "reply"));
    EXPECT_FALSE(r.DecryptRequest(EncryptedPayload("x"), out));
    EXPECT_EQ(out, "untouched");
}
