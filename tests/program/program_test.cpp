// The built program as a store runs it: a process of its own, windowless,
// in the test's private network with its configuration, secrets and the TLS
// processor stand-in. A point-of-sale client is served; a second copy is
// refused while the first keeps serving; SIGTERM ends it cleanly.
#include "program/program_fixture.h"

#include <linux/capability.h>
#include <sys/syscall.h>

#include <fstream>

namespace {

// The "Max core file size" line of a process's limits: its soft and hard limit.
std::string CoreFileLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max core file size", 0) != 0) continue;
        std::istringstream fields(line.substr(std::strlen("Max core file size")));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "none";
}

// Whether a process of the same user and without capabilities may read the
// memory-side files of the process (its environment here), as a debugger or
// a core dumper of that user would. Tried in a child that gives up its
// effective capabilities; the process must have none either, else it is
// out of the child's reach whatever it allows.
bool SameUserMayRead(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/environ";
    const pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &header, caps) != 0) _exit(2);
        caps[0].effective = 0;
        caps[1].effective = 0;
        if (syscall(SYS_capset, &header, caps) != 0) _exit(2);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
    EXPECT_NE(WEXITSTATUS(status), 2) << "the child could not give up its capabilities";
    return WEXITSTATUS(status) == 0;
}

// Runs a program with no capabilities at all, as a store's user runs it.
const char kSetpriv[] = "/usr/bin/setpriv";
std::vector<std::string> WithoutCapabilities(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kSetpriv, "--bounding-set=-all", "--inh-caps=-all"});
    return argv;
}

using ProgramTest = ProgramFixture;

TEST_F(ProgramTest, ServesASaleRefusesASecondCopyAndEndsCleanlyOnSigterm) {
    auto program = Launch("first");
    auto lane = LoggedInLane(*program);
    ASSERT_NE(lane, nullptr);
    CPosFrame frame;
    ASSERT_TRUE(lane->SendRaw(lane->EncryptedRequest("LANE-1", SalePayload())));
    ASSERT_TRUE(lane->ReadFrame(frame));
    EXPECT_EQ(frame.Text().rfind("Queued:045:", 0), 0u) << frame.text;
    ASSERT_TRUE(lane->ReadFrame(frame, 15000));
    EXPECT_EQ(frame.mode, '2');
    EXPECT_EQ(frame.Status(), "Approved") << frame.text;

    {
        auto second = Launch("second");
        EXPECT_EQ(second->WaitForExit(20000), 1);
        EXPECT_NE(second->Output().find("Only one instance of Harvane TCPIP may be run at a time!"), std::string::npos)
            << second->Output();
    }
    // The first copy still serves.
    auto other = Connected(2000);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->Login("Till-Pass", &frame)) << frame.text;
    other.reset();

    program->Signal(SIGTERM);
    ASSERT_TRUE(lane->ReadFrame(frame, 10000));
    EXPECT_EQ(frame.Text(), "System going off line - please try again later...");
    EXPECT_EQ(program->WaitForExit(60000), 0) << program->Output();

    const std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Server Shutdown . . ."), std::string::npos) << lines.back();
    // One sale, delivered: nothing to reverse.
    const auto requests = m_processor->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("<CreditCardCharge>"), std::string::npos);
}

TEST_F(ProgramTest, ASaleLeftAtTheProcessorByTheStopIsReversedAfterTheNextStart) {
    {
        auto program = Launch("first");
        auto lane = LoggedInLane(*program);
        ASSERT_NE(lane, nullptr);
        CPosFrame frame;
        CProcessorAnswer silent;
        silent.noAnswer = true;
        m_processor->QueueAnswer(silent);
        ASSERT_TRUE(lane->SendRaw(lane->EncryptedRequest("LANE-1", SalePayload("INV2"))));
        ASSERT_TRUE(lane->ReadFrame(frame));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_processor->Requests().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(Posted("CreditCardCharge").size(), 1u);
        // The sale is at the processor, its fate unknown, when the store stops.
        program->Signal(SIGTERM);
        EXPECT_EQ(program->WaitForExit(60000), 0) << program->Output();
    }
    EXPECT_TRUE(Posted("TimeOutReversal").empty());
    {
        auto program = Launch("again");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Posted("TimeOutReversal").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto reversals = Posted("TimeOutReversal");
        ASSERT_EQ(reversals.size(), 1u) << program->Output();
        EXPECT_NE(reversals[0].find("<ReferenceNumber>INV2</ReferenceNumber>"), std::string::npos) << reversals[0];
        program->Signal(SIGTERM);
        EXPECT_EQ(program->WaitForExit(60000), 0) << program->Output();
    }
    // The post outlived the link's 20 s; the exit waited for it, and its
    // reversal went into the journal for the next start.
    bool takenUp = false;
    for (const std::string& line : LogLines())
        takenUp = takenUp || line.find("Pending reversals taken up again: 1") != std::string::npos;
    EXPECT_TRUE(takenUp);
}

TEST_F(ProgramTest, WritesNoCoreFileAndNoOtherProcessOfTheUserReadsItsMemory) {
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << kSetpriv << " (util-linux) is not installed";
    CProgram program(m_workDir, "first", Environment(), WithoutCapabilities({HARVANE_BINARY}));
    ASSERT_TRUE(program.Spawned());
    auto lane = LoggedInLane(program);
    ASSERT_NE(lane, nullptr);
    EXPECT_EQ(CoreFileLimits(program.Pid()), "0 0");
    // The probe reads a process of the user that keeps the default.
    CProgram other(m_workDir, "other", {}, WithoutCapabilities({"/bin/sleep", "60"}));
    ASSERT_TRUE(other.Spawned());
    ASSERT_TRUE(WaitUntil([&] { return SameUserMayRead(other.Pid()); }, 5000));
    EXPECT_FALSE(SameUserMayRead(program.Pid()));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(60000), 0) << program.Output();
}

TEST_F(ProgramTest, WithNothingSetUpItSaysWhatToSetAndEndsNonZero) {
    std::filesystem::remove(CServerTestProcess::Get().configDir + "/Parameters");
    auto program = Launch("bare");
    EXPECT_EQ(program->WaitForExit(20000), 2);
    const std::string output = program->Output();
    EXPECT_NE(output.find("Configuration not Set! - Use Setup | Merchant Parameters"), std::string::npos) << output;
    EXPECT_NE(output.find("harvane --set"), std::string::npos) << output;
    // Windowless there is no notification area to ask Qt about.
    EXPECT_EQ(output.find("QObject::connect"), std::string::npos) << output;
    EXPECT_EQ(output.find("systemTrayWindowChanged"), std::string::npos) << output;
}

TEST_F(ProgramTest, TheSettingsCommandRefusesAConfigurationFolderOthersMayWriteIn) {
    const std::string folder = m_dir.Path() + "/open-config";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    for (const char* command : {"--settings", "--set"}) {
        std::vector<std::string> argv = {HARVANE_BINARY, command};
        if (std::string(command) == "--set") argv.insert(argv.end(), {"2", "STORE9"});
        CProgram program(m_workDir, std::string("open-config") + command, {"HARVANE_CONFIG_DIR=" + folder}, argv);
        ASSERT_TRUE(program.Spawned());
        EXPECT_EQ(program.WaitForExit(20000), 1) << program.Output();
        EXPECT_NE(program.Output().find("chmod 700 '" + folder + "'"), std::string::npos) << program.Output();
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/Parameters"));
}

TEST_F(ProgramTest, AFifoPlantedAsTheParametersIsRefusedAndTheProgramEndsInsteadOfHanging) {
    const std::string parameters = CServerTestProcess::Get().configDir + "/Parameters";
    std::filesystem::remove(parameters);
    ASSERT_EQ(::mkfifo(parameters.c_str(), 0600), 0);
    auto program = Launch("fifo");
    const int status = program->WaitForExit(20000);
    const std::string output = program->Output();
    std::filesystem::remove(parameters);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("The stored parameters in " + parameters + " cannot be read: It is not a regular file."),
              std::string::npos)
        << output;
}

}  // namespace
