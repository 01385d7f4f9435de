/*
 * Plays the client in the key exchange: it turns the server's public key blob into an OpenSSL key
 * and encrypts session keys to it. A blob reaches the constructor directly or out of its hex text;
 * if a check fails, the object stays without a key, so IsValid comes before any encryption.
 * Padding is done either by OpenSSL or by PadType2 and the raw route, and both routes end in Wrap,
 * which adds the header and turns the cipher text into little-endian order. The hex, RC4 and 3DES
 * functions stand apart and keep no state between calls.
 */
#include "support/capi_client.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <numeric>

namespace {

// Needs four readable bytes at p. Each is widened before the shift, so a high top byte cannot run
// into a sign bit. The bytes 52 53 41 31 give 0x31415352.
std::uint32_t ReadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Lowest byte first: 0xA400 goes out as 00 A4 00 00.
void PushLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::string ToHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    // Stopping at i + 1 drops an odd last digit, so "ABC" gives the single byte AB. A pair that
    // does not begin like a number makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::uint8_t> Rc4(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data) {
    std::uint8_t s[256];
    // The state is built afresh in each call, so a message in several parts must be passed as one
    // piece to stay on one key stream.
    std::iota(s, s + 256, 0);
    for (int i = 0, j = 0; i < 256; ++i) {
        // The key repeats over the 256 steps, and the modulo means it must not be empty.
        j = (j + s[i] + key[static_cast<std::size_t>(i) % key.size()]) & 255;
        std::swap(s[i], s[j]);
    }
    std::vector<std::uint8_t> out(data.size());
    int i = 0, j = 0;
    for (std::size_t n = 0; n < data.size(); ++n) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        // Data is only XORed with the key stream, so the same call with the same key also
        // decrypts.
        out[n] = data[n] ^ s[(s[i] + s[j]) & 255];
    }
    return out;
}

std::vector<std::uint8_t> TripleDes(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data,
                                    bool encrypt) {
    if (key.size() != 24) return {};
    const unsigned char iv[8] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 8 bytes, so 16 bytes of text become 24; the 16 extra bytes of room cover
    // that.
    std::vector<std::uint8_t> out(data.size() + 16);
    int first = 0, last = 0;
    const bool ok =
        ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &first, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + first, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    // The two calls share the output. Encrypting 10 bytes gives 8 from the update and 8 from the
    // final step, 16 in all.
    out.resize(static_cast<std::size_t>(first + last));
    return out;
}

CPosCryptoClient::CPosCryptoClient(const std::vector<std::uint8_t>& blob) {
    // The size is tested first, so the reads of the fixed 20-byte head stay inside the blob. Each
    // early return leaves the key null.
    if (blob.size() < 20 || blob[0] != 6 || ReadLe32(blob.data() + 8) != 0x31415352) return;
    const std::uint32_t bits = ReadLe32(blob.data() + 12);
    const std::size_t bytes = bits / 8;
    // The modulus must fill the rest exactly: 1024 bits are 128 bytes, so the blob has to be 148
    // long.
    if (blob.size() != 20 + bytes) return;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_lebin2bn(blob.data() + 20, static_cast<int>(bytes), nullptr),
                                                  BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    BN_set_word(e.get(), ReadLe32(blob.data() + 16));
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // The builder only points at the numbers until to_param copies them, so n and e must live at
    // least that long.
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) == 1) {
        m_pkey = pkey;
        m_modulusBytes = bytes;
    }
}

CPosCryptoClient CPosCryptoClient::FromPublicKeyText(const std::string& text) {
    // The length test comes first because front and back need a character. The empty blob fails
    // the constructor's size check and so yields a client that is not valid.
    if (text.size() < 2 || text.front() != '\x11' || text.back() != '\x12') return CPosCryptoClient({});
    return CPosCryptoClient(FromHex(text.substr(1, text.size() - 2)));
}

CPosCryptoClient::~CPosCryptoClient() { EVP_PKEY_free(m_pkey); }

CPosCryptoClient::CPosCryptoClient(CPosCryptoClient&& other) noexcept
    : m_pkey(other.m_pkey), m_modulusBytes(other.m_modulusBytes) {
    // Without this both objects would free the same key.
    other.m_pkey = nullptr;
}

std::vector<std::uint8_t> CPosCryptoClient::Wrap(std::uint32_t algorithm, std::vector<std::uint8_t> cipher) const {
    std::vector<std::uint8_t> blob = {1, 2, 0, 0};
    PushLe32(blob, algorithm);
    PushLe32(blob, 0xA400);
    // OpenSSL gives the RSA result with its highest byte first, while the blob wants the lowest
    // first. The argument is a copy, so the caller's bytes keep their order.
    std::reverse(cipher.begin(), cipher.end());
    blob.insert(blob.end(), cipher.begin(), cipher.end());
    return blob;
}

std::vector<std::uint8_t> CPosCryptoClient::MakeSimpleBlob(std::uint32_t algorithm,
                                                           const std::vector<std::uint8_t>& key) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(m_pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::vector<std::uint8_t> cipher(m_modulusBytes);
    // Holds the room on the way in and the length written on the way out. With this padding a key
    // may be at most 11 bytes shorter than the modulus, 117 for 128; a longer one ends in the
    // empty result.
    std::size_t length = cipher.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, key.data(), key.size()) != 1)
        return {};
    cipher.resize(length);
    return Wrap(algorithm, std::move(cipher));
}

std::vector<std::uint8_t> CPosCryptoClient::MakeRawSimpleBlob(std::uint32_t algorithm,
                                                              const std::vector<std::uint8_t>& em) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(m_pkey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::vector<std::uint8_t> cipher(m_modulusBytes);
    std::size_t length = cipher.size();
    // Without padding the input must be exactly as long as the modulus and smaller than it in
    // value; a zero first byte, as PadType2 leaves, ensures the second.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, em.data(), em.size()) != 1)
        return {};
    return Wrap(algorithm, std::move(cipher));
}

std::vector<std::uint8_t> CPosCryptoClient::PadType2(const std::vector<std::uint8_t>& message) const {
    std::vector<std::uint8_t> em(m_modulusBytes, 0);
    em[1] = 2;
    // With a 128-byte modulus and a 16-byte message the separator is at 111, random bytes fill 2
    // to 110 and the message starts at 112. The message must leave room for at least 8 random
    // bytes.
    const std::size_t separator = m_modulusBytes - message.size() - 1;
    for (std::size_t i = 2; i < separator; ++i) {
        // Redrawn until it is not zero, because the first zero after the type byte is read as the
        // separator.
        do RAND_bytes(&em[i], 1);
        while (em[i] == 0);
    }
    std::copy(message.begin(), message.end(), em.begin() + static_cast<long>(separator) + 1);
    return em;
}
