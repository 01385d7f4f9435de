/*
 * Gives key containers, RSA key exchange, RC4 and 3DES session keys and MD5 hashes through
 * handle-based calls built on OpenSSL. AcquireContext opens a container on disk; GenKey and the
 * import of a private key blob put an RSA pair in it, and GetUserKey hands that pair out. A
 * session key comes either from a simple blob opened with the exchange key or from a finished
 * hash, and then carries its own stream or chain state through Encrypt and Decrypt, so the order
 * of those calls matters. Failing calls return false and leave a code for the calling thread. The
 * OpenSSL context and fetched algorithms are shared by the whole process.
 */
#include "platform/cryptoapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/error_texts.h"

namespace platform::capi {
namespace {

// One code per thread, so threads do not overwrite each other's. A successful call does not reset
// it: the value has a meaning only directly after a call returned false.
thread_local std::uint32_t t_lastError = 0;

// The constant false lets a caller record the code and leave in one statement. OpenSSL's own error
// queue is emptied too, so that old entries are not taken for the cause of a later failure.
bool Fail(std::uint32_t code) {
    t_lastError = code;
    ERR_clear_error();
    return false;
}

// ---- owners of OpenSSL handles --------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
// Private exponents and primes pass through this owner, so the number is wiped before its memory
// is freed; plain BN_free would not promise that.
struct BnClearFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// A byte buffer that is cleared before its memory goes back.
class CSecretBytes {
public:
    explicit CSecretBytes(std::size_t size = 0) : m_bytes(size) {}
    ~CSecretBytes() { Clear(); }
    // No copies, so a secret stays in the one buffer whose destructor wipes it.
    CSecretBytes(const CSecretBytes&) = delete;
    CSecretBytes& operator=(const CSecretBytes&) = delete;
    // Overwrites the bytes but keeps the size, so the buffer can still be indexed afterwards and
    // then reads as zeros.
    void Clear() {
        if (!m_bytes.empty()) OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
    // The wipe comes first because assign may move to a larger block and free the old one with its
    // content still in it. The old content is not carried over; the new bytes are zero.
    void Resize(std::size_t size) {
        Clear();
        m_bytes.assign(size, 0);
    }
    // The source must not lie inside this buffer: Clear would zero it before it is copied.
    void Assign(const std::uint8_t* data, std::size_t size) {
        Clear();
        m_bytes.assign(data, data + size);
    }
    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    std::uint8_t& operator[](std::size_t i) { return m_bytes[i]; }
    std::uint8_t operator[](std::size_t i) const { return m_bytes[i]; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// ---- the library context: our own, with the legacy provider for RC4 -------

// OpenSSL frees its own state from an exit handler unless its first
// initialisation says otherwise. A thread that the exit could not wait for
// (a session, a post inside its time-out) may still be in it then, so its
// state is left to the end of the process, as the program's own tables are.
[[maybe_unused]] const bool g_openSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Algorithms are fetched once and used by pointer from then on, so single operations do no lookup
// by name. The pointers can be null unless ok is true.
struct CLibrary {
    OSSL_LIB_CTX* ctx = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_CIPHER* des3 = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MAC* hmac = nullptr;
    bool ok = false;
};

// Made once and kept for the life of the process: key handles of static
// objects may still be freed while the process ends.
const CLibrary& Library() {
    // The function-local static makes the first caller build this while other threads wait. A
    // failed set-up is kept as well: ok stays false and there is no second attempt in this
    // process.
    static const CLibrary* library = [] {
        auto* lib = new CLibrary;
        lib->ctx = OSSL_LIB_CTX_new();
        if (lib->ctx == nullptr) return lib;
        // Loading a provider by hand turns off OpenSSL's automatic loading of the default one, so
        // it has to be named here beside the legacy provider.
        if (OSSL_PROVIDER_load(lib->ctx, "default") == nullptr) return lib;
        if (OSSL_PROVIDER_load(lib->ctx, "legacy") == nullptr) return lib;
        lib->rc4 = EVP_CIPHER_fetch(lib->ctx, "RC4", nullptr);
        lib->des3 = EVP_CIPHER_fetch(lib->ctx, "DES-EDE3-CBC", nullptr);
        lib->md5 = EVP_MD_fetch(lib->ctx, "MD5", nullptr);
        lib->sha256 = EVP_MD_fetch(lib->ctx, "SHA256", nullptr);
        lib->hmac = EVP_MAC_fetch(lib->ctx, "HMAC", nullptr);
        lib->ok = lib->rc4 != nullptr && lib->des3 != nullptr && lib->md5 != nullptr && lib->sha256 != nullptr &&
                  lib->hmac != nullptr;
        ERR_clear_error();
        return lib;
    }();
    return *library;
}

// A call that may be the first one made asks this before it touches the fetched pointers. Calls
// that work on an existing key or hash can rely on the check made when that object was created.
bool LibraryReady() {
    if (Library().ok) return true;
    return Fail(NTE_PROVIDER_DLL_FAIL);
}

// ---- little-endian fields ---------------------------------------------------

std::uint32_t ReadLe32(const std::uint8_t* p) {
    // Built byte by byte, so neither the alignment of p nor the byte order of the machine matters.
    // The bytes 52 53 41 31 give 0x31415352. Each byte is widened before its shift, to keep the
    // top one out of a signed int.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteLe32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// BLOBHEADER: bType, bVersion, reserved (2), aiKeyAlg (4).
void WriteBlobHeader(std::uint8_t* p, std::uint8_t type, ALG_ID algorithm) {
    p[0] = type;
    p[1] = CUR_BLOB_VERSION;
    p[2] = 0;
    p[3] = 0;
    WriteLe32(p + 4, algorithm);
}

constexpr std::uint32_t kRsa1Magic = 0x31415352;  // "RSA1"
constexpr std::uint32_t kRsa2Magic = 0x32415352;  // "RSA2"

// A big number to a little-endian field of exactly length bytes.
bool BnToLe(const BIGNUM* bn, std::uint8_t* out, int length) { return BN_bn2lebinpad(bn, out, length) == length; }

// ---- constant-time selection -----------------------------------------------

// The compiler must not turn the masks below back into branches.
std::uint32_t ValueBarrier(std::uint32_t value) {
    // An empty instruction that claims to read and change the value, which leaves the optimiser
    // nothing to assume about the result.
    __asm__("" : "+r"(value));
    return value;
}

// All ones when value is 0, else 0.
std::uint32_t MaskIsZero(std::uint32_t value) { return ValueBarrier(0u - ((~value & (value - 1)) >> 31)); }

// The XOR is 0 only for equal inputs. With 2 and 2: ~0 & (0 - 1) is 0xFFFFFFFF, its top bit gives
// 1, and 0 - 1 is all ones. With 3 and 2 the XOR is 1: ~1 & 0 is 0, so the mask is 0.
std::uint32_t MaskEquals(std::uint32_t a, std::uint32_t b) { return MaskIsZero(a ^ b); }

}  // namespace

// ---- the objects behind the handles ---------------------------------------

class CCryptKey {
public:
    // Decides which of the field groups below is filled: the RSA pair with its prepared contexts
    // for CALG_RSA_KEYX, otherwise the key bytes with a stream (RC4) or a chain and block context
    // (3DES).
    ALG_ID m_algorithm = 0;
    // Read only when a plain key blob is exported. DeriveKey can set it; session keys from a
    // simple blob and RSA pairs keep it false.
    bool m_bExportable = false;
    // RSA exchange pair.
    PkeyPtr m_pkey;
    // Keyed hash secret for the keys of blobs that do not open (from the private key).
    CSecretBytes m_rejectionSecret;
    // Made once per pair and copied for each blob, so that an import looks
    // nothing up: the raw private-key operation and the keyed hash.
    PkeyCtxPtr m_rawDecrypt;
    // Already keyed with m_rejectionSecret. It has to stay without data, since each import
    // duplicates it and feeds the duplicate.
    MacCtxPtr m_rejectionMac;
    // Symmetric keys.
    CSecretBytes m_keyBytes;
    // Encrypt and Decrypt advance the same position, so mixing both directions on one key uses up
    // one shared key stream.
    CipherCtxPtr m_stream;                   // RC4: one stream for both directions
    std::array<std::uint8_t, 8> m_chain{};  // 3DES: CBC feedback, zero IV at the start
    // Holds nothing needed between calls: RunCbc gives it the key and the chain anew each time.
    CipherCtxPtr m_block;

    // The chain is a plain array that nothing else wipes; the key bytes and the rejection secret
    // clear themselves.
    ~CCryptKey() { OPENSSL_cleanse(m_chain.data(), m_chain.size()); }
};

class CCryptHash {
public:
    MdCtxPtr m_ctx;
    // Set once the digest has been taken. From then on m_value is the answer and HashData refuses
    // more input.
    bool m_bFinished = false;
    std::array<std::uint8_t, 16> m_value{};
};

class CProvider {
public:
    std::string m_strPath;
    std::string m_strName;
    // Empty for a container that has no pair yet. It is replaced only after the new pair has been
    // written to disk.
    PkeyPtr m_exchange;
};

// These deletes need the full class definitions above: deleting through an incomplete type would
// not properly run the destructors that wipe keys and free the OpenSSL contexts.
void ProviderDeleter::operator()(CProvider* provider) const { delete provider; }
void KeyDeleter::operator()(CCryptKey* key) const { delete key; }
void HashDeleter::operator()(CCryptHash* hash) const { delete hash; }

std::uint32_t GetLastError() { return t_lastError; }
void SetLastError(std::uint32_t code) { t_lastError = code; }

// A null pointer or a zero length is accepted and does nothing.
void SecureZeroMemory(void* data, std::size_t length) {
    if (data != nullptr && length != 0) OPENSSL_cleanse(data, length);
}

namespace {

// ---- symmetric keys ---------------------------------------------------------

bool ResetStream(CCryptKey& key) {
    // The context is made on first use and reused for later rewinds. Afterwards the key stream
    // starts from its first byte again.
    if (!key.m_stream) key.m_stream.reset(EVP_CIPHER_CTX_new());
    if (!key.m_stream) return false;
    // Three steps in a fixed order: choose the cipher, set the key length, then give the key. RC4
    // takes keys of different lengths, so the length must be known before the key bytes are read.
    return EVP_EncryptInit_ex2(key.m_stream.get(), Library().rc4, nullptr, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_key_length(key.m_stream.get(), static_cast<int>(key.m_keyBytes.size())) == 1 &&
           EVP_EncryptInit_ex2(key.m_stream.get(), nullptr, key.m_keyBytes.data(), nullptr, nullptr) == 1;
}

// Callers check algorithm and length first: whatever is not RC4 is set up as a 3DES key here,
// which must have 24 bytes. The out handle changes only on success.
bool MakeSymmetricKey(ALG_ID algorithm, const std::uint8_t* bytes, std::size_t length, bool exportable,
                      KeyHandle& out) {
    KeyHandle key(new CCryptKey);
    key->m_algorithm = algorithm;
    key->m_bExportable = exportable;
    key->m_keyBytes.Assign(bytes, length);
    if (algorithm == CALG_RC4) {
        if (!ResetStream(*key)) return Fail(NTE_FAIL);
    } else {
        // Only the context is made here. Key and chain go in at each RunCbc call, and the chain
        // starts at zero by its initialiser.
        key->m_block.reset(EVP_CIPHER_CTX_new());
        if (!key->m_block) return Fail(NTE_NO_MEMORY);
    }
    out = std::move(key);
    return true;
}

// Whole 8-byte blocks through 3DES-CBC from the key's chain, which moves on.
bool RunCbc(CCryptKey& key, bool encrypt, std::uint8_t* data, std::uint32_t length) {
    // Without this return, data + length - 8 below would point before the buffer. For other
    // lengths the callers guarantee a multiple of 8.
    if (length == 0) return true;
    std::array<std::uint8_t, 8> nextChain{};
    // The data is transformed in place, so when decrypting the last cipher text block must be
    // saved before plain text overwrites it.
    if (!encrypt) std::memcpy(nextChain.data(), data + length - 8, 8);
    EVP_CIPHER_CTX* ctx = key.m_block.get();
    int outLength = 0;
    // Each call starts afresh with the stored chain as the IV, which joins separate calls into one
    // CBC message. OpenSSL's padding is off because Encrypt and Decrypt add and check it
    // themselves, and only on the final call.
    const bool ok = EVP_CipherInit_ex2(ctx, Library().des3, key.m_keyBytes.data(), key.m_chain.data(),
                                       encrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, data, &outLength, data, static_cast<int>(length)) == 1 &&
                    outLength == static_cast<int>(length);
    if (!ok) return false;
    // When encrypting, the last cipher text block exists only now. After 16 bytes the chain is
    // bytes 8 to 15 of the output, in either direction.
    if (encrypt) std::memcpy(nextChain.data(), data + length - 8, 8);
    key.m_chain = nextChain;
    return true;
}

// Back to the zero IV, so the next message on this key starts as the first one did.
void ResetChain(CCryptKey& key) { key.m_chain.fill(0); }

// A null key gives false, which is how Encrypt and Decrypt refuse one before using it.
bool IsSymmetric(const CCryptKey* key) {
    return key != nullptr && (key->m_algorithm == CALG_RC4 || key->m_algorithm == CALG_3DES);
}

// RC4 XORs the data with its key stream, so this one routine, in place, serves both encryption and
// decryption.
bool RunStream(CCryptKey& key, bool final, std::uint8_t* data, std::uint32_t length) {
    int outLength = 0;
    if (length != 0 &&
        (EVP_EncryptUpdate(key.m_stream.get(), data, &outLength, data, static_cast<int>(length)) != 1 ||
         outLength != static_cast<int>(length)))
        return false;
    // A final call rewinds the stream even when it brought no data, so the next message starts at
    // the beginning of the key stream.
    return !final || ResetStream(key);
}

// ---- RSA keys ---------------------------------------------------------------

int RsaBits(const EVP_PKEY* pkey) { return EVP_PKEY_get_bits(pkey); }

// The secret behind the keys of blobs that do not open: a hash of the private
// exponent, so it is fixed per exchange pair and unknown to anyone else.
bool MakeRsaKey(PkeyPtr pkey, KeyHandle& out) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D, &raw) != 1) return Fail(NTE_BAD_KEY);
    // Owned at once, so the private exponent is wiped on each way out below.
    BnPtr d(raw);
    // Rounded up to whole bytes: 1024 bits give 128. Padding the exponent to this width makes the
    // hashed length depend on the key size alone, not on leading zeros.
    const int modulusBytes = (RsaBits(pkey.get()) + 7) / 8;
    CSecretBytes exponent(static_cast<std::size_t>(modulusBytes));
    if (BN_bn2binpad(d.get(), exponent.data(), modulusBytes) != modulusBytes) return Fail(NTE_BAD_KEY);
    // Part of the hash input, which keeps this secret apart from other hashes of the exponent.
    // Changing the text changes the substitute key that a given unopenable blob leads to. The
    // closing zero byte is not hashed.
    static constexpr char kLabel[] = "harvane simpleblob rejection secret";
    KeyHandle key(new CCryptKey);
    key->m_algorithm = CALG_RSA_KEYX;
    key->m_rejectionSecret.Resize(32);
    unsigned int length = 32;
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex2(md.get(), Library().sha256, nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), kLabel, sizeof kLabel - 1) != 1 ||
        EVP_DigestUpdate(md.get(), exponent.data(), exponent.size()) != 1 ||
        EVP_DigestFinal_ex(md.get(), key->m_rejectionSecret.data(), &length) != 1)
        return Fail(NTE_FAIL);
    // Set to no padding because ImportSimpleBlob needs the whole decrypted block. OpenSSL's own
    // padding check would give an answer that depends on the content.
    key->m_rawDecrypt.reset(EVP_PKEY_CTX_new_from_pkey(Library().ctx, pkey.get(), nullptr));
    if (!key->m_rawDecrypt || EVP_PKEY_decrypt_init(key->m_rawDecrypt.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(key->m_rawDecrypt.get(), RSA_NO_PADDING) != 1)
        return Fail(NTE_FAIL);
    char digest[] = "SHA256";
    const OSSL_PARAM macParams[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                    OSSL_PARAM_construct_end()};
    key->m_rejectionMac.reset(EVP_MAC_CTX_new(Library().hmac));
    if (!key->m_rejectionMac ||
        EVP_MAC_init(key->m_rejectionMac.get(), key->m_rejectionSecret.data(), key->m_rejectionSecret.size(),
                     macParams) != 1)
        return Fail(NTE_FAIL);
    // Moved last, since the steps above still use pkey. The decryption context holds its own
    // reference to the pair, so the move does not disturb it.
    key->m_pkey = std::move(pkey);
    out = std::move(key);
    return true;
}

// Both owners share one EVP_PKEY by reference count; the caller's reference stays valid. The added
// reference belongs to the temporary PkeyPtr, so it is released when MakeRsaKey fails too.
bool CopyRsaKey(EVP_PKEY* pkey, KeyHandle& out) {
    if (EVP_PKEY_up_ref(pkey) != 1) return Fail(NTE_FAIL);
    return MakeRsaKey(PkeyPtr(pkey), out);
}

// ---- the container file -----------------------------------------------------

constexpr char kContainerHeader[] = "HARVANE KEY CONTAINER 1\n";
// The container holds the private key: for its owner only.
constexpr unsigned kContainerMode = 0600;

// The text is the header line, the name line and, when there is a pair, its PEM. A null exchange
// is not an error but gives an empty container. With a pair the result holds the private key in
// clear, so the caller must wipe it with ClearString.
std::string ContainerText(const std::string& name, EVP_PKEY* exchange, bool& ok) {
    ok = true;
    std::string text = kContainerHeader;
    text += "name=" + name + "\n";
    if (exchange == nullptr) return text;
    // Secure memory: the PEM holds the private key in clear.
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), exchange, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ok = false;
        return std::string();
    }
    char* pem = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied while the BIO still
    // lives. One append of the whole PEM means that growing the string leaves no earlier buffer
    // with part of the key.
    const long length = BIO_get_mem_data(bio.get(), &pem);
    text.append(pem, static_cast<std::size_t>(length));
    return text;
}

// The wipe must come before clear(), which only sets the length to zero and leaves the characters
// in memory.
void ClearString(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// No prompt for a pass phrase, ever: a protected PEM is a damaged container.
int NoPassword(char*, int, int, void*) { return -1; }

// The container's text back to its exchange pair; false when it is damaged.
bool ParseContainer(const std::string& text, const std::string& name, PkeyPtr& exchange) {
    // The stored name must match the one asked for, so a container file renamed to another name is
    // refused as damaged.
    const std::string nameLine = "name=" + name + "\n";
    const std::size_t headerLength = sizeof kContainerHeader - 1;
    // This also proves that the text is at least as long as the header. The next compare needs
    // that, because a start position past the end would throw.
    if (text.compare(0, headerLength, kContainerHeader) != 0) return false;
    if (text.compare(headerLength, nameLine.size(), nameLine) != 0) return false;
    const std::size_t keyStart = headerLength + nameLine.size();
    // Nothing after the name line is a container without a pair: valid, with exchange left as it
    // was.
    if (keyStart == text.size()) return true;
    // The BIO reads straight from the string without a copy, so text must stay unchanged while bio
    // is in use.
    BioPtr bio(BIO_new_mem_buf(text.data() + keyStart, static_cast<int>(text.size() - keyStart)));
    if (!bio) return false;
    PkeyPtr pkey(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, NoPassword, nullptr, Library().ctx, nullptr));
    if (!pkey || !EVP_PKEY_is_a(pkey.get(), "RSA")) return false;
    // Nothing may follow the key.
    char rest[16];
    for (int n; (n = BIO_read(bio.get(), rest, sizeof rest)) > 0;)
        for (int i = 0; i < n; ++i)
            if (rest[i] != '\n' && rest[i] != '\r' && rest[i] != ' ') return false;
    // A damaged number can still parse: the pair must hold together.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(Library().ctx, pkey.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return false;
    exchange = std::move(pkey);
    return true;
}

// The name becomes both a file name and a line in the container. A slash would lead to another
// folder, a zero byte would cut the path short in system calls, and a line break would split the
// name line.
bool ValidContainerName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find('\n') == std::string::npos;
}

}  // namespace

// Plain joining with no checks: "data" and "main" give "data/main.keyset". AcquireContext tests
// both parts before it calls this.
std::string ContainerFilePath(const std::string& directory, const std::string& name) {
    return directory + "/" + name + ".keyset";
}

namespace {

// Stores the pair in the container, then in the open handle.
bool StoreExchangeKey(CProvider& provider, PkeyPtr pkey) {
    bool ok = false;
    std::string text = ContainerText(provider.m_strName, pkey.get(), ok);
    if (!ok) {
        ClearString(text);
        return Fail(NTE_FAIL);
    }
    // Disk first, handle second: when the write fails, the provider still holds the pair it had
    // and the error code of the write becomes the last error.
    const int error = WriteFileAtomically(provider.m_strPath, text, kContainerMode);
    // Placed before the error test so that the private key text is wiped on success and failure
    // alike.
    ClearString(text);
    if (error != 0) return Fail(static_cast<std::uint32_t>(error));
    provider.m_exchange = std::move(pkey);
    return true;
}

// ---- blob parts -------------------------------------------------------------

bool BnFromLe(const std::uint8_t* data, int length, BnPtr& out) {
    out.reset(BN_lebin2bn(data, length, nullptr));
    return out != nullptr;
}

// Fixed fields: the algorithm at 4, the magic at 8, the modulus bits at 12, the public exponent at
// 16, and the numbers from 20 on. The pair also replaces the one in the provider's container.
bool ImportPrivateKeyBlob(CProvider* provider, const std::uint8_t* data, std::uint32_t length, KeyHandle& out) {
    if (provider == nullptr) return Fail(NTE_BAD_UID);
    if (length < 20) return Fail(NTE_BAD_DATA);
    if (ReadLe32(data + 4) != CALG_RSA_KEYX) return Fail(NTE_BAD_ALGID);
    if (ReadLe32(data + 8) != kRsa2Magic) return Fail(NTE_BAD_DATA);
    const std::uint32_t bits = ReadLe32(data + 12);
    // A multiple of 16 makes both the full and the half size whole bytes. The upper bound keeps
    // the length sum below far from overflow.
    if (bits < 512 || bits > 16384 || bits % 16 != 0) return Fail(NTE_BAD_DATA);
    const int full = static_cast<int>(bits / 8);
    const int half = static_cast<int>(bits / 16);
    // The length must match exactly, so the fixed offsets below stay inside the blob. For 1024
    // bits, full is 128 and half is 64: 20 + 256 + 320 = 596 bytes.
    if (length != 20u + static_cast<std::uint32_t>(full * 2 + half * 5)) return Fail(NTE_BAD_DATA);

    // modulus, prime1, prime2, exponent1, exponent2, coefficient, private exponent.
    const std::uint8_t* p = data + 20;
    BnPtr n, e, d, p1, p2, dp, dq, qinv;
    bool ok = BnFromLe(p, full, n);
    // With 1024 bits the half-size numbers start at 128, 192, 256, 320 and 384 from p, and the
    // private exponent runs from 448 to 576, the end of the blob.
    ok = ok && BnFromLe(p + full, half, p1);
    ok = ok && BnFromLe(p + full + half, half, p2);
    ok = ok && BnFromLe(p + full + 2 * half, half, dp);
    ok = ok && BnFromLe(p + full + 3 * half, half, dq);
    ok = ok && BnFromLe(p + full + 4 * half, half, qinv);
    ok = ok && BnFromLe(p + full + 5 * half, full, d);
    e.reset(BN_new());
    ok = ok && e && BN_set_word(e.get(), ReadLe32(data + 16)) == 1;
    if (!ok) return Fail(NTE_NO_MEMORY);

    ParamBldPtr build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, p2.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1)
        return Fail(NTE_NO_MEMORY);
    // The builder keeps only pointers to the numbers until this call, so the BnPtr owners must
    // live at least this long.
    ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(Library().ctx, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return Fail(NTE_BAD_DATA);
    PkeyPtr pkey(raw);
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(Library().ctx, pkey.get(), nullptr));
    // Building a key from numbers does not prove that they belong together. The check stands
    // before the store, so a mismatched pair cannot replace a good one in the container.
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return Fail(NTE_BAD_DATA);
    // The handle is made while pkey is still owned here; the store below then takes pkey. A
    // failure at this step leaves the container as it was.
    if (!CopyRsaKey(pkey.get(), out)) return false;
    if (!StoreExchangeKey(*provider, std::move(pkey))) {
        // The handle was already filled, so it is emptied again: a false result must not come with
        // a usable key.
        out.reset();
        return false;
    }
    return true;
}

// The session key's length for each algorithm a client may send. Anything
// else in the padding, a shorter or longer key included, is a bad blob.
std::size_t SessionKeyLength(ALG_ID algorithm) {
    if (algorithm == CALG_RC4) return 16;
    if (algorithm == CALG_3DES) return 24;
    return 0;
}

// Opens a session key that was encrypted to the exchange pair: its algorithm at 4, the exchange
// algorithm at 8, the cipher text from 12. Wrong padding is not reported; the call then succeeds
// with a key computed from the blob, so callers must not read success as proof that the blob
// opened.
bool ImportSimpleBlob(const std::uint8_t* data, std::uint32_t length, const CCryptKey* exchangeKey,
                      KeyHandle& out) {
    if (exchangeKey == nullptr || !exchangeKey->m_pkey || !exchangeKey->m_rejectionMac)
        return Fail(NTE_BAD_PUBLIC_KEY);
    if (length < 12) return Fail(NTE_BAD_DATA);
    const ALG_ID algorithm = ReadLe32(data + 4);
    const std::size_t keyLength = SessionKeyLength(algorithm);
    if (keyLength == 0) return Fail(NTE_BAD_ALGID);
    if (ReadLe32(data + 8) != CALG_RSA_KEYX) return Fail(NTE_BAD_ALGID);
    EVP_PKEY* pkey = exchangeKey->m_pkey.get();
    const std::size_t k = static_cast<std::size_t>((RsaBits(pkey) + 7) / 8);
    // The check for 12 bytes above keeps the subtraction from wrapping. The 11 bytes are 00 02, at
    // least eight of padding, and the 00 before the key. A 1024-bit pair needs a blob of exactly
    // 140 bytes.
    if (length - 12 != k || k < keyLength + 11) return Fail(NTE_BAD_DATA);

    // The cipher text travels little-endian.
    std::vector<std::uint8_t> cipher(data + 12, data + length);
    // Reversed in place, because OpenSSL takes the number with its highest byte first.
    for (std::size_t i = 0, j = k - 1; i < j; ++i, --j) std::swap(cipher[i], cipher[j]);

    // Raw RSA: the padding is checked below, in constant time.
    CSecretBytes em(k);
    std::size_t emLength = k;
    // A copy, because exchangeKey is const and its prepared context must stay as it is for the
    // next import.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_dup(exchangeKey->m_rawDecrypt.get()));
    if (!ctx || EVP_PKEY_decrypt(ctx.get(), em.data(), &emLength, cipher.data(), cipher.size()) != 1 || emLength != k)
        return Fail(NTE_BAD_DATA);  // a number not below the modulus: public, not a padding answer

    // The key that a blob that does not open gives: fixed for the blob, unknown
    // without the private key.
    std::array<std::uint8_t, 4> algorithmBytes{};
    // The algorithm goes into the keyed hash as well, so the same cipher text sent once as RC4 and
    // once as 3DES gives unrelated substitute keys.
    WriteLe32(algorithmBytes.data(), algorithm);
    CSecretBytes synthetic(32);
    std::size_t macLength = 0;
    MacCtxPtr mac(EVP_MAC_CTX_dup(exchangeKey->m_rejectionMac.get()));
    // Computed for good blobs too, before the padding is looked at, so the work done does not tell
    // which case it is. The 32 bytes cover the longest session key, 24.
    if (!mac || EVP_MAC_update(mac.get(), algorithmBytes.data(), algorithmBytes.size()) != 1 ||
        EVP_MAC_update(mac.get(), cipher.data(), cipher.size()) != 1 ||
        EVP_MAC_final(mac.get(), synthetic.data(), &macLength, synthetic.size()) != 1 || macLength != 32)
        return Fail(NTE_FAIL);

    // PKCS#1 v1.5 type 2 with a message of exactly keyLength bytes:
    // 00 02, nonzero padding, 00, key.
    const std::size_t separator = k - keyLength - 1;
    // The mask is all ones or zero and is only narrowed by AND. For RC4 with a 1024-bit pair, k is
    // 128 and the separator is byte 111: padding is bytes 2 to 110, the key 112 to 127.
    std::uint32_t good = MaskEquals(em[0], 0) & MaskEquals(em[1], 2) & MaskEquals(em[separator], 0);
    // Runs over the full padding with no early exit; leaving at the first zero byte would show its
    // position through the time taken.
    for (std::size_t i = 2; i < separator; ++i) good &= ~MaskIsZero(em[i]);
    CSecretBytes sessionKey(keyLength);
    for (std::size_t i = 0; i < keyLength; ++i) {
        const std::uint32_t real = em[separator + 1 + i];
        const std::uint32_t fake = synthetic[i];
        // Both candidates are read for each byte and the mask picks one, so no branch or index
        // depends on whether the padding was right.
        sessionKey[i] = static_cast<std::uint8_t>((real & good) | (fake & ~good));
    }
    return MakeSymmetricKey(algorithm, sessionKey.data(), keyLength, false, out);
}

}  // namespace

// ---- the calls ----------------------------------------------------------------

bool AcquireContext(ProviderHandle& provider, const std::string& directory, const std::string& container,
                    std::uint32_t flags) {
    if (!LibraryReady()) return false;
    // An empty directory would turn the path into one directly under the root, such as
    // "/main.keyset", so it is refused together with bad names.
    if (!ValidContainerName(container) || directory.empty()) return Fail(NTE_BAD_KEYSET_PARAM);
    const std::string path = ContainerFilePath(directory, container);

    // In the checked data folder, when it is one, as every open of the file.
    const CFileLocation at = LocateFile(path);
    // Deleting needs no open container and gives no handle: provider is left as it was even on
    // success.
    if (flags == CRYPT_DELETEKEYSET) {
        if (::unlinkat(at.dir, at.name.c_str(), 0) != 0) {
            // errno is saved before another call can change it. A missing file or folder becomes
            // NTE_BAD_KEYSET; other errors pass through as they are.
            const int error = errno;
            return Fail(error == ENOENT || error == ENOTDIR ? NTE_BAD_KEYSET : static_cast<std::uint32_t>(error));
        }
        // Flushes the folder so that the removal itself reaches the disk, not just the view of
        // running programs.
        SyncDirectory(directory);
        return true;
    }

    auto opened = ProviderHandle(new CProvider);
    opened->m_strPath = path;
    opened->m_strName = container;

    if (flags == CRYPT_NEWKEYSET) {
        struct stat info{};
        // A quick answer for the usual case. Links are not followed, so even a dangling link
        // counts as an existing container.
        if (::fstatat(at.dir, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return Fail(NTE_EXISTS);
        bool ok = false;
        const std::string text = ContainerText(container, nullptr, ok);
        // The decision that counts: a file created since the test above gives EEXIST here instead
        // of being overwritten, and is reported with the same code.
        const int error = WriteFileAtomically(path, text, kContainerMode, CPlacement::OnlyIfAbsent);
        if (error == EEXIST) return Fail(NTE_EXISTS);
        if (error != 0) return Fail(static_cast<std::uint32_t>(error));
        provider = std::move(opened);
        return true;
    }
    // Flags are compared as whole values, so a combination of them ends here too. What follows
    // opens an existing container.
    if (flags != 0) return Fail(NTE_BAD_FLAGS);

    std::string text;
    const int error = ReadWholeFile(path, text, CFollowLinks::No, CFileTrust::Ours);
    if (error == ENOENT || error == ENOTDIR) return Fail(NTE_BAD_KEYSET);
    if (error != 0) return Fail(static_cast<std::uint32_t>(error));
    const bool parsed = ParseContainer(text, container, opened->m_exchange);
    // Wiped before the result is looked at, so the private key text does not outlive a failed
    // parse.
    ClearString(text);
    if (!parsed) return Fail(NTE_BAD_KEY_STATE);
    provider = std::move(opened);
    return true;
}

bool GetUserKey(CProvider* provider, ALG_ID keySpec, KeyHandle& key) {
    if (provider == nullptr) return Fail(NTE_BAD_UID);
    if (keySpec != AT_KEYEXCHANGE) return Fail(NTE_BAD_KEY);
    // An open container can lawfully be empty, as after CRYPT_NEWKEYSET, so this has its own code
    // apart from the bad arguments above.
    if (!provider->m_exchange) return Fail(NTE_NO_KEY);
    return CopyRsaKey(provider->m_exchange.get(), key);
}

bool GenKey(CProvider* provider, ALG_ID algorithm, std::uint32_t flags, KeyHandle& key) {
    if (!LibraryReady()) return false;
    if (provider == nullptr) return Fail(NTE_BAD_UID);
    if (algorithm != AT_KEYEXCHANGE && algorithm != CALG_RSA_KEYX) return Fail(NTE_BAD_ALGID);
    if ((flags & 0xFFFF) != 0) return Fail(NTE_BAD_FLAGS);
    // The upper 16 bits are the modulus size: 0x08000000 gives 2048, and zero stands for 1024. The
    // lower half must be zero, so a request for an exportable pair is refused.
    unsigned bits = flags >> 16;
    if (bits == 0) bits = 1024;
    if (bits < 512 || bits > 16384 || bits % 16 != 0) return Fail(NTE_BAD_FLAGS);

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(Library().ctx, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return Fail(NTE_FAIL);
    PkeyPtr pkey(raw);
    KeyHandle made;
    // The handle is made first, then the pair is stored, and key is set last. A failure at either
    // step leaves the caller's key untouched, and success replaces a pair already in the
    // container.
    if (!CopyRsaKey(pkey.get(), made)) return false;
    if (!StoreExchangeKey(*provider, std::move(pkey))) return false;
    key = std::move(made);
    return true;
}

bool ExportKey(const CCryptKey* key, std::uint8_t blobType, std::uint8_t* data, std::uint32_t* length) {
    if (key == nullptr) return Fail(NTE_BAD_KEY);
    if (length == nullptr) return Fail(NTE_BAD_LEN);
    std::uint32_t needed = 0;
    if (blobType == PUBLICKEYBLOB) {
        if (!key->m_pkey) return Fail(NTE_BAD_KEY);
        // For a 1024-bit pair: 20 bytes of fixed fields and 128 of modulus, 148 in all.
        needed = 20 + static_cast<std::uint32_t>((RsaBits(key->m_pkey.get()) + 7) / 8);
    } else if (blobType == PLAINTEXTKEYBLOB) {
        if (!IsSymmetric(key) || !key->m_bExportable) return Fail(NTE_BAD_KEY_STATE);
        needed = 12 + static_cast<std::uint32_t>(key->m_keyBytes.size());
    } else if (blobType == PRIVATEKEYBLOB) {
        return Fail(NTE_BAD_KEY_STATE);  // exchange pairs are made non-exportable
    } else {
        return Fail(NTE_BAD_TYPE);
    }
    // A size query. It comes after the type and permission checks, so a key that may not be
    // exported does not get a size either.
    if (data == nullptr) {
        *length = needed;
        return true;
    }
    // The needed size is handed back with the error, so the caller can repeat the call with a
    // larger buffer. Nothing has been written to data yet.
    if (*length < needed) {
        *length = needed;
        return Fail(ERROR_MORE_DATA);
    }

    if (blobType == PLAINTEXTKEYBLOB) {
        WriteBlobHeader(data, PLAINTEXTKEYBLOB, key->m_algorithm);
        // The key length stands between the 8-byte header and the key, which puts an RC4 key at 12
        // and makes the blob 28 bytes.
        WriteLe32(data + 8, static_cast<std::uint32_t>(key->m_keyBytes.size()));
        std::memcpy(data + 12, key->m_keyBytes.data(), key->m_keyBytes.size());
        *length = needed;
        return true;
    }

    // PUBLICKEYBLOB: header, RSAPUBKEY (magic, bit length, exponent), modulus, all little-endian.
    BIGNUM* rawN = nullptr;
    BIGNUM* rawE = nullptr;
    // The results of these two calls are not looked at: a failed one leaves its pointer null,
    // which the test below catches.
    EVP_PKEY_get_bn_param(key->m_pkey.get(), OSSL_PKEY_PARAM_RSA_N, &rawN);
    EVP_PKEY_get_bn_param(key->m_pkey.get(), OSSL_PKEY_PARAM_RSA_E, &rawE);
    BnPtr n(rawN), e(rawE);
    // The blob has just 32 bits for the public exponent, and a larger one would be cut off when
    // written.
    if (!n || !e || BN_num_bits(e.get()) > 32) return Fail(NTE_BAD_KEY);
    const int bits = RsaBits(key->m_pkey.get());
    WriteBlobHeader(data, PUBLICKEYBLOB, CALG_RSA_KEYX);
    WriteLe32(data + 8, kRsa1Magic);
    WriteLe32(data + 12, static_cast<std::uint32_t>(bits));
    WriteLe32(data + 16, static_cast<std::uint32_t>(BN_get_word(e.get())));
    if (!BnToLe(n.get(), data + 20, static_cast<int>(needed - 20))) return Fail(NTE_BAD_KEY);
    *length = needed;
    return true;
}

bool ImportKey(CProvider* provider, const std::uint8_t* data, std::uint32_t length, const CCryptKey* exchangeKey,
               KeyHandle& key) {
    if (!LibraryReady()) return false;
    // Only the common 8-byte header is checked here, enough to read version and type. Each
    // importer checks the length it needs itself.
    if (data == nullptr || length < 8) return Fail(NTE_BAD_DATA);
    if (data[1] != CUR_BLOB_VERSION) return Fail(NTE_BAD_VER);
    // The exchange key matters only to simple blobs and the provider only to private key blobs, so
    // the one not needed may be null.
    if (data[0] == SIMPLEBLOB) return ImportSimpleBlob(data, length, exchangeKey, key);
    if (data[0] == PRIVATEKEYBLOB) return ImportPrivateKeyBlob(provider, data, length, key);
    return Fail(NTE_BAD_TYPE);
}

bool CreateHash(ALG_ID algorithm, HashHandle& hash) {
    if (!LibraryReady()) return false;
    if (algorithm != CALG_MD5) return Fail(NTE_BAD_ALGID);
    HashHandle made(new CCryptHash);
    made->m_ctx.reset(EVP_MD_CTX_new());
    if (!made->m_ctx || EVP_DigestInit_ex2(made->m_ctx.get(), Library().md5, nullptr) != 1) return Fail(NTE_FAIL);
    hash = std::move(made);
    return true;
}

// Can be called repeatedly to hash data in pieces. A zero length succeeds even with null data, but
// not once the hash is finished.
bool HashData(CCryptHash* hash, const std::uint8_t* data, std::uint32_t length) {
    if (hash == nullptr) return Fail(NTE_BAD_HASH);
    if (hash->m_bFinished) return Fail(NTE_BAD_HASH_STATE);
    if (length != 0 && (data == nullptr || EVP_DigestUpdate(hash->m_ctx.get(), data, length) != 1))
        return Fail(NTE_BAD_DATA);
    return true;
}

namespace {

// OpenSSL allows one final step per digest, so the result is kept and later calls return at once.
// That lets GetHashValue and DeriveKey be used on the same hash in either order.
bool FinishHash(CCryptHash& hash) {
    if (hash.m_bFinished) return true;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.m_ctx.get(), hash.m_value.data(), &length) != 1 || length != hash.m_value.size())
        return false;
    hash.m_bFinished = true;
    return true;
}

}  // namespace

// Reading the value closes the hash: HashData fails on it afterwards.
bool GetHashValue(CCryptHash* hash, std::vector<std::uint8_t>& value) {
    if (hash == nullptr) return Fail(NTE_BAD_HASH);
    if (!FinishHash(*hash)) return Fail(NTE_FAIL);
    value.assign(hash->m_value.begin(), hash->m_value.end());
    return true;
}

bool DeriveKey(ALG_ID algorithm, CCryptHash* hash, std::uint32_t flags, KeyHandle& key) {
    if (!LibraryReady()) return false;
    if (hash == nullptr) return Fail(NTE_BAD_HASH);
    // The lower half may carry only the exportable flag; the upper half is the key length in bits.
    if ((flags & 0xFFFF & ~CRYPT_EXPORTABLE) != 0) return Fail(NTE_BAD_FLAGS);
    const unsigned bits = flags >> 16;
    const bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
    if (algorithm != CALG_RC4 && algorithm != CALG_3DES) return Fail(NTE_BAD_ALGID);
    // Zero takes the algorithm's own length; otherwise only that length is accepted: 0x00800000
    // asks for 128 bits, which fits RC4 and is refused for 3DES.
    if (bits != 0 && bits != (algorithm == CALG_RC4 ? 128u : 192u)) return Fail(NTE_BAD_FLAGS);
    if (!FinishHash(*hash)) return Fail(NTE_FAIL);

    // The 16 bytes of the MD5 value are the RC4 key as they stand.
    if (algorithm == CALG_RC4) return MakeSymmetricKey(CALG_RC4, hash->m_value.data(), 16, exportable, key);

    // The hash is shorter than the key: MD5 of the hash XOR 0x36 and of the
    // hash XOR 0x5C, each over 64 bytes, give 32 bytes, of which the key takes 24.
    CSecretBytes buffer(64);
    CSecretBytes material(32);
    for (int round = 0; round < 2; ++round) {
        const std::uint8_t pad = round == 0 ? 0x36 : 0x5C;
        // Bytes 0 to 15 are hash XOR pad. From 16 on there is no hash byte, so they hold the pad
        // value alone.
        for (std::size_t i = 0; i < 64; ++i)
            buffer[i] = static_cast<std::uint8_t>((i < hash->m_value.size() ? hash->m_value[i] : 0) ^ pad);
        unsigned int length = 0;
        if (EVP_Digest(buffer.data(), buffer.size(), material.data() + 16 * round, &length, Library().md5,
                       nullptr) != 1)
            return Fail(NTE_FAIL);
    }
    // The first round supplies key bytes 0 to 15 and the second bytes 16 to 23; its last 8 are
    // dropped.
    return MakeSymmetricKey(CALG_3DES, material.data(), 24, exportable, key);
}

bool Encrypt(CCryptKey* key, bool final, std::uint8_t* data, std::uint32_t* length, std::uint32_t bufferLength) {
    if (!IsSymmetric(key)) return Fail(NTE_BAD_KEY);
    if (length == nullptr || (data == nullptr && *length != 0)) return Fail(NTE_BAD_DATA);
    const std::uint32_t dataLength = *length;
    if (key->m_algorithm == CALG_RC4) {
        // RC4 output is as long as its input, so the buffer needs no extra room and *length stays
        // the same.
        if (bufferLength < dataLength) return Fail(ERROR_MORE_DATA);
        if (!RunStream(*key, final, data, dataLength)) return Fail(NTE_FAIL);
        return true;
    }
    if (!final) {
        // Padding is added only on the final call, so earlier pieces must be whole blocks.
        if (dataLength % 8 != 0) return Fail(NTE_BAD_DATA);
        if (!RunCbc(*key, true, data, dataLength)) return Fail(NTE_FAIL);
        return true;
    }
    // A final block always carries its padding, a whole block when the data fills its own.
    const std::uint32_t padded = (dataLength / 8 + 1) * 8;
    // Near the top of 32 bits the sum wraps: 0xFFFFFFF8 would give 0, which is smaller than the
    // data.
    if (padded < dataLength) return Fail(NTE_BAD_LEN);
    // Reports the padded size before anything is encrypted, so the chain has not moved and the
    // same call can be repeated with a larger buffer. Null data with length 0 is such a query.
    if (data == nullptr || bufferLength < padded) {
        *length = padded;
        return Fail(ERROR_MORE_DATA);
    }
    // Each added byte holds the number of bytes added: 13 bytes become 16 with three bytes of 3,
    // and 16 become 24 with eight bytes of 8.
    const std::uint8_t pad = static_cast<std::uint8_t>(padded - dataLength);
    std::memset(data + dataLength, pad, pad);
    const bool ok = RunCbc(*key, true, data, padded);
    // Reset before the result is tested, so even a failed final call leaves the key ready for a
    // new message.
    ResetChain(*key);
    if (!ok) return Fail(NTE_FAIL);
    *length = padded;
    return true;
}

bool Decrypt(CCryptKey* key, bool final, std::uint8_t* data, std::uint32_t* length) {
    if (!IsSymmetric(key)) return Fail(NTE_BAD_KEY);
    if (length == nullptr || (data == nullptr && *length != 0)) return Fail(NTE_BAD_DATA);
    const std::uint32_t dataLength = *length;
    if (key->m_algorithm == CALG_RC4) {
        // The same operation as in Encrypt, on the same stream. To read back what this key
        // encrypted, the stream must first be at the position where that encryption began, which a
        // final call brings about.
        if (!RunStream(*key, final, data, dataLength)) return Fail(NTE_FAIL);
        return true;
    }
    if (dataLength % 8 != 0) return Fail(NTE_BAD_DATA);
    if (!final) {
        if (!RunCbc(*key, false, data, dataLength)) return Fail(NTE_FAIL);
        return true;
    }
    // A final call ends the chain whatever the padding says, so the key is
    // fresh for its next use either way.
    const bool ok = dataLength != 0 && RunCbc(*key, false, data, dataLength);
    ResetChain(*key);
    // Encrypt always puts out at least one padding block, so an empty final message is bad data
    // and not an empty text.
    if (!ok) return Fail(dataLength == 0 ? NTE_BAD_DATA : NTE_FAIL);
    const std::uint8_t pad = data[dataLength - 1];
    // A limit of 8 also keeps dataLength - pad from going below zero, since at least one whole
    // block is present. When the padding is refused, the buffer already holds decrypted bytes and
    // *length is unchanged.
    if (pad == 0 || pad > 8) return Fail(NTE_BAD_DATA);
    // All the padding bytes must repeat the count, not just the last. With 16 bytes ending in 3,
    // bytes 13 to 15 are compared and the text length becomes 13.
    for (std::uint32_t i = dataLength - pad; i < dataLength; ++i)
        if (data[i] != pad) return Fail(NTE_BAD_DATA);
    *length = dataLength - pad;
    return true;
}

bool HmacSha256(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* data, std::size_t length,
                std::uint8_t* out) {
    if (!LibraryReady()) return false;
    // The key pointer must not be null even for an empty key, while null data is accepted with
    // length 0. The out buffer must have room for 32 bytes.
    if (key == nullptr || out == nullptr || (data == nullptr && length > 0)) return Fail(NTE_BAD_DATA);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    MacCtxPtr mac(EVP_MAC_CTX_new(Library().hmac));
    std::size_t written = 0;
    if (!mac || EVP_MAC_init(mac.get(), key, keyLength, params) != 1 ||
        EVP_MAC_update(mac.get(), data, length) != 1 || EVP_MAC_final(mac.get(), out, &written, 32) != 1 ||
        written != 32)
        return Fail(NTE_FAIL);
    return true;
}

bool GenRandom(std::uint32_t length, std::uint8_t* buffer) {
    if (!LibraryReady()) return false;
    // A request for nothing succeeds before the pointer is tested, so the buffer may be null then.
    if (length == 0) return true;
    if (buffer == nullptr) return Fail(NTE_BAD_DATA);
    // Draws from the generator of this program's own library context rather than OpenSSL's default
    // one. On failure the buffer must not be used as random data.
    if (RAND_bytes_ex(Library().ctx, buffer, length, 0) != 1) return Fail(NTE_FAIL);
    return true;
}

}  // namespace platform::capi
