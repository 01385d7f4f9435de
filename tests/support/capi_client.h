#pragma once
// The point-of-sale side of the key exchange, for tests: reads the server's
// public key text, wraps a session key in a SIMPLEBLOB for it as the clients'
// CryptoAPI does, and encrypts with RC4. Written over OpenSSL directly, apart
// from the server's provider layer, so the two check each other.

#include <cstdint>
#include <string>
#include <vector>

std::string ToHex(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> FromHex(const std::string& hex);

// RC4 of data with key from the start of its stream.
std::vector<std::uint8_t> Rc4(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data);
// 3DES-CBC with a 24-byte key, a zero IV and the block padding CryptoAPI
// uses (PKCS#5); an empty result when decryption finds bad padding.
std::vector<std::uint8_t> TripleDes(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data,
                                    bool encrypt);

class CPosCryptoClient {
public:
    // From a PUBLICKEYBLOB, or from the public key text (0x11, hex, 0x12).
    explicit CPosCryptoClient(const std::vector<std::uint8_t>& publicKeyBlob);
    static CPosCryptoClient FromPublicKeyText(const std::string& text);
    ~CPosCryptoClient();
    CPosCryptoClient(const CPosCryptoClient&) = delete;
    CPosCryptoClient& operator=(const CPosCryptoClient&) = delete;
    CPosCryptoClient(CPosCryptoClient&& other) noexcept;

    bool IsValid() const { return m_pkey != nullptr; }
    std::size_t ModulusBytes() const { return m_modulusBytes; }

    // A SIMPLEBLOB of the session key (PKCS#1 v1.5 type 2, random padding).
    std::vector<std::uint8_t> MakeSimpleBlob(std::uint32_t algorithm, const std::vector<std::uint8_t>& key) const;
    // A SIMPLEBLOB whose RSA plain text is exactly em (ModulusBytes() long), for
    // blobs with padding of the test's own choosing.
    std::vector<std::uint8_t> MakeRawSimpleBlob(std::uint32_t algorithm, const std::vector<std::uint8_t>& em) const;
    // A well-formed type 2 block of the modulus's length around a message.
    std::vector<std::uint8_t> PadType2(const std::vector<std::uint8_t>& message) const;

private:
    std::vector<std::uint8_t> Wrap(std::uint32_t algorithm, std::vector<std::uint8_t> cipherBigEndian) const;

    struct evp_pkey_st* m_pkey = nullptr;
    std::size_t m_modulusBytes = 0;
};
