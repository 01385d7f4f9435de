// The crypto service where client bytes reach it: key blobs (the key block
// of every request), the session-key decryption and encryption, the
// installation key's hex round trip and the login key's challenge
// encryption. Results are checked against the point-of-sale side of the
// tests (written over OpenSSL apart from the provider layer).
//
// The first byte chooses the operation:
//   0  the rest is a key blob, through the service and the provider's import
//   1  the rest is the RSA plain text of a SIMPLEBLOB (padding of the
//      fuzzer's choosing) for the server's key; the second byte picks RC4/3DES
//   2  the rest is a text and a hex payload for this run's session key
//   3  the rest is a text and a hex text for the installation key
//   4  the rest is a challenge for the login key
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/crypto_service.h"
#include "fuzz_support.h"
#include "platform/cryptoapi.h"
#include "support/capi_client.h"
#include "support/server_process.h"

namespace capi = platform::capi;

namespace {

constexpr std::uint32_t kCalgRc4 = 0x6801;
constexpr std::uint32_t kCalgDes3 = 0x6603;

const CPosCryptoClient& Client() {
    static const CPosCryptoClient* client =
        new CPosCryptoClient(CPosCryptoClient::FromPublicKeyText(g_crypto.GetPublicKeyText()));
    return *client;
}

// A container of the fuzzer's own, so a key pair blob that imports never
// replaces the server's exchange key.
capi::CProvider* SideProvider() {
    static capi::ProviderHandle* provider = [] {
        auto* handle = new capi::ProviderHandle;
        const std::string directory = CServerTestProcess::Get().root;
        capi::AcquireContext(*handle, directory, "FuzzSide", capi::CRYPT_DELETEKEYSET);
        if (!capi::AcquireContext(*handle, directory, "FuzzSide", capi::CRYPT_NEWKEYSET))
            FuzzFail("the side key container opens", directory);
        return handle;
    }();
    return provider->get();
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

std::string UpToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// Splits the rest at its first 0x00: a text before, a hex text after.
void Split(const std::string& rest, std::string& text, std::string& hex) {
    const std::size_t nul = rest.find('\0');
    text = rest.substr(0, nul);
    hex = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
}

void KeyBlob(const std::string& blob) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob.data());
    const auto length = static_cast<std::uint32_t>(blob.size());
    std::string out;
    g_crypto.DecryptWithSessionKey(bytes, length, "00112233445566778899AABBCCDDEEFF", out);
    g_crypto.EncryptWithSessionKey(bytes, length, out, "probe");
    capi::KeyHandle key;
    capi::KeyHandle exchange;
    capi::GetUserKey(SideProvider(), capi::AT_KEYEXCHANGE, exchange);
    capi::ImportKey(SideProvider(), bytes, length, exchange.get(), key);
}

void RawSimpleBlob(const std::string& rest) {
    if (rest.empty()) return;
    const std::uint32_t algorithm = rest[0] % 2 == 0 ? kCalgRc4 : kCalgDes3;
    std::vector<std::uint8_t> em(Client().ModulusBytes(), 0);
    for (std::size_t i = 1; i < rest.size() && i < em.size(); ++i) em[i] = static_cast<std::uint8_t>(rest[i]);
    const std::vector<std::uint8_t> blob = Client().MakeRawSimpleBlob(algorithm, em);
    FuzzCheck(!blob.empty(), "a plain text below the modulus encrypts");
    const auto length = static_cast<std::uint32_t>(blob.size());
    std::string first, second, plain;
    const bool encrypted = g_crypto.EncryptWithSessionKey(blob.data(), length, first, "probe text");
    if (algorithm == kCalgRc4) {
        FuzzCheck(encrypted, "every well-formed RC4 blob gives a key");
        // A blob that does not open still gives one key, the same every time.
        FuzzCheck(g_crypto.EncryptWithSessionKey(blob.data(), length, second, "probe text") && first == second,
                  "a blob's key is the same at every import", first + " / " + second);
        FuzzCheck(g_crypto.DecryptWithSessionKey(blob.data(), length, first, plain) && plain == "probe text",
                  "the decryption of an encryption gives the text back", plain);
        // Well-formed type 2 padding around 16 bytes: the key is those bytes.
        const std::size_t separator = em.size() - 17;
        bool padded = em[0] == 0 && em[1] == 2 && em[separator] == 0;
        for (std::size_t i = 2; i < separator; ++i) padded = padded && em[i] != 0;
        if (padded) {
            const std::vector<std::uint8_t> key(em.begin() + static_cast<long>(separator) + 1, em.end());
            FuzzCheck(first == ToHex(Rc4(key, Bytes("probe text"))), "a well-padded blob's key is the one it wraps",
                      first);
        }
    }
    if (encrypted && algorithm == kCalgDes3)
        FuzzCheck(g_crypto.DecryptWithSessionKey(blob.data(), length, first, plain) && plain == "probe text",
                  "the decryption of an encryption gives the text back", plain);
}

void SessionKey(const std::string& rest) {
    const std::vector<std::uint8_t> blob = FromHex(CFuzzProcess::Get().keyBlockHex);
    const auto length = static_cast<std::uint32_t>(blob.size());
    std::string text, hex, out, plain;
    Split(rest, text, hex);
    g_crypto.DecryptWithSessionKey(blob.data(), length, hex, out);
    FuzzCheck(g_crypto.EncryptWithSessionKey(blob.data(), length, out, text), "the session key encrypts");
    FuzzCheck(out == ToHex(Rc4(CFuzzProcess::Get().sessionKey, Bytes(text))),
              "the session encryption is the client's RC4", out);
    if (text.empty()) return;
    FuzzCheck(g_crypto.DecryptWithSessionKey(blob.data(), length, out, plain) && plain == text,
              "the decryption of an encryption gives the text back", plain);
}

void InstallKey(const std::string& rest) {
    std::string text, hex, out, plain;
    Split(rest, text, hex);
    g_crypto.DecryptFromHex(hex, out);
    FuzzCheck(g_crypto.EncryptToHex(text, out), "a text of the limit's size encrypts", text);
    FuzzCheck(IsUpperHex(out) && out.size() % 16 == 0, "the installation encryption is whole blocks in hex", out);
    FuzzCheck(g_crypto.DecryptFromHex(out, plain) && plain == UpToNul(text),
              "the decryption of an encryption gives the text back", plain);
}

void Challenge(const std::string& rest) {
    std::vector<std::uint8_t> buffer(rest.begin(), rest.end());
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    FuzzCheck(g_crypto.EncryptChallenge(buffer.data(), &length, length), "the login key encrypts in place");
    FuzzCheck(length == rest.size() && buffer == Rc4(CServerTestProcess::Secrets().LoginKey(), Bytes(rest)),
              "the challenge encryption is the client's RC4");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzInitialize(argc, argv);
    Client();
    SideProvider();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 32760) return -1;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: KeyBlob(rest); break;
        case 1: RawSimpleBlob(rest); break;
        case 2: SessionKey(rest); break;
        case 3: InstallKey(rest); break;
        default: Challenge(rest); break;
    }
    return 0;
}
