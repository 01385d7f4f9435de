#include "foundation/crypto_service.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "foundation/config_store.h"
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

// The key settings file: key=value lines, '#' for comments.
class CKeySettings {
public:
    ~CKeySettings() {
        capi::SecureZeroMemory(m_loginMaterial.data(), m_loginMaterial.size());
        capi::SecureZeroMemory(m_installMaterial.data(), m_installMaterial.size());
    }

    // On failure, logs which setting is wrong (never its value) and gives the code.
    bool Load(std::uint32_t& code) {
        const std::string path = GetConfigDirectory() + "/" + CRYPTO_SETTINGS_FILE_NAME;
        std::string text;
        const int error = ReadWholeFile(path, text);
        if (error != 0) {
            const std::string why = "the key settings file " + path + " cannot be read: " +
                                    GetSystemErrorText(static_cast<std::uint32_t>(error));
            GetLogger().Log("Crypto key settings file %s cannot be read: %s", path.c_str(),
                            GetSystemErrorText(static_cast<std::uint32_t>(error)).c_str());
            NoteStartFailure(why);
            code = platform::ERROR_KEY_SETTINGS_UNREADABLE;
            return false;
        }
        const bool ok = Parse(text, code);
        capi::SecureZeroMemory(text.data(), text.size());
        return ok;
    }

    std::vector<std::uint8_t> m_loginMaterial;
    std::vector<std::uint8_t> m_installMaterial;
    std::uint8_t m_evenAddend = 0;
    std::uint8_t m_oddAddend = 0;

private:
    static bool Invalid(const char* name, std::uint32_t& code) {
        GetLogger().Log("Crypto key setting %s is missing or not valid", name);
        NoteStartFailure(std::string("the key setting ") + name + " in " + GetConfigDirectory() + "/" +
                         CRYPTO_SETTINGS_FILE_NAME + " is missing or not valid");
        code = platform::ERROR_KEY_SETTING_INVALID;
        return false;
    }

    static std::string Trim(const std::string& text) {
        const std::size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        const std::size_t last = text.find_last_not_of(" \t\r");
        return text.substr(first, last - first + 1);
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    }

    // A material is at least one byte, written as hex.
    static bool DecodeHex(const std::string& hex, std::vector<std::uint8_t>& out) {
        if (hex.empty() || hex.size() % 2 != 0) return false;
        out.clear();
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int high = HexDigit(hex[i]);
            const int low = HexDigit(hex[i + 1]);
            if (high < 0 || low < 0) return false;
            out.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        return true;
    }

    static bool DecodeAddend(const std::string& text, std::uint8_t& out) {
        if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const int value = std::atoi(text.c_str());
        if (value > 255) return false;
        out = static_cast<std::uint8_t>(value);
        return true;
    }

    bool Parse(const std::string& text, std::uint32_t& code) {
        struct CField {
            const char* name;
            bool seen;
        };
        CField fields[] = {{CRYPTO_SETTING_LOGIN_MATERIAL, false},
                           {CRYPTO_SETTING_INSTALL_MATERIAL, false},
                           {CRYPTO_SETTING_EVEN_ADDEND, false},
                           {CRYPTO_SETTING_ODD_ADDEND, false}};
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            const std::string line = Trim(text.substr(start, end - start));
            start = end + 1;
            if (line.empty() || line[0] == '#') continue;
            const std::size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = Trim(line.substr(0, equals));
            std::string value = Trim(line.substr(equals + 1));
            for (int i = 0; i < 4; ++i) {
                if (key != fields[i].name) continue;
                // A setting given twice is a deployment mistake: which one counts is anyone's guess.
                if (fields[i].seen) return Invalid(fields[i].name, code);
                fields[i].seen = true;
                bool ok = false;
                if (i == 0) ok = DecodeHex(value, m_loginMaterial);
                if (i == 1) ok = DecodeHex(value, m_installMaterial);
                if (i == 2) ok = DecodeAddend(value, m_evenAddend);
                if (i == 3) ok = DecodeAddend(value, m_oddAddend);
                capi::SecureZeroMemory(value.data(), value.size());
                if (!ok) return Invalid(fields[i].name, code);
            }
        }
        for (const CField& field : fields)
            if (!field.seen) return Invalid(field.name, code);
        return true;
    }
};

// Every byte moves by the addend of its position's parity; a byte that
// becomes 0 is 1, as the clients do it.
std::vector<std::uint8_t> ShiftMaterial(const std::vector<std::uint8_t>& material, std::uint8_t even,
                                        std::uint8_t odd) {
    std::vector<std::uint8_t> shifted(material.size());
    for (std::size_t i = 0; i < material.size(); ++i) {
        const std::uint8_t value = static_cast<std::uint8_t>(material[i] + (i % 2 == 0 ? even : odd));
        shifted[i] = value == 0 ? 1 : value;
    }
    return shifted;
}

bool HashMaterial(capi::CCryptHash* hash, const std::vector<std::uint8_t>& material, const CKeySettings& settings) {
    std::vector<std::uint8_t> shifted = ShiftMaterial(material, settings.m_evenAddend, settings.m_oddAddend);
    const bool ok = capi::HashData(hash, shifted.data(), static_cast<std::uint32_t>(shifted.size()));
    capi::SecureZeroMemory(shifted.data(), shifted.size());
    return ok;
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
        return true;  // the next steps fail without a provider
    }
    GetLogger().Log("%s", "NTE_BAD_KEYSET and NTE_BAD_KEY_STATE handler");
    GetLogger().Log("%s", "Trying ::CryptAcquireContext('B')");
    if (capi::AcquireContext(state.provider, directory, CRYPTO_CONTAINER_NAME, capi::CRYPT_NEWKEYSET)) {
        GetLogger().Log("%s", "Success on Trying ::CryptAcquireContext('B')");
        return true;
    }
    error = capi::GetLastError();
    GetLogger().Log("Failed ('B') with [0x%x] %s", error, ErrorText(error).c_str());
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
    GetLogger().Log("%s", "Trying ::CryptAcquireContext('D')");
    if (capi::AcquireContext(state.provider, directory, CRYPTO_CONTAINER_NAME, capi::CRYPT_NEWKEYSET)) {
        GetLogger().Log("%s", "Success on Trying ::CryptAcquireContext('D')");
        return true;
    }
    error = capi::GetLastError();
    GetLogger().Log("Failed ('D') with [0x%x] %s", error, ErrorText(error).c_str());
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

    CKeySettings settings;
    std::uint32_t code = 0;
    if (!settings.Load(code)) {
        LogStartFailure(code);
        return false;
    }
    // Installation key material: the material, then the seed's decimal text.
    std::vector<std::uint8_t> installMaterial = settings.m_installMaterial;
    const std::string seed = g_configStore.GetInstallSeed();
    installMaterial.insert(installMaterial.end(), seed.begin(), seed.end());
    const bool tooLong = installMaterial.size() > kMaxMaterialLength;
    if (tooLong || settings.m_loginMaterial.size() > kMaxMaterialLength) {
        const char* name = tooLong ? CRYPTO_SETTING_INSTALL_MATERIAL : CRYPTO_SETTING_LOGIN_MATERIAL;
        GetLogger().Log("Crypto key setting %s is longer than 100 bytes with the seed", name);
        NoteStartFailure(std::string("the key setting ") + name + " is longer than 100 bytes with the seed");
        capi::SecureZeroMemory(installMaterial.data(), installMaterial.size());
        LogStartFailure(platform::ERROR_KEY_MATERIAL_TOO_LONG);
        return false;
    }
    const bool hashed = HashMaterial(state.installHash.get(), installMaterial, settings) &&
                        HashMaterial(state.loginHash.get(), settings.m_loginMaterial, settings);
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

CCryptoService::CCryptoService() : m_pLock(new std::mutex) {}

CCryptoService::~CCryptoService() { delete m_pLock; }

bool CCryptoService::Initialize() {
    std::lock_guard<std::mutex> lock(*m_pLock);
    CCryptoState& state = State();
    state.publicKeyText.clear();
    state.startFailure.clear();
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
    std::lock_guard<std::mutex> lock(*m_pLock);
    CCryptoState& state = State();
    state.installKey.reset();
    state.loginKey.reset();
    state.installHash.reset();
    state.loginHash.reset();
    state.exchangeKey.reset();
    state.provider.reset();
    return true;
}

std::string CCryptoService::GetStartFailureText() {
    std::lock_guard<std::mutex> lock(*m_pLock);
    return State().startFailure;
}

std::string CCryptoService::GetPublicKeyText() { return State().publicKeyText; }

bool CCryptoService::GenerateRandom(std::uint32_t length, std::uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    return capi::GenRandom(length, buffer);
}

bool CCryptoService::EncryptChallenge(std::uint8_t* data, std::uint32_t* length, std::uint32_t bufferLength) {
    std::lock_guard<std::mutex> lock(*m_pLock);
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

}  // namespace

bool CCryptoService::DecryptWithSessionKey(const std::uint8_t* keyBlob, std::uint32_t blobLength,
                                           const std::string& hexIn, std::string& textOut) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    CCryptoState& state = State();
    capi::KeyHandle sessionKey;
    if (!ImportClientSessionKey(state, keyBlob, blobLength, sessionKey)) return false;
    if (hexIn.empty() || hexIn.size() % 2 != 0) return false;

    const CHexConverter hex;
    std::vector<std::uint8_t> buffer(hexIn.size() / 2 + 5, 0);
    std::uint32_t length = static_cast<std::uint32_t>(hexIn.size() / 2);
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = hex.HexPairToByte(hexIn[2 * i], hexIn[2 * i + 1]);
    if (!capi::Decrypt(sessionKey.get(), true, buffer.data(), &length)) {
        GetLogger().Log("Error %x during CryptDecrypt!", capi::GetLastError());
        capi::SecureZeroMemory(buffer.data(), buffer.size());
        return false;
    }
    buffer[length] = 0;
    textOut.assign(reinterpret_cast<const char*>(buffer.data()));
    capi::SecureZeroMemory(buffer.data(), buffer.size());
    return true;
}

bool CCryptoService::EncryptWithSessionKey(const std::uint8_t* keyBlob, std::uint32_t blobLength, std::string& hexOut,
                                           const std::string& textIn) {
    std::lock_guard<std::mutex> lock(*m_pLock);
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
    std::lock_guard<std::mutex> lock(*m_pLock);
    if (text.size() > kMaxEncryptText) return false;
    std::vector<std::uint8_t> buffer(kEncryptBuffer, 0);
    std::copy(text.begin(), text.end(), buffer.begin());
    return EncryptFinalToHex(State().installKey.get(), buffer, static_cast<std::uint32_t>(text.size()),
                             static_cast<std::uint32_t>(buffer.size()), hexOut);
}

bool CCryptoService::DecryptFromHex(const std::string& hex, std::string& textOut) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    textOut.clear();
    if (hex.size() / 2 > kMaxDecryptBytes) return false;
    std::vector<std::uint8_t> buffer(hex.size() / 2 + 1, 0);
    int count = 0;
    if (!TranslateHexStringToByteArray(&count, buffer.data(), hex.c_str())) {
        GetLogger().Log("%s", "Error during CRequest::TranslateHexStringToByteArray!");
        return false;
    }
    std::uint32_t length = static_cast<std::uint32_t>(count);
    if (!capi::Decrypt(State().installKey.get(), true, buffer.data(), &length)) {
        GetLogger().Log("Error %x during CryptDecrypt!", capi::GetLastError());
        capi::SecureZeroMemory(buffer.data(), buffer.size());
        return false;
    }
    buffer[length] = 0;
    textOut.assign(reinterpret_cast<const char*>(buffer.data()));
    capi::SecureZeroMemory(buffer.data(), buffer.size());
    return true;
}

std::uint8_t CHexConverter::HexPairToByte(char high, char low) const {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 0;
    };
    return static_cast<std::uint8_t>((digit(high) << 4) + digit(low));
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
