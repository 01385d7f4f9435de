#pragma once
// The deployment's secrets: the login and installation key materials and the
// two shift addends. They must be the clients' own, so they come from a file
// of the configuration directory, are never compiled in and never logged.

#include <cstdint>
#include <string>
#include <vector>

// key=value lines in this file of the configuration directory, '#' for
// comments. The materials as hex (1 to 100 bytes; the installation material
// leaves room for the seed's text), the addends as decimal 0 to 255.
inline constexpr char CRYPTO_SETTINGS_FILE_NAME[] = "Secrets";
inline constexpr char CRYPTO_SETTING_LOGIN_MATERIAL[] = "LoginKeyMaterial";
inline constexpr char CRYPTO_SETTING_INSTALL_MATERIAL[] = "InstallKeyMaterial";
inline constexpr char CRYPTO_SETTING_EVEN_ADDEND[] = "EvenPositionAddend";
inline constexpr char CRYPTO_SETTING_ODD_ADDEND[] = "OddPositionAddend";

class CDeploymentSecrets {
public:
    CDeploymentSecrets() = default;
    ~CDeploymentSecrets();  // wipes the materials
    CDeploymentSecrets(const CDeploymentSecrets&) = delete;
    CDeploymentSecrets& operator=(const CDeploymentSecrets&) = delete;

    // Reads the settings file. On failure, logs which file or setting is at
    // fault (never a value) and gives the error code and the same in words
    // for the operator.
    bool Load(std::uint32_t& code, std::string& why);

    std::vector<std::uint8_t> m_loginMaterial;
    std::vector<std::uint8_t> m_installMaterial;
    std::uint8_t m_evenAddend = 0;
    std::uint8_t m_oddAddend = 0;
    // After a Load refused the file as another user's or open to others:
    // the file, why, and the command that mends it (chown for another
    // user's file, chmod for a loose mode); empty otherwise.
    std::string m_strUnsafeFileText;
};

// A key material as the clients hash it: every byte moves by the addend of
// its position's parity (the first byte is at an even position), modulo 256,
// and a byte that becomes 0 is 1.
std::vector<std::uint8_t> ShiftMaterial(const std::vector<std::uint8_t>& material, std::uint8_t even,
                                        std::uint8_t odd);
