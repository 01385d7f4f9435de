#include "foundation/deployment_secrets.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <string_view>

#include "foundation/crypto_service.h"
#include "foundation/error_info.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "platform/cryptoapi.h"
#include "platform/error_texts.h"

namespace capi = platform::capi;

namespace {

std::string SettingsPath() { return GetConfigDirectory() + "/" + CRYPTO_SETTINGS_FILE_NAME; }

// The user the server runs as, as chown takes it.
std::string ServerUserName() {
    const uid_t uid = ::geteuid();
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

// Returns false in every case, so that a caller can report and fail in one return statement. Only
// the setting's name reaches the log and the text.
bool Invalid(const char* name, std::uint32_t& code, std::string& why) {
    GetLogger().Log("Crypto key setting %s is missing or not valid", name);
    why = std::string("the key setting ") + name + " in " + SettingsPath() + " is missing or not valid";
    code = platform::ERROR_KEY_SETTING_INVALID;
    return false;
}

// Views into the file's text: no line or value is copied, so nothing of a
// key material is left in freed memory but the text itself, which is wiped.
std::string_view Trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return std::string_view();
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

int HexDigit(char c) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return CHexConverter::DigitValue(c);
}

// A material is at least one byte, written as hex. The clients write upper
// case; a file written by hand may use either case, but no other character.
bool DecodeHex(std::string_view hex, std::vector<std::uint8_t>& out) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    for (const char c : hex)
        if (HexDigit(c) < 0) return false;
    out.resize(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
    return true;
}

bool DecodeAddend(std::string_view text, std::uint8_t& out) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    int value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    if (value > 255) return false;
    out = static_cast<std::uint8_t>(value);
    return true;
}

bool Parse(std::string_view text, CDeploymentSecrets& secrets, std::uint32_t& code, std::string& why) {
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
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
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
            if (!ok) return Invalid(fields[i].name, code, why);
        }
    }
    for (const CField& field : fields)
        if (!field.seen) return Invalid(field.name, code, why);
    return true;
}

}  // namespace

CDeploymentSecrets::~CDeploymentSecrets() {
    capi::SecureZeroMemory(m_loginMaterial.data(), m_loginMaterial.size());
    capi::SecureZeroMemory(m_installMaterial.data(), m_installMaterial.size());
}

bool CDeploymentSecrets::Load(std::uint32_t& code, std::string& why) {
    const std::string path = SettingsPath();
    std::string text;
    // Like an ssh key file: one that another user owns, or may read or
    // change, is not used. It may be a link (a secrets mount, root's file):
    // what it leads to is checked.
    const int error = ReadWholeFile(path, text, platform::CFollowLinks::Yes, platform::CFileTrust::Mounted);
    if (error != 0) {
        const std::string reason = GetSystemErrorText(static_cast<std::uint32_t>(error));
        GetLogger().Log("Crypto key settings file %s cannot be read: %s", path.c_str(), reason.c_str());
        why = "the key settings file " + path + " cannot be read: " + reason;
        // Another user's file may well be 0600 already: only its owner can
        // be mended, and a chmod would not help.
        if (error == static_cast<int>(platform::ERROR_FILE_NOT_OURS))
            m_strUnsafeFileText = path + ": " + reason + " It must be the server user's own: as root, chown " +
                                  ServerUserName() + " " + path;
        if (error == static_cast<int>(platform::ERROR_FILE_NOT_PRIVATE))
            m_strUnsafeFileText = path + ": " + reason + " It must be readable by the server user only: chmod 600 " + path;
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
