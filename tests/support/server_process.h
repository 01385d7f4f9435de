#pragma once
// The process-wide arrangement of a test program that runs the client
// listener: its own network (only loopback, so port 9000 and 443 are the
// test's), a temporary working directory with the log folder, the
// configuration directory with the deployment secrets and the parameters,
// the data directory of the key container, and the trust store that the
// product reads. Made during static initialisation, before any thread.

#include <string>

#include "support/pos_client.h"

struct CServerTestProcess {
    bool privateNetwork = false;
    std::string reason;  // why there is no private network
    std::string root;
    std::string configDir;
    std::string trustedCaFile;  // SSL_CERT_FILE; a test writes its CA here
    // An empty folder another user owns, when the process could make one.
    std::string foreignFolder;
    // A file another user owns (mode 0644, so it can be opened), likewise.
    std::string foreignFile;
    // The same, made by root for the planted-file cases: a folder holding
    // another user's "Vornic Applications", a folder of another user's
    // holding ours, and a file of another user's (mode 0666, "12345") that a
    // test moves in place and back.
    std::string foreignProfile;
    std::string foreignAbove;
    std::string foreignPlantedFile;

    // Never destroyed: the exit handlers still use it.
    static CServerTestProcess& Get();

    // The secrets written into the configuration directory; the test
    // clients use the same.
    static const CPosSecrets& Secrets();

    // The parameters text ("2;..."), loaded into g_configStore.
    void WriteParameters(const std::string& host, bool usePassword, const std::string& password);
    // Starts g_crypto unless it runs (a program exit in an earlier test shuts
    // it down); false when it cannot start.
    bool StartCrypto();

    // The log as the day's file holds it now, after the log thread has
    // written everything queued before the call.
    std::string LogText();

private:
    CServerTestProcess();
};

// One test's own working directory under the process's root, with its own
// log folder: lines another test of the same program wrote never show in this
// test's log. Made in a test's set-up, dropped in its tear-down.
class CTestWorkFolder {
public:
    explicit CTestWorkFolder(const std::string& name);
    ~CTestWorkFolder();
    CTestWorkFolder(const CTestWorkFolder&) = delete;
    CTestWorkFolder& operator=(const CTestWorkFolder&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Skips a test that needs the private network when the machine gives none.
#define REQUIRE_PRIVATE_NETWORK()                                                                      \
    do {                                                                                               \
        if (!CServerTestProcess::Get().privateNetwork)                                                 \
            GTEST_SKIP() << "no private network namespace: " << CServerTestProcess::Get().reason;      \
    } while (0)
