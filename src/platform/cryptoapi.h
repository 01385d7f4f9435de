#pragma once
// The part of CryptoAPI with the Enhanced provider that the crypto service
// calls, over OpenSSL 3 libcrypto. The blob formats, the key derivation from a
// hash, the block padding and what a final call does to a key are CryptoAPI's,
// byte for byte, because the point-of-sale clients run the real thing.
//
// Each call returns false on failure and leaves the code for GetLastError() of
// the calling thread, as CryptoAPI does. Handles are owners: a reset or a
// destroyed handle releases what it holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::capi {

using ALG_ID = std::uint32_t;

inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_RC4 = 0x6801;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr ALG_ID AT_KEYEXCHANGE = 1;

inline constexpr std::uint32_t CRYPT_EXPORTABLE = 0x00000001;
inline constexpr std::uint32_t CRYPT_NEWKEYSET = 0x00000008;
inline constexpr std::uint32_t CRYPT_DELETEKEYSET = 0x00000010;

inline constexpr std::uint8_t SIMPLEBLOB = 0x1;
inline constexpr std::uint8_t PUBLICKEYBLOB = 0x6;
inline constexpr std::uint8_t PRIVATEKEYBLOB = 0x7;
inline constexpr std::uint8_t PLAINTEXTKEYBLOB = 0x8;
inline constexpr std::uint8_t CUR_BLOB_VERSION = 2;

// The length of a 1,024-bit exchange key's PUBLICKEYBLOB.
inline constexpr std::uint32_t kPublicKeyBlobLength1024 = 148;

// The calling thread's code of its last failed call.
std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// Clears memory that held a secret; the compiler may not drop it.
void SecureZeroMemory(void* data, std::size_t length);

class CProvider;
class CCryptKey;
class CCryptHash;

struct ProviderDeleter {
    void operator()(CProvider* provider) const;
};
struct KeyDeleter {
    void operator()(CCryptKey* key) const;
};
struct HashDeleter {
    void operator()(CCryptHash* hash) const;
};
using ProviderHandle = std::unique_ptr<CProvider, ProviderDeleter>;
using KeyHandle = std::unique_ptr<CCryptKey, KeyDeleter>;
using HashHandle = std::unique_ptr<CCryptHash, HashDeleter>;

// Key containers are files "<name>.keyset" in the given directory, private to
// the user (0600) and always replaced whole. flags: 0 opens the container
// (NTE_BAD_KEYSET when there is none, NTE_BAD_KEY_STATE when it cannot be read
// or is damaged), CRYPT_NEWKEYSET makes an empty one (NTE_EXISTS when the name
// is taken), CRYPT_DELETEKEYSET removes it and gives no handle.
// A container that is there but cannot be read for another reason (a link at
// its name, one that another user owns, permissions, an I/O error) fails
// with that error code itself, never as damaged.
bool AcquireContext(ProviderHandle& provider, const std::string& directory, const std::string& container,
                    std::uint32_t flags);
// The file of a container.
std::string ContainerFilePath(const std::string& directory, const std::string& container);

// The container's exchange pair; NTE_NO_KEY when it has none.
bool GetUserKey(CProvider* provider, ALG_ID keySpec, KeyHandle& key);

// A new exchange pair (AT_KEYEXCHANGE), stored in the container in place of
// any earlier one. The high 16 bits of flags give the length in bits (0: the
// provider's default, 1,024); the private half is never exportable.
bool GenKey(CProvider* provider, ALG_ID algorithm, std::uint32_t flags, KeyHandle& key);

// Without data, *length becomes the size the blob needs. A buffer that is too
// short fails with ERROR_MORE_DATA and that size in *length. PUBLICKEYBLOB of an
// RSA key; PLAINTEXTKEYBLOB of a symmetric key derived CRYPT_EXPORTABLE. Private
// keys and other keys give NTE_BAD_KEY_STATE.
bool ExportKey(const CCryptKey* key, std::uint8_t blobType, std::uint8_t* data, std::uint32_t* length);

// SIMPLEBLOB: a session key encrypted with exchangeKey's public half, opened
// with its private half. A blob whose header, algorithm or length is wrong
// fails at once; a blob whose RSA padding is wrong gives a key of its own,
// derived from the private key and the blob, so padding errors cannot be told
// from a wrong key. PRIVATEKEYBLOB: becomes the container's exchange pair.
bool ImportKey(CProvider* provider, const std::uint8_t* data, std::uint32_t length, const CCryptKey* exchangeKey,
               KeyHandle& key);

bool CreateHash(ALG_ID algorithm, HashHandle& hash);
// NTE_BAD_HASH_STATE once the value has been taken (by GetHashValue or DeriveKey).
bool HashData(CCryptHash* hash, const std::uint8_t* data, std::uint32_t length);
bool GetHashValue(CCryptHash* hash, std::vector<std::uint8_t>& value);

// CALG_RC4 (128 bits) or CALG_3DES (192 bits) from an MD5 hash; the high 16
// bits of flags give the length (0: the default), CRYPT_EXPORTABLE allows a
// PLAINTEXTKEYBLOB export.
bool DeriveKey(ALG_ID algorithm, CCryptHash* hash, std::uint32_t flags, KeyHandle& key);

// In place. *length is the data's length before and the result's after;
// bufferLength is the room. A final call pads block ciphers and sets the key
// back to the start of its stream or chain.
bool Encrypt(CCryptKey* key, bool final, std::uint8_t* data, std::uint32_t* length, std::uint32_t bufferLength);
bool Decrypt(CCryptKey* key, bool final, std::uint8_t* data, std::uint32_t* length);

bool GenRandom(std::uint32_t length, std::uint8_t* buffer);

// HMAC-SHA-256 of the data under the key, into the 32 bytes of out.
bool HmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data, std::size_t length,
                std::uint8_t* out);

}  // namespace platform::capi
