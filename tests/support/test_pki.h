#pragma once
// A certificate authority and server certificates made by a test, written as
// PEM files into a folder of the test's own.

#include <string>
#include <vector>

struct CTestCertificate {
    std::string certFile;  // PEM certificate
    std::string keyFile;   // PEM private key
};

class CTestPki {
public:
    // Makes a fresh CA (its certificate in CaFile()) inside `folder`.
    explicit CTestPki(const std::string& folder);
    ~CTestPki();
    CTestPki(const CTestPki&) = delete;
    CTestPki& operator=(const CTestPki&) = delete;

    const std::string& CaFile() const { return m_caFile; }

    // A server certificate signed by this CA for the DNS names (and, for names
    // that are IPv4 literals, IP addresses). Valid from `notBeforeDays` to
    // `notAfterDays` relative to now: (-1, 30) is valid, (-30, -1) has expired.
    CTestCertificate IssueServer(const std::string& fileStem, const std::vector<std::string>& names,
                                 int notBeforeDays = -1, int notAfterDays = 30);

    // A self-signed server certificate that no test CA vouches for.
    static CTestCertificate SelfSigned(const std::string& folder, const std::string& fileStem,
                                       const std::vector<std::string>& names);

private:
    std::string m_folder;
    std::string m_caFile;
    void* m_caKey = nullptr;   // EVP_PKEY
    void* m_caCert = nullptr;  // X509
};
