/*
 * Drives the worker that sends reversals and the journal behind it, without a processor: each test
 * queues reversals with AddReversal, lets a worker thread move them from g_reversalQueue into
 * g_transactionTable, and plays the link by writing an outcome back into the table entry. The
 * checks then look at the table, the queue, the log and the journal's pending count. These are
 * globals shared with the worker thread, so the tests work on snapshots and copies and poll with a
 * time limit instead of assuming a step is done. The journal tests at the end also empty the
 * tables and rewrite the journal file, to play a program that ended and started again.
 */
#include "server/reverse_worker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>

#include "foundation/shared_constants.h"
#include "link/link_fixture.h"
#include "server/result_codes.h"

using namespace linktest;

namespace {

class ReverseWorkerTest : public CLinkTest {
protected:
    void TearDown() override {
        // The worker goes first: its thread uses the global queue and table, and must be gone
        // before the base class takes its part down. Tests that never started a worker pass here
        // too, since Stop without a thread returns at once.
        m_worker.Stop();
        CLinkTest::TearDown();
    }

    // The reversal entries in the table, in table order.
    static CRequestList ReversalsInTable() {
        CRequestList reversals;
        for (const CRequest& entry : SnapshotOf(g_transactionTable))
            if (entry.m_nKind == KIND_REVERSAL) reversals.push_back(entry);
        return reversals;
    }

    // The one reversal the worker has taken in.
    static CRequest TakenIn() {
        // Stays a default entry when the wait runs out. A function that returns a value cannot use
        // ASSERT, so the test goes on after the recorded failure, and its next step meets that
        // default entry.
        CRequest taken;
        EXPECT_TRUE(WaitUntil(
            [&] {
                const CRequestList reversals = ReversalsInTable();
                // Exactly one: with a second reversal in the table the wait would run its full
                // five seconds and fail, so call this before another one is queued.
                if (reversals.size() != 1) return false;
                taken = reversals.front();
                return true;
            },
            5000));
        return taken;
    }

    CReverseWorker m_worker;
};

// A sale with every reply field filled or set to true, so that a field the reversal failed to
// empty shows up as a difference. With fields left at their defaults the test below would pass
// without proving anything.
CRequest AnsweredSale() {
    CRequest sale = QueuedSale("10.1.1.1:4000");
    sale.m_strKeyBlock = "00AABB";
    sale.m_nState = RS_TIMED_OUT;
    sale.m_nResultCode = RESULT_TIMEOUT;
    sale.m_strReply = "earlier reply";
    sale.m_bApproved = true;
    sale.m_bCaptured = true;
    sale.m_bBatchOk = true;
    sale.m_strProcessorRequest = "<Request/>";
    sale.m_strProcessorResponse = "<Response/>";
    sale.m_strApprovalNumber = "123456";
    sale.m_strTransactionID = "T1";
    sale.m_strErrorText = "timed out";
    sale.m_strResultMessage = "APPROVED";
    sale.m_strCVVResult = "M";
    sale.m_strAVSResult = "Y";
    sale.m_strBalance = "500";
    sale.m_strBatchMessage = "OK";
    sale.m_strNetBatchTotal = "900";
    return sale;
}

}  // namespace

// ---- the reversal entry ------------------------------------------------------

TEST_F(ReverseWorkerTest, AReversalIsTheCopyWithItsReplyGroupEmptiedAndOneAttemptMore) {
    CRequest sale = AnsweredSale();
    AddReversal(sale, REVERSAL_CONCORD_TIMEOUT);

    // No worker is running in this test, so the entry is still in the queue and can be examined
    // just as AddReversal left it.
    const CRequestList queued = SnapshotOf(g_reversalQueue);
    ASSERT_EQ(queued.size(), 1u);
    const CRequest& reversal = queued.front();
    EXPECT_EQ(reversal.m_nKind, KIND_REVERSAL);
    EXPECT_EQ(reversal.m_strTranCode, "Reversal");
    EXPECT_EQ(reversal.m_nState, RS_QUEUED);
    EXPECT_EQ(reversal.m_nMode, RM_SECURE);
    EXPECT_EQ(reversal.m_nReversalAttempts, 1);
    EXPECT_NE(reversal.m_nEntryId, 0);

    EXPECT_FALSE(reversal.m_bApproved);
    EXPECT_FALSE(reversal.m_bCaptured);
    EXPECT_FALSE(reversal.m_bBatchOk);
    // Goes by pointer so that one check serves all the text fields. A failure shows the leftover
    // value but not the field's name; the distinct values set in AnsweredSale tell which one it
    // was.
    for (const std::string* field : std::initializer_list<const std::string*>{
             &reversal.m_strProcessorRequest, &reversal.m_strProcessorResponse, &reversal.m_strApprovalNumber,
          &reversal.m_strTransactionID, &reversal.m_strErrorText, &reversal.m_strResultMessage,
          &reversal.m_strCVVResult, &reversal.m_strAVSResult, &reversal.m_strBalance, &reversal.m_strBatchMessage,
          &reversal.m_strNetBatchTotal})
        EXPECT_EQ(*field, "");

    // Everything the processor needs to find the transaction stays.
    EXPECT_EQ(reversal.m_strKeyBlock, sale.m_strKeyBlock);
    EXPECT_EQ(reversal.m_strRequester, sale.m_strRequester);
    EXPECT_EQ(reversal.m_strUserTraceData, sale.m_strUserTraceData);
    EXPECT_EQ(reversal.m_strAccount, sale.m_strAccount);
    EXPECT_EQ(reversal.m_strExpDate, sale.m_strExpDate);
    EXPECT_EQ(reversal.m_strPurchase, sale.m_strPurchase);
    EXPECT_EQ(reversal.m_strTotalAmount, sale.m_strTotalAmount);
    EXPECT_EQ(reversal.m_strInvoiceNo, sale.m_strInvoiceNo);
    EXPECT_EQ(reversal.m_strMerchantID, sale.m_strMerchantID);
    EXPECT_EQ(reversal.m_strTerminalID, sale.m_strTerminalID);
    // The result code is not part of the emptied group: the reversal still carries the sale's
    // RESULT_TIMEOUT, although its state is back to RS_QUEUED.
    EXPECT_EQ(reversal.m_nResultCode, sale.m_nResultCode);
}

struct CAddingLineCase {
    const char* name;
    const char* account;
    const char* purchase;
    // The count on the sale before the call. AddReversal raises it by one, so 0 is logged as
    // attempt 1 and 2 as attempt 3.
    int attemptsBefore;
    const char* reason;
    const char* line;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of the struct.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const CAddingLineCase& c, std::ostream* os) { *os << c.name; }

class AddingReversalLine : public ReverseWorkerTest, public ::testing::WithParamInterface<CAddingLineCase> {};

TEST_P(AddingReversalLine, ShowsTheAttemptOnlyTheAccountHeadTheCentsAndTheReason) {
    const CAddingLineCase& c = GetParam();
    CRequest sale = QueuedSale("10.1.1.1:4000", c.purchase);
    sale.m_strAccount = c.account;
    sale.m_nReversalAttempts = c.attemptsBefore;
    CLogWindow log;
    AddReversal(sale, c.reason);
    const std::string text = log.Text();
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // An account of up to four characters is shown whole: "41" gives "41XXX...", so looking for
    // its absence would fail. For a longer one, four characters may appear but the full number may
    // not.
    if (std::string(c.account).size() > 4) {
        EXPECT_EQ(text.find(c.account), std::string::npos) << text;
    }
}

// The last case puts printf conversions into the account and the amount. They must come out
// unchanged, which they would not if the finished text were used as a format string. The lambda's
// names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddingReversalLine,
    ::testing::Values(
        CAddingLineCase{"SixteenDigitAccount", "4111111111111111", "1000", 0, "ConcordTimeout",
                        "Adding Reversal (Attempt# 1) for this Transaction Acct:4111XXX... PurchAmt:1000 -- because "
                        "ConcordTimeout"},
        CAddingLineCase{"ShortAccount", "41", "5", 1, "UndeliverableToClient",
                        "Adding Reversal (Attempt# 2) for this Transaction Acct:41XXX... PurchAmt:5 -- because "
                        "UndeliverableToClient"},
        CAddingLineCase{"FormatCharactersAreData", "%s%n4111", "1%d", 2, "PreviousReversalFailed",
                        "Adding Reversal (Attempt# 3) for this Transaction Acct:%s%nXXX... PurchAmt:1%d -- because "
                        "PreviousReversalFailed"}),
    [](const ::testing::TestParamInfo<CAddingLineCase>& info) { return std::string(info.param.name); });

// ---- intake ------------------------------------------------------------------

TEST_F(ReverseWorkerTest, ReversalsGoToTheHeadOfTheTableTheLaterQueuedFirst) {
    CRequest client = QueuedSale("10.1.1.2:4000");
    // The sale goes straight into the table and is there before both reversals, yet must end up
    // behind them.
    g_transactionTable.Add(client);
    AddReversal(QueuedSale("10.1.1.1:4000", "100"), REVERSAL_CONCORD_TIMEOUT);
    AddReversal(QueuedSale("10.1.1.1:4000", "200"), REVERSAL_UNDELIVERABLE);

    ASSERT_TRUE(m_worker.Start());
    ASSERT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 3; }, 5000));
    const CRequestList entries = SnapshotOf(g_transactionTable);
    std::vector<std::string> order;
    for (const CRequest& entry : entries) order.push_back(entry.m_strPurchase + "/" + std::to_string(entry.m_nKind));
    // Each item is amount/kind. The reversal of 200 was queued second and stands first, then the
    // one of 100, then the sale with its default amount of 1000.
    EXPECT_EQ(order, (std::vector<std::string>{"200/50", "100/50", "1000/1"}));
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);
    // The table gives ids of its own sequence.
    EXPECT_NE(entries.front().m_nEntryId, entries.back().m_nEntryId);
}

TEST_F(ReverseWorkerTest, QueuedAndSentReversalsAreLeftAlonePassAfterPass) {
    AddReversal(QueuedSale("10.1.1.1:4000", "100"), REVERSAL_CONCORD_TIMEOUT);
    ASSERT_TRUE(m_worker.Start());
    CRequest sent = TakenIn();
    sent.m_nState = RS_SENT;
    // TakenIn returned a copy, so the new state reaches the worker through this update and not
    // through the assignment above.
    ASSERT_TRUE(g_transactionTable.UpdateById(sent.m_nEntryId, sent));
    AddReversal(QueuedSale("10.1.1.1:4000", "200"), REVERSAL_CONCORD_TIMEOUT);

    // Several full passes, so that a worker that wrongly finished or requeued one of the entries
    // would have had time to do so. The later reversal was put at the head, hence the queued one
    // in front and the sent one at the back.
    ASSERT_TRUE(WaitForWorkerPasses(m_worker, 4));
    const CRequestList reversals = ReversalsInTable();
    ASSERT_EQ(reversals.size(), 2u);
    EXPECT_EQ(reversals.front().m_nState, RS_QUEUED);
    EXPECT_EQ(reversals.back().m_nState, RS_SENT);
    EXPECT_EQ(reversals.back().m_nEntryId, sent.m_nEntryId);
}

// ---- outcomes ----------------------------------------------------------------

struct COutcomeCase {
    const char* name;
    int state;
    int attempts;        // of the reversal whose outcome this is
    int resultCode;      // as the link left it
    const char* errorText;
    // Also decides the journal check: a retry leaves one pending record, 0 leaves none.
    int retryAttempts;   // of the reversal queued again; 0 when none
    const char* logged;  // in the log once the outcome is handled
    bool paused = false;  // nothing reached the processor: the retry waits its first pause
};

void PrintTo(const COutcomeCase& c, std::ostream* os) { *os << c.name; }

class ReversalOutcome : public ReverseWorkerTest, public ::testing::WithParamInterface<COutcomeCase> {};

// Brings a reversal to the wanted attempt, writes the outcome into its table entry as the link
// would, and waits for the worker to remove that entry. What then stands in table, queue, journal
// and log shows whether a retry was made, and with which attempt number.
TEST_P(ReversalOutcome, IsLoggedFinishedRemovedAndRetriedOnlyWithinThreeAttempts) {
    const COutcomeCase& c = GetParam();
    CRequest sale = QueuedSale("10.1.1.1:4000");
    // One less than wanted, because AddReversal counts up: for a third attempt the sale goes in
    // with 2.
    sale.m_nReversalAttempts = c.attempts - 1;
    AddReversal(sale, REVERSAL_CONCORD_TIMEOUT);
    ASSERT_TRUE(m_worker.Start());
    CRequest outcome = TakenIn();
    ASSERT_EQ(outcome.m_nReversalAttempts, c.attempts);

    // Opened after the intake on purpose. The first adding line also says "Attempt# 1", and would
    // satisfy the retry check below in the cases whose retry is attempt 1 again.
    CLogWindow log;
    outcome.m_nState = c.state;
    outcome.m_nResultCode = c.resultCode;
    outcome.m_strErrorText = c.errorText;
    if (c.state == RS_RESPONSE_RECEIVED) outcome.m_strProcessorResponse = kDecline;
    ASSERT_TRUE(g_transactionTable.UpdateById(outcome.m_nEntryId, outcome));

    // The lookup yields an entry with id 0 once the id is no longer in the table.
    ASSERT_TRUE(WaitUntil([&] { return EntryById(outcome.m_nEntryId).m_nEntryId == 0; }, 5000));
    // A retry would have been taken in by now.
    ASSERT_TRUE(WaitForWorkerPasses(m_worker, 2));
    // A paused retry has to be sitting in the queue, not in the table, even after the passes
    // above. Moving the reversal clock forward ends the pause without the test having to sleep
    // through it.
    if (c.paused) {
        EXPECT_TRUE(ReversalsInTable().empty()) << "taken in before its pause is over";
        EXPECT_EQ(g_reversalQueue.GetCount(), 1);
        CReversalClock::Advance(REVERSAL_FIRST_PAUSE_MS);
        EXPECT_TRUE(WaitUntil([] { return g_reversalQueue.GetCount() == 0; }, 5000));
    }
    const CRequestList reversals = ReversalsInTable();
    if (c.retryAttempts == 0) {
        EXPECT_TRUE(reversals.empty());
    } else {
        ASSERT_EQ(reversals.size(), 1u);
        EXPECT_EQ(reversals.front().m_nReversalAttempts, c.retryAttempts);
        EXPECT_EQ(reversals.front().m_nState, RS_QUEUED);
        // The retry is made by the same emptying as a first reversal, so the error text of the
        // failed attempt must not travel with it.
        EXPECT_EQ(reversals.front().m_strErrorText, "");
    }
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);

    // A retry keeps the record (under its id), anything else ends it.
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), c.retryAttempts == 0 ? 0 : 1);

    const std::string text = log.Text();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    // Only a third attempt that timed out is given up, naming its sale.
    const bool givenUp = c.state == RS_TIMED_OUT && c.retryAttempts == 0;
    // The sale's 1000 cents appear as 10.00. Counting instead of searching also proves that the
    // line is absent in the other cases and not repeated over several passes.
    EXPECT_EQ(CountOf(text, "Reversal for invoice INV42, amount 10.00 given up: its attempt 3 timed out. Void that "
                            "sale by hand."),
              givenUp ? 1 : 0)
        << text;
    const std::string retryLine = "Adding Reversal (Attempt# " + std::to_string(c.retryAttempts) + ")";
    EXPECT_EQ(CountOf(text, "because PreviousReversalFailed"), c.retryAttempts == 0 ? 0 : 1) << text;
    if (c.retryAttempts != 0) {
        EXPECT_NE(text.find(retryLine), std::string::npos) << text;
    }
}

// A timeout uses up its attempt: 1 leads to 2, 2 to 3, and 3 to no retry. A failed or unsent
// reversal keeps its number, so even a third attempt is queued again as 3, after a pause. A
// response ends the reversal even when it is a decline. The timed out and failed cases go in with
// RESULT_INITIAL and must still be logged with a return code.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReversalOutcome,
    ::testing::Values(
        COutcomeCase{"TimedOutFirst", RS_TIMED_OUT, 1, RESULT_INITIAL, "late", 2,
                     "<TVKXReturnCode>001007</TVKXReturnCode>"},
        COutcomeCase{"TimedOutSecond", RS_TIMED_OUT, 2, RESULT_INITIAL, "late", 3,
                     "<TVKXReturnCode>001007</TVKXReturnCode>"},
        COutcomeCase{"TimedOutThird", RS_TIMED_OUT, 3, RESULT_INITIAL, "late", 0,
                     "<TVKXReturnCode>001007</TVKXReturnCode>"},
        // Never reached the processor: the attempt is still owed to it.
        COutcomeCase{"ConnectFailedKeepsItsAttempt", RS_FAILED, 1, RESULT_INITIAL, "no route[InternetConnect]", 1,
                     "<TVKXReturnCode>004003</TVKXReturnCode>", true},
        COutcomeCase{"ConnectFailedTextIsLogged", RS_FAILED, 3, RESULT_INITIAL, "no route[InternetConnect]", 3,
                     "no route[InternetConnect]FDMS Concord", true},
        COutcomeCase{"NotSentWhileStopping", RS_NOT_SENT, 1, RESULT_SHUTTING_DOWN, "", 1,
                     "<TVKXReturnCode>004027</TVKXReturnCode>", true},
        COutcomeCase{"NotSentThirdKeepsItsAttempt", RS_NOT_SENT, 3, RESULT_THREAD_FAILED, "", 3,
                     "<TVKXReturnCode>004024</TVKXReturnCode>", true},
        COutcomeCase{"DeclinedIsNotSentAgain", RS_RESPONSE_RECEIVED, 1, RESULT_INITIAL, "", 0, "Response Built"}),
    [](const ::testing::TestParamInfo<COutcomeCase>& info) { return std::string(info.param.name); });

// ---- start and stop ----------------------------------------------------------

TEST_F(ReverseWorkerTest, StopWithoutAThreadReturnsAtOnce) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_worker.Stop(), 1);
    // The second call shows that stopping may be repeated, which TearDown relies on when a test
    // has already stopped the worker.
    EXPECT_EQ(m_worker.Stop(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
}

TEST_F(ReverseWorkerTest, EntriesLeftFromAnEarlierRunAreHandledAfterTheNextStart) {
    AddReversal(QueuedSale("10.1.1.1:4000"), REVERSAL_CONCORD_TIMEOUT);
    ASSERT_TRUE(m_worker.Start());
    CRequest entry = TakenIn();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m_worker.Stop(), 1);
    // Limits the wait to two worker cycles: Stop may let a running pass finish, but must not hang
    // on a reversal that is still waiting for its answer.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2 * REVERSE_WORKER_CYCLE_MS));

    entry.m_nState = RS_TIMED_OUT;
    // With the attempts used up, handling the timeout queues no retry, so the entry's
    // disappearance is the whole effect to wait for.
    entry.m_nReversalAttempts = MAX_REVERSAL_ATTEMPTS;
    ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));
    // Stop has joined the worker thread: nothing is left that could handle it.
    EXPECT_EQ(EntryById(entry.m_nEntryId).m_nState, RS_TIMED_OUT) << "handled while stopped";

    // The same object is started a second time. The table outlives the worker's thread, so the new
    // run finds the entry where the old one left it.
    ASSERT_TRUE(m_worker.Start());
    EXPECT_TRUE(WaitUntil([&] { return EntryById(entry.m_nEntryId).m_nEntryId == 0; }, 5000));
}

TEST_F(ReverseWorkerTest, AQuitDuringStartEndsTheWorkerAndStartFails) {
    // A waiter that returns -1 plays the quit: Start sees its wait broken off instead of the
    // worker reporting ready.
    m_shell.SetWaiter([](const std::vector<platform::CEvent*>&) { return -1; });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_worker.Start());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));

    // Nothing of that run is left (the failed Start has joined its thread):
    // queued reversals wait for the next one.
    AddReversal(QueuedSale("10.1.1.1:4000"), REVERSAL_CONCORD_TIMEOUT);
    EXPECT_EQ(g_reversalQueue.GetCount(), 1);

    // Takes the substitute away, so the same worker object can start normally after its failed
    // start.
    m_shell.SetWaiter(nullptr);
    ASSERT_TRUE(m_worker.Start());
    EXPECT_TRUE(WaitUntil([] { return g_reversalQueue.GetCount() == 0; }, 5000));
}

// ---- the journal -------------------------------------------------------------

namespace {

// Two upper-case digits per byte, high half first: "4111" becomes "34313131". The loop variable is
// unsigned because a plain char may be negative for bytes from 0x80 up, and the shifted value
// would then index before the digit table.
std::string HexOf(const std::string& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : text) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 0x0F];
    }
    return hex;
}

struct CJournalCase {
    const char* name;
    const char* tail;  // what a power cut left after the last whole record
    int skipped;       // records the start skips
};

void PrintTo(const CJournalCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class JournalReplay : public ReverseWorkerTest, public ::testing::WithParamInterface<CJournalCase> {};

// Leaves one reversal in the table and one in the queue, ends the program in effect, and lets a
// second worker rebuild both from the journal alone. Along the way it checks the file's access
// rights and contents, and at the end that answered reversals are gone from the file as well.
TEST_P(JournalReplay, TakesUpAfterTheProgramsEndEveryReversalStillPendingAndHoldsNoCardData) {
    const CJournalCase& c = GetParam();
    CRequest first = QueuedSale("10.1.1.1:4000", "1250");
    first.m_strPINBlock = "PINBLOCK0F1E2D3C";
    first.m_strDervdKey = "SERIAL9A8B7C";
    first.m_strCVVData = "CVV-7Q5";
    AddReversal(first, REVERSAL_CONCORD_TIMEOUT);
    ASSERT_TRUE(m_worker.Start());
    // Called for its wait: the first reversal must have moved into the table before the worker
    // stops, so that the journal is tested for both places.
    TakenIn();
    m_worker.Stop();
    // Queued once the worker has stopped, as going off line does.
    CRequest late = QueuedSale("10.1.1.2:4001", "300");
    late.m_strInvoiceNo = "INV43";
    // AddReversal makes this 2, the number that must come back after the restart.
    late.m_nReversalAttempts = 1;
    AddReversal(late, REVERSAL_UNDELIVERABLE);

    const std::string path = CReversalJournal::GetPath();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string file = ReadFileText(path);
    // Each value is looked for as plain text and in hex. Even the four-digit account head, which
    // the log may show, must be absent. The values have to be non-empty, since a search for an
    // empty string always succeeds and would fail the check.
    for (const std::string& secret : std::initializer_list<std::string>{
             std::string("4111111111111111"), std::string("4111"), first.m_strPINBlock, first.m_strDervdKey,
          first.m_strCVVData, first.m_strExpDate, first.m_strCardDataXml, first.m_strUserTraceData}) {
        EXPECT_EQ(file.find(secret), std::string::npos) << secret << " in " << file;
        EXPECT_EQ(file.find(HexOf(secret)), std::string::npos) << secret << " in " << file;
    }

    // The program ends: what was in memory is gone, the file stays.
    EmptyTable(g_transactionTable);
    EmptyTable(g_reversalQueue);
    // Closed before the file is rewritten, so that the journal object does not hold it open while
    // the test changes it. The text written back was read earlier, with both reversals pending.
    g_reversalJournal.Close();
    WriteFileText(path, file + c.tail);

    CLogWindow log;
    // A separate object stands for the next run of the program. TearDown stops m_worker but not
    // this one, hence the explicit Stop further down.
    CReverseWorker next;
    ASSERT_TRUE(next.Start());
    ASSERT_TRUE(WaitUntil([] { return ReversalsInTable().size() == 2; }, 5000));
    std::map<std::string, CRequest> byInvoice;
    for (const CRequest& entry : ReversalsInTable()) byInvoice[entry.m_strInvoiceNo] = entry;
    // Together with the table size of 2 this proves two different invoices; a reversal taken up
    // twice would collapse into one map entry.
    ASSERT_EQ(byInvoice.size(), 2u);
    EXPECT_EQ(byInvoice["INV42"].m_strTotalAmount, "1250");
    EXPECT_EQ(byInvoice["INV42"].m_nReversalAttempts, 1);
    EXPECT_EQ(byInvoice["INV43"].m_strTotalAmount, "300");
    EXPECT_EQ(byInvoice["INV43"].m_nReversalAttempts, 2);
    for (auto& [invoice, entry] : byInvoice) {
        EXPECT_EQ(entry.m_nKind, KIND_REVERSAL);
        EXPECT_EQ(entry.m_nMode, RM_SECURE);
        // The account was never written to the journal, so it cannot come back; the document built
        // below has to do without it.
        EXPECT_EQ(entry.m_strAccount, "");
        // What the reversal document needs came back.
        ASSERT_TRUE(entry.BuildProcessorRequest());
        EXPECT_NE(entry.m_strProcessorRequest.find("<ReferenceNumber>" + invoice + "</ReferenceNumber>"),
                  std::string::npos)
            << entry.m_strProcessorRequest;
    }
    std::string text = log.Text();
    // The count stays 2 in each case: damaged text after the whole records must not cost any of
    // them.
    EXPECT_NE(text.find("Pending reversals taken up again: 2"), std::string::npos) << text;
    if (c.skipped > 0) {
        EXPECT_NE(text.find("Pending reversal journal: " + std::to_string(c.skipped) + " damaged"), std::string::npos)
            << text;
    }

    // Answered reversals leave the journal.
    for (CRequest entry : ReversalsInTable()) {
        entry.m_nState = RS_RESPONSE_RECEIVED;
        entry.m_strProcessorResponse = kDecline;
        ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));
    }
    ASSERT_TRUE(WaitUntil([] { return ReversalsInTable().empty(); }, 5000));
    next.Stop();
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 0);
    g_reversalJournal.Close();
    // Closing and reading again shows that the removal reached the file, not just the count in
    // memory; otherwise the next start would send answered reversals once more.
    EXPECT_TRUE(g_reversalJournal.TakeUpLeftovers().empty());
}

// The skipped count goes by lines: the last tail has a complete but damaged line and then one that
// breaks off, which makes 2. Neither torn record ends with a line break, as when writing stopped
// midway.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalReplay,
    ::testing::Values(CJournalCase{"CleanEnd", "", 0},
                      CJournalCase{"TornLastRecord", "A 9 50 1 0 3130 3130 494E5639 - - - - 526576", 1},
                      CJournalCase{"DamagedRecordThenTornOne", "R 1 00000000\nA 9 50 1", 2}),
    [](const ::testing::TestParamInfo<CJournalCase>& info) { return std::string(info.param.name); });
