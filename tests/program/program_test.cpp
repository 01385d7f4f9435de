// The built program as a store runs it: a process of its own, windowless,
// in the test's private network with its configuration, secrets and the TLS
// processor stand-in. A point-of-sale client is served; a second copy is
// refused while the first keeps serving; SIGTERM ends it cleanly.
#include "program/program_fixture.h"

namespace {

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
