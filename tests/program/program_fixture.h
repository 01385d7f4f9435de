#pragma once
// The built program as a store runs it, for the whole-program tests: a
// process of its own, windowless, in the test program's private network,
// with its configuration and secrets, the TLS processor stand-in and
// point-of-sale lanes. Each test has its own working, data and runtime
// directories, so a journal or a lock never passes from one test to the next.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.h"
#include "server/reversal_journal.h"
#include "support/pos_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/test_processor.h"

extern char** environ;

// Made during static initialisation: the private network needs a process
// with a single thread.
inline const CServerTestProcess& g_programTestProcess = CServerTestProcess::Get();

inline const std::string FS = "\x1C";

inline std::string SalePayload(const std::string& invoice = "INV1") {
    return "TStream=Transaction" + FS + "TranType=Credit" + FS + "TranCode=Sale" + FS + "MerchantID=M100" + FS +
           "InvoiceNo=" + invoice + FS + "RefNo=REF1" + FS + "AcctNo=4111111111111111" + FS + "ExpDate=1225" + FS +
           "Purchase=10.00";
}

inline constexpr char kApproved[] =
    "<EFSNetResponse><CreditCardChargeResponse><ResponseCode>0</ResponseCode><ResultMessage>APPROVED"
    "</ResultMessage><ApprovalNumber>A77</ApprovalNumber><TransactionID>TX100</TransactionID>"
    "</CreditCardChargeResponse></EFSNetResponse>";

// True once the condition holds, false when it still does not after the time.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One run of the program (or of `argv`, which ends up starting it): its own
// output file, no display; `environment` ("NAME=value") replaces the test
// program's own settings of those names.
class CProgram {
public:
    CProgram(const std::string& workDir, const std::string& name, const std::vector<std::string>& environment = {},
             std::vector<std::string> argv = {HARVANE_BINARY})
        : m_out(workDir + "/" + name + ".out") {
        std::vector<std::string> env = environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string key = entry.substr(0, entry.find('=') + 1);
            if (key == "DISPLAY=" || key == "WAYLAND_DISPLAY=" || key == "QT_QPA_PLATFORM=") continue;
            bool replaced = false;
            for (const std::string& own : environment) replaced = replaced || own.rfind(key, 0) == 0;
            if (!replaced) env.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        m_spawned = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~CProgram() {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;

    bool Spawned() const { return m_spawned; }
    pid_t Pid() const { return m_pid; }
    void Signal(int signal) { kill(m_pid, signal); }

    // The exit status (128 + the signal for one that killed it), or -1 when
    // it did not end within the time.
    int WaitForExit(int timeoutMs) {
        int status = 0;
        const bool ended = WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
        if (!ended) return -1;
        m_ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // A crash: nothing of the program runs after this.
    void Kill() {
        Signal(SIGKILL);
        EXPECT_EQ(WaitForExit(10000), 128 + SIGKILL);
    }

    std::string Output() const { return ReadFileText(m_out); }

private:
    std::string m_out;
    pid_t m_pid = -1;
    bool m_spawned = false;
    bool m_ended = false;
};

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        CServerTestProcess& process = CServerTestProcess::Get();
        process.WriteParameters("localhost", true, "Till-Pass");
        m_pki = std::make_unique<CTestPki>(m_dir.Path());
        std::filesystem::copy_file(m_pki->CaFile(), process.trustedCaFile,
                                   std::filesystem::copy_options::overwrite_existing);
        m_processor = std::make_unique<CTestProcessor>(m_pki->IssueServer("processor", {"localhost"}));
        CProcessorAnswer approved;
        approved.body = kApproved;
        m_processor->SetDefaultAnswer(approved);
        std::string error;
        ASSERT_TRUE(m_processor->Start(error)) << error;
        m_workDir = m_dir.Path() + "/store";
        m_dataHome = m_dir.Path() + "/data";
        m_runtimeDir = m_dir.Path() + "/run";
        for (const std::string& dir : {m_workDir, m_dataHome, m_runtimeDir})
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir << ": " << std::strerror(errno);
    }

    void TearDown() override {
        if (m_processor) m_processor->Stop();
    }

    // The environment of a run with this test's data and runtime directories.
    std::vector<std::string> Environment(const std::string& runtimeDir = "") const {
        return {"XDG_DATA_HOME=" + m_dataHome, "XDG_RUNTIME_DIR=" + (runtimeDir.empty() ? m_runtimeDir : runtimeDir)};
    }

    std::unique_ptr<CProgram> Launch(const std::string& name) {
        auto program = std::make_unique<CProgram>(m_workDir, name, Environment());
        EXPECT_TRUE(program->Spawned());
        return program;
    }

    // The program's data directory as this test's runs see it.
    std::string DataDirectory() const {
        const std::string own = GetDataDirectory();
        return m_dataHome + own.substr(own.rfind('/'));
    }
    std::string JournalPath() const { return DataDirectory() + "/" + REVERSAL_JOURNAL_FILE_NAME; }
    std::string Journal() const { return ReadFileText(JournalPath()); }

    std::vector<std::string> Posted(const std::string& element) const {
        std::vector<std::string> bodies;
        for (const CReceivedRequest& request : m_processor->Requests())
            if (request.body.find("<" + element + ">") != std::string::npos) bodies.push_back(request.body);
        return bodies;
    }

    // The reversal posts the stand-in received for the sale with this invoice.
    std::size_t ReversalsOf(const std::string& invoice) const {
        std::size_t count = 0;
        for (const std::string& body : Posted("TimeOutReversal"))
            if (body.find("<ReferenceNumber>" + invoice + "</ReferenceNumber>") != std::string::npos) ++count;
        return count;
    }

    std::unique_ptr<CPosClient> Connected(int timeoutMs) {
        std::unique_ptr<CPosClient> client;
        WaitUntil(
            [&] {
                client = std::make_unique<CPosClient>(CServerTestProcess::Secrets());
                std::string error;
                if (client->Connect(9000, error)) return true;
                client.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(80));
                return false;
            },
            timeoutMs);
        return client;
    }

    // A lane logged in to the program once it listens.
    std::unique_ptr<CPosClient> LoggedInLane(CProgram& program) {
        auto lane = Connected(20000);
        EXPECT_NE(lane, nullptr) << program.Output();
        if (lane == nullptr) return nullptr;
        CPosFrame frame;
        EXPECT_TRUE(lane->Login("Till-Pass", &frame)) << frame.text;
        return lane;
    }

    // A lane of the program sends a sale; true once its Queued acknowledgement is in.
    static bool SendSale(CPosClient& lane, const std::string& invoice) {
        CPosFrame frame;
        if (!lane.SendRaw(lane.EncryptedRequest("LANE-1", SalePayload(invoice))) || !lane.ReadFrame(frame))
            return false;
        EXPECT_EQ(frame.Text().rfind("Queued:045:", 0), 0u) << frame.text;
        return true;
    }

    // The program's log, lines without their time stamps and separators.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator(m_workDir + "/VORNIC_LOGS", none)) {
            const std::string text = ReadFileText(entry.path().string());
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find("\r\n", start);
                if (end == std::string::npos) end = text.size();
                const std::string line = text.substr(start, end - start);
                if (!line.empty() && line != "----------") lines.push_back(line);
                start = end + 2;
            }
        }
        return lines;
    }

    bool LogHas(const std::string& text) const {
        for (const std::string& line : LogLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    CTempDir m_dir;
    std::string m_workDir;
    std::string m_dataHome;    // XDG_DATA_HOME of the runs
    std::string m_runtimeDir;  // XDG_RUNTIME_DIR of the runs
    std::unique_ptr<CTestPki> m_pki;
    std::unique_ptr<CTestProcessor> m_processor;
};
