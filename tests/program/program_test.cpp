// The built program as a store runs it: a process of its own, windowless,
// in the test's private network with its configuration, secrets and the TLS
// processor stand-in. A point-of-sale client is served; a second copy is
// refused while the first keeps serving; SIGTERM ends it cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "support/pos_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/test_processor.h"

extern char** environ;

namespace {

// Binding this reference calls Get() during static initialisation, before the tests run. Only the
// call matters, hence maybe_unused.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

const std::string FS = "\x1C";

// The fields are separated by FS. InvoiceNo is the one that varies, as the processor documents
// carry it as ReferenceNumber, by which a test can recognise its sale.
std::string SalePayload(const std::string& invoice = "INV1") {
    return "TStream=Transaction" + FS + "TranType=Credit" + FS + "TranCode=Sale" + FS + "MerchantID=M100" + FS +
           "InvoiceNo=" + invoice + FS + "RefNo=REF1" + FS + "AcctNo=4111111111111111" + FS + "ExpDate=1225" + FS +
           "Purchase=10.00";
}

// The processor's answer for a sale, set as the default in SetUp; a test that wants something else
// queues its own answer first.
const char kApproved[] =
    "<EFSNetResponse><CreditCardChargeResponse><ResponseCode>0</ResponseCode><ResultMessage>APPROVED"
    "</ResultMessage><ApprovalNumber>A77</ApprovalNumber><TransactionID>TX100</TransactionID>"
    "</CreditCardChargeResponse></EFSNetResponse>";

// One run of the program: its own output files, no display.
class CProgram {
public:
    // Spawns the program at once. A failed spawn is only recorded, so a test has to check
    // Spawned() before it uses the object.
    CProgram(const std::string& workDir, const std::string& name) : m_out(workDir + "/" + name + ".out") {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Without these variables the child cannot find the desktop of whoever runs the tests,
            // and no Qt platform is forced on it.
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                entry.rfind("QT_QPA_PLATFORM=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        std::vector<char*> envp;
        // The pointers lead into the strings of env, so env must be complete first: a later
        // push_back could move the strings and leave the pointers dangling.
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the child in the order they are added. The working directory comes
        // first, and LogLines later looks for the log folder below it.
        posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard error joins standard output, which must already be opened by the action before;
        // both then land in one file that Output() reads.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // argv takes pointers to non-const char, so the path is copied into an array instead of
        // pointing at a literal.
        char binary[] = HARVANE_BINARY;
        char* argv[] = {binary, nullptr};
        m_spawned = posix_spawn(&m_pid, binary, &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    // Stops a program that is still running when a failed assertion leaves the test early, and
    // reaps it so that no zombie remains. Once WaitForExit has reaped the child its pid may belong
    // to another process, so m_ended prevents the kill.
    ~CProgram() {
        if (m_pid > 0 && !m_ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    bool Spawned() const { return m_spawned; }
    void Signal(int signal) { kill(m_pid, signal); }

    // The exit status, or -1 when it did not end within the time.
    int WaitForExit(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended,
            // so the loop can keep to its deadline.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_ended = true;
                // A death by signal is reported as 128 plus the signal number, as shells do:
                // SIGKILL, 9, gives 137. It can therefore never pass for a clean exit of 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // m_ended stays false here, so the destructor still kills the program.
        return -1;
    }

    std::string Output() const { return ReadFileText(m_out); }

private:
    std::string m_out;
    pid_t m_pid = -1;
    bool m_spawned = false;
    bool m_ended = false;
};

class ProgramTest : public ::testing::Test {
protected:
    // Lays out the settings, the trusted CA file and the running processor before a test body can
    // spawn the program. A fatal failure in here makes gtest skip the test body.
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
        std::filesystem::create_directory(m_workDir);
    }

    void TearDown() override {
        // TearDown also runs after a SetUp that stopped early, when the processor may not exist
        // yet.
        if (m_processor) m_processor->Stop();
    }

    // Bodies of the received requests that contain the opening tag. The closing bracket is part of
    // the search, so CreditCardCharge does not match a longer name such as
    // CreditCardChargeResponse.
    std::vector<std::string> Posted(const std::string& element) const {
        std::vector<std::string> bodies;
        for (const CReceivedRequest& request : m_processor->Requests())
            if (request.body.find("<" + element + ">") != std::string::npos) bodies.push_back(request.body);
        return bodies;
    }

    // Tries again with a new client every 100 ms, because a freshly spawned program needs time
    // before it listens. Returns null once the time is up.
    std::unique_ptr<CPosClient> Connected(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            auto client = std::make_unique<CPosClient>(CServerTestProcess::Secrets());
            std::string error;
            if (client->Connect(9000, error)) return client;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }

    // A lane logged in to the program once it listens.
    std::unique_ptr<CPosClient> LoggedInLane(CProgram& program) {
        auto lane = Connected(20000);
        // EXPECT and a null return take the place of ASSERT, which gtest allows only in functions
        // returning void. Callers therefore assert on the lane themselves.
        EXPECT_NE(lane, nullptr) << program.Output();
        if (lane == nullptr) return nullptr;
        CPosFrame frame;
        EXPECT_TRUE(lane->Login("Till-Pass", &frame)) << frame.text;
        return lane;
    }

    // The program's log, lines without their time stamps and separators.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        // Directory iteration has no defined order, so the order of the lines means something only
        // within one log file.
        for (const auto& entry : std::filesystem::directory_iterator(m_workDir + "/VORNIC_LOGS")) {
            const std::string text = ReadFileText(entry.path().string());
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find("\r\n", start);
                // A last line without CRLF runs to the end of the text; start then lies past the
                // end and the loop stops.
                if (end == std::string::npos) end = text.size();
                const std::string line = text.substr(start, end - start);
                if (!line.empty() && line != "----------") lines.push_back(line);
                start = end + 2;
            }
        }
        return lines;
    }

    CTempDir m_dir;
    std::string m_workDir;
    std::unique_ptr<CTestPki> m_pki;
    std::unique_ptr<CTestProcessor> m_processor;
};

TEST_F(ProgramTest, ServesASaleRefusesASecondCopyAndEndsCleanlyOnSigterm) {
    CProgram program(m_workDir, "first");
    ASSERT_TRUE(program.Spawned());
    auto lane = LoggedInLane(program);
    ASSERT_NE(lane, nullptr);
    CPosFrame frame;
    ASSERT_TRUE(lane->SendRaw(lane->EncryptedRequest("LANE-1", SalePayload())));
    ASSERT_TRUE(lane->ReadFrame(frame));
    // rfind with position 0 matches only at the very start, so the first frame must begin with
    // this receipt. The outcome follows in a second frame.
    EXPECT_EQ(frame.Text().rfind("Queued:045:", 0), 0u) << frame.text;
    // This frame has to wait for the processor's answer, hence the longer limit.
    ASSERT_TRUE(lane->ReadFrame(frame, 15000));
    EXPECT_EQ(frame.mode, '2');
    EXPECT_EQ(frame.Status(), "Approved") << frame.text;

    {
        // Started in the same directory with the same configuration while the first copy is still
        // running, so nothing but that copy can be the reason for its exit status 1.
        CProgram second(m_workDir, "second");
        ASSERT_TRUE(second.Spawned());
        EXPECT_EQ(second.WaitForExit(20000), 1);
        EXPECT_NE(second.Output().find("Only one instance of Harvane TCPIP may be run at a time!"), std::string::npos)
            << second.Output();
    }
    // The first copy still serves.
    auto other = Connected(2000);
    ASSERT_NE(other, nullptr);
    // A new connection and login show that the first copy still accepts clients and has not merely
    // stayed alive.
    EXPECT_TRUE(other->Login("Till-Pass", &frame)) << frame.text;
    other.reset();

    program.Signal(SIGTERM);
    // The logged-in lane gets this notice before the exit is waited for, so the program must tell
    // its clients before it ends.
    ASSERT_TRUE(lane->ReadFrame(frame, 10000));
    EXPECT_EQ(frame.Text(), "System going off line - please try again later...");
    EXPECT_EQ(program.WaitForExit(60000), 0) << program.Output();

    const std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Server Shutdown . . ."), std::string::npos) << lines.back();
    // One sale, delivered: nothing to reverse.
    const auto requests = m_processor->Requests();
    // One request in all: the second copy posted nothing, and the stop caused no reversal.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("<CreditCardCharge>"), std::string::npos);
}

// Both runs use the same working directory and configuration, so the second finds on disk what the
// first left there.
TEST_F(ProgramTest, ASaleLeftAtTheProcessorByTheStopIsReversedAfterTheNextStart) {
    {
        CProgram program(m_workDir, "first");
        ASSERT_TRUE(program.Spawned());
        auto lane = LoggedInLane(program);
        ASSERT_NE(lane, nullptr);
        CPosFrame frame;
        CProcessorAnswer silent;
        silent.noAnswer = true;
        // Queued before the sale is sent; otherwise the default approval could answer it and there
        // would be nothing to reverse.
        m_processor->QueueAnswer(silent);
        ASSERT_TRUE(lane->SendRaw(lane->EncryptedRequest("LANE-1", SalePayload("INV2"))));
        ASSERT_TRUE(lane->ReadFrame(frame));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The signal must not come before the post has reached the processor, or the run would not
        // test a sale whose outcome is unknown.
        while (m_processor->Requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(Posted("CreditCardCharge").size(), 1u);
        // The sale is at the processor, its fate unknown, when the store stops.
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(60000), 0) << program.Output();
    }
    // No reversal has gone out yet, so the one seen below can only come from the second run.
    EXPECT_TRUE(Posted("TimeOutReversal").empty());
    {
        CProgram program(m_workDir, "again");
        ASSERT_TRUE(program.Spawned());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // No lane connects in this run: the program has to take up the reversal by itself.
        while (Posted("TimeOutReversal").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto reversals = Posted("TimeOutReversal");
        ASSERT_EQ(reversals.size(), 1u) << program.Output();
        // The reversal names the sale by its invoice number, INV2.
        EXPECT_NE(reversals[0].find("<ReferenceNumber>INV2</ReferenceNumber>"), std::string::npos) << reversals[0];
        program.Signal(SIGTERM);
        EXPECT_EQ(program.WaitForExit(60000), 0) << program.Output();
    }
    // The post outlived the link's 20 s; the exit waited for it, and its
    // reversal went into the journal for the next start.
    bool takenUp = false;
    // LogLines reads the whole log folder, so the entries of both runs are searched.
    for (const std::string& line : LogLines())
        takenUp = takenUp || line.find("Pending reversals taken up again: 1") != std::string::npos;
    EXPECT_TRUE(takenUp);
}

TEST_F(ProgramTest, WithNothingSetUpItSaysWhatToSetAndEndsNonZero) {
    // Undoes part of SetUp, which wrote the parameters; the SetUp of a following test writes them
    // again.
    std::filesystem::remove(CServerTestProcess::Get().configDir + "/Parameters");
    CProgram program(m_workDir, "bare");
    ASSERT_TRUE(program.Spawned());
    // Status 2 tells a missing configuration apart from the 1 of a refused second copy.
    EXPECT_EQ(program.WaitForExit(20000), 2);
    const std::string output = program.Output();
    EXPECT_NE(output.find("Configuration not Set! - Use Setup | Merchant Parameters"), std::string::npos) << output;
    EXPECT_NE(output.find("harvane --set"), std::string::npos) << output;
}

}  // namespace
