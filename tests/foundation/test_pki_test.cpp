// The test certificate authority must make chains that OpenSSL's own
// verification accepts, or every TLS test would test nothing.

#include "support/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>

#include "support/temp_dir.h"

namespace {

// The caller owns the returned certificate and must release it with X509_free.
X509* Load(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return cert;
}

// Returns X509_V_OK or OpenSSL's error code. Only caFile is trusted and no intermediates are
// passed, so the certificate must chain directly to it.
int Verify(const std::string& caFile, const std::string& certFile, const char* host) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, caFile.c_str());
    X509* cert = Load(certFile);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    // Makes the host name part of the verification; without it a valid chain would pass for any
    // name. Length 0 means the name is null-terminated.
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host, 0);
    const int ok = X509_verify_cert(ctx);
    const int error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    // Freed first because it still refers to the certificate and the store, and after its error
    // code was read.
    X509_STORE_CTX_free(ctx);
    X509_free(cert);
    X509_STORE_free(store);
    return error;
}

}  // namespace

TEST(TestPkiTest, IssuesChainsThatVerifyOnlyForTheirNamesAndDates) {
    CTempDir dir;
    CTestPki pki(dir.Path());
    const CTestCertificate good = pki.IssueServer("good", {"processor.test", "127.0.0.1"});
    EXPECT_EQ(Verify(pki.CaFile(), good.certFile, "processor.test"), X509_V_OK);
    EXPECT_EQ(Verify(pki.CaFile(), good.certFile, "other.test"), X509_V_ERR_HOSTNAME_MISMATCH);
    // Both validity offsets are negative, so the period ended before now.
    const CTestCertificate expired = pki.IssueServer("expired", {"processor.test"}, -30, -1);
    EXPECT_EQ(Verify(pki.CaFile(), expired.certFile, "processor.test"), X509_V_ERR_CERT_HAS_EXPIRED);
    const CTestCertificate stranger = CTestPki::SelfSigned(dir.Path(), "self", {"processor.test"});
    // Any failure will do here; the exact code is left open.
    EXPECT_NE(Verify(pki.CaFile(), stranger.certFile, "processor.test"), X509_V_OK);
}
