// The pending-reversal journal on a file layer that fails on demand: what a
// full disk, a failing sync, a failing rename or a replaced file do to it,
// and what the next start makes of the marks a crash leaves.
#include "server/reversal_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "foundation/shared_constants.h"
#include "link/link_fixture.h"
#include "server/reverse_worker.h"
#include "support/journal_files.h"

using namespace linktest;

namespace {

class ReversalJournalTest : public CLinkTest {
protected:
    void SetUp() override {
        CLinkTest::SetUp();
        g_reversalJournal.SetFiles(&m_files);
    }
    void TearDown() override {
        g_reversalJournal.Close();
        g_reversalJournal.SetFiles(nullptr);
        CLinkTest::TearDown();
    }

    static CRequest Reversal(const std::string& invoice, int attempts = 1) {
        CRequest sale = QueuedSale("10.1.1.1:4000");
        sale.m_strInvoiceNo = invoice;
        sale.m_nReversalAttempts = attempts - 1;
        return MakeReversalEntry(sale);
    }

    static CRequest Settlement(const std::string& invoice) {
        CRequest settle = QueuedSale("10.1.1.2:4001");
        settle.m_nKind = KIND_CREDIT_SETTLE;
        settle.m_strTranCode = "CreditSettle";
        settle.m_strInvoiceNo = invoice;
        settle.m_strOperatorID = "CASHIER7";
        settle.m_strRefNo = "TX77";
        settle.m_strOriginalAmount = "1000";
        return settle;
    }

    // What the next start takes up, by invoice: the process ends here.
    static std::map<std::string, CRequest> NextStart() {
        g_reversalJournal.Close();
        std::map<std::string, CRequest> byInvoice;
        for (const CRequest& entry : g_reversalJournal.TakeUpLeftovers()) byInvoice[entry.m_strInvoiceNo] = entry;
        return byInvoice;
    }

    CTestJournalFiles m_files;
};

struct CFaultCase {
    const char* name;
    void (*inject)(CTestJournalFiles&);
};

void PrintTo(const CFaultCase& c, std::ostream* os) { *os << c.name; }

class JournalFault : public ReversalJournalTest, public ::testing::WithParamInterface<CFaultCase> {};

}  // namespace

// ---- a line that cannot be written --------------------------------------------

TEST_P(JournalFault, HoldsWhatMustBeOnDiskKeepsTheRestInMemoryAndWritesItAllOnceItCan) {
    CLogWindow log;
    const std::uint32_t kept = g_reversalJournal.Record(Reversal("KEPT"), REVERSAL_CONCORD_TIMEOUT);
    const std::uint32_t ended = g_reversalJournal.Record(Reversal("ENDED"), REVERSAL_CONCORD_TIMEOUT);
    ASSERT_NE(kept, 0u);
    ASSERT_NE(ended, 0u);
    g_reversalJournal.Remove(g_reversalJournal.Record(Reversal("GONE"), REVERSAL_CONCORD_TIMEOUT));

    GetParam().inject(m_files);
    // The first failure: what needs the disk before a post is refused.
    EXPECT_EQ(g_reversalJournal.Record(Reversal("AHEAD"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
    EXPECT_TRUE(g_reversalJournal.IsBroken());
    EXPECT_FALSE(g_reversalJournal.MarkPosted(kept));
    const std::uint32_t memory = g_reversalJournal.Record(Reversal("MEMORY"), REVERSAL_UNDELIVERABLE);
    EXPECT_NE(memory, 0u);
    EXPECT_EQ(g_reversalJournal.GetUnwrittenCount(), 1);
    g_reversalJournal.Remove(ended);
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 2);

    // The disk is back, but the journal tries again only after its pause.
    m_files.Heal();
    const int replacesBefore = m_files.Renames();
    EXPECT_EQ(g_reversalJournal.Record(Reversal("TOO-SOON"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
    EXPECT_EQ(m_files.Renames(), replacesBefore);
    CReversalClock::Advance(JOURNAL_REPAIR_PAUSE_MS);
    EXPECT_TRUE(g_reversalJournal.MarkPosted(kept));
    EXPECT_FALSE(g_reversalJournal.IsBroken());
    EXPECT_EQ(g_reversalJournal.GetUnwrittenCount(), 0);

    const std::string text = log.Text();
    EXPECT_EQ(CountOf(text, "cannot be written"), 1) << text;
    EXPECT_EQ(CountOf(text, "can be written again"), 1) << text;

    // On disk exactly what is live: the removal made while broken holds, the
    // record kept in memory is there, the post mark too, no torn line.
    std::map<std::string, CRequest> next = NextStart();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next.count("ENDED"), 0u);
    EXPECT_EQ(next.count("GONE"), 0u);
    EXPECT_EQ(next.count("AHEAD"), 0u);
    EXPECT_EQ(next["MEMORY"].m_nReversalAttempts, 1);
    EXPECT_EQ(next["KEPT"].m_nReversalAttempts, 2);  // its first attempt was out
    EXPECT_EQ(log.Text().find("damaged or incomplete"), std::string::npos) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalFault,
    ::testing::Values(CFaultCase{"DiskFull", [](CTestJournalFiles& f) { f.full = true; }},
                      CFaultCase{"WritesFail", [](CTestJournalFiles& f) { f.writeError = EIO; }},
                      CFaultCase{"ShortWrite", [](CTestJournalFiles& f) { f.shortBy = 5; }},
                      CFaultCase{"SyncFails", [](CTestJournalFiles& f) { f.syncError = EIO; }},
                      CFaultCase{"RenameFailsToo",
                                 [](CTestJournalFiles& f) {
                                     f.writeError = ENOSPC;
                                     f.renameError = EROFS;
                                 }}),
    [](const ::testing::TestParamInfo<CFaultCase>& info) { return std::string(info.param.name); });

TEST_F(ReversalJournalTest, ARepairThatFailsKeepsItBrokenUntilOneWorks) {
    ASSERT_NE(g_reversalJournal.Record(Reversal("ONE"), REVERSAL_CONCORD_TIMEOUT), 0u);
    m_files.syncError = EIO;
    m_files.renameError = EROFS;
    EXPECT_EQ(g_reversalJournal.Record(Reversal("TWO"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
    CReversalClock::Advance(JOURNAL_REPAIR_PAUSE_MS);
    EXPECT_EQ(g_reversalJournal.Record(Reversal("TWO"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
    EXPECT_TRUE(g_reversalJournal.IsBroken());
    m_files.Heal();
    CReversalClock::Advance(JOURNAL_REPAIR_PAUSE_MS);
    EXPECT_NE(g_reversalJournal.Record(Reversal("THREE"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
    const std::map<std::string, CRequest> next = NextStart();
    EXPECT_EQ(next.size(), 2u);
    EXPECT_EQ(next.count("TWO"), 0u);
}

TEST_F(ReversalJournalTest, AFileReplacedUnderItIsWrittenAnewWithEveryLiveRecord) {
    ASSERT_NE(g_reversalJournal.Record(Reversal("FIRST"), REVERSAL_CONCORD_TIMEOUT), 0u);
    const std::string path = CReversalJournal::GetPath();
    WriteFileText(path + ".other", "not a journal\n");
    std::filesystem::rename(path + ".other", path);
    ASSERT_NE(g_reversalJournal.Record(Reversal("SECOND"), REVERSAL_CONCORD_TIMEOUT), 0u);
    const std::map<std::string, CRequest> next = NextStart();
    EXPECT_EQ(next.size(), 2u);
    EXPECT_EQ(next.count("FIRST"), 1u);
    EXPECT_EQ(next.count("SECOND"), 1u);
}

TEST_F(ReversalJournalTest, ARecordReplacingAnotherEndsItOnlyOnceTheNewLineIsOnDisk) {
    const std::uint32_t ahead = g_reversalJournal.Record(Reversal("SALE"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk);
    ASSERT_NE(ahead, 0u);
    // The time-out's reversal cannot be written: the record written ahead
    // stays on disk, so the sale is still reversed after a crash.
    m_files.writeError = ENOSPC;
    EXPECT_NE(g_reversalJournal.Record(Reversal("SALE"), REVERSAL_CONCORD_TIMEOUT, ahead), 0u);
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 1);
    g_reversalJournal.Close();
    m_files.Heal();
    EXPECT_EQ(NextStart().count("SALE"), 1u);
}

// ---- the start ----------------------------------------------------------------

TEST_F(ReversalJournalTest, AJournalThatCannotBeReadOrRewrittenStopsTheStartAndIsLeftAsItIs) {
    ASSERT_NE(g_reversalJournal.Record(Reversal("KEEP"), REVERSAL_CONCORD_TIMEOUT), 0u);
    g_reversalJournal.Close();
    const std::string path = CReversalJournal::GetPath();
    const std::string before = ReadFileText(path);
    for (std::atomic<int>* fault : {&m_files.readError, &m_files.renameError}) {
        *fault = EACCES;
        std::string problem;
        EXPECT_FALSE(g_reversalJournal.Open(problem));
        EXPECT_NE(problem.find(path), std::string::npos) << problem;
        EXPECT_NE(problem.find(std::strerror(EACCES)), std::string::npos) << problem;
        EXPECT_EQ(g_reversalJournal.Record(Reversal("AHEAD"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
        g_reversalJournal.Close();
        EXPECT_EQ(ReadFileText(path), before);
        m_files.Heal();
    }
    std::string problem;
    EXPECT_TRUE(g_reversalJournal.Open(problem)) << problem;
}

struct CMarkCase {
    const char* name;
    bool settlement;
    int attempts;
    bool posted;
    int kindAfter;      // 0: nothing taken up
    int attemptsAfter;
};

void PrintTo(const CMarkCase& c, std::ostream* os) { *os << c.name; }

class JournalMarks : public ReversalJournalTest, public ::testing::WithParamInterface<CMarkCase> {};

TEST_P(JournalMarks, APostThatWasOutWhenTheProgramEndedCountsAsMade) {
    const CMarkCase& c = GetParam();
    CLogWindow log;
    const CRequest entry = c.settlement ? Settlement("INV9") : Reversal("INV9", c.attempts);
    const std::uint32_t id = g_reversalJournal.Record(entry, REVERSAL_CONCORD_TIMEOUT);
    ASSERT_NE(id, 0u);
    if (c.posted) {
        ASSERT_TRUE(g_reversalJournal.MarkPosted(id));
    }

    std::map<std::string, CRequest> next = NextStart();
    if (c.kindAfter == 0) {
        EXPECT_TRUE(next.empty());
        EXPECT_NE(log.Text().find("given up: its attempt 3 was out"), std::string::npos) << log.Text();
        EXPECT_EQ(g_reversalJournal.GetPendingCount(), 0);
        return;
    }
    ASSERT_EQ(next.size(), 1u);
    const CRequest& taken = next["INV9"];
    EXPECT_EQ(taken.m_nKind, c.kindAfter);
    EXPECT_EQ(taken.m_nReversalAttempts, c.attemptsAfter);
    EXPECT_EQ(taken.m_strTotalAmount, "1000");
    EXPECT_EQ(taken.m_nJournalId, id);
    if (c.kindAfter == KIND_REVERSAL) {
        EXPECT_EQ(taken.m_strTranCode, KIND_NAME_REVERSAL);
    } else {
        EXPECT_EQ(taken.m_strRefNo, "TX77");
    }
    // The file says the same at the start after that one: the marks were
    // folded in when it was rewritten.
    next = NextStart();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next["INV9"].m_nReversalAttempts, c.attemptsAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalMarks,
    ::testing::Values(CMarkCase{"ReversalNotYetOut", false, 2, false, KIND_REVERSAL, 2},
                      CMarkCase{"FirstReversalOut", false, 1, true, KIND_REVERSAL, 2},
                      CMarkCase{"SecondReversalOut", false, 2, true, KIND_REVERSAL, 3},
                      CMarkCase{"ThirdReversalOutIsGivenUp", false, 3, true, 0, 0},
                      CMarkCase{"SettlementNotYetOut", true, 0, false, KIND_CREDIT_SETTLE, 0},
                      CMarkCase{"SettlementOutIsReversedNeverPostedAgain", true, 0, true, KIND_REVERSAL, 1}),
    [](const ::testing::TestParamInfo<CMarkCase>& info) { return std::string(info.param.name); });

// ---- many writers at once -------------------------------------------------------

TEST_F(ReversalJournalTest, WritersAtOnceShareTheirSyncsAndEachRecordIsOnDiskWhenItsCallReturns) {
    m_files.syncDelayMs = 5;
    constexpr int kThreads = 16, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string invoice = "T" + std::to_string(t) + "-" + std::to_string(i);
                const std::uint32_t ahead =
                    g_reversalJournal.Record(Reversal(invoice), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk);
                EXPECT_NE(ahead, 0u);
                // Every other one is answered and goes again.
                if (i % 2 == 1) g_reversalJournal.Remove(ahead);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const int syncs = m_files.Syncs();
    // One sync a line would be kThreads * kEach * 1.5.
    EXPECT_LT(syncs, kThreads * kEach) << syncs << " syncs";
    const std::map<std::string, CRequest> next = NextStart();
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads * kEach / 2));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(next.count("T" + std::to_string(t) + "-" + std::to_string(i)), i % 2 == 0 ? 1u : 0u);
}
