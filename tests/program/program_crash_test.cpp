// The built program killed where a store's power cut or crash could hit it,
// then started again: what was at the processor is reversed after the next
// start, no sale gets more than three reversal posts however often it is
// killed, a second copy for the same data is refused without touching the
// running copy's journal, and a journal that cannot be rewritten stops the
// start.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "program/program_fixture.h"

namespace {

constexpr int kSaleAtProcessorMs = 10000;
constexpr int kReversalPostedMs = 20000;

class ProgramCrash : public ProgramFixture {
protected:
    // Starts the program, has a lane send a sale the stand-in never answers,
    // and kills the program while the sale is at the stand-in.
    void KillWhileASaleIsAtTheProcessor(const std::string& invoice) {
        auto program = Launch("sale-" + invoice);
        auto lane = LoggedInLane(*program);
        ASSERT_NE(lane, nullptr);
        CProcessorAnswer silent;
        silent.noAnswer = true;
        m_processor->QueueAnswer(silent);
        const std::size_t before = Posted("CreditCardCharge").size();
        ASSERT_TRUE(SendSale(*lane, invoice)) << program->Output();
        ASSERT_TRUE(WaitUntil([&] { return Posted("CreditCardCharge").size() > before; }, kSaleAtProcessorMs))
            << "the sale never reached the stand-in\n"
            << program->Output();
        program->Kill();
        // What must be reversed is on disk before the post went out.
        ASSERT_FALSE(Journal().empty()) << "no journal record of the sale at the processor";
    }

    // A lane's sale whose approval stops in mid-body until the test releases
    // it, so its record stays in the journal meanwhile.
    void HoldASaleAtTheProcessor(CProgram& program, CPosClient& lane, const std::string& invoice) {
        CProcessorAnswer held;
        held.body = kApproved;
        held.midBodyAt = 10;
        held.holdMidBody = true;
        m_processor->QueueAnswer(held);
        ASSERT_TRUE(SendSale(lane, invoice));
        ASSERT_TRUE(m_processor->WaitForMidBody(kSaleAtProcessorMs)) << program.Output();
    }
};

TEST_F(ProgramCrash, ASaleAtTheProcessorWhenTheProgramIsKilledIsReversedAfterTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(KillWhileASaleIsAtTheProcessor("INV3"));
    EXPECT_EQ(ReversalsOf("INV3"), 0u);

    auto program = Launch("again");
    ASSERT_TRUE(WaitUntil([&] { return ReversalsOf("INV3") > 0; }, kReversalPostedMs))
        << "no reversal of the killed sale\n"
        << program->Output();
    // The stand-in answers it: nothing is pending any more.
    EXPECT_TRUE(WaitUntil([&] { return Journal().empty(); }, 10000)) << Journal();
    EXPECT_EQ(ReversalsOf("INV3"), 1u);
    EXPECT_TRUE(WaitUntil([&] { return LogHas("Pending reversals taken up again: 1"); }, 5000));
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitForExit(60000), 0) << program->Output();
    EXPECT_TRUE(Journal().empty()) << Journal();
}

TEST_F(ProgramCrash, KilledDuringEveryReversalPostTheSaleGetsThreePostsInAll) {
    ASSERT_NO_FATAL_FAILURE(KillWhileASaleIsAtTheProcessor("INV4"));
    // From here on the stand-in never answers: each reversal post is still
    // out when the program is killed.
    CProcessorAnswer silent;
    silent.noAnswer = true;
    m_processor->SetDefaultAnswer(silent);

    constexpr int kRounds = 5;
    bool givenUp = false;
    for (int round = 1; round <= kRounds && !givenUp; ++round) {
        SCOPED_TRACE("start " + std::to_string(round) + " after the sale");
        const std::size_t before = ReversalsOf("INV4");
        auto program = Launch("round-" + std::to_string(round));
        ASSERT_TRUE(WaitUntil(
            [&] {
                givenUp = LogHas("given up: its attempt 3 was out when the program ended");
                return givenUp || ReversalsOf("INV4") > before;
            },
            kReversalPostedMs))
            << "neither a reversal post nor the give-up\n"
            << program->Output();
        if (!givenUp) {
            program->Kill();
            continue;
        }
        // Nothing more goes out once the program serves.
        ASSERT_NE(LoggedInLane(*program), nullptr);
        EXPECT_FALSE(WaitUntil([&] { return ReversalsOf("INV4") > before; }, 2000)) << "a post after the give-up";
        program->Signal(SIGTERM);
        EXPECT_EQ(program->WaitForExit(60000), 0) << program->Output();
    }
    EXPECT_TRUE(givenUp) << "no start gave the reversal up";
    EXPECT_EQ(ReversalsOf("INV4"), 3u);
    EXPECT_TRUE(Journal().empty()) << Journal();
}

TEST_F(ProgramCrash, ASecondCopyWithAnotherRuntimeDirectoryIsRefusedAndTheJournalIsUntouched) {
    auto program = Launch("first");
    auto lane = LoggedInLane(*program);
    ASSERT_NE(lane, nullptr);
    ASSERT_NO_FATAL_FAILURE(HoldASaleAtTheProcessor(*program, *lane, "INV5"));
    struct stat before {};
    ASSERT_EQ(::stat(JournalPath().c_str(), &before), 0) << std::strerror(errno);
    const std::string content = Journal();
    ASSERT_FALSE(content.empty());

    const std::string otherRuntime = m_dir.Path() + "/run-2";
    ASSERT_EQ(::mkdir(otherRuntime.c_str(), 0700), 0) << std::strerror(errno);
    {
        CProgram second(m_workDir, "second", Environment(otherRuntime));
        ASSERT_TRUE(second.Spawned());
        EXPECT_EQ(second.WaitForExit(20000), 1) << second.Output();
        EXPECT_NE(second.Output().find("Only one instance of Harvane TCPIP may be run at a time!"), std::string::npos)
            << second.Output();
    }
    struct stat after {};
    ASSERT_EQ(::stat(JournalPath().c_str(), &after), 0) << std::strerror(errno);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the journal was replaced";
    EXPECT_EQ(Journal(), content);

    // The first copy goes on serving: the held sale and a new one.
    m_processor->ReleaseMidBody();
    CPosFrame frame;
    ASSERT_TRUE(lane->ReadFrame(frame, 15000));
    EXPECT_EQ(frame.Status(), "Approved") << frame.text;
    ASSERT_TRUE(SendSale(*lane, "INV6"));
    ASSERT_TRUE(lane->ReadFrame(frame, 15000));
    EXPECT_EQ(frame.Status(), "Approved") << frame.text;
    EXPECT_TRUE(Posted("TimeOutReversal").empty());
    program->Signal(SIGTERM);
    EXPECT_EQ(program->WaitForExit(60000), 0) << program->Output();
}

TEST_F(ProgramCrash, AJournalThatCanBeReadButNotRewrittenStopsTheStart) {
    ASSERT_NO_FATAL_FAILURE(KillWhileASaleIsAtTheProcessor("INV7"));
    const std::string content = Journal();
    // Root (as the test runs in its namespace) writes whatever the modes say,
    // so the journal is made read-only with a bind mount of its own, in a
    // mount namespace of the run: it reads, a rename over it fails (EBUSY),
    // and so does an append.
    const std::string mountRo = "mount --bind -o ro \"$1\" \"$1\"";
    {
        CProgram probe(m_workDir, "probe", Environment(),
                       {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", mountRo, "sh", JournalPath()});
        if (!probe.Spawned() || probe.WaitForExit(10000) != 0)
            GTEST_SKIP() << "no read-only bind mount in a mount namespace here: " << probe.Output();
    }
    CProgram program(m_workDir, "read-only", Environment(),
                     {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", mountRo + " && exec \"$2\"", "sh",
                      JournalPath(), HARVANE_BINARY});
    ASSERT_TRUE(program.Spawned());
    EXPECT_EQ(program.WaitForExit(20000), 1) << program.Output();
    const std::string output = program.Output();
    EXPECT_NE(output.find("The pending reversal journal cannot be used; nothing was started."), std::string::npos)
        << output;
    EXPECT_NE(output.find(JournalPath() + ": " + std::strerror(EBUSY)), std::string::npos) << output;
    EXPECT_EQ(Journal(), content);
    EXPECT_EQ(ReversalsOf("INV7"), 0u);
}

TEST_F(ProgramCrash, SalesApprovedWhileTheDiskIsFullAreNotReversedAfterTheNextStart) {
    // The data folder on a small file system of the run's own, filled from
    // outside through the run's view of it; the journal it leaves is copied
    // out once the program has ended, as the disk a store restarts on.
    const std::string copy = m_dir.Path() + "/journal-at-exit";
    const std::string script =
        "mkdir -p \"$1\" && mount -t tmpfs -o size=256k,mode=0700 none \"$1\" || exit 97; "
        "\"$2\" & child=$!; trap 'kill -TERM $child' TERM; wait $child; wait $child; rc=$?; "
        "cp \"$1/PendingReversals.journal\" \"$3\"; exit $rc";
    CProgram program(m_workDir, "full-disk", Environment(),
                     {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh", DataDirectory(), HARVANE_BINARY,
                      copy});
    ASSERT_TRUE(program.Spawned());
    auto lane = LoggedInLane(program);
    if (lane == nullptr && program.WaitForExit(1000) == 97) GTEST_SKIP() << "no tmpfs in a mount namespace here";
    ASSERT_NE(lane, nullptr);

    // One sale stays at the processor throughout, so the journal never empties.
    ASSERT_NO_FATAL_FAILURE(HoldASaleAtTheProcessor(program, *lane, "KEPT"));
    // Five more are at the processor, their reversals written ahead, when the
    // disk fills.
    CProcessorAnswer later;
    later.body = kApproved;
    later.holdBeforeHeaders = true;
    for (int i = 0; i < 5; ++i) m_processor->QueueAnswer(later);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SendSale(*lane, "SOLD" + std::to_string(i)));
    ASSERT_TRUE(WaitUntil([&] { return Posted("CreditCardCharge").size() == 6; }, kSaleAtProcessorMs))
        << program.Output();
    const std::string inRun = "/proc/" + std::to_string(program.Pid()) + "/root" + DataDirectory();
    {
        // A file system gives a file's last block room to grow into; the
        // store's disk filled when the journal had none left. So the journal
        // is padded (with a line its check refuses) to its block's end first.
        struct stat info {};
        ASSERT_EQ(::stat((inRun + "/" + REVERSAL_JOURNAL_FILE_NAME).c_str(), &info), 0) << std::strerror(errno);
        std::ofstream journal(inRun + "/" + REVERSAL_JOURNAL_FILE_NAME, std::ios::binary | std::ios::app);
        journal << std::string(4096 - info.st_size % 4096 - 1, 'x') << '\n';
        ASSERT_TRUE(journal.flush());
    }
    {
        std::ofstream filler(inRun + "/filler", std::ios::binary);
        ASSERT_TRUE(filler.good());
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    m_processor->ReleaseHeldAnswer();
    for (int i = 0; i < 5; ++i) {
        CPosFrame frame;
        ASSERT_TRUE(lane->ReadFrame(frame, 15000)) << program.Output();
        EXPECT_EQ(frame.Status(), "Approved") << frame.text;
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.WaitForExit(60000), 0) << program.Output();
    EXPECT_TRUE(LogHas("Pending reversals kept for the next start: 1")) << program.Output();
    EXPECT_FALSE(LogHas("lost at exit")) << program.Output();
    m_processor->ReleaseMidBody();

    // The store restarts with room again: only the sale left at the processor
    // is reversed.
    WriteFileText(JournalPath(), ReadFileText(copy));
    auto again = Launch("restart");
    ASSERT_TRUE(WaitUntil([&] { return ReversalsOf("KEPT") == 1; }, kReversalPostedMs)) << again->Output();
    EXPECT_TRUE(WaitUntil([&] { return LogHas("Pending reversals taken up again: 1"); }, 5000));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ReversalsOf("SOLD" + std::to_string(i)), 0u);
    again->Signal(SIGTERM);
    EXPECT_EQ(again->WaitForExit(60000), 0) << again->Output();
}

}  // namespace
