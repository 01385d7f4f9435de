/*
 * Turns the key settings file into the materials and addends of a CDeploymentSecrets, and shifts a
 * material's bytes before they are hashed. Load reads the whole file and Parse takes it line by
 * line, passing each known value to DecodeHex or DecodeAddend. The first setting at fault ends the
 * load: Invalid fills the code and the operator's sentence, and both travel back through Load
 * unchanged.
 */
#include "foundation/deployment_secrets.h"

#include <cstdlib>

#include "foundation/crypto_service.h"
#include "foundation/error_info.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "platform/cryptoapi.h"
#include "platform/error_texts.h"

namespace capi = platform::capi;

namespace {

std::string SettingsPath() { return GetConfigDirectory() + "/" + CRYPTO_SETTINGS_FILE_NAME; }

// Returns false in every case, so that a caller can report and fail in one return statement. Only
// the setting's name reaches the log and the text.
bool Invalid(const char* name, std::uint32_t& code, std::string& why) {
    GetLogger().Log("Crypto key setting %s is missing or not valid", name);
    why = std::string("the key setting ") + name + " in " + SettingsPath() + " is missing or not valid";
    code = platform::ERROR_KEY_SETTING_INVALID;
    return false;
}

// Stripping '\r' lets a file with Windows line ends parse. '\n' is not in the set because Parse
// has already split the text there.
std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A material is at least one byte, written as hex. The clients write upper
// case, which is all the converter reads; a file written by hand may use
// either case, but no other character.
bool DecodeHex(std::string& hex, std::vector<std::uint8_t>& out) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    for (char& c : hex) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // HexPairToByte counts a character that is no digit as 0, so a typo has to be refused here
        // or it would quietly yield a different key.
        if (CHexConverter::DigitValue(c) < 0) return false;
    }
    out.resize(hex.size() / 2);
    int count = 0;
    return TranslateHexStringToByteArray(&count, out.data(), hex.c_str());
}

// The digit and length checks come first, so atoi sees one to three digits and cannot overflow:
// "007" gives 7, while "256", "-1" and an empty text are refused.
bool DecodeAddend(const std::string& text, std::uint8_t& out) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::atoi(text.c_str());
    if (value > 255) return false;
    out = static_cast<std::uint8_t>(value);
    return true;
}

bool Parse(const std::string& text, CDeploymentSecrets& secrets, std::uint32_t& code, std::string& why) {
    struct CField {
        const char* name;
        bool seen;
    };
    // The order matters: the decoding below picks the target member by index, so 0 and 1 must stay
    // the materials and 2 and 3 the addends.
    CField fields[] = {{CRYPTO_SETTING_LOGIN_MATERIAL, false},
                       {CRYPTO_SETTING_INSTALL_MATERIAL, false},
                       {CRYPTO_SETTING_EVEN_ADDEND, false},
                       {CRYPTO_SETTING_ODD_ADDEND, false}};
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at the text's end; start then moves past the size and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t equals = line.find('=');
        // Lines without '=' and unknown names are passed over, so a misspelt setting shows up as a
        // missing one in the check after the loop.
        if (equals == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        for (int i = 0; i < 4; ++i) {
            if (key != fields[i].name) continue;
            // A setting given twice is a deployment mistake: which one counts is anyone's guess.
            if (fields[i].seen) return Invalid(fields[i].name, code, why);
            fields[i].seen = true;
            bool ok = false;
            if (i == 0) ok = DecodeHex(value, secrets.m_loginMaterial);
            if (i == 1) ok = DecodeHex(value, secrets.m_installMaterial);
            if (i == 2) ok = DecodeAddend(value, secrets.m_evenAddend);
            if (i == 3) ok = DecodeAddend(value, secrets.m_oddAddend);
            capi::SecureZeroMemory(value.data(), value.size());
            if (!ok) return Invalid(fields[i].name, code, why);
        }
    }
    // Reports the first missing setting in table order, so an empty file names the login material.
    for (const CField& field : fields)
        if (!field.seen) return Invalid(field.name, code, why);
    return true;
}

}  // namespace

CDeploymentSecrets::~CDeploymentSecrets() {
    capi::SecureZeroMemory(m_loginMaterial.data(), m_loginMaterial.size());
    capi::SecureZeroMemory(m_installMaterial.data(), m_installMaterial.size());
}

// A failure can leave some members already set, for example both materials when an addend after
// them is bad. The members count only after a result of true.
bool CDeploymentSecrets::Load(std::uint32_t& code, std::string& why) {
    const std::string path = SettingsPath();
    std::string text;
    const int error = ReadWholeFile(path, text);
    if (error != 0) {
        const std::string reason = GetSystemErrorText(static_cast<std::uint32_t>(error));
        GetLogger().Log("Crypto key settings file %s cannot be read: %s", path.c_str(), reason.c_str());
        why = "the key settings file " + path + " cannot be read: " + reason;
        code = platform::ERROR_KEY_SETTINGS_UNREADABLE;
        return false;
    }
    const bool ok = Parse(text, *this, code, why);
    capi::SecureZeroMemory(text.data(), text.size());
    return ok;
}

std::vector<std::uint8_t> ShiftMaterial(const std::vector<std::uint8_t>& material, std::uint8_t even,
                                        std::uint8_t odd) {
    std::vector<std::uint8_t> shifted(material.size());
    for (std::size_t i = 0; i < material.size(); ++i) {
        // The sum is computed as an int and the cast brings it back to 0 to 255. With an even
        // addend of 6 and an odd one of 3, the bytes 250, 10, 20 become 1, 13, 26: the first
        // reaches 256, wraps to 0 and is then raised to 1.
        const std::uint8_t value = static_cast<std::uint8_t>(material[i] + (i % 2 == 0 ? even : odd));
        shifted[i] = value == 0 ? 1 : value;
    }
    return shifted;
}
