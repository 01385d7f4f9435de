/*
 * Makes X.509 certificates with OpenSSL and writes them as PEM files. The constructor generates a
 * P-256 key and a self-signed CA certificate and keeps both in memory. IssueServer signs server
 * certificates with them, while SelfSigned needs no instance and signs with the certificate's own
 * key. These paths share the helpers for the bare certificate, the extensions and the files. The
 * signature comes after all other changes, because it would not cover a later one.
 */
#include "support/test_pki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace {

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("key generation failed");
    return key;
}

void SetRandomSerial(X509* cert) {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // Keeps the positive serial within 16 DER bytes: 0xF3 becomes 0x73, while a set top bit would
    // need an extra leading zero byte.
    bytes[0] &= 0x7F;
    BIGNUM* serial = BN_bin2bn(bytes, sizeof bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Values such as "hash" and "keyid" are computed from the certificates named here. The subject
    // must therefore already hold its public key, and the issuer its subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

// Returns a certificate without issuer, extensions or signature; the caller adds these and frees
// it.
X509* NewCertificate(EVP_PKEY* key, const std::string& commonName, int notBeforeDays, int notAfterDays) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    SetRandomSerial(cert);
    X509_time_adj_ex(X509_getm_notBefore(cert), notBeforeDays, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert), notAfterDays, 0, nullptr);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
}

std::string SubjectAltNames(const std::vector<std::string>& names) {
    std::string value;
    for (const std::string& n : names) {
        if (!value.empty()) value += ",";
        in_addr ignored{};
        value += (inet_pton(AF_INET, n.c_str(), &ignored) == 1 ? "IP:" : "DNS:") + n;
    }
    return value;
}

void WritePem(const std::string& file, X509* cert) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + file);
    PEM_write_X509(f, cert);
    std::fclose(f);
}

void WritePem(const std::string& file, EVP_PKEY* key) {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + file);
    // No cipher and no passphrase, so the key file loads without a prompt.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

CTestCertificate WriteServer(const std::string& folder, const std::string& stem, X509* cert, EVP_PKEY* key) {
    CTestCertificate out{folder + "/" + stem + ".crt", folder + "/" + stem + ".key"};
    WritePem(out.certFile, cert);
    WritePem(out.keyFile, key);
    return out;
}

}  // namespace

CTestPki::CTestPki(const std::string& folder) : m_folder(folder), m_caFile(folder + "/test-ca.crt") {
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key, "Harvane Test CA", -1, 365);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Needed before the CA issues anything, since the "keyid" extension of an issued certificate
    // copies this identifier.
    AddExtension(cert, cert, NID_subject_key_identifier, "hash");
    X509_sign(cert, key, EVP_sha256());
    WritePem(m_caFile, cert);
    // From here the object owns both; the destructor casts them back and frees them.
    m_caKey = key;
    m_caCert = cert;
}

CTestPki::~CTestPki() {
    X509_free(static_cast<X509*>(m_caCert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_caKey));
}

CTestCertificate CTestPki::IssueServer(const std::string& fileStem, const std::vector<std::string>& names,
                                       int notBeforeDays, int notAfterDays) {
    X509* ca = static_cast<X509*>(m_caCert);
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key, names.empty() ? "server" : names.front(), notBeforeDays, notAfterDays);
    X509_set_issuer_name(cert, X509_get_subject_name(ca));
    AddExtension(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, ca, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, ca, NID_authority_key_identifier, "keyid");
    // With no names the extension is left out, and the common name "server" is the only name in
    // the certificate.
    if (!names.empty()) AddExtension(cert, ca, NID_subject_alt_name, SubjectAltNames(names));
    X509_sign(cert, static_cast<EVP_PKEY*>(m_caKey), EVP_sha256());
    CTestCertificate out = WriteServer(m_folder, fileStem, cert, key);
    // Only the PEM files outlive the call; the CA key and certificate stay with the object.
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

CTestCertificate CTestPki::SelfSigned(const std::string& folder, const std::string& fileStem,
                                      const std::vector<std::string>& names) {
    EVP_PKEY* key = NewKey();
    X509* cert = NewCertificate(key, names.empty() ? "server" : names.front(), -1, 30);
    // Subject and issuer are the same and the key is its own, so a verifier can accept this
    // certificate only by trusting it directly.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    if (!names.empty()) AddExtension(cert, cert, NID_subject_alt_name, SubjectAltNames(names));
    X509_sign(cert, key, EVP_sha256());
    CTestCertificate out = WriteServer(folder, fileStem, cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}
