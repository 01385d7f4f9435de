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
#include <set>
#include <ostream>
#include <string>

#include "foundation/shared_constants.h"
#include "link/link_fixture.h"
#include "server/reverse_worker.h"
#include "support/journal_files.h"

using namespace linktest;

namespace {

// Runs each case with the global journal reading and writing through m_files. The journal outlives
// the fixture, so the pointer it is given here has to be taken back before m_files is destroyed.
class ReversalJournalTest : public CLinkTest {
protected:
    void SetUp() override {
        CLinkTest::SetUp();
        // Comes after the base SetUp, which closes the journal and removes the file of an earlier
        // case. A skip there returns only from the base function, so this line still runs, and
        // TearDown undoes it in either case.
        g_reversalJournal.SetFiles(&m_files);
    }
    void TearDown() override {
        // Close comes before the file layer is taken away, so the journal gives up its file
        // through the layer that opened it. The base TearDown then removes the file itself.
        g_reversalJournal.Close();
        g_reversalJournal.SetFiles(nullptr);
        CLinkTest::TearDown();
    }

    // MakeReversalEntry counts the attempt up by one, so the sale goes in with one less:
    // Reversal("X", 3) hands it a sale with 2 attempts and gets back a record on attempt 3.
    static CRequest Reversal(const std::string& invoice, int attempts = 1) {
        CRequest sale = QueuedSale("10.1.1.1:4000");
        sale.m_strInvoiceNo = invoice;
        sale.m_nReversalAttempts = attempts - 1;
        return MakeReversalEntry(sale);
    }

    // Starts from a queued sale, so the total amount stays "1000". The reference number is the
    // field the mark cases look at to see that a settlement came back whole.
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
        // Keyed by invoice, so two records for one invoice would fold into the later one. A size
        // check on this map cannot show a duplicate; a case that looks for duplicates has to count
        // the list itself.
        for (const CRequest& entry : g_reversalJournal.TakeUpLeftovers()) byInvoice[entry.m_strInvoiceNo] = entry;
        return byInvoice;
    }

    CTestJournalFiles m_files;
};

// One way for the disk to fail. The name becomes the suffix of the test's name, so it must be
// unique and hold only letters, digits or underscores; inject is a plain function pointer, so its
// lambdas cannot capture.
struct CFaultCase {
    const char* name;
    void (*inject)(CTestJournalFiles&);
};

// Found by GoogleTest through the argument's namespace, so it has to stay beside the struct.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const CFaultCase& c, std::ostream* os) { *os << c.name; }

class JournalFault : public ReversalJournalTest, public ::testing::WithParamInterface<CFaultCase> {};

}  // namespace

// ---- a line that cannot be written --------------------------------------------

TEST_P(JournalFault, HoldsWhatMustBeOnDiskKeepsTheRestInMemoryAndWritesItAllOnceItCan) {
    // Opened before the first record, so the counts further down cover the whole broken spell and
    // the recovery.
    CLogWindow log;
    // Three records go in while the disk works, each for a different fate: KEPT is marked as
    // posted, ENDED is removed while the journal is broken, and GONE is recorded and removed
    // before anything fails.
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
    // No MustBeOnDisk here, so the record is accepted with an id although its line cannot be
    // written, and it is counted as unwritten. Refusing it would lose a reversal that is already
    // owed.
    const std::uint32_t memory = g_reversalJournal.Record(Reversal("MEMORY"), REVERSAL_UNDELIVERABLE);
    EXPECT_NE(memory, 0u);
    EXPECT_EQ(g_reversalJournal.GetUnwrittenCount(), 1);
    g_reversalJournal.Remove(ended);
    // KEPT and MEMORY are left: AHEAD was refused, ENDED was removed just now and GONE before the
    // fault.
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 2);

    // The disk is back, but the journal tries again only after its pause.
    m_files.Heal();
    const int replacesBefore = m_files.Renames();
    // The reversal clock has not moved since the failure, so this is refused although the disk
    // works again. The unchanged rename count shows that no rewrite was even tried.
    EXPECT_EQ(g_reversalJournal.Record(Reversal("TOO-SOON"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
    EXPECT_EQ(m_files.Renames(), replacesBefore);
    // The pause is measured on a clock the test moves by hand, so nothing sleeps. The MarkPosted
    // that follows is the call that sets off the repair, and it succeeds only because the repair
    // does.
    CReversalClock::Advance(JOURNAL_REPAIR_PAUSE_MS);
    EXPECT_TRUE(g_reversalJournal.MarkPosted(kept));
    EXPECT_FALSE(g_reversalJournal.IsBroken());
    EXPECT_EQ(g_reversalJournal.GetUnwrittenCount(), 0);

    const std::string text = log.Text();
    // Several calls failed in between, but the log gets one line for the whole spell and one for
    // its end, not one for each refused call.
    EXPECT_EQ(CountOf(text, "cannot be written"), 1) << text;
    EXPECT_EQ(CountOf(text, "can be written again"), 1) << text;

    // On disk exactly what is live: the removal made while broken holds, the
    // record kept in memory is there, the post mark too, no torn line.
    std::map<std::string, CRequest> next = NextStart();
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next.count("ENDED"), 0u);
    EXPECT_EQ(next.count("GONE"), 0u);
    EXPECT_EQ(next.count("AHEAD"), 0u);
    // MEMORY was never marked as posted, so it comes back on the attempt it was recorded with.
    // KEPT was marked during the repair and moves on from 1 to 2.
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
                                     // The rename is made to fail as well as the write, so neither
                                     // appending a line nor putting a rewritten file in place can
                                     // work until Heal.
                                     f.writeError = ENOSPC;
                                     f.renameError = EROFS;
                                 }}),
    [](const ::testing::TestParamInfo<CFaultCase>& info) { return std::string(info.param.name); });

// With both the sync and the rename failing, the first repair cannot succeed either. TWO is
// refused twice and must not turn up later, because its caller was told that it is not on disk.
TEST_F(ReversalJournalTest, ARepairThatFailsKeepsItBrokenUntilOneWorks) {
    ASSERT_NE(g_reversalJournal.Record(Reversal("ONE"), REVERSAL_CONCORD_TIMEOUT), 0u);
    m_files.syncError = EIO;
    m_files.renameError = EROFS;
    EXPECT_EQ(g_reversalJournal.Record(Reversal("TWO"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
    // Now the pause is over and TWO sets off a repair, which fails on the rename. The clock has to
    // be moved on by a further pause before THREE is tried.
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

// The rename puts a different file under the journal's name while the journal still has the old
// one open. A line appended to the old file would succeed and yet be out of reach for the next
// start, so the live records must be written to the named path again.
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

// Checks the order within a replacement: the old record may lose its place on disk only when the
// new line has taken it. Otherwise a crash in between would leave a sale that nobody reverses.
TEST_F(ReversalJournalTest, ARecordReplacingAnotherEndsItOnlyOnceTheNewLineIsOnDisk) {
    const std::uint32_t ahead = g_reversalJournal.Record(Reversal("SALE"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk);
    ASSERT_NE(ahead, 0u);
    // The time-out's reversal cannot be written: the record written ahead
    // stays on disk, so the sale is still reversed after a crash.
    m_files.writeError = ENOSPC;
    // Accepted in memory although the write fails, as the rule is not MustBeOnDisk. It takes the
    // place of the record it replaces, so one is pending, not two.
    EXPECT_NE(g_reversalJournal.Record(Reversal("SALE"), REVERSAL_CONCORD_TIMEOUT, ahead), 0u);
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 1);
    // Closed while the fault is still on, so no repair can bring the file up to date. What the
    // next start finds is the line written ahead and nothing newer.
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
    // Each fault stops the start at a different step: the read error before anything is known of
    // the records, the rename error when the rewritten file is to be put in place.
    for (std::atomic<int>* fault : {&m_files.readError, &m_files.renameError}) {
        *fault = EACCES;
        std::string problem;
        EXPECT_FALSE(g_reversalJournal.Open(problem));
        // The message has to name both the file and the system's reason, as it is what the
        // operator has to go on when the start is refused.
        EXPECT_NE(problem.find(path), std::string::npos) << problem;
        EXPECT_NE(problem.find(std::strerror(EACCES)), std::string::npos) << problem;
        // After a failed Open the journal must not quietly begin a new file: that would overwrite
        // the reversals it could not read. The byte comparison below checks the same from the
        // file's side.
        EXPECT_EQ(g_reversalJournal.Record(Reversal("AHEAD"), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk), 0u);
        g_reversalJournal.Close();
        EXPECT_EQ(ReadFileText(path), before);
        m_files.Heal();
    }
    std::string problem;
    EXPECT_TRUE(g_reversalJournal.Open(problem)) << problem;
}

// One record, whether its post was marked as out, and what the next start must make of it. A
// posted reversal on attempt 2 comes back on attempt 3; a posted one on attempt 3 does not come
// back at all.
struct CMarkCase {
    const char* name;
    bool settlement;
    // Used only for reversals; the settlement rows leave it at 0 because Settlement takes no
    // attempt count.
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
        // The amount is kept in cents, so "1000" is logged as 10.00. This line is the last trace
        // of the sale, since the record is dropped from the journal in the same start.
        EXPECT_NE(log.Text().find("Reversal for invoice INV9, amount 10.00 given up: its attempt 3 was out when the "
                                  "program ended. Void that sale by hand."),
                  std::string::npos)
            << log.Text();
        EXPECT_EQ(g_reversalJournal.GetPendingCount(), 0);
        return;
    }
    ASSERT_EQ(next.size(), 1u);
    const CRequest& taken = next["INV9"];
    EXPECT_EQ(taken.m_nKind, c.kindAfter);
    EXPECT_EQ(taken.m_nReversalAttempts, c.attemptsAfter);
    EXPECT_EQ(taken.m_strTotalAmount, "1000");
    // The record keeps its id across the restart, so later calls such as MarkPosted and Remove
    // still reach the same entry.
    EXPECT_EQ(taken.m_nJournalId, id);
    if (c.kindAfter == KIND_REVERSAL) {
        EXPECT_EQ(taken.m_strTranCode, KIND_NAME_REVERSAL);
    } else {
        // Reached only by the settlement that was not yet out: it is taken up as a settlement and
        // still needs its reference number to be posted.
        EXPECT_EQ(taken.m_strRefNo, "TX77");
    }
    // The file says the same at the start after that one: the marks were
    // folded in when it was rewritten.
    next = NextStart();
    ASSERT_EQ(next.size(), 1u);
    // A mark counted a second time would show here: FirstReversalOut would read 3 instead of 2,
    // and the sale would lose an attempt at every restart.
    EXPECT_EQ(next["INV9"].m_nReversalAttempts, c.attemptsAfter);
}

// The last two rows show why a settlement needs the mark. One that was not out can still be posted
// as it is; one that was out has an unknown result, so it turns into a reversal on attempt 1.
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
    // Slows each sync down, so that other threads write their lines while one is under way and can
    // then share the next one.
    m_files.syncDelayMs = 5;
    // 16 threads with 10 records each make 160 records, and half of them are removed again: 240
    // lines in all, with 80 records left at the end.
    constexpr int kThreads = 16, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string invoice = "T" + std::to_string(t) + "-" + std::to_string(i);
                const std::uint32_t ahead =
                    g_reversalJournal.Record(Reversal(invoice), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk);
                // EXPECT rather than ASSERT, because a fatal failure in a thread would only return
                // from its lambda and not end the test.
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
    // The records with an even i stay, 5 for each thread, so 16 * 5 = 80. The loop below checks
    // each invoice by name, so a lost record cannot be made up for by one that should be gone.
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads * kEach / 2));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(next.count("T" + std::to_string(t) + "-" + std::to_string(i)), i % 2 == 0 ? 1u : 0u);
}

// ---- a full disk ----------------------------------------------------------------

namespace {

// A sale's reversal written ahead of its post, as its sender writes it.
std::uint32_t WriteAhead(const std::string& invoice, std::uint32_t replaces = 0) {
    // Returns 0 when the line did not reach the disk, and the caller must then not post the sale.
    // With replaces set, the new record takes over the place of that one instead of adding a
    // second for the same sale.
    CRequest sale = QueuedSale("10.1.1.3:4002");
    sale.m_strInvoiceNo = invoice;
    return g_reversalJournal.Record(MakeReversalEntry(sale), REVERSAL_PROGRAM_ENDED, replaces,
                                    CWriteRule::MustBeOnDisk);
}

}  // namespace

// Ending a sale must work even where starting one does not: an end that is lost on a full disk
// would make the next start reverse a sale the customer was told is approved.
TEST_F(ReversalJournalTest, AFullDiskNeverStopsTheEndOfASaleAlreadyAnsweredAndTheNextStartReversesNoneOfThem) {
    CLogWindow log;
    ASSERT_NE(g_reversalJournal.Record(Reversal("PENDING"), REVERSAL_CONCORD_TIMEOUT), 0u);
    std::vector<std::uint32_t> approved;
    for (int i = 0; i < 5; ++i) approved.push_back(WriteAhead("SOLD" + std::to_string(i)));
    for (const std::uint32_t id : approved) ASSERT_NE(id, 0u);

    // The disk fills while the five are at the processor; each is approved
    // and delivered, and its end still reaches the disk.
    m_files.full = true;
    EXPECT_EQ(WriteAhead("REFUSED"), 0u);  // nothing new goes out
    for (const std::uint32_t id : approved) EXPECT_TRUE(g_reversalJournal.Remove(id));

    // Taken before PrepareForExit, so nothing the exit may still write can help. The ends must
    // already be on disk from the Remove calls alone.
    const std::string image = m_files.CrashImage(CReversalJournal::GetPath());
    // Only PENDING is still owed. The five sold invoices were ended on disk and REFUSED was never
    // accepted, so neither shows up in the other two counts.
    const CJournalLeftover left = g_reversalJournal.PrepareForExit();
    EXPECT_EQ(left.takenUpNextStart, 1);
    EXPECT_EQ(left.onlyInMemory, 0);
    EXPECT_TRUE(left.endedButNotOnDisk.empty());

    // A power cut now, and a start with room again.
    g_reversalJournal.Close();
    m_files.Heal();
    // The image is put in place with an ordinary write, so what the file layer remembers of the
    // old file has to be forgotten first.
    m_files.ForgetModel();
    WriteFileText(CReversalJournal::GetPath(), image);
    const std::map<std::string, CRequest> next = NextStart();
    EXPECT_EQ(next.size(), 1u);
    EXPECT_EQ(next.count("PENDING"), 1u);
    EXPECT_EQ(log.Text().find("damaged or incomplete"), std::string::npos) << log.Text();
}

TEST_F(ReversalJournalTest, AnEndThatCannotReachTheDiskIsNamedAtTheStopWithTheSaleTheNextStartReverses) {
    CLogWindow log;
    ASSERT_NE(g_reversalJournal.Record(Reversal("PENDING"), REVERSAL_CONCORD_TIMEOUT), 0u);
    // An amount of its own, so that the 12.34 in the log can only come from this sale and not from
    // PENDING.
    CRequest sale = QueuedSale("10.1.1.3:4002", "1234");
    sale.m_strInvoiceNo = "STUCK";
    const std::uint32_t id =
        g_reversalJournal.Record(MakeReversalEntry(sale), REVERSAL_PROGRAM_ENDED, 0, CWriteRule::MustBeOnDisk);
    ASSERT_NE(id, 0u);
    m_files.writeError = EIO;
    // False says that the end is not on disk, but in memory the sale is over, which is why one
    // record is pending and not two.
    EXPECT_FALSE(g_reversalJournal.Remove(id));
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 1);

    // Called with the fault still on, so the last try at the stop fails as well. The log counts 2
    // because it tells what the next start will find on disk, not what is pending in memory.
    LogPendingReversals();
    const std::string text = log.Text();
    EXPECT_NE(text.find("Pending reversals kept for the next start: 2; of them 1 were answered but their end could "
                        "not be written, so the next start reverses them: invoice STUCK, amount 12.34"),
              std::string::npos)
        << text;
    // The disk was right about it: both are there.
    m_files.Heal();
    EXPECT_EQ(NextStart().size(), 2u);
}

TEST_F(ReversalJournalTest, AStopWritesOnceMoreWhatIsOnlyInMemoryAndCountsWhatTheNextStartFinds) {
    CLogWindow log;
    // PENDING reaches the disk before the fault. Afterwards memory and disk disagree twice: MEMORY
    // is missing from the disk, and the end of PENDING is too.
    const std::uint32_t pending = g_reversalJournal.Record(Reversal("PENDING"), REVERSAL_CONCORD_TIMEOUT);
    m_files.syncError = EIO;
    ASSERT_NE(g_reversalJournal.Record(Reversal("MEMORY"), REVERSAL_UNDELIVERABLE), 0u);
    EXPECT_FALSE(g_reversalJournal.Remove(pending));
    m_files.Heal();
    // Within the repair's pause: the stop does not wait for it.
    LogPendingReversals();
    // The 1 is MEMORY. Had the stop written nothing, the disk would still hold PENDING, whose
    // reversal has already been answered.
    EXPECT_NE(log.Text().find("Pending reversals kept for the next start: 1"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("lost at exit"), std::string::npos) << log.Text();
    const std::map<std::string, CRequest> next = NextStart();
    EXPECT_EQ(next.size(), 1u);
    EXPECT_EQ(next.count("MEMORY"), 1u);
}

// ---- one write a change ---------------------------------------------------------

TEST_F(ReversalJournalTest, AReplacementIsOneLineUnderTheOldIdThatDropsTheOldMark) {
    const std::uint32_t id = g_reversalJournal.Record(Reversal("SALE", 1), REVERSAL_CONCORD_TIMEOUT);
    ASSERT_TRUE(g_reversalJournal.MarkPosted(id));
    const int writes = m_files.Writes();
    // A single line ends attempt 1 and starts attempt 2, so no crash can fall between the two and
    // leave both or neither. The id stays the same, so the old mark has to be dropped, or the next
    // start would read attempt 3.
    EXPECT_EQ(g_reversalJournal.Record(Reversal("SALE", 2), REVERSAL_PREVIOUS_FAILED, id), id);
    EXPECT_EQ(m_files.Writes(), writes + 1);
    const std::map<std::string, CRequest> next = NextStart();
    ASSERT_EQ(next.size(), 1u);
    // Attempt 2, not yet out: the mark of attempt 1 went with its line.
    EXPECT_EQ(next.at("SALE").m_nReversalAttempts, 2);
}

namespace {

// One run of the program as the journal sees it, stopped wherever the disk
// stops: sales approved and delivered, a sale whose post and then every
// reversal time out, an approved voice authorisation and its settlement, with
// one reversal live throughout and compactions between.
struct CRunRecord {
    std::map<std::string, int> posts;  // reversal posts that went out
    std::set<std::string> open;        // on disk as owed, not ended on disk
    std::set<std::string> ended;       // its end on disk
};

// Moves an invoice back to open and out of ended, so it stands in at most one of the two sets.
void Open(CRunRecord& run, const std::string& invoice) {
    run.open.insert(invoice);
    run.ended.erase(invoice);
}
// Called only when Remove has returned true. After a false the invoice stays in open, and the stop
// test then demands it back at the next start.
void Ended(CRunRecord& run, const std::string& invoice) {
    run.open.erase(invoice);
    run.ended.insert(invoice);
}

// Posts a reversal from `attempts` on, each timing out, until it is given up
// or a step cannot be written.
void TimeOutEveryAttempt(CRunRecord& run, const std::string& invoice, std::uint32_t id, int attempts) {
    // From attempt 1 the loop marks and counts post 1, records attempt 2, marks and counts post 2,
    // records attempt 3, marks and counts post 3, and then removes the record.
    for (int attempt = attempts;; ++attempt) {
        // The mark has to be on disk before the post goes out, so a post is counted only after a
        // true return. The other order would let a crash hide a post and allow a fourth.
        if (!g_reversalJournal.MarkPosted(id)) return;
        ++run.posts[invoice];
        if (attempt >= MAX_REVERSAL_ATTEMPTS) {
            if (g_reversalJournal.Remove(id)) Ended(run, invoice);
            return;
        }
        CRequest next = MakeReversalEntry(QueuedSale("10.1.1.4:4003"));
        next.m_strInvoiceNo = invoice;
        next.m_nReversalAttempts = attempt + 1;
        // The result is not needed: the id stays valid through a replacement, and if the disk has
        // stopped, the MarkPosted of the next pass returns false and ends the loop.
        g_reversalJournal.Record(next, REVERSAL_PREVIOUS_FAILED, id);
    }
}

void RunTheDay(CRunRecord& run) {
    CRequest pending = MakeReversalEntry(QueuedSale("10.1.1.5:4004"));
    pending.m_strInvoiceNo = "LIVE";
    // Written with MustBeOnDisk so that a non-zero id proves it is on disk. LIVE is never ended,
    // so the file is not emptied by the last end of a sale and has to be compacted.
    if (g_reversalJournal.Record(pending, REVERSAL_CONCORD_TIMEOUT, 0, CWriteRule::MustBeOnDisk) != 0)
        Open(run, "LIVE");
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        for (int i = 0; i < 3; ++i) {
            const std::string invoice = "SOLD" + n + "-" + std::to_string(i);
            const std::uint32_t ahead = WriteAhead(invoice);
            // A sale whose line was refused never goes to the processor, so nothing is owed for it
            // and it enters neither set.
            if (ahead == 0) continue;
            Open(run, invoice);
            if (g_reversalJournal.Remove(ahead)) Ended(run, invoice);  // approved and delivered
        }
        g_reversalJournal.CompactIfDue();

        const std::string late = "LATE" + n;
        const std::uint32_t ahead = WriteAhead(late);
        if (ahead != 0) {
            Open(run, late);
            // The post times out: its reversal in the place of the one written ahead.
            CRequest reversal = MakeReversalEntry(QueuedSale("10.1.1.4:4003"));
            reversal.m_strInvoiceNo = late;
            g_reversalJournal.Record(reversal, REVERSAL_CONCORD_TIMEOUT, ahead);
            TimeOutEveryAttempt(run, late, ahead, 1);
        }

        const std::string voice = "VOICE" + n;
        const std::uint32_t authorised = WriteAhead(voice);
        if (authorised != 0) {
            Open(run, voice);
            // Approved: its settlement is written ahead in the authorisation's place.
            const std::uint32_t settle = WriteAhead(voice, authorised);
            // If the settlement could not be written, the authorisation's record still stands and
            // the invoice stays open. If it was written but its end was not, the settlement's
            // record is the one that must come back.
            if (settle != 0 && g_reversalJournal.Remove(settle)) Ended(run, voice);
        }
        g_reversalJournal.CompactIfDue();
    }
}

}  // namespace

TEST_F(ReversalJournalTest, AStopAfterAnyWriteLeavesOneRecordATransactionNoToldSaleAndAtMostThreeReversalPosts) {
    // Small enough that the day crosses it several times, so some of the stops fall around a
    // compaction. The rename count below proves that it did.
    g_reversalJournal.SetCompactThreshold(600);
    CRunRecord whole;
    RunTheDay(whole);
    // The uninterrupted run fixes how many stops there are to try: the day is replayed once for
    // each write, with that write whole and then with it torn.
    const int writes = m_files.Writes();
    ASSERT_GT(m_files.Renames(), 2) << "the day compacts";
    EXPECT_EQ(whole.posts["LATE0"], 3);

    const std::string path = CReversalJournal::GetPath();
    for (int stop = 1; stop <= writes; ++stop) {
        for (const bool torn : {false, true}) {
            SCOPED_TRACE("stopped after write " + std::to_string(stop) + (torn ? ", torn" : ""));
            // Each stop starts from nothing: no open file, no journal on disk, no fault left over
            // and no memory of the previous image.
            g_reversalJournal.Close();
            std::filesystem::remove(path);
            m_files.Heal();
            m_files.ForgetModel();
            m_files.StopAfterWrites(stop, torn);
            CRunRecord run;
            RunTheDay(run);
            // Proves that the stop fell inside the day. A run that finished undisturbed would pass
            // the checks below without testing anything.
            ASSERT_TRUE(m_files.Stopped());

            const std::string image = m_files.CrashImage(path, torn);
            g_reversalJournal.Close();
            m_files.ForgetModel();
            // An empty image is played as a missing file, the other state in which a next start
            // finds nothing.
            if (image.empty())
                std::filesystem::remove(path);
            else
                WriteFileText(path, image);
            CLogWindow log;
            const CRequestList next = g_reversalJournal.TakeUpLeftovers();
            std::map<std::string, int> records;
            // Counts the list itself rather than using NextStart, whose map would hide a second
            // record for the same invoice.
            for (const CRequest& entry : next) ++records[entry.m_strInvoiceNo];
            for (const auto& [invoice, count] : records) {
                EXPECT_EQ(count, 1) << invoice;
                EXPECT_EQ(run.ended.count(invoice), 0u) << invoice << " was ended on disk";
            }
            // Nothing owed is lost; a reversal whose third attempt was out is
            // given up, not taken up.
            for (const std::string& invoice : run.open) {
                // With two posts out the record must come back for its third attempt. With three
                // it may be absent, because the start gives such a reversal up.
                if (run.posts[invoice] < MAX_REVERSAL_ATTEMPTS) {
                    EXPECT_EQ(records.count(invoice), 1u) << invoice << " lost";
                }
            }
            // At most the torn line is skipped.
            const std::string text = log.Text();
            // A torn stop may cost no line or exactly one, a whole stop none. The colon before the
            // 1 keeps a count such as 11 from matching.
            const bool skipped = text.find("damaged or incomplete") != std::string::npos;
            const bool skippedOne = text.find(": 1 damaged or incomplete") != std::string::npos;
            EXPECT_TRUE(torn ? !skipped || skippedOne : !skipped) << text << "\n" << image;

            // The next run posts what it took up, every attempt timing out.
            for (const CRequest& entry : next)
                if (entry.m_nKind == KIND_REVERSAL)
                    TimeOutEveryAttempt(run, entry.m_strInvoiceNo, entry.m_nJournalId, entry.m_nReversalAttempts);
            // The counts run on from before the stop, so the limit holds for both runs together. A
            // stop after post 2 takes the record up on attempt 3 and adds one post, which makes
            // three.
            for (const auto& [invoice, posts] : run.posts) EXPECT_LE(posts, MAX_REVERSAL_ATTEMPTS) << invoice;
        }
    }
}

// ---- the file's size ------------------------------------------------------------

TEST_F(ReversalJournalTest, UnderSteadyTrafficWithOneRecordAlwaysLiveTheFileStaysNearTheSizeOfWhatItHolds) {
    // LIVE stays pending throughout, so the file never becomes empty by itself and only the
    // rewrites can keep it small.
    g_reversalJournal.SetCompactThreshold(4096);
    ASSERT_NE(g_reversalJournal.Record(Reversal("LIVE"), REVERSAL_CONCORD_TIMEOUT), 0u);
    std::int64_t largest = 0;
    for (int i = 0; i < 400; ++i) {
        const std::uint32_t ahead = WriteAhead("SALE" + std::to_string(i));
        ASSERT_NE(ahead, 0u);
        ASSERT_TRUE(g_reversalJournal.Remove(ahead));
        g_reversalJournal.CompactIfDue();
        // Measured after CompactIfDue, once a sale. The limit of 4096 + 1024 leaves room for what
        // is live and for the lines since the last crossing.
        largest = std::max(largest, g_reversalJournal.GetFileSize());
    }
    // Some 400 lines of 150 bytes were written; the file never held more
    // than the threshold and one record.
    EXPECT_LT(largest, 4096 + 1024);
    // Works out as 60000 / 4096 = 14, plus 2 to spare, so at most 16 renames for 400 sales. A
    // rewrite for each sale would fail here.
    EXPECT_LE(m_files.Renames(), 400 * 150 / 4096 + 2) << "one rewrite a threshold crossing";
    const std::map<std::string, CRequest> next = NextStart();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next.count("LIVE"), 1u);
}

TEST_F(ReversalJournalTest, ACompactionThatFailsLeavesTheJournalServingFromTheFileItHas) {
    g_reversalJournal.SetCompactThreshold(1024);
    ASSERT_NE(g_reversalJournal.Record(Reversal("LIVE"), REVERSAL_CONCORD_TIMEOUT), 0u);
    // Takes the file past the threshold without calling CompactIfDue, so the compaction under test
    // is the first one due.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(g_reversalJournal.Remove(WriteAhead("SALE" + std::to_string(i))));
    m_files.createError = ENOSPC;  // no room for the second copy
    const int renames = m_files.Renames();
    g_reversalJournal.CompactIfDue();
    EXPECT_EQ(m_files.Renames(), renames);
    // A failed compaction is not a failed write: the old file is whole and still open, so the
    // journal must go on without a repair or its pause.
    EXPECT_FALSE(g_reversalJournal.IsBroken());
    // Written while new files still cannot be created, so it can only have been appended to the
    // old file.
    const std::uint32_t after = WriteAhead("AFTER");
    EXPECT_NE(after, 0u);
    m_files.Heal();
    const std::string image = m_files.CrashImage(CReversalJournal::GetPath());
    // Looks for the invoice in the form the file holds it in, with a space on each side so that
    // only a whole field matches.
    EXPECT_NE(image.find(" 4146544552 "), std::string::npos) << "AFTER on disk: " << image;
    const std::map<std::string, CRequest> next = NextStart();
    EXPECT_EQ(next.size(), 2u);
}

TEST_F(ReversalJournalTest, ALineWrittenJustAfterACompactionCountsOnlyOnceTheRenameIsOnDisk) {
    g_reversalJournal.SetCompactThreshold(1024);
    ASSERT_NE(g_reversalJournal.Record(Reversal("LIVE"), REVERSAL_CONCORD_TIMEOUT), 0u);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(g_reversalJournal.Remove(WriteAhead("SALE" + std::to_string(i))));
    // This time the compaction goes through, so the next line goes into the new file, whose name
    // is only as lasting as the rename.
    g_reversalJournal.CompactIfDue();
    ASSERT_NE(WriteAhead("AFTER"), 0u);
    // On disk under the journal's name, not only in a file whose name a
    // power cut could undo.
    const std::string image = m_files.CrashImage(CReversalJournal::GetPath());
    EXPECT_NE(image.find(" 4146544552 "), std::string::npos) << image;
}

// ---- what a sync covers -----------------------------------------------------------

TEST_F(ReversalJournalTest, AWriterWhoseLineCameAfterASyncBeganWaitsForASyncThatCoversIt) {
    // Opens the journal first, so that nothing written or synced while opening is taken for the
    // early writer's line or for the sync to be held.
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 0);  // opened
    const int writes = m_files.Writes();
    m_files.HoldNextSync();
    std::uint32_t first = 0, second = 0;
    std::thread early([&] { first = WriteAhead("EARLY"); });
    ASSERT_TRUE(m_files.WaitForHeldSync(10000));
    std::atomic<bool> done{false};
    std::thread late([&] {
        second = WriteAhead("LATE");
        done = true;
    });
    // The late line is written while the early sync is out.
    ASSERT_TRUE(WaitUntil([&] { return m_files.Writes() == writes + 2; }, 10000));
    m_files.ReleaseSync();
    early.join();
    late.join();
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    const std::string image = m_files.CrashImage(CReversalJournal::GetPath());
    EXPECT_NE(image.find(" 4C415445 "), std::string::npos) << "LATE must be on disk when its call returns: " << image;
}

// The repair writes the records from memory, so a mark that failed must be undone there too. Kept,
// it would make the next start count a post that never went out and use up one of the three
// attempts.
TEST_F(ReversalJournalTest, AMarkThatFailedIsNotFoldedIntoTheNextRewrite) {
    const std::uint32_t id = g_reversalJournal.Record(Reversal("SALE", 1), REVERSAL_CONCORD_TIMEOUT);
    m_files.syncError = EIO;
    EXPECT_FALSE(g_reversalJournal.MarkPosted(id));
    m_files.Heal();
    CReversalClock::Advance(JOURNAL_REPAIR_PAUSE_MS);
    ASSERT_NE(WriteAhead("OTHER"), 0u);  // the repair writes the live set anew
    EXPECT_FALSE(g_reversalJournal.IsBroken());
    const std::map<std::string, CRequest> next = NextStart();
    // Attempt 1 never went out: it is still attempt 1.
    EXPECT_EQ(next.at("SALE").m_nReversalAttempts, 1);
}

// A refused replacement must leave the old record untouched in memory as well as on disk, because
// the repair below writes the file from memory.
TEST_F(ReversalJournalTest, ASettlementWhoseWriteAheadFailsLeavesItsAuthorisationsRecordAsItWas) {
    const std::uint32_t authorised = WriteAhead("VOICE");
    ASSERT_NE(authorised, 0u);
    m_files.full = true;
    EXPECT_EQ(WriteAhead("VOICE", authorised), 0u);
    EXPECT_EQ(g_reversalJournal.KindOf(authorised), KIND_REVERSAL);
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 1);
    m_files.Heal();
    CReversalClock::Advance(JOURNAL_REPAIR_PAUSE_MS);
    // The repair writes it as it was.
    ASSERT_NE(WriteAhead("OTHER"), 0u);
    const std::map<std::string, CRequest> next = NextStart();
    EXPECT_EQ(next.count("VOICE"), 1u);
}

TEST_F(ReversalJournalTest, TheLastEndEmptiesTheFileAndIsOnDiskWhenItReturns) {
    const std::uint32_t id = WriteAhead("SALE");
    ASSERT_TRUE(g_reversalJournal.Remove(id));
    // This was the only record, so nothing is live and the file is cut to nothing. The crash image
    // then shows that the cut itself is on disk and not just visible to this process.
    EXPECT_EQ(g_reversalJournal.GetFileSize(), 0);
    const std::string image = m_files.CrashImage(CReversalJournal::GetPath());
    EXPECT_EQ(image.find(" 53414C45 "), std::string::npos) << "an ended sale a crash would bring back: " << image;
}

TEST_F(ReversalJournalTest, ACloseWhileASyncIsOutLeavesTheNextProcessItsOwnCounts) {
    ASSERT_NE(WriteAhead("FIRST"), 0u);
    m_files.HoldNextSync();
    std::uint32_t held = 0;
    std::thread writer([&] { held = WriteAhead("HELD"); });
    ASSERT_TRUE(m_files.WaitForHeldSync(10000));
    // Closes the journal under a writer that is still waiting for its sync. What HELD gets back is
    // not checked; its line was already in the file, so it is found when the journal opens again.
    g_reversalJournal.Close();
    m_files.ReleaseSync();
    writer.join();
    // A write after the Close waits for a sync of its own file.
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 2);  // opened again: FIRST and HELD
    m_files.HoldNextSync();
    // Atomic because the test reads it while the thread is still running; held is read by no one
    // before the join.
    std::atomic<std::uint32_t> after{0};
    std::thread next([&] { after = WriteAhead("AFTER"); });
    ASSERT_TRUE(m_files.WaitForHeldSync(10000));
    // Still 0 while the sync is held. If sync counts from before the Close carried over, the new
    // line could pass as covered and the call would return an id too early.
    EXPECT_EQ(after.load(), 0u) << "returned before its sync";
    m_files.ReleaseSync();
    next.join();
    EXPECT_NE(after.load(), 0u);
}
