#pragma once
// The process-wide crypto service: the server's key container and exchange key
// pair, the public key text of the login greeting, the login key and the
// installation key, random bytes, and the clients' session-key operations.
// Every byte it makes or reads matches what the clients' CryptoAPI makes or reads.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

// The settings the service starts from, named in its start failure text.
#include "foundation/deployment_secrets.h"

// The server's key container in the per-user data directory.
inline constexpr char CRYPTO_CONTAINER_NAME[] = "QuorlanHarvane{5E3C1B90-7D2A-4F61-9C84-2B7E6E0D13F5}";

class CCryptoService {
public:
    CCryptoService() = default;
    virtual ~CCryptoService() = default;
    CCryptoService(const CCryptoService&) = delete;
    CCryptoService& operator=(const CCryptoService&) = delete;

    bool Initialize();
    bool Shutdown();
    // The provider or any key is held: started, or a failed start not yet
    // shut down.
    bool HoldsKeys();
    // After a failed Initialize: which file or setting is at fault (never a
    // value), for the operator; empty after a good start.
    std::string GetStartFailureText();
    // After a failed Initialize: what the failure box shows below its own
    // text when a file must be mended first (the key settings file open to
    // other users, a key container that cannot be read); empty otherwise.
    std::string GetStartFailureBoxText();
    // 0x11, the exchange key's PUBLICKEYBLOB in upper-case hex, 0x12; no lock.
    std::string GetPublicKeyText();
    // Virtual, like the other login steps below, so that a test can make
    // the login's crypto fail.
    virtual bool GenerateRandom(std::uint32_t length, std::uint8_t* buffer);
    // In place, with the login key as a final block; *length becomes the encrypted length.
    virtual bool EncryptChallenge(std::uint8_t* data, std::uint32_t* length, std::uint32_t bufferLength);
    // A keyed digest of the text under a key of this process only (made at
    // the first call), for comparing secrets in constant time: equal texts
    // give equal digests, and nothing outside the process can tell which.
    // False when no key could be made.
    virtual bool DigestForComparison(const std::string& text, std::array<std::uint8_t, 32>& digest);
    bool DecryptWithSessionKey(const std::uint8_t* keyBlob, std::uint32_t blobLength, const std::string& hexIn,
                               std::string& textOut);
    bool EncryptWithSessionKey(const std::uint8_t* keyBlob, std::uint32_t blobLength, std::string& hexOut,
                               const std::string& textIn);
    bool EncryptToHex(const std::string& text, std::string& hexOut);
    bool DecryptFromHex(const std::string& hex, std::string& textOut);

private:
    std::mutex m_lock;
};

// Never destroyed: threads still running while the process ends (sessions,
// senders) may still take its lock.
extern CCryptoService& g_crypto;

class CHexConverter {
public:
    virtual ~CHexConverter() = default;
    // 0 to 15 for the digits the clients write, '0'-'9' and 'A'-'F'; -1 for
    // any other character.
    static int DigitValue(char c);
    // Two digits as a byte; a character that is no digit counts as 0.
    std::uint8_t HexPairToByte(char high, char low) const;
    std::string BytesToHex(int length, const std::uint8_t* data) const;
};

// A whole hex text to bytes; false (and a count of 0) for an odd length. The
// caller gives room for half the text's length.
bool TranslateHexStringToByteArray(int* count, std::uint8_t* out, const char* hex);
