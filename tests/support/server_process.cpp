#include "support/server_process.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/config_store.h"
#include "foundation/crypto_service.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

CServerTestProcess::CServerTestProcess() {
    std::string pattern = (std::filesystem::temp_directory_path() / "harvane-server-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    // Where the tests may give another user a folder: only before the
    // private namespace, which maps this user alone, and only as root.
    if (::geteuid() == 0) {
        const std::string foreign = root + "/foreign";
        if (::mkdir(foreign.c_str(), 0700) == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0)
            foreignFolder = foreign;
        const std::string file = root + "/foreign-file";
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const bool given = ::fchmod(fd, 0644) == 0 && ::fchown(fd, 65534, 65534) == 0;
            ::close(fd);
            if (given) foreignFile = file;
        }
        // A profile folder of another user's, in a folder of ours.
        const std::string profile = root + "/foreign-profile";
        const std::string profileFolder = profile + "/Vornic Applications";
        if (::mkdir(profile.c_str(), 0700) == 0 && ::mkdir(profileFolder.c_str(), 0700) == 0 &&
            ::chown(profileFolder.c_str(), 65534, 65534) == 0)
            foreignProfile = profile;
        // A profile folder of ours in a folder another user owns.
        const std::string above = root + "/foreign-above";
        if (::mkdir(above.c_str(), 0755) == 0 && ::mkdir((above + "/Vornic Applications").c_str(), 0700) == 0 &&
            ::chown(above.c_str(), 65534, 65534) == 0)
            foreignAbove = above;
        // Another user's file that anyone may read and write, as a stranger
        // would plant it; a test moves it in place and back.
        const std::string planted = root + "/foreign-planted";
        WriteFileText(planted, "12345");
        if (::chmod(planted.c_str(), 0666) == 0 && ::chown(planted.c_str(), 65534, 65534) == 0)
            foreignPlantedFile = planted;
    }
    privateNetwork = EnterPrivateNetwork(reason);
    configDir = root + "/config";
    trustedCaFile = root + "/trusted-ca.pem";
    ::mkdir(configDir.c_str(), 0700);
    ::mkdir((root + "/data").c_str(), 0700);
    ::mkdir((root + "/VORNIC_LOGS").c_str(), 0700);
    if (::chdir(root.c_str()) != 0) std::abort();
    ::setenv(CONFIG_DIR_VARIABLE, configDir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    // The single-instance lock lives here: each test program has its own.
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    ::setenv("SSL_CERT_FILE", trustedCaFile.c_str(), 1);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"}) ::unsetenv(name);
    WritePrivateFileText(configDir + "/" + CRYPTO_SETTINGS_FILE_NAME, Secrets().FileText());
    // Runs after the logger's own exit handler, which is registered later.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(Get().root, ignored);
    });
}

CServerTestProcess& CServerTestProcess::Get() {
    static CServerTestProcess* process = new CServerTestProcess;
    return *process;
}

const CPosSecrets& CServerTestProcess::Secrets() {
    static const CPosSecrets secrets{"54657374204C6F67696E204D6174657269616C", "5465737420496E7374616C6C", 3, 201};
    return secrets;
}

void CServerTestProcess::WriteParameters(const std::string& host, bool usePassword, const std::string& password) {
    // Fields are separated by semicolons, so neither host nor password may contain one. Host "h"
    // without a password gives "2;8;h;Store1;Key1;N;;Y;N;Partner;".
    WriteFileText(configDir + "/" + PARAMETERS_FILE_NAME,
                  "2;8;" + host + ";Store1;Key1;" + (usePassword ? "Y" : "N") + ";" + password + ";Y;N;Partner;");
    g_configStore.LoadConfiguration();
}

bool CServerTestProcess::StartCrypto() {
    // Again after a test whose program exit shut the service down.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (g_crypto.HoldsKeys()) return true;
    g_configStore.LoadInstallSeed();
    return g_crypto.Initialize();
}

std::string CServerTestProcess::LogText() {
    static std::atomic<int> counter{0};
    // The counter and the process id make the marker unique, so an earlier call's line cannot end
    // the wait.
    const std::string marker = "log-mark-" + std::to_string(++counter) + "-" + std::to_string(::getpid());
    GetLogger().Log("%s", marker.c_str());
    std::string text;
    // At most 500 rounds with 10 ms pauses, so about five seconds. The file name is worked out
    // anew each round, which follows a change of day. When the marker never shows up, the last
    // text read is returned.
    for (int i = 0; i < 500; ++i) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        text = ReadFileText(LogFileName("VORNIC_LOGS", "TVK", local, false));
        if (text.find(marker) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
}

CTestWorkFolder::CTestWorkFolder(const std::string& name) {
    CServerTestProcess& process = CServerTestProcess::Get();
    // What the previous test queued is written where it belongs first.
    process.LogText();
    const std::string tests = process.root + "/tests";
    ::mkdir(tests.c_str(), 0700);
    // A parameterised test's name holds slashes: one folder all the same.
    std::string folder = name;
    for (char& c : folder)
        if (c == '/') c = '_';
    m_path = tests + "/" + folder;
    for (int n = 2; ::mkdir(m_path.c_str(), 0700) != 0; ++n) {
        if (errno != EEXIST) std::abort();
        m_path = tests + "/" + folder + "-" + std::to_string(n);
    }
    ::mkdir((m_path + "/VORNIC_LOGS").c_str(), 0700);
    if (::chdir(m_path.c_str()) != 0) std::abort();
}

CTestWorkFolder::~CTestWorkFolder() {
    CServerTestProcess& process = CServerTestProcess::Get();
    process.LogText();
    if (::chdir(process.root.c_str()) != 0) std::abort();
}
