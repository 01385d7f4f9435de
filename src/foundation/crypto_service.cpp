#include "foundation/crypto_service.h"

#include <algorithm>
#include <vector>

#include "foundation/config_store.h"
#include "foundation/deployment_secrets.h"
#include "foundation/error_info.h"
#include "foundation/files.h"
#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "platform/cryptoapi.h"
#include "platform/error_texts.h"

namespace capi = platform::capi;

CCryptoService& g_crypto = *new CCryptoService;

namespace {

// One set of key handles per process, whatever the number of service objects.
// Never freed by a destructor: Shutdown releases them, and a static destructor
// running after the crypto library's own exit clean-up must not touch them.
struct CCryptoState {
    capi::ProviderHandle provider;
    capi::KeyHandle exchangeKey;
    std::string publicKeyText;
    capi::HashHandle installHash;
    capi::HashHandle loginHash;
    capi::KeyHandle installKey;
    capi::KeyHandle loginKey;
    // Why the last start failed, in words an operator can act on; set
    // under the service's lock.
    std::string startFailure;
    // What the failure box shows below its text, where the operator must
    // act on a file before the server can start; set under the lock.
    std::string boxText;
    // The key of DigestForComparison, made once.
    std::array<std::uint8_t, 32> comparisonKey{};
    bool hasComparisonKey = false;
};

CCryptoState& State() {
    static CCryptoState* state = new CCryptoState;
    return *state;
}

constexpr std::size_t kMaxMaterialLength = 100;
constexpr std::size_t kMaxEncryptText = 32760;
constexpr std::size_t kEncryptBuffer = 32768;
// The most a final block's padding adds: one whole block of the widest block
// cipher a client's session key can be.
constexpr std::size_t kSessionPaddingRoom = 16;
// The longest result of EncryptToHex: a text at its limit pads to the whole
// buffer, and must decrypt again.
constexpr std::size_t kMaxDecryptBytes = kEncryptBuffer;

std::string ErrorText(std::uint32_t code) { return GetSystemErrorText(code); }

void NoteStartFailure(const std::string& why) {
    std::string& failure = State().startFailure;
    if (failure.empty()) failure = why;
}

void LogStartFailure(std::uint32_t code) {
    GetLogger().Log("Error %x  %s Attempting to Start 128 bit Crypto", code, ErrorText(code).c_str());
    NoteStartFailure("error " + std::to_string(code) + ": " + ErrorText(code));
}

bool HashMaterial(capi::CCryptHash* hash, const std::vector<std::uint8_t>& material,
                  const CDeploymentSecrets& secrets) {
    std::vector<std::uint8_t> shifted = ShiftMaterial(material, secrets.m_evenAddend, secrets.m_oddAddend);
    const bool ok = capi::HashData(hash, shifted.data(), static_cast<std::uint32_t>(shifted.size()));
    capi::SecureZeroMemory(shifted.data(), shifted.size());
    return ok;
}

// One try at a new container, step B or D; the provider's code on failure.
bool MakeContainer(CCryptoState& state, const std::string& directory, char step, std::uint32_t& error) {
    GetLogger().Log("Trying ::CryptAcquireContext('%c')", step);
    if (capi::AcquireContext(state.provider, directory, CRYPTO_CONTAINER_NAME, capi::CRYPT_NEWKEYSET)) {
        GetLogger().Log("Success on Trying ::CryptAcquireContext('%c')", step);
        return true;
    }
    error = capi::GetLastError();
    GetLogger().Log("Failed ('%c') with [0x%x] %s", step, error, ErrorText(error).c_str());
    return false;
}

// Open the container: A, then B, C and D for a missing or damaged one.
bool AcquireContainer(CCryptoState& state, const std::string& directory) {
    GetLogger().Log("%s", "Trying ::CtAcCt('A')");
    if (capi::AcquireContext(state.provider, directory, CRYPTO_CONTAINER_NAME, 0)) {
        GetLogger().Log("%s", "Success on Trying ::CtAcCt('A')");
        return true;
    }
    std::uint32_t error = capi::GetLastError();
    GetLogger().Log("Failed ('A') with [0x%x] %s", error, ErrorText(error).c_str());
    if (error != platform::NTE_BAD_KEYSET && error != platform::NTE_BAD_KEY_STATE) {
        GetLogger().Log("%s", "Not Handled When Failure is not NTE_BAD_KEYSET and is not NTE_BAD_KEY_STATE");
        // A container that is there but cannot be read (its permissions, the
        // disk) is not damaged: a new key pair in its place would be sent to
        // every client, so the start stops and says why.
        const std::string path = capi::ContainerFilePath(directory, CRYPTO_CONTAINER_NAME);
        state.boxText = "The key container " + path + " cannot be read: " + ErrorText(error);
        NoteStartFailure("the file " + path + " cannot be read: " + ErrorText(error));
        return false;
    }
    GetLogger().Log("%s", "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler");
    if (MakeContainer(state, directory, 'B', error)) return true;
    GetLogger().Log("%s", "Trying ::CryptAcquireContext('C')");
    capi::ProviderHandle none;
    if (!capi::AcquireContext(none, directory, CRYPTO_CONTAINER_NAME, capi::CRYPT_DELETEKEYSET)) {
        error = capi::GetLastError();
        GetLogger().Log("Failed ('C') with [0x%x] %s", error, ErrorText(error).c_str());
        LogStartFailure(error);
        GetLogger().Log("%s", "Unable to Delete Keyset...");
        return false;
    }
    GetLogger().Log("%s", "Success on Trying ::CryptAcquireContext('C')");
    GetLogger().Log("%s", "Deleted Keyset ...");
    if (MakeContainer(state, directory, 'D', error)) return true;
    GetLogger().Log("Error %x  %s Attempting to Start 128 bit Crypto2", error, ErrorText(error).c_str());
    return false;
}

// The exchange pair: GA, then GB for a container without one.
bool AcquireExchangeKey(CCryptoState& state) {
    GetLogger().Log("%s", "Trying ::CtGtUKy('GA')");
    if (capi::GetUserKey(state.provider.get(), capi::AT_KEYEXCHANGE, state.exchangeKey)) {
        GetLogger().Log("%s", "Success on Trying CtGtUKy('GA')");
        return true;
    }
    std::uint32_t error = capi::GetLastError();
    GetLogger().Log("Failed ('GA') with [0x%x] %s", error, ErrorText(error).c_str());
    if (error != platform::NTE_NO_KEY) {
        GetLogger().Log("%s", "Not Handled When Failure is not NTE_NO_KEY");
        return true;  // the public key export fails next
    }
    GetLogger().Log("%s", "Failure is NTE_NO_KEY");
    GetLogger().Log("%s", "Trying ::CryptGenKey('GB')");
    if (capi::GenKey(state.provider.get(), capi::AT_KEYEXCHANGE, 0, state.exchangeKey)) {
        GetLogger().Log("%s", "Success on Trying CryptGenKey('GB')");
        return true;
    }
    error = capi::GetLastError();
    GetLogger().Log("Failed ('GB') with [0x%x] %s", error, ErrorText(error).c_str());
    LogStartFailure(error);
    return false;
}

bool MakePublicKeyText(CCryptoState& state) {
    std::uint32_t length = 0;
    if (!capi::ExportKey(state.exchangeKey.get(), capi::PUBLICKEYBLOB, nullptr, &length)) {
        LogStartFailure(capi::GetLastError());
        return false;
    }
    std::vector<std::uint8_t> blob(length);
    if (!capi::ExportKey(state.exchangeKey.get(), capi::PUBLICKEYBLOB, blob.data(), &length)) {
        LogStartFailure(capi::GetLastError());
        return false;
    }
    state.publicKeyText = kKeyBlockStart + CHexConverter().BytesToHex(static_cast<int>(length), blob.data()) + kKeyBlockEnd;
    return true;
}

bool MakeSymmetricKeys(CCryptoState& state) {
    if (!capi::CreateHash(capi::CALG_MD5, state.installHash) || !capi::CreateHash(capi::CALG_MD5, state.loginHash)) {
        LogStartFailure(capi::GetLastError());
        return false;
    }

    CDeploymentSecrets secrets;
    std::uint32_t code = 0;
    std::string why;
    if (!secrets.Load(code, why)) {
        if (!secrets.m_strUnsafeFileText.empty()) state.boxText = secrets.m_strUnsafeFileText;
        NoteStartFailure(why);
        LogStartFailure(code);
        return false;
    }
    // Installation key material: the material, then the seed's decimal text.
    const std::string seed = g_configStore.GetInstallSeed();
    // Sized once: a copy that grew would leave the material in freed memory.
    std::vector<std::uint8_t> installMaterial;
    installMaterial.reserve(secrets.m_installMaterial.size() + seed.size());
    installMaterial.assign(secrets.m_installMaterial.begin(), secrets.m_installMaterial.end());
    installMaterial.insert(installMaterial.end(), seed.begin(), seed.end());
    const bool tooLong = installMaterial.size() > kMaxMaterialLength;
    if (tooLong || secrets.m_loginMaterial.size() > kMaxMaterialLength) {
        const char* name = tooLong ? CRYPTO_SETTING_INSTALL_MATERIAL : CRYPTO_SETTING_LOGIN_MATERIAL;
        GetLogger().Log("Crypto key setting %s is longer than 100 bytes with the seed", name);
        NoteStartFailure(std::string("the key setting ") + name + " is longer than 100 bytes with the seed");
        capi::SecureZeroMemory(installMaterial.data(), installMaterial.size());
        LogStartFailure(platform::ERROR_KEY_MATERIAL_TOO_LONG);
        return false;
    }
    const bool hashed = HashMaterial(state.installHash.get(), installMaterial, secrets) &&
                        HashMaterial(state.loginHash.get(), secrets.m_loginMaterial, secrets);
    capi::SecureZeroMemory(installMaterial.data(), installMaterial.size());
    if (!hashed) {
        LogStartFailure(capi::GetLastError());
        return false;
    }

    if (!capi::DeriveKey(capi::CALG_3DES, state.installHash.get(), 192u << 16, state.installKey) ||
        !capi::DeriveKey(capi::CALG_RC4, state.loginHash.get(), 128u << 16, state.loginKey)) {
        LogStartFailure(capi::GetLastError());
        return false;
    }
    state.installHash.reset();
    state.loginHash.reset();
    return true;
}

}  // namespace

bool CCryptoService::Initialize() {
    std::lock_guard<std::mutex> lock(m_lock);
    CCryptoState& state = State();
    state.publicKeyText.clear();
    state.startFailure.clear();
    state.boxText.clear();
    const std::string directory = GetDataDirectory();
    MakeDirectories(directory);  // a failure shows as the container's own
    if (!AcquireContainer(state, directory)) {
        state.startFailure = "the key container in " + directory + " cannot be opened or made (" + state.startFailure + ")";
        return false;
    }
    if (!AcquireExchangeKey(state)) return false;
    if (!MakePublicKeyText(state)) return false;
    return MakeSymmetricKeys(state);
}

bool CCryptoService::Shutdown() {
    std::lock_guard<std::mutex> lock(m_lock);
    CCryptoState& state = State();
    state.installKey.reset();
    state.loginKey.reset();
    state.installHash.reset();
    state.loginHash.reset();
    state.exchangeKey.reset();
    state.provider.reset();
    return true;
}

bool CCryptoService::HoldsKeys() {
    std::lock_guard<std::mutex> lock(m_lock);
    const CCryptoState& state = State();
    return state.provider || state.exchangeKey || state.installKey || state.loginKey || state.installHash ||
           state.loginHash;
}

std::string CCryptoService::GetStartFailureText() {
    std::lock_guard<std::mutex> lock(m_lock);
    return State().startFailure;
}

std::string CCryptoService::GetStartFailureBoxText() {
    std::lock_guard<std::mutex> lock(m_lock);
    return State().boxText;
}

std::string CCryptoService::GetPublicKeyText() { return State().publicKeyText; }

bool CCryptoService::GenerateRandom(std::uint32_t length, std::uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(m_lock);
    return capi::GenRandom(length, buffer);
}

bool CCryptoService::DigestForComparison(const std::string& text, std::array<std::uint8_t, 32>& digest) {
    std::lock_guard<std::mutex> lock(m_lock);
    CCryptoState& state = State();
    if (!state.hasComparisonKey) {
        if (!capi::GenRandom(static_cast<std::uint32_t>(state.comparisonKey.size()), state.comparisonKey.data()))
            return false;
        state.hasComparisonKey = true;
    }
    return capi::HmacSha256(state.comparisonKey.data(), state.comparisonKey.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), digest.data());
}

bool CCryptoService::EncryptChallenge(std::uint8_t* data, std::uint32_t* length, std::uint32_t bufferLength) {
    std::lock_guard<std::mutex> lock(m_lock);
    return capi::Encrypt(State().loginKey.get(), true, data, length, bufferLength);
}

namespace {

// A client's key block must be what the clients send, a session key wrapped
// for our exchange key: any other blob type (a key pair above all) would be
// taken into the container and replace the server's own keys.
bool ImportClientSessionKey(CCryptoState& state, const std::uint8_t* keyBlob, std::uint32_t blobLength,
                            capi::KeyHandle& sessionKey) {
    if (keyBlob == nullptr || blobLength == 0 || keyBlob[0] != capi::SIMPLEBLOB) return false;
    return capi::ImportKey(state.provider.get(), keyBlob, blobLength, state.exchangeKey.get(), sessionKey);
}

// Encrypts the buffer in place as one final block with `room` bytes of space
// and gives the result as hex; a failure is logged with the provider's code.
bool EncryptFinalToHex(capi::CCryptKey* key, std::vector<std::uint8_t>& buffer, std::uint32_t length,
                       std::uint32_t room, std::string& hexOut) {
    if (!capi::Encrypt(key, true, buffer.data(), &length, room)) {
        GetLogger().Log("Error %x during CryptEncrypt!", capi::GetLastError());
        capi::SecureZeroMemory(buffer.data(), buffer.size());
        return false;
    }
    hexOut = CHexConverter().BytesToHex(static_cast<int>(length), buffer.data());
    return true;
}

// Decrypts the first `length` bytes of the buffer in place as one final
// block and gives the text up to its first zero byte; a failure is logged
// with the provider's code. The buffer holds a byte more than the cipher text.
bool DecryptFinalToText(capi::CCryptKey* key, std::vector<std::uint8_t>& buffer, std::uint32_t length,
                        std::string& textOut) {
    if (!capi::Decrypt(key, true, buffer.data(), &length)) {
        GetLogger().Log("Error %x during CryptDecrypt!", capi::GetLastError());
        capi::SecureZeroMemory(buffer.data(), buffer.size());
        return false;
    }
    buffer[length] = 0;
    textOut.assign(reinterpret_cast<const char*>(buffer.data()));
    capi::SecureZeroMemory(buffer.data(), buffer.size());
    return true;
}

}  // namespace

bool CCryptoService::DecryptWithSessionKey(const std::uint8_t* keyBlob, std::uint32_t blobLength,
                                           const std::string& hexIn, std::string& textOut) {
    std::lock_guard<std::mutex> lock(m_lock);
    CCryptoState& state = State();
    capi::KeyHandle sessionKey;
    if (!ImportClientSessionKey(state, keyBlob, blobLength, sessionKey)) return false;
    if (hexIn.empty() || hexIn.size() % 2 != 0) return false;

    const CHexConverter hex;
    std::vector<std::uint8_t> buffer(hexIn.size() / 2 + 5, 0);
    std::uint32_t length = static_cast<std::uint32_t>(hexIn.size() / 2);
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = hex.HexPairToByte(hexIn[2 * i], hexIn[2 * i + 1]);
    return DecryptFinalToText(sessionKey.get(), buffer, length, textOut);
}

bool CCryptoService::EncryptWithSessionKey(const std::uint8_t* keyBlob, std::uint32_t blobLength, std::string& hexOut,
                                           const std::string& textIn) {
    std::lock_guard<std::mutex> lock(m_lock);
    CCryptoState& state = State();
    capi::KeyHandle sessionKey;
    if (!ImportClientSessionKey(state, keyBlob, blobLength, sessionKey)) return false;
    // Room for one block of padding, so a client's block-cipher session key
    // (3DES) is answered too; a stream cipher (RC4) uses none of it and its
    // reply keeps the text's length.
    std::vector<std::uint8_t> buffer(textIn.begin(), textIn.end());
    const auto length = static_cast<std::uint32_t>(buffer.size());
    buffer.resize(buffer.size() + kSessionPaddingRoom, 0);
    return EncryptFinalToHex(sessionKey.get(), buffer, length, static_cast<std::uint32_t>(buffer.size()), hexOut);
}

bool CCryptoService::EncryptToHex(const std::string& text, std::string& hexOut) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (text.size() > kMaxEncryptText) return false;
    std::vector<std::uint8_t> buffer(kEncryptBuffer, 0);
    std::copy(text.begin(), text.end(), buffer.begin());
    return EncryptFinalToHex(State().installKey.get(), buffer, static_cast<std::uint32_t>(text.size()),
                             static_cast<std::uint32_t>(buffer.size()), hexOut);
}

bool CCryptoService::DecryptFromHex(const std::string& hex, std::string& textOut) {
    std::lock_guard<std::mutex> lock(m_lock);
    textOut.clear();
    if (hex.size() / 2 > kMaxDecryptBytes) return false;
    std::vector<std::uint8_t> buffer(hex.size() / 2 + 1, 0);
    int count = 0;
    if (!TranslateHexStringToByteArray(&count, buffer.data(), hex.c_str())) {
        GetLogger().Log("%s", "Error during CRequest::TranslateHexStringToByteArray!");
        return false;
    }
    std::uint32_t length = static_cast<std::uint32_t>(count);
    return DecryptFinalToText(State().installKey.get(), buffer, length, textOut);
}

int CHexConverter::DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint8_t CHexConverter::HexPairToByte(char high, char low) const {
    const int h = DigitValue(high), l = DigitValue(low);
    return static_cast<std::uint8_t>(((h < 0 ? 0 : h) << 4) + (l < 0 ? 0 : l));
}

std::string CHexConverter::BytesToHex(int length, const std::uint8_t* data) const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    if (length <= 0 || data == nullptr) return hex;
    hex.reserve(static_cast<std::size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        hex += kDigits[data[i] >> 4];
        hex += kDigits[data[i] & 0x0F];
    }
    return hex;
}

bool TranslateHexStringToByteArray(int* count, std::uint8_t* out, const char* hex) {
    *count = 0;
    const std::size_t length = std::char_traits<char>::length(hex);
    if (length % 2 != 0) return false;
    const CHexConverter converter;
    for (std::size_t i = 0; i < length; i += 2) out[(*count)++] = converter.HexPairToByte(hex[i], hex[i + 1]);
    return true;
}
