/*
 * Drives CConcordInterface against a scripted test processor and watches it through the global
 * tables it works on. A test adds an entry to g_transactionTable, the running link's cycle posts
 * it on a sender, and the entry's state and error text tell how the post ended. A sale whose
 * outcome is unknown puts a reversal in g_reversalQueue and in g_reversalJournal; CReverseWorker
 * moves queued reversals into the transaction table, from where the same link posts them. Since
 * tables, journal, session and stop event are shared by all parties, tests wait for a visible
 * state before they check or change anything.
 */
#include "server/concord_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>

#include "foundation/shared_constants.h"
#include "link/link_fixture.h"
#include "platform/error_texts.h"
#include "server/result_codes.h"
#include "server/reverse_worker.h"
#include "support/journal_files.h"

using namespace linktest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Compared whole with the body posted, so attribute order, spacing and the empty element's form
// all count.
constexpr char kSystemCheck[] =
    "<Request StoreID=\"Store1\" StoreKey=\"Key1\" ApplicationID=\"Quorlan VH 3.12\"><SystemCheck /></Request>";

// Adds to the link fixture the few steps that many tests share: starting the link, queueing an
// entry and waiting for the state it ends in.
class ConcordInterfaceTest : public CLinkTest {
protected:
    // A running link and a processor that gives its first answer after 1.5 s
    // (long enough to look at what a post leaves on disk), then declines.
    CTestProcessor& StartWithALateAnswer(const std::string& first) {
        CTestProcessor& processor = StartProcessor();
        CProcessorAnswer late = Answer(first);
        // The processor has the request for this long without answering. A test that sees the
        // request count rise can look at the journal during that time.
        late.delayBeforeHeadersMs = 1500;
        // Only the first post gets the late answer; later ones, such as a reversal after a
        // restart, get the decline set as default below.
        processor.QueueAnswer(late);
        processor.SetDefaultAnswer(Answer(kDecline));
        StartLink();
        return processor;
    }

    // A running link whose start-up check is skipped.
    CConcordInterface& StartLink() {
        CConcordInterface& link = Link();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a reference.
        EXPECT_TRUE(link.Start()) << link.GetStatusText();
        return link;
    }

    // Takes a copy and reads the id from that copy after Add. The caller's own request stays as it
    // was, so a test can build the expected document from it later.
    static int Queue(CRequest request) {
        g_transactionTable.Add(request);
        return request.m_nEntryId;
    }

    // Polls the table, so a state that lasts only briefly can be missed. Tests therefore wait for
    // the state in which an entry comes to rest.
    static bool WaitForState(int id, int state, std::uint32_t timeoutMs) {
        return WaitUntil([&] { return EntryById(id).m_nState == state; }, timeoutMs);
    }

    // Zero while no processor has been started, which lets a test wait on the count before there
    // is anything to ask.
    std::size_t RequestsSeen() const { return m_processor ? m_processor->Requests().size() : 0; }
};

std::string Elapsed(steady_clock::time_point since) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count()) + " ms";
}

}  // namespace

// ---- the element reader ------------------------------------------------------

struct CTagCase {
    // Becomes part of the test's name, which allows only letters, digits and underscores.
    const char* name;
    const char* xml;
    const char* tag;
    // An empty string is expected both for an element that is missing or broken and for one with
    // nothing in it: the reader does not tell the two apart.
    const char* value;
};

void PrintTo(const CTagCase& c, std::ostream* os) { *os << c.name; }

class XmlTagValue : public ::testing::TestWithParam<CTagCase> {};

// The opening tag is matched literally, so one with an attribute does not count, and the closing
// tag is looked for only behind it. With codes 7 and 0 in that order the value is 7.
TEST_P(XmlTagValue, IsTheTextBetweenTheFirstPlainOpeningTagAndTheClosingTagAfterIt) {
    EXPECT_EQ(GetXmlTagValue(GetParam().xml, GetParam().tag), GetParam().value);
}

// The last case shows that the reader hands out raw text: a reference such as &amp; is not
// decoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlTagValue,
    ::testing::Values(
        CTagCase{"Plain", "<R><ResponseCode>0</ResponseCode></R>", "ResponseCode", "0"},
        CTagCase{"TwiceGivesTheFirst", "<ResponseCode>7</ResponseCode><ResponseCode>0</ResponseCode>", "ResponseCode",
                 "7"},
        CTagCase{"AttributesAreNoOpeningTag", "<ResponseCode a=\"1\">0</ResponseCode>", "ResponseCode", ""},
        CTagCase{"NoClosingTag", "<ResponseCode>0", "ResponseCode", ""},
        CTagCase{"ClosingTagBeforeTheOpeningOne", "</ResponseCode><ResponseCode>0", "ResponseCode", ""},
        CTagCase{"Missing", "<Response/>", "ResponseCode", ""},
        CTagCase{"EmptyValue", "<ResultMessage></ResultMessage>", "ResultMessage", ""},
        CTagCase{"ReferencesStayAsTheyAre", "<ResultMessage>a &amp; b</ResultMessage>", "ResultMessage", "a &amp; b"}),
    [](const ::testing::TestParamInfo<CTagCase>& info) { return std::string(info.param.name); });

// ---- start-up ----------------------------------------------------------------

TEST_F(ConcordInterfaceTest, StartOpensTheSessionWithItsBoundsAndPostsTheSystemCheck) {
    // The false asks for the start-up check, which the fixture's own settings skip.
    SetSettings("localhost", false);
    CTestProcessor& processor = StartProcessor();
    processor.QueueAnswer(Answer(kSystemCheckOk));
    g_interfaceStopEvent.Set();  // a leftover of an earlier stop

    ASSERT_TRUE(Link().Start()) << Link().GetStatusText();
    EXPECT_FALSE(g_interfaceStopEvent.IsSet());
    platform::CHttpSessionSettings settings;
    // Read while the link runs, since the session is closed once the processing thread ends.
    ASSERT_TRUE(g_hInternet.GetSettings(settings));
    EXPECT_EQ(settings.receiveTimeoutMs, 23500u);
    EXPECT_EQ(settings.sendTimeoutMs, 23500u);

    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "POST /EFSNet.dll HTTP/1.0");
    EXPECT_EQ(requests[0].body, kSystemCheck);

    EXPECT_EQ(Link().Stop(), 1);
    EXPECT_FALSE(g_hInternet.IsOpen()) << "the processing thread closes the session when it ends";
    EXPECT_TRUE(g_interfaceStopEvent.IsSet());
}

TEST_F(ConcordInterfaceTest, SkippingTheCheckStartsWithoutAnyPost) {
    CTestProcessor& processor = StartProcessor();
    ASSERT_TRUE(Link().Start()) << Link().GetStatusText();
    EXPECT_TRUE(g_hInternet.IsOpen());
    // Counts connections and not just requests, so even one opened without a post would show.
    EXPECT_EQ(processor.Connections(), 0);
    // The first post the running link makes is a queued sale's, not a check.
    CRequest sale = QueuedSale("10.1.1.1:4000");
    const int id = Queue(sale);
    ASSERT_TRUE(WaitForState(id, RS_RESPONSE_RECEIVED, 10000));
    // Built from the test's own copy after the post. The body the processor received is thus
    // compared with a document the link had no hand in.
    ASSERT_TRUE(sale.BuildProcessorRequest());
    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, sale.m_strProcessorRequest);
}

struct CCheckFailureCase {
    const char* name;
    int status;
    const char* body;
    // What GetStatusText must give after the failed start, taken from the answer or, when the post
    // itself failed, from the poster.
    const char* statusText;
};

void PrintTo(const CCheckFailureCase& c, std::ostream* os) { *os << c.name; }

class SystemCheckFailure : public ConcordInterfaceTest, public ::testing::WithParamInterface<CCheckFailureCase> {};

// Covers both halves of a failed start: nothing is left running or open, and the same link object
// can be started again afterwards.
TEST_P(SystemCheckFailure, FailsTheStartWithItsTextAndLeavesTheLinkStopped) {
    const CCheckFailureCase& c = GetParam();
    SetSettings("localhost", false);
    CTestProcessor& processor = StartProcessor();
    processor.QueueAnswer(Answer(c.body, c.status));

    EXPECT_FALSE(Link().Start());
    EXPECT_EQ(Link().GetStatusText(), c.statusText);
    EXPECT_FALSE(g_hInternet.IsOpen());
    EXPECT_TRUE(g_interfaceStopEvent.IsSet());

    // Nothing is dispatched after a failed start: Start has joined the
    // processing thread, so nothing is left that could post.
    const int id = Queue(QueuedSale("10.1.1.1:4000"));
    // The entry stays queued, neither sent nor refused, because no thread is left to touch it.
    EXPECT_EQ(EntryById(id).m_nState, RS_QUEUED);
    EXPECT_EQ(processor.Requests().size(), 1u);

    // The retry clears the stop event and starts.
    processor.QueueAnswer(Answer(kSystemCheckOk));
    EXPECT_TRUE(Link().Start()) << Link().GetStatusText();
}

// The code is compared as text, so "00" is not the "0" that means success. Where no ResultMessage
// is found, the whole answer becomes the status. With 9 ahead of 0 the first counts, and the start
// fails with "No".
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemCheckFailure,
    ::testing::Values(
        CCheckFailureCase{"ResultMessageIsTheStatus", 200,
                          "<Response><ResponseCode>5</ResponseCode><ResultMessage>Invalid Store</ResultMessage>"
                          "</Response>",
                          "Invalid Store"},
        CCheckFailureCase{"NotZeroButNoMessageGivesTheAnswer", 200, "<Response><ResponseCode>00</ResponseCode></Response>",
                          "<Response><ResponseCode>00</ResponseCode></Response>"},
        CCheckFailureCase{"NeitherElementGivesTheAnswer", 200, "<Response>down for maintenance</Response>",
                          "<Response>down for maintenance</Response>"},
        CCheckFailureCase{"FirstResponseCodeCounts", 200,
                          "<ResponseCode>9</ResponseCode><ResponseCode>0</ResponseCode><ResultMessage>No</ResultMessage>",
                          "No"},
        CCheckFailureCase{"PostFailureGivesThePostersText", 503, "busy", "Status Code not '200'!"}),
    [](const ::testing::TestParamInfo<CCheckFailureCase>& info) { return std::string(info.param.name); });

struct CQuitCase {
    const char* name;
    bool afterReady;  // the quit comes once the thread already loops
};

void PrintTo(const CQuitCase& c, std::ostream* os) { *os << c.name; }

class QuitDuringStart : public ConcordInterfaceTest, public ::testing::WithParamInterface<CQuitCase> {};

// The waiter stands in for the shell's wait inside Start, and its -1 tells Start that the program
// is quitting. Start must then end the thread itself and report failure.
TEST_P(QuitDuringStart, EndsTheProcessingThreadInsteadOfWaitingForever) {
    SetSettings("localhost", false);
    CTestProcessor& processor = StartProcessor();
    CProcessorAnswer slowCheck = Answer(kSystemCheckOk);
    // Keeps the check unanswered for half a second, so that in the WhileConnecting case the quit
    // arrives before the link can be ready.
    slowCheck.delayBeforeHeadersMs = 500;
    processor.QueueAnswer(slowCheck);
    const bool afterReady = GetParam().afterReady;
    m_shell.SetWaiter([afterReady](const std::vector<platform::CEvent*>& events) {
        if (afterReady) platform::CEvent::WaitAny({events[1]}, 5000);  // peek at ready, then quit
        return -1;
    });
    // Queued before Start, so there is something to post by mistake if the thread gets as far as
    // its cycle.
    const int id = Queue(QueuedSale("10.1.1.1:4000"));

    const auto begin = steady_clock::now();
    EXPECT_FALSE(Link().Start());
    EXPECT_LT(steady_clock::now() - begin, std::chrono::seconds(5)) << Elapsed(begin);
    EXPECT_FALSE(g_hInternet.IsOpen());
    EXPECT_TRUE(g_interfaceStopEvent.IsSet());
    // Checked for the early quit only: once the link was ready, a cycle may or may not have taken
    // the sale before the thread ended, so neither outcome is required.
    if (!afterReady) {
        // A quit before the link was ready lets nothing out (Start has
        // joined the processing thread, and it posted only the check).
        EXPECT_EQ(processor.Requests().size(), 1u);
        EXPECT_EQ(EntryById(id).m_nState, RS_NOT_SENT);
    }
    EXPECT_EQ(Link().Stop(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitDuringStart,
                         ::testing::Values(CQuitCase{"WhileConnecting", false}, CQuitCase{"OnceReady", true}),
                         [](const ::testing::TestParamInfo<CQuitCase>& info) { return std::string(info.param.name); });

TEST_F(ConcordInterfaceTest, StopWithNothingStartedOrTwiceReturnsOneAndSetsTheStopEvent) {
    EXPECT_EQ(Link().Stop(), 1);
    EXPECT_TRUE(g_interfaceStopEvent.IsSet());
    ASSERT_TRUE(Link().Start());
    EXPECT_EQ(Link().Stop(), 1);
    // Cleared by hand so that finding it set again proves that the second Stop sets it even with
    // nothing running.
    g_interfaceStopEvent.Reset();
    EXPECT_EQ(Link().Stop(), 1);
    EXPECT_TRUE(g_interfaceStopEvent.IsSet());
}

// ---- outcomes of a post ------------------------------------------------------

TEST_F(ConcordInterfaceTest, AnAnsweredSaleIsStoredWithTheAnswerAndTheViewHearsBeforeAndAfter) {
    CTestProcessor& processor = StartProcessor();
    // The answer is stored altered: each plus becomes a space and each percent sign a dollar sign,
    // so "A+B%20" is expected as "A B$20".
    processor.QueueAnswer(Answer("<Response><ResponseCode>0</ResponseCode><ResultMessage>A+B%20</ResultMessage></Response>"));
    StartLink();
    CLogWindow log;
    CRequest sale = QueuedSale("10.1.1.1:4000");
    const int id = Queue(sale);

    ASSERT_TRUE(WaitForState(id, RS_RESPONSE_RECEIVED, 10000));
    const CRequest entry = EntryById(id);
    EXPECT_EQ(entry.m_strProcessorResponse,
              "<Response><ResponseCode>0</ResponseCode><ResultMessage>A B$20</ResultMessage></Response>");
    ASSERT_TRUE(sale.BuildProcessorRequest());
    EXPECT_EQ(entry.m_strProcessorRequest, sale.m_strProcessorRequest);
    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, sale.m_strProcessorRequest);
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);

    // The state can change before the sender has finished telling the view. With no sender
    // running, the message list is complete and can be compared whole.
    ASSERT_TRUE(WaitUntil([] { return CConcordInterface::GetRunningSenders() == 0; }, 5000));
    EXPECT_EQ(m_shell.Messages(),
              (std::vector<unsigned>{platform::WM_AUTH_REQUEST_SENT, platform::WM_AUTH_RESPONSE_RECEIVED}));
    const std::string text = log.Text();
    EXPECT_NE(text.find("SENDING to Concord ->[{Truncated}] for 10.1.1.1:4000"), std::string::npos) << text;
    EXPECT_NE(text.find("RESPONSE from CONCORD ->[{Truncated}] for 10.1.1.1:4000"), std::string::npos) << text;
    // Neither document reaches the log.
    EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << text;
    EXPECT_EQ(text.find("Key1"), std::string::npos) << text;
    EXPECT_EQ(text.find("A B$20"), std::string::npos) << text;
}

// Follows the order that protects the client: the reversal is queued first, the entry stays
// RS_SENT during the hold, and only then does it turn RS_TIMED_OUT.
TEST_F(ConcordInterfaceTest, ATimedOutSaleIsReversedAtOnceAndItsClientHearsOnlyAfterTheHold) {
    CTestProcessor& processor = StartProcessor();
    processor.SetDefaultAnswer(NoAnswer());
    StartLink();
    // Shortens the wait for an answer on the session already open, so the time-out comes after a
    // second and not after the 23.5 s set at start.
    ASSERT_TRUE(g_hInternet.SetReceiveTimeout(1000));
    CLogWindow log;
    const int id = Queue(QueuedSale("10.1.1.1:4000"));

    // The reversal is queued while the entry is still held as sent.
    ASSERT_TRUE(WaitUntil([] { return g_reversalQueue.GetCount() == 1; }, 10000));
    const auto queuedAt = steady_clock::now();
    EXPECT_EQ(EntryById(id).m_nState, RS_SENT);
    const CRequest reversal = SnapshotOf(g_reversalQueue).front();
    EXPECT_EQ(reversal.m_nKind, KIND_REVERSAL);
    EXPECT_EQ(reversal.m_nReversalAttempts, 1);
    EXPECT_EQ(reversal.m_strRequester, "10.1.1.1:4000");

    ASSERT_TRUE(WaitForState(id, RS_TIMED_OUT, 10000));
    // The hold is 5 s, but the clock here starts when the poll notices the reversal, a little
    // after the hold began. The missing 200 ms allow for that.
    EXPECT_GE(steady_clock::now() - queuedAt, milliseconds(4800)) << Elapsed(queuedAt);
    const CRequest entry = EntryById(id);
    EXPECT_NE(entry.m_strErrorText.find("[HttpSendRequest]"), std::string::npos) << entry.m_strErrorText;
    EXPECT_EQ(processor.Requests().size(), 1u);
    ASSERT_TRUE(WaitUntil([] { return CConcordInterface::GetRunningSenders() == 0; }, 5000));
    // The view hears of the sending only; a post that timed out brings no message of a response.
    EXPECT_EQ(m_shell.Messages(), (std::vector<unsigned>{platform::WM_AUTH_REQUEST_SENT}));

    const std::string text = log.Text();
    EXPECT_NE(text.find("Adding Reversal (Attempt# 1) for this Transaction Acct:4111XXX... PurchAmt:1000 -- because "
                        "ConcordTimeout"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("RESPONSE from CONCORD INTERFACE ->[" + entry.m_strErrorText + "] for 10.1.1.1:4000"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Delaying Client response to allow reversal to process..."), std::string::npos) << text;
}

// A failing reversal does not queue its successor from the sender. That is left to the worker,
// which is not running here, so the queue must stay empty.
TEST_F(ConcordInterfaceTest, ATimedOutReversalQueuesNoReversalOfItsOwnButIsHeldTheSame) {
    CTestProcessor& processor = StartProcessor();
    // An answer with another status than 200 counts as a time-out like silence does, since the
    // processor may have acted on the request.
    processor.SetDefaultAnswer(Answer("trouble", 500));
    StartLink();
    AddReversal(QueuedSale("10.1.1.1:4000"), REVERSAL_CONCORD_TIMEOUT);
    CRequest reversal = SnapshotOf(g_reversalQueue).front();
    // Emptied after the snapshot so that the reversal goes into the transaction table by the
    // test's hand alone and a queue count of zero means something at the end.
    EmptyTable(g_reversalQueue);
    CLogWindow log;
    const int id = Queue(reversal);

    ASSERT_TRUE(WaitUntil([&] { return processor.Requests().size() == 1; }, 10000));
    const auto postedAt = steady_clock::now();
    ASSERT_TRUE(WaitForState(id, RS_TIMED_OUT, 10000));
    EXPECT_GE(steady_clock::now() - postedAt, milliseconds(4700)) << Elapsed(postedAt);
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);
    EXPECT_NE(processor.Requests()[0].body.find("<TimeOutReversal>"), std::string::npos);
    EXPECT_EQ(EntryById(id).m_strErrorText, "Status Code not '200'!");
    const std::string text = log.Text();
    EXPECT_NE(text.find("Delaying Client response to allow reversal to process..."), std::string::npos) << text;
    EXPECT_EQ(text.find("Adding Reversal"), std::string::npos) << text;
}

TEST_F(ConcordInterfaceTest, TheStopEventEndsTheHoldWithinAboutATenthOfASecond) {
    CTestProcessor& processor = StartProcessor();
    // A status of 200 with an empty body is handled as a time-out too, and it arrives at once, so
    // the hold begins without any wait for an answer.
    processor.SetDefaultAnswer(Answer("", 200));
    StartLink();
    const int id = Queue(QueuedSale("10.1.1.1:4000"));
    ASSERT_TRUE(WaitUntil([] { return g_reversalQueue.GetCount() == 1; }, 10000));
    // The stop must find the 5 s hold already waiting: a fixed 300 ms into
    // it is that, whatever the machine's load, and far from its end.
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(EntryById(id).m_nState, RS_SENT);

    const auto stopAt = steady_clock::now();
    g_interfaceStopEvent.Set();
    ASSERT_TRUE(WaitForState(id, RS_TIMED_OUT, 5000));
    // The bound is wider than the tenth of a second in the test's name, to leave room for the
    // state's polling and a loaded machine, and still far below what remains of the hold.
    EXPECT_LT(steady_clock::now() - stopAt, milliseconds(400)) << Elapsed(stopAt);
    EXPECT_EQ(EntryById(id).m_strErrorText, "Empty Response!");
}

TEST_F(ConcordInterfaceTest, AConnectionThatCannotBeMadeFailsTheEntryWithItsTextAndNoReversal) {
    StartProcessor();
    StartLink();
    // Changed after the start, so the open session stays and only the connection for the next post
    // meets the unusable host.
    SetSettings("user@localhost", true);
    CLogWindow log;
    const int id = Queue(QueuedSale("10.1.1.1:4000"));

    ASSERT_TRUE(WaitForState(id, RS_FAILED, 10000));
    const CRequest entry = EntryById(id);
    const std::string expected =
        platform::InternetErrorText(platform::ERROR_INTERNET_INVALID_URL) + "[InternetConnect]";
    EXPECT_EQ(entry.m_strErrorText, expected);
    // Nothing reached the processor, so there is nothing to reverse and no reason to hold the
    // client's answer back. This is what sets RS_FAILED apart from RS_TIMED_OUT.
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);
    EXPECT_EQ(m_processor->Connections(), 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find("RESPONSE from CONCORD INTERFACE ->[" + expected + "] for 10.1.1.1:4000"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Delaying Client response"), std::string::npos) << text;
}

// ---- the processing cycle ----------------------------------------------------

TEST_F(ConcordInterfaceTest, ACancelRequestCancelsItsClientsQueuedEntriesButNoReversal) {
    CTestProcessor& processor = StartProcessor();
    processor.SetDefaultAnswer(Answer(kApproval));
    // Everything is in the table before the first cycle.
    const int cancelled = Queue(QueuedSale("10.1.1.1:4000", "100"));
    const int otherClient = Queue(QueuedSale("10.1.1.1:4001", "200"));
    // Made for the very client that cancels, to show that a reversal is passed over although its
    // requester matches.
    AddReversal(QueuedSale("10.1.1.1:4000", "300"), REVERSAL_CONCORD_TIMEOUT);
    CRequest reversal = SnapshotOf(g_reversalQueue).front();
    EmptyTable(g_reversalQueue);
    const int reversalId = Queue(reversal);
    CRequest abort;
    abort.m_nMode = RM_ABORT;
    abort.m_nState = RS_QUEUED;
    abort.m_strRequester = "10.1.1.1:4000";
    const int abortId = Queue(abort);

    // Started last: the first cycle sees the sale and the cancel request together and has to apply
    // the cancel before it posts, although it was queued after the sale.
    StartLink();
    EXPECT_TRUE(WaitForState(otherClient, RS_RESPONSE_RECEIVED, 10000));
    EXPECT_TRUE(WaitForState(reversalId, RS_RESPONSE_RECEIVED, 10000));
    EXPECT_EQ(EntryById(cancelled).m_nState, RS_CANCELLED);
    EXPECT_EQ(EntryById(abortId).m_nState, RS_FINISHED);
    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const CReceivedRequest& request : requests)
        EXPECT_EQ(request.body.find("<TransactionAmount>1.00</TransactionAmount>"), std::string::npos) << request.body;

    // Applied once: what the client queues afterwards goes out.
    const int later = Queue(QueuedSale("10.1.1.1:4000", "400"));
    EXPECT_TRUE(WaitForState(later, RS_RESPONSE_RECEIVED, 10000));
    EXPECT_EQ(EntryById(cancelled).m_nState, RS_CANCELLED);
    EXPECT_EQ(processor.Requests().size(), 3u);
}

// The stop event alone is set while the processing thread still runs, and that thread must answer
// each entry. Left queued, an entry would keep its client waiting for a result that no one would
// give.
TEST_F(ConcordInterfaceTest, EntriesQueuedOnceTheStopEventIsSetAreNotSentWith4027) {
    CTestProcessor& processor = StartProcessor();
    StartLink();
    g_interfaceStopEvent.Set();
    const int first = Queue(QueuedSale("10.1.1.1:4000"));
    const int second = Queue(QueuedSale("10.1.1.1:4001"));

    for (const int id : {first, second}) {
        ASSERT_TRUE(WaitForState(id, RS_NOT_SENT, 5000));
        // The result code tells the client that the link is closing down, which RS_NOT_SENT alone
        // would not say.
        EXPECT_EQ(EntryById(id).m_nResultCode, RESULT_SHUTTING_DOWN);
    }
    EXPECT_EQ(processor.Connections(), 0);
    EXPECT_TRUE(m_shell.Messages().empty());
}

// ---- with the reversal worker ------------------------------------------------

TEST_F(ConcordInterfaceTest, ASaleThatTimesOutIsReversedAtMostThreeTimesWhileTheProcessorKeepsFailing) {
    CTestProcessor& processor = StartProcessor();
    // Every post fails, the reversals' too, so only the limit on attempts can end the chain.
    processor.SetDefaultAnswer(Answer("", 500));
    StartLink();
    CReverseWorker worker;
    ASSERT_TRUE(worker.Start());
    CLogWindow log;
    const int sale = Queue(QueuedSale("10.1.1.1:4000"));

    // The first reversal goes out while the sale is held; each failed
    // reversal is held 5 s before the worker sees it.
    ASSERT_TRUE(WaitUntil([&] { return processor.Requests().size() == 4; }, 30000));
    // Four posts are the sale and three reversals. The table is back to one entry when the worker
    // has removed the last failed reversal, which leaves the sale alone.
    ASSERT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 1; }, 10000));
    // A fourth reversal would be queued and taken in by now.
    ASSERT_TRUE(WaitForWorkerPasses(worker, 2));
    worker.Stop();
    EXPECT_EQ(g_transactionTable.GetCount(), 1);
    const auto requests = processor.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].body.find("<TimeOutReversal>"), std::string::npos) << requests[0].body;
    // Starts at 1 because request 0 is the sale; each later one must be a reversal.
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_NE(requests[i].body.find("<TimeOutReversal>"), std::string::npos) << requests[i].body;
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);
    EXPECT_EQ(EntryById(sale).m_nState, RS_TIMED_OUT) << "the sale stays its session's";

    const std::string text = log.Text();
    EXPECT_EQ(CountOf(text, "Adding Reversal (Attempt# 1)"), 1) << text;
    EXPECT_EQ(CountOf(text, "Adding Reversal (Attempt# 2)"), 1) << text;
    EXPECT_EQ(CountOf(text, "Adding Reversal (Attempt# 3)"), 1) << text;
    EXPECT_EQ(text.find("Adding Reversal (Attempt# 4)"), std::string::npos) << text;
    EXPECT_EQ(CountOf(text, "<TVKXReturnCode>001007</TVKXReturnCode>"), 3) << text;
}

// A decline is still an answer: the processor has seen the reversal and dealt with it, so it ends
// there. Only a reversal without an answer is tried again.
TEST_F(ConcordInterfaceTest, AReversalAnsweredWithADeclineIsFinishedAndNotSentAgain) {
    CTestProcessor& processor = StartProcessor();
    processor.SetDefaultAnswer(Answer(kDecline));
    StartLink();
    CReverseWorker worker;
    ASSERT_TRUE(worker.Start());
    CLogWindow log;
    AddReversal(QueuedSale("10.1.1.1:4000"), REVERSAL_CONCORD_TIMEOUT);

    ASSERT_TRUE(WaitUntil([&] { return processor.Requests().size() == 1; }, 10000));
    // Waited for after the request was seen. Asked earlier, the table could be empty simply
    // because the worker had not yet moved the reversal in.
    ASSERT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 10000));
    // Sent again, it would be back in the table by now.
    ASSERT_TRUE(WaitForWorkerPasses(worker, 2));
    EXPECT_EQ(g_transactionTable.GetCount(), 0);
    EXPECT_EQ(processor.Requests().size(), 1u);
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);
    worker.Stop();
    const std::string text = log.Text();
    EXPECT_NE(text.find("Response Built"), std::string::npos) << text;
    EXPECT_EQ(text.find("PreviousReversalFailed"), std::string::npos) << text;
}

// ---- stopping with a post in flight ------------------------------------------

TEST_F(ConcordInterfaceTest, StopGivesUpOnAHangingPostAfterTwentySecondsAndThePostOutlivesTheLink) {
    CTestProcessor& processor = StartProcessor();
    processor.SetDefaultAnswer(NoAnswer());
    StartLink();
    const int id = Queue(QueuedSale("10.1.1.1:4000"));
    ASSERT_TRUE(WaitUntil([&] { return processor.Requests().size() == 1; }, 10000));
    ASSERT_EQ(EntryById(id).m_nState, RS_SENT);

    // Stop waits up to 20 s for senders, less than the 23.5 s a post may wait for its answer, so
    // this post is still out when Stop gives up.
    const auto stopAt = steady_clock::now();
    EXPECT_EQ(Link().Stop(), 1);
    const auto stopped = steady_clock::now() - stopAt;
    EXPECT_GE(stopped, milliseconds(19900)) << Elapsed(stopAt);
    EXPECT_LT(stopped, milliseconds(21500)) << Elapsed(stopAt);
    // Stop leaves the entry alone. Changing its state here would set two owners against each other
    // when the sender finishes.
    EXPECT_EQ(EntryById(id).m_nState, RS_SENT) << "the sender still owns it";
    EXPECT_FALSE(g_hInternet.IsOpen());
    EXPECT_EQ(CConcordInterface::GetRunningSenders(), 1);

    // The link goes away under the post; then the processor cuts it off.
    m_link.reset();
    // Cutting the connection ends the post with an error. The sender then works on the global
    // tables alone, since the link object no longer exists.
    processor.Stop();
    ASSERT_TRUE(WaitUntil([] { return CConcordInterface::GetRunningSenders() == 0; }, 10000));
    const CRequest entry = EntryById(id);
    EXPECT_EQ(entry.m_nState, RS_TIMED_OUT);
    // The time-out is still recorded with its reversal, so a sale that the processor may have
    // booked is not forgotten after the link has gone.
    EXPECT_EQ(g_reversalQueue.GetCount(), 1);
}

// ---- what never reached the processor ----------------------------------------

TEST_F(ConcordInterfaceTest, AReversalTheProcessorNeverSawKeepsItsAttemptWaitsAGrowingPauseAndIsSentOnceItAnswers) {
    // Nobody listens on port 443: every connection is refused.
    StartLink();
    CReverseWorker worker;
    ASSERT_TRUE(worker.Start());
    CLogWindow log;
    // Put straight into the reversal queue, so the worker moves it to the table and the link tries
    // it without any sale being posted first.
    AddReversal(QueuedSale("10.1.1.1:4000"), REVERSAL_UNDELIVERABLE);

    for (int failure = 1; failure <= 3; ++failure) {
        SCOPED_TRACE(failure);
        ASSERT_TRUE(WaitUntil([&] { return CountOf(log.Text(), "did not reach the processor") == failure; }, 10000))
            << log.Text();
        // The log gives the pause in whole seconds, and the expected text is worked out from the
        // same function the worker's pause is checked against.
        const int seconds = static_cast<int>(UnreachedRetryPauseMs(failure) / 1000);
        EXPECT_NE(log.Text().find("tried again in " + std::to_string(seconds) + " s"), std::string::npos);
        // Not before its pause is over.
        ASSERT_TRUE(WaitForWorkerPasses(worker, 2));
        EXPECT_EQ(CountOf(log.Text(), "did not reach the processor"), failure) << log.Text();
        // Started before the third pause is over, so the fourth try is the first that finds
        // someone listening.
        if (failure == 3) StartProcessor().SetDefaultAnswer(Answer(kDecline));
        // Moves the reversal clock on by exactly the pause, so the test does not have to sleep
        // through pauses that grow with each failure.
        CReversalClock::Advance(UnreachedRetryPauseMs(failure));
    }
    ASSERT_TRUE(WaitUntil([&] { return RequestsSeen() == 1 && g_transactionTable.GetCount() == 0; }, 10000));
    ASSERT_TRUE(WaitUntil([] { return g_reversalJournal.GetPendingCount() == 0; }, 5000));
    worker.Stop();
    EXPECT_NE(m_processor->Requests()[0].body.find("<TimeOutReversal>"), std::string::npos);
    const std::string text = log.Text();
    // Three refused tries and the delivered one make four, all logged as attempt 1: a try that
    // reached no one does not use up an attempt.
    EXPECT_EQ(CountOf(text, "Adding Reversal (Attempt# 1)"), 4) << text;
    EXPECT_EQ(text.find("Adding Reversal (Attempt# 2)"), std::string::npos) << text;
    EXPECT_EQ(CountOf(text, "<TVKXReturnCode>004003</TVKXReturnCode>"), 3) << text;
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);
}

// Runs one dispatch pass on a snapshot of the test's making.
class CConcordInterfaceTestAccess {
public:
    // Runs the pass on the caller's thread, with no Start and no cycle, so the test decides what
    // happens between the snapshot and the dispatch.
    static void Dispatch(CConcordInterface& link, CRequestList& entries) { link.DispatchNewRequests(entries); }
};

TEST_F(ConcordInterfaceTest, AnEntryItsOwnerRemovedSinceTheSnapshotIsNotPosted) {
    CTestProcessor& processor = StartProcessor();
    processor.SetDefaultAnswer(Answer(kApproval));
    // Opened by hand, because Start, which normally does this, is not called. Without a session
    // the missing post would prove nothing.
    ASSERT_TRUE(g_hInternet.Open());
    const int id = Queue(QueuedSale("10.1.1.1:4000"));
    // Holds copies, so the entry is still in this list after it has left the table. The dispatch
    // has to look in the table again before it posts.
    CRequestList snapshot = SnapshotOf(g_transactionTable);
    // Its session gave up on it between the cycle's snapshot and the dispatch.
    ASSERT_TRUE(g_transactionTable.RemoveById(id));
    CConcordInterfaceTestAccess::Dispatch(Link(), snapshot);

    // Dispatch counts a sender before starting it: with none running, every
    // post it began is over.
    EXPECT_TRUE(WaitUntil([] { return CConcordInterface::GetRunningSenders() == 0; }, 5000));
    EXPECT_EQ(processor.Connections(), 0);
    EXPECT_TRUE(processor.Requests().empty());
    EXPECT_EQ(g_transactionTable.GetCount(), 0);
    EXPECT_EQ(g_reversalQueue.GetCount(), 0);
    // Nor is anything left to reverse.
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 0);
}

// ---- written ahead -------------------------------------------------------------

namespace {

// The process ends here as in a crash: nothing in memory survives, the
// journal file stays as it was at this instant.
void CrashWithJournal(const std::string& journal) {
    // Order matters: the tables are emptied and the journal closed before the file is put back, so
    // nothing still open can add to the restored content.
    EmptyTable(g_transactionTable);
    EmptyTable(g_reversalQueue);
    g_reversalJournal.Close();
    WriteFileText(CReversalJournal::GetPath(), journal);
}

// Tells reversals from the sale by the element in the body, so a count of reversals leaves the
// sale's own post out.
std::size_t ReversalsPosted(const CTestProcessor& processor) {
    std::size_t count = 0;
    for (const CReceivedRequest& request : processor.Requests())
        if (request.body.find("<TimeOutReversal>") != std::string::npos) ++count;
    return count;
}

// A new start on the journal a crash left: the log of that start once the
// processor has seen `posted` reversals in all and the table is empty.
std::string RestartAfterACrash(const CTestProcessor& processor, const std::string& journal, std::size_t posted) {
    // Only the tables, the journal and the worker start afresh. The link started earlier keeps
    // running and posts what the new worker takes up.
    CrashWithJournal(journal);
    CLogWindow log;
    // Starting the worker is what takes up the journal's leftovers, so the journal must already be
    // in place by now.
    CReverseWorker worker;
    EXPECT_TRUE(worker.Start());
    EXPECT_TRUE(WaitUntil(
        [&] { return ReversalsPosted(processor) == posted && g_transactionTable.GetCount() == 0; }, 10000));
    worker.Stop();
    return log.Text();
}

}  // namespace

TEST_F(ConcordInterfaceTest, ASaleAtTheProcessorHasItsReversalOnDiskSoACrashThenIsReversedAfterTheNextStart) {
    CTestProcessor& processor = StartWithALateAnswer(kApproval);
    const int id = Queue(QueuedSale("10.1.1.1:4000"));
    // The request has arrived but its answer is 1.5 s away, which is the moment at which a crash
    // would leave the outcome unknown.
    ASSERT_TRUE(WaitUntil([&] { return processor.RequestCount() == 1; }, 10000));
    // While the processor holds the answer, and still once it approved with
    // no client yet told.
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 1);
    ASSERT_TRUE(WaitForState(id, RS_RESPONSE_RECEIVED, 10000));
    // Read after the approval came in: the record is still there because no session has yet told
    // its client. This text is what the simulated crash leaves behind.
    const std::string left = ReadFileText(CReversalJournal::GetPath());
    // The journal outlives the process on disk, so the card number must not be in it in plain
    // form.
    EXPECT_EQ(left.find("4111"), std::string::npos) << left;

    // One reversal in all is expected, since the only earlier post was the sale.
    const std::string text = RestartAfterACrash(processor, left, 1);
    const std::string body = processor.Requests().back().body;
    EXPECT_NE(body.find("<ReferenceNumber>INV42</ReferenceNumber>"), std::string::npos) << body;
    EXPECT_NE(text.find("Pending reversals taken up again: 1"), std::string::npos) << text;
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 0);
}

TEST_F(ConcordInterfaceTest, AReversalPostIsMarkedOutBeforeItGoesSoACrashDuringItUsesUpItsAttempt) {
    CTestProcessor& processor = StartWithALateAnswer(kDecline);
    CReverseWorker worker;
    ASSERT_TRUE(worker.Start());
    AddReversal(QueuedSale("10.1.1.1:4000"), REVERSAL_UNDELIVERABLE);
    ASSERT_TRUE(WaitUntil([&] { return processor.RequestCount() == 1; }, 10000));
    // Taken while the reversal's answer is held back. The P record behind the first line is the
    // mark that the post had gone out.
    const std::string left = ReadFileText(CReversalJournal::GetPath());
    EXPECT_NE(left.find("\nP "), std::string::npos) << left;
    // The worker and then the senders are let finish first; a sender still running could write to
    // the journal or the tables after the crash has been staged.
    worker.Stop();
    ASSERT_TRUE(WaitUntil([] { return CConcordInterface::GetRunningSenders() == 0; }, 10000));

    // Two in all: the reversal posted before the crash and the one after it. It counts as attempt
    // 2 because the processor may have seen the first.
    const std::string text = RestartAfterACrash(processor, left, 2);
    // The same reversal again, but as its second attempt.
    EXPECT_NE(text.find("(Attempt# 2)"), std::string::npos) << text;
}

// A post is made only once its journal record is written. A sale can be refused and its client
// told, but a reversal has to go out in the end, so it is held instead.
TEST_F(ConcordInterfaceTest, WhileTheJournalCannotBeWrittenNoSaleIsPostedAndReversalsWaitUntilItCan) {
    CTestJournalFiles disk;
    // The journal keeps using this local object through the pointer, which is why it is closed and
    // given back its own files before the test returns.
    g_reversalJournal.SetFiles(&disk);
    CTestProcessor& processor = StartProcessor();
    processor.SetDefaultAnswer(Answer(kDecline));
    StartLink();
    CReverseWorker worker;
    ASSERT_TRUE(worker.Start());
    CLogWindow log;

    disk.full = true;
    const int sale = Queue(QueuedSale("10.1.1.1:4000"));
    ASSERT_TRUE(WaitForState(sale, RS_NOT_SENT, 5000));
    EXPECT_EQ(EntryById(sale).m_nResultCode, RESULT_THREAD_FAILED);
    AddReversal(QueuedSale("10.1.1.2:4001"), REVERSAL_UNDELIVERABLE);
    // An empty queue shows that the worker has taken the reversal in, so from here on it is the
    // journal that holds it back and not a pass still to come.
    ASSERT_TRUE(WaitUntil([] { return g_reversalQueue.GetCount() == 0; }, 5000));
    // Six dispatch passes: a held reversal is not posted in any of them.
    std::this_thread::sleep_for(milliseconds(6 * CONCORD_CYCLE_MS));
    EXPECT_EQ(processor.RequestCount(), 0u);

    disk.full = false;
    // The journal tries the disk again only after this pause; the clock is moved on so the test
    // need not wait for it.
    CReversalClock::Advance(JOURNAL_REPAIR_PAUSE_MS);
    ASSERT_TRUE(WaitUntil([&] { return ReversalsPosted(processor) == 1; }, 10000));
    // The total stays at one, so the refused sale is not sent late once the disk has room again.
    EXPECT_EQ(processor.RequestCount(), 1u);
    worker.Stop();
    const std::string text = log.Text();
    // Each change is logged once, although several passes found the journal unwritable.
    EXPECT_EQ(CountOf(text, "cannot be written ("), 1) << text;
    EXPECT_EQ(CountOf(text, "can be written again"), 1) << text;
    g_reversalJournal.Close();
    g_reversalJournal.SetFiles(nullptr);
}

// Once the body has begun, the processor has decided, but a part of an answer says nothing
// reliable. The sale is therefore handled as timed out and its reversal kept.
TEST_F(ConcordInterfaceTest, AStopWhileTheAnswerIsReadTimesTheSaleOutAndKeepsItsReversalForTheNextStart) {
    CTestProcessor& processor = StartProcessor();
    CProcessorAnswer cut = Answer(kApproval);
    cut.midBodyAt = 40;
    // Keeps the answer from being completed until ReleaseMidBody, so the stop surely meets a read
    // in progress.
    cut.holdMidBody = true;
    processor.QueueAnswer(cut);
    StartLink();
    const int id = Queue(QueuedSale("10.1.1.1:4000"));
    ASSERT_TRUE(processor.WaitForMidBody(10000));
    g_interfaceStopEvent.Set();
    ASSERT_TRUE(WaitForState(id, RS_TIMED_OUT, 5000));
    processor.ReleaseMidBody();
    // The part already read is thrown away; kept, it could be taken for the processor's answer.
    EXPECT_EQ(EntryById(id).m_strProcessorResponse, "");
    EXPECT_EQ(g_reversalQueue.GetCount(), 1);
    // The time-out's reversal took the place of the record written ahead.
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 1);
    // Closing and taking up the leftovers does what the next start would do: the reversal must
    // come back from the file, not from memory.
    g_reversalJournal.Close();
    const CRequestList next = g_reversalJournal.TakeUpLeftovers();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next.front().m_nKind, KIND_REVERSAL);
    // The time-out's reversal has not been posted yet, so it returns with its first attempt still
    // ahead.
    EXPECT_EQ(next.front().m_nReversalAttempts, 1);
}
