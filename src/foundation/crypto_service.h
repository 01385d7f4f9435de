#pragma once
// The process-wide crypto service: the server's key container and exchange key
// pair, the public key text of the login greeting, the login key and the
// installation key, random bytes, and the clients' session-key operations.
// Every byte it makes or reads matches what the clients' CryptoAPI makes or reads.

#include <cstdint>
#include <mutex>
#include <string>

// The server's key container in the per-user data directory.
inline constexpr char CRYPTO_CONTAINER_NAME[] = "QuorlanHarvane{5E3C1B90-7D2A-4F61-9C84-2B7E6E0D13F5}";

// The deployment's key settings, key=value lines in this file of the
// configuration directory. They must be the clients' own: the materials as
// hex (1 to 100 bytes; the installation material leaves room for the seed's
// text), the addends as decimal 0 to 255.
inline constexpr char CRYPTO_SETTINGS_FILE_NAME[] = "Secrets";
inline constexpr char CRYPTO_SETTING_LOGIN_MATERIAL[] = "LoginKeyMaterial";
inline constexpr char CRYPTO_SETTING_INSTALL_MATERIAL[] = "InstallKeyMaterial";
inline constexpr char CRYPTO_SETTING_EVEN_ADDEND[] = "EvenPositionAddend";
inline constexpr char CRYPTO_SETTING_ODD_ADDEND[] = "OddPositionAddend";

class CCryptoService {
public:
    CCryptoService();
    virtual ~CCryptoService();
    CCryptoService(const CCryptoService&) = delete;
    CCryptoService& operator=(const CCryptoService&) = delete;

    bool Initialize();
    bool Shutdown();
    // After a failed Initialize: which file or setting is at fault (never a
    // value), for the operator; empty after a good start.
    std::string GetStartFailureText();
    // 0x11, the exchange key's PUBLICKEYBLOB in upper-case hex, 0x12; no lock.
    std::string GetPublicKeyText();
    bool GenerateRandom(std::uint32_t length, std::uint8_t* buffer);
    // In place, with the login key as a final block; *length becomes the encrypted length.
    bool EncryptChallenge(std::uint8_t* data, std::uint32_t* length, std::uint32_t bufferLength);
    bool DecryptWithSessionKey(const std::uint8_t* keyBlob, std::uint32_t blobLength, const std::string& hexIn,
                               std::string& textOut);
    bool EncryptWithSessionKey(const std::uint8_t* keyBlob, std::uint32_t blobLength, std::string& hexOut,
                               const std::string& textIn);
    bool EncryptToHex(const std::string& text, std::string& hexOut);
    bool DecryptFromHex(const std::string& hex, std::string& textOut);

private:
    std::mutex* m_pLock;
};

extern CCryptoService g_crypto;

class CHexConverter {
public:
    virtual ~CHexConverter() = default;
    std::uint8_t HexPairToByte(char high, char low) const;
    std::string BytesToHex(int length, const std::uint8_t* data) const;
};

// A whole hex text to bytes; false (and a count of 0) for an odd length. The
// caller gives room for half the text's length.
bool TranslateHexStringToByteArray(int* count, std::uint8_t* out, const char* hex);
