// A logged-in session over real sockets: requests cut from the byte stream,
// acknowledged and queued, answered at once when bad, and the replies of its
// entries delivered by state. The processor side is played by the test,
// which moves the entries through the table as the processor link would.
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "foundation/logger.h"
#include "server/client_session.h"
#include "server/reversal_journal.h"
#include "server/reverse_worker.h"
#include "session/session_fixture.h"

namespace {

// Drives logged-in sessions from both ends. The client side sends encrypted requests and reads
// frames, while the test takes the place of the processor link: it copies an entry out of
// g_transactionTable, changes its state and writes it back by its id, and the session must then
// deliver, settle, reverse or drop it. Tests that wait for hours or minutes move CSessionClock
// instead of sleeping. The table, the reversal queue and the log are shared by the tests, so
// entries must be gone at the end, and queue counts are taken relative to the start.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

const std::string ETX = "\x03";

// Gives copies. Changing one has no effect on the table until it is written back with UpdateById.
std::vector<CRequest> TableEntries() {
    CRequestList list;
    g_transactionTable.Snapshot(list);
    return std::vector<CRequest>(list.begin(), list.end());
}

// The one entry in the table, once it is there.
bool SoleEntry(CRequest& entry) {
    // The wait is needed because a client can have its acknowledgement in hand before the session
    // has put the entry into the table.
    if (!WaitUntil([] { return g_transactionTable.GetCount() == 1; }, 5000)) return false;
    entry = TableEntries().front();
    return true;
}

// The client's close has reached the entry's session socket: the number after
// the colon of its requester is that socket, held in this process.
bool SessionSocketHasTheClose(const CRequest& entry) {
    const std::size_t colon = entry.m_strRequester.rfind(':');
    if (colon == std::string::npos) return false;
    const int socket = std::atoi(entry.m_strRequester.c_str() + colon + 1);
    return WaitUntil([socket] { return PeerHasClosed(socket); }, 5000);
}

// The session has looked at its entries since its client closed: the marker,
// one of them, is finished once the close has reached the socket, and the
// session purges it on its first look after that.
bool SessionLookedAfterTheClose(CRequest marker) {
    if (!SessionSocketHasTheClose(marker)) return false;
    marker.m_nState = RS_FINISHED;
    if (!g_transactionTable.UpdateById(marker.m_nEntryId, marker)) return false;
    return WaitUntil(
        [id = static_cast<std::uint32_t>(marker.m_nEntryId)] {
            CRequestList left;
            g_transactionTable.SnapshotByIds({id}, left);
            return left.empty();
        },
        5000);
}

// Moves the session clock past the wait for pending entries until the table
// is empty. The session takes the start of that wait only once it has seen
// the close, so one step made just before that would be measured from; a
// step on every poll is not.
bool DroppedAfterThePendingWait() {
    return WaitUntil(
        [] {
            CSessionClock::Advance(SESSION_PENDING_WAIT_SECONDS + 1);
            return g_transactionTable.GetCount() == 0;
        },
        3000);
}

// Response code 0 means approved. The approval number comes back to the client as AuthCode, and
// the transaction id becomes the reference number of a settlement that follows a voice
// authorisation.
std::string ApprovedAnswer(const std::string& transactionId = "TX998877") {
    return "<EFSNetResponse><CreditCardChargeResponse><ResponseCode>0</ResponseCode>"
           "<ResultMessage>APPROVED</ResultMessage><ApprovalNumber>123456</ApprovalNumber><TransactionID>" +
           transactionId + "</TransactionID></CreditCardChargeResponse></EFSNetResponse>";
}

std::string DeclinedAnswer() {
    return "<EFSNetResponse><CreditCardChargeResponse><ResponseCode>5</ResponseCode>"
           "<ResultMessage>DECLINED</ResultMessage></CreditCardChargeResponse></EFSNetResponse>";
}

class SessionLoopTest : public ListenerTest {
protected:
    void TearDown() override {
        // Destroys the server first, which ends its sessions; only then is the table looked at. An
        // entry left behind would also break SoleEntry in the next test, which waits for a count
        // of exactly one.
        ListenerTest::TearDown();
        // Nothing a session added outlives it.
        EXPECT_EQ(g_transactionTable.GetCount(), 0);
    }

    // Sends a request and reads its acknowledgement.
    void SendAcknowledged(CPosClient& client, const std::string& trace, const std::string& payload,
                          const std::string& expectedAck = "Queued:045:000") {
        ASSERT_TRUE(client.SendRaw(client.EncryptedRequest(trace, payload)));
        CPosFrame ack;
        ASSERT_TRUE(client.ReadFrame(ack));
        EXPECT_EQ(ack.mode, '0');
        EXPECT_EQ(ack.Code(), 0);
        // The last three digits count the entries that were in the table before this request, so
        // the first one sees 000.
        EXPECT_EQ(ack.Text(), expectedAck);
        EXPECT_EQ(ack.Field("UserTraceData"), trace);
    }

    // A first request whose entry serves as the marker of
    // SessionLookedAfterTheClose, then a sale.
    void SendMarkerAndSale(CPosClient& client, CRequest& marker) {
        SendAcknowledged(client, "POS-0", CreditSalePayload());
        ASSERT_TRUE(SoleEntry(marker));
        SendAcknowledged(client, "POS-1", CreditSalePayload(), "Queued:045:001");
        ASSERT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 2; }, 3000));
    }
};

TEST_F(SessionLoopTest, ServerVersionIsAcknowledgedThenAnsweredEncryptedAndNeverQueued) {
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-7", ServerVersionPayload());
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply));
    // Mode '2' is an encrypted reply and '0' a clear one. The acknowledgement before it was clear.
    EXPECT_EQ(reply.mode, '2');
    EXPECT_EQ(reply.text,
              "<?xml version=\"1.0\"?>\r\n<RStream>\r\n\t<CmdResponse>\r\n\t\t<ResponseOrigin>Server</ResponseOrigin>\r\n"
              "\t\t<TVKXReturnCode>500000</TVKXReturnCode>\r\n\t\t<CmdStatus>Success</CmdStatus>\r\n"
              "\t\t<TextResponse>VT 5.10</TextResponse>\r\n\t\t<UserTraceData>POS-7</UserTraceData>\r\n"
              "\t</CmdResponse>\r\n\t<ServerVersion>\r\n\t\t<ProductName>Quorlan</ProductName>\r\n"
              "\t\t<ProductClass>Host Based</ProductClass>\r\n\t\t<Provider>Concord</Provider>\r\n"
              "\t\t<ProductVersion>VT 5.10</ProductVersion>\r\n\t</ServerVersion>\r\n</RStream>\r\n");
    EXPECT_EQ(g_transactionTable.GetCount(), 0);
}

TEST_F(SessionLoopTest, BadRequestIsAnsweredAtOnceInClearAndNotQueued) {
    auto client = LoggedIn();
    // A clear-text request: never accepted.
    ASSERT_TRUE(client->SendRaw("POS-3" + FS + "000\x02" + CreditSalePayload() + ETX));
    CPosFrame reply;
    // Waits less than a second, so the answer has to come straight away and not only once the
    // client has been quiet for a while.
    ASSERT_TRUE(client->ReadFrame(reply, 900));
    EXPECT_EQ(reply.mode, '0');
    EXPECT_EQ(reply.Code(), 4005);
    EXPECT_EQ(reply.Status(), "Error");
    EXPECT_EQ(reply.Field("UserTraceData"), "POS-3");
    EXPECT_EQ(g_transactionTable.GetCount(), 0);
}

TEST_F(SessionLoopTest, TwoRequestsInOneReadAreTakenInOrder) {
    auto client = LoggedIn();
    // Both requests go out in one write. The first must be answered in full, acknowledgement and
    // version reply, before the second is acknowledged, which gives the order of the three frames
    // below.
    ASSERT_TRUE(client->SendRaw(client->EncryptedRequest("first", ServerVersionPayload()) +
                                client->EncryptedRequest("second", CreditSalePayload())));
    std::vector<CPosFrame> frames(3);
    for (CPosFrame& frame : frames) ASSERT_TRUE(client->ReadFrame(frame));
    EXPECT_EQ(frames[0].Text(), "Queued:045:000");
    EXPECT_EQ(frames[0].Field("UserTraceData"), "first");
    EXPECT_EQ(frames[1].Code(), 500000);
    EXPECT_EQ(frames[2].Text(), "Queued:045:000");
    EXPECT_EQ(frames[2].Field("UserTraceData"), "second");
    CRequest entry;
    // Only the sale is in the table; a version request is answered by the session itself.
    ASSERT_TRUE(SoleEntry(entry));
    EXPECT_EQ(entry.m_nState, RS_QUEUED);
    EXPECT_EQ(entry.m_nKind, KIND_CREDIT_SALE);
    EXPECT_EQ(entry.m_strUserTraceData, "second");
    // The port after the address differs with each connection, so only the start is compared.
    EXPECT_EQ(entry.m_strRequester.rfind("127.0.0.1:", 0), 0u);
}

TEST_F(SessionLoopTest, RequestSplitOverReadsIsTakenWhenItsEndArrives) {
    auto client = LoggedIn();
    const std::string request = client->EncryptedRequest("POS-1", CreditSalePayload());
    // Pieces of 60 and 100 bytes and the rest, with pauses of a second and a half between them.
    // The session must keep what it has over several quiet reads and stay silent until the end
    // arrives.
    ASSERT_TRUE(client->SendRaw(request.substr(0, 60)));
    CPosFrame frame;
    EXPECT_FALSE(client->ReadFrame(frame, 1500));
    ASSERT_TRUE(client->SendRaw(request.substr(60, 100)));
    EXPECT_FALSE(client->ReadFrame(frame, 1500));
    ASSERT_TRUE(client->SendRaw(request.substr(160)));
    ASSERT_TRUE(client->ReadFrame(frame));
    EXPECT_EQ(frame.Text(), "Queued:045:000");
}

TEST_F(SessionLoopTest, AcknowledgementCountsTheEntriesOfEverySession) {
    auto first = LoggedIn();
    auto second = LoggedIn();
    // The acknowledgement goes out before its entry enters the table: wait
    // for the entry before the next request counts it.
    const auto entered = [](int count) {
        return WaitUntil([count] { return g_transactionTable.GetCount() == count; }, 3000);
    };
    SendAcknowledged(*first, "a", CreditSalePayload());
    ASSERT_TRUE(entered(1));
    // The second session has queued nothing yet, but it counts the first session's entry: the
    // number covers the whole table and not one client.
    SendAcknowledged(*second, "b", CreditSalePayload(), "Queued:045:001");
    ASSERT_TRUE(entered(2));
    SendAcknowledged(*first, "c", CreditSalePayload(), "Queued:045:002");
    ASSERT_TRUE(entered(3));
    SendAcknowledged(*second, "d", CreditSalePayload(), "Queued:045:003");
}

TEST_F(SessionLoopTest, AbortRequestIsQueuedWithoutAnyAnswer) {
    auto client = LoggedIn();
    ASSERT_TRUE(client->SendRaw(CPosClient::AbortRequest("POS-1")));
    CRequest entry;
    ASSERT_TRUE(SoleEntry(entry));
    EXPECT_EQ(entry.m_nMode, RM_ABORT);
    EXPECT_EQ(entry.m_nState, RS_QUEUED);
    CPosFrame frame;
    // Unlike other queued requests, an abort is not even acknowledged.
    EXPECT_FALSE(client->ReadFrame(frame, 1500));
    // The processor link finishes an abort entry; the session purges it unanswered.
    entry.m_nState = RS_FINISHED;
    ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
    EXPECT_FALSE(client->ReadFrame(frame, 1200));
}

// An entry moved to a state by the processor side, and the reply it gets.
struct DeliveryCase {
    const char* name;
    int state;
    int resultCode;  // what the record holds before delivery
    const char* errorText;
    int expectedCode;
    // The start of the expected text. An empty one matches any text, so such a case checks only
    // the code and the status.
    const char* expectedTextStart;
};

class DeliveryTest : public SessionLoopTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, EntryInItsStateGetsItsClearErrorReplyAndLeavesTheTable) {
    const DeliveryCase& c = GetParam();
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-9", CreditSalePayload());
    CRequest entry;
    ASSERT_TRUE(SoleEntry(entry));
    // Plays the processor side: the copy gets its new state and results, and UpdateById puts it
    // back under the same entry id, where the session finds it.
    entry.m_nState = c.state;
    entry.m_nResultCode = c.resultCode;
    entry.m_strErrorText = c.errorText;
    ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply, 3000));
    EXPECT_EQ(reply.mode, '0');
    EXPECT_EQ(reply.Code(), c.expectedCode);
    EXPECT_EQ(reply.Status(), "Error");
    // rfind with position 0 looks only at the very start, which makes this a test for a prefix.
    EXPECT_EQ(reply.Text().rfind(c.expectedTextStart, 0), 0u) << reply.Text();
    EXPECT_EQ(reply.Field("UserTraceData"), "POS-9");
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
}

// For a cancelled, timed-out or failed entry the session picks the code by the state and ignores
// the 1003 in the record. An entry that was not sent keeps its own code, so 4027 and 4024 come
// through unchanged.
INSTANTIATE_TEST_SUITE_P(
    States, DeliveryTest,
    ::testing::Values(DeliveryCase{"Cancelled", RS_CANCELLED, 1003, "", 1010, "User Abort."},
                      DeliveryCase{"TimedOut", RS_TIMED_OUT, 1003, "", 1007, ""},
                      DeliveryCase{"CommunicationError", RS_FAILED, 1003, "Cannot connect", 4003, "Cannot connect"},
                      DeliveryCase{"NotSentWhileStopping", RS_NOT_SENT, 4027, "", 4027, ""},
                      DeliveryCase{"NotSentNoThread", RS_NOT_SENT, 4024, "", 4024, ""}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

TEST_F(SessionLoopTest, ProcessorReplyIsDeliveredEncryptedOnlyInAQuietSecond) {
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-5", CreditSalePayload());
    CRequest entry;
    ASSERT_TRUE(SoleEntry(entry));
    entry.m_nState = RS_RESPONSE_RECEIVED;
    entry.m_strProcessorResponse = ApprovedAnswer();
    ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));

    // A client that keeps talking (a split request, a piece every 400 ms)
    // hears nothing until it pauses.
    const std::string request = client->EncryptedRequest("POS-6", CreditSalePayload());
    CPosFrame frame;
    // Four pieces of 10 bytes, each followed by up to 400 ms of listening, keep the session from a
    // full quiet second for about 1.6 seconds although the reply is ready all the while.
    for (std::size_t at = 0; at < 40; at += 10) {
        ASSERT_TRUE(client->SendRaw(request.substr(at, 10)));
        EXPECT_FALSE(client->ReadFrame(frame, 400)) << frame.text;
    }
    // Now the client pauses and the reply comes. The split request was never finished, so no
    // acknowledgement of it can stand before the reply.
    ASSERT_TRUE(client->ReadFrame(frame, 3000));
    EXPECT_EQ(frame.mode, '2');
    EXPECT_EQ(frame.Status(), "Approved");
    EXPECT_EQ(frame.Field("AuthCode"), "123456");
    // The account number is masked in the reply to the client as well, even though that frame is
    // encrypted.
    EXPECT_EQ(frame.Field("AcctNo"), "XXXXXXXXXXXX1111");
    EXPECT_EQ(frame.Field("UserTraceData"), "POS-5");
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
}

namespace {

// The extra fields are put in before AuthCode and must bring their own FS at the end; an empty
// string adds nothing.
std::string VoiceAuthPayload(const std::string& extra) {
    return "TStream=Transaction" + FS + "TranType=Credit" + FS + "TranCode=VoiceAuth" + FS + "MerchantID=M100" + FS +
           "InvoiceNo=INV1" + FS + "RefNo=REF1" + FS + "AcctNo=4111111111111111" + FS + "ExpDate=1225" + FS +
           "Purchase=10.00" + FS + extra + "AuthCode=654321";
}

// The one entry left in the table once the authorisation has made way for it.
bool WaitForSettlement(int authorisationId, CRequest& settle) {
    return WaitUntil(
        [&] {
            const auto entries = TableEntries();
            // Waits through the moments when the table is empty, holds both entries or still holds
            // the authorisation: one entry with a different id must be the settlement.
            if (entries.size() != 1 || entries.front().m_nEntryId == authorisationId) return false;
            settle = entries.front();
            return true;
        },
        5000);
}

}  // namespace

TEST_F(SessionLoopTest, ApprovedVoiceAuthorisationIsSettledBeforeTheClientHearsOfIt) {
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-V", VoiceAuthPayload("Gratuity=2.00" + FS));
    CRequest authorisation;
    ASSERT_TRUE(SoleEntry(authorisation));
    ASSERT_EQ(authorisation.m_nKind, KIND_CREDIT_VOICE_AUTH);
    // Approves the authorisation. The session should not pass this on to the client but turn it
    // into a settlement that goes to the processor in its turn.
    authorisation.m_nState = RS_RESPONSE_RECEIVED;
    authorisation.m_strProcessorResponse = ApprovedAnswer("AUTH-TX-1");
    ASSERT_TRUE(g_transactionTable.UpdateById(authorisation.m_nEntryId, authorisation));

    // The authorisation leaves; a queued settlement takes its place.
    CRequest settle;
    ASSERT_TRUE(WaitForSettlement(authorisation.m_nEntryId, settle));
    EXPECT_EQ(settle.m_nKind, KIND_CREDIT_SETTLE);
    EXPECT_EQ(settle.m_nState, RS_QUEUED);
    // Purchase 10.00 and gratuity 2.00 make 12.00, held as 1200 without a decimal point.
    EXPECT_EQ(settle.m_strOriginalAmount, "1200");
    // The payload's own REF1 has been replaced by the transaction id of the approved
    // authorisation, which ties the settlement to it.
    EXPECT_EQ(settle.m_strRefNo, "AUTH-TX-1");
    EXPECT_EQ(settle.m_strTranCode, authorisation.m_strTranCode);
    // The key block has to come along, or the reply to the settlement could not be encrypted for
    // the client.
    EXPECT_EQ(settle.m_strKeyBlock, authorisation.m_strKeyBlock);
    EXPECT_EQ(settle.m_strUserTraceData, "POS-V");
    // The settlement starts without the results of the authorisation. A leftover approval or
    // transaction id would look like an answer it has not had yet.
    EXPECT_FALSE(settle.m_bApproved);
    EXPECT_TRUE(settle.m_strProcessorResponse.empty());
    EXPECT_TRUE(settle.m_strTransactionID.empty());
    CPosFrame frame;
    EXPECT_FALSE(client->ReadFrame(frame, 1500)) << "the authorisation got a reply of its own";

    settle.m_nState = RS_RESPONSE_RECEIVED;
    settle.m_strProcessorResponse = ApprovedAnswer("SETTLE-TX-2");
    ASSERT_TRUE(g_transactionTable.UpdateById(settle.m_nEntryId, settle));
    ASSERT_TRUE(client->ReadFrame(frame, 3000));
    EXPECT_EQ(frame.Status(), "Approved");
    EXPECT_EQ(frame.Field("UserTraceData"), "POS-V");
    // One request gets one final reply: the client hears of the settlement, and the authorisation
    // is not reported afterwards either.
    EXPECT_FALSE(client->ReadFrame(frame, 1500)) << "a second reply: " << frame.text;
}

TEST_F(SessionLoopTest, VoiceAuthorisationWhoseReplyFellBackToClearIsStillSettled) {
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-W", VoiceAuthPayload(""));
    CRequest authorisation;
    ASSERT_TRUE(SoleEntry(authorisation));
    // As a reply encryption that failed leaves the record.
    authorisation.m_nMode = RM_CLEAR;
    authorisation.m_nState = RS_RESPONSE_RECEIVED;
    authorisation.m_strProcessorResponse = ApprovedAnswer("AUTH-TX-3");
    ASSERT_TRUE(g_transactionTable.UpdateById(authorisation.m_nEntryId, authorisation));
    CRequest settle;
    ASSERT_TRUE(WaitForSettlement(authorisation.m_nEntryId, settle));
    EXPECT_EQ(settle.m_nKind, KIND_CREDIT_SETTLE);
    EXPECT_EQ(settle.m_nMode, RM_SECURE);  // only secure entries are ever posted
    // Answered, it leaves with its session instead of being taken over.
    settle.m_nState = RS_FINISHED;
    ASSERT_TRUE(g_transactionTable.UpdateById(settle.m_nEntryId, settle));
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
}

// A client that leaves with an answered entry: approved is reversed, declined is not.
class UndeliverableTest : public SessionLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UndeliverableTest, ReplyForAClientThatLeftIsReversedOnlyWhenApproved) {
    const bool approved = GetParam();
    const int reversalsBefore = g_reversalQueue.GetCount();
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-U", CreditSalePayload());
    client->Close();
    CRequest entry;
    ASSERT_TRUE(SoleEntry(entry));
    ASSERT_TRUE(SessionSocketHasTheClose(entry));  // so the reply cannot reach the client
    entry.m_nState = RS_RESPONSE_RECEIVED;
    entry.m_strProcessorResponse = approved ? ApprovedAnswer() : DeclinedAnswer();
    ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
    EXPECT_EQ(g_reversalQueue.GetCount(), reversalsBefore + (approved ? 1 : 0));
    if (approved) {
        CRequestList reversals;
        g_reversalQueue.Snapshot(reversals);
        EXPECT_EQ(reversals.back().m_strUserTraceData, "POS-U");
    }
    EXPECT_NE(CServerTestProcess::Get().LogText().find("** FAILED ** "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, UndeliverableTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Approved" : "Declined");
                         });

TEST_F(SessionLoopTest, ClientIdleForAnHourIsDisconnected) {
    auto client = LoggedIn();
    CPosFrame frame;
    EXPECT_FALSE(client->ReadFrame(frame, 1200));
    // Moves the sessions' clock one second past the idle limit without any real waiting.
    CSessionClock::Advance(SESSION_IDLE_SECONDS + 1);
    // A session with nothing pending looks at the clock every few seconds.
    ASSERT_TRUE(client->ReadFrame(frame, (SESSION_IDLE_WAKE_SECONDS + 2) * 1000));
    EXPECT_EQ(frame.Code(), 2004);
    EXPECT_EQ(frame.Text(), "****Disconnecting****");
    EXPECT_TRUE(client->WaitForClose(3000));
}

// The clock stands 5 seconds before the limit when the request arrives and is then moved on by 10.
// Counted from the login that is 5 seconds over the limit, counted from the request only 10
// seconds of idling, so the session must stay if requests renew the deadline.
TEST_F(SessionLoopTest, CompleteRequestRenewsTheIdleDeadline) {
    auto client = LoggedIn();
    CSessionClock::Advance(SESSION_IDLE_SECONDS - 5);
    SendAcknowledged(*client, "POS-1", ServerVersionPayload());
    CPosFrame frame;
    ASSERT_TRUE(client->ReadFrame(frame));  // the version reply
    CSessionClock::Advance(10);
    EXPECT_FALSE(client->ReadFrame(frame, 2000)) << frame.text;
}

TEST_F(SessionLoopTest, EntriesOfAClientThatLeftAreDroppedAfterFiveMinutes) {
    auto client = LoggedIn();
    CRequest marker;
    ASSERT_NO_FATAL_FAILURE(SendMarkerAndSale(*client, marker));
    client->Close();
    ASSERT_TRUE(SessionLookedAfterTheClose(marker));
    EXPECT_EQ(g_transactionTable.GetCount(), 1);
    EXPECT_EQ(m_server->GetActiveConnectionCount(), 1);  // still waiting for its entry
    EXPECT_TRUE(DroppedAfterThePendingWait());
    EXPECT_TRUE(WaitUntil([&] { return m_server->GetActiveConnectionCount() == 0; }, 3000));
}

// An entry still at the processor when its client has left and the wait is
// over: the reversal worker takes it over, and reverses it only if approved.
TEST_F(SessionLoopTest, AQueuedEntryThatIsSentAsItsSessionEndsIsNeverDroppedOnceSent) {
    // The processing thread sends the last of a session's sales again and
    // again while the session, its client gone, ends and drops what is still
    // queued (the sales before it give it time to be sent meanwhile): whenever
    // the session drops that sale, the last state it had was queued, never
    // sent (a sent one is the worker's).
    constexpr int kSalesBefore = 100;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto client = LoggedIn();
        CRequest marker;
        ASSERT_NO_FATAL_FAILURE(SendMarkerAndSale(*client, marker));
        for (int i = 0; i < kSalesBefore; ++i) {
            ASSERT_TRUE(client->SendRaw(client->EncryptedRequest("POS-Q", CreditSalePayload())));
            CPosFrame ack;
            ASSERT_TRUE(client->ReadFrame(ack));
            ASSERT_EQ(ack.Text().rfind("Queued:045:", 0), 0u) << ack.text;
        }
        CRequest sale;
        for (const CRequest& entry : TableEntries())
            if (entry.m_nEntryId != marker.m_nEntryId && entry.m_nEntryId > sale.m_nEntryId) sale = entry;
        client->Close();
        ASSERT_TRUE(SessionLookedAfterTheClose(marker));

        std::atomic<bool> stop{false};
        int lastState = RS_QUEUED;
        std::thread dispatcher([&] {
            CRequest flip = sale;
            for (int state = RS_SENT; !stop; state = state == RS_SENT ? RS_QUEUED : RS_SENT) {
                flip.m_nState = state;
                if (!g_transactionTable.UpdateById(flip.m_nEntryId, flip)) return;  // dropped in between
                lastState = state;
            }
        });
        const bool ended = WaitUntil(
            [&] {
                CSessionClock::Advance(SESSION_PENDING_WAIT_SECONDS + 1);
                return m_server->GetActiveConnectionCount() == 0;
            },
            3000);
        stop = true;
        dispatcher.join();
        ASSERT_TRUE(ended);
        CRequestList left;
        g_transactionTable.SnapshotByIds({static_cast<std::uint32_t>(sale.m_nEntryId)}, left);
        if (left.empty()) {
            EXPECT_EQ(lastState, RS_QUEUED) << "a sent sale was dropped: its outcome has no owner";
        } else {
            g_transactionTable.RemoveById(sale.m_nEntryId);  // the worker's, which this test does not run
        }
    }
}

class LeftAtTheProcessor : public SessionLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LeftAtTheProcessor, IsTakenOverByTheWorkerAndReversedOnlyWhenApproved) {
    const bool approved = GetParam();
    // Only this case's entries: none that earlier cases queued or journalled.
    auto forget = [] {
        CRequestList queued;
        g_reversalQueue.Snapshot(queued);
        for (const CRequest& entry : queued) g_reversalQueue.RemoveById(entry.m_nEntryId);
        g_reversalJournal.Close();
        std::remove(CReversalJournal::GetPath().c_str());
    };
    forget();
    CReverseWorker worker;
    ASSERT_TRUE(worker.Start());
    auto client = LoggedIn();
    CRequest marker;
    ASSERT_NO_FATAL_FAILURE(SendMarkerAndSale(*client, marker));
    CRequest sent;
    for (const CRequest& entry : TableEntries())
        if (entry.m_nEntryId != marker.m_nEntryId) sent = entry;
    // The processing thread has posted it, with its reversal written ahead.
    ASSERT_TRUE(JournalBeforePost(sent));
    sent.m_nState = RS_SENT;
    ASSERT_TRUE(g_transactionTable.UpdateById(sent.m_nEntryId, sent));
    client->Close();
    ASSERT_TRUE(SessionLookedAfterTheClose(marker));
    // The pending wait ends; the session with it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            CSessionClock::Advance(SESSION_PENDING_WAIT_SECONDS + 1);
            return m_server->GetActiveConnectionCount() == 0;
        },
        3000));
    // Still in the table, and still reversible after a crash.
    ASSERT_EQ(g_transactionTable.GetCount(), 1);
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), 1);

    // Its answer comes in.
    sent.m_nState = RS_RESPONSE_RECEIVED;
    sent.m_strProcessorResponse =
        approved ? "<Response><ResponseCode>0</ResponseCode><ResultMessage>APPROVED</ResultMessage>"
                   "<ApprovalNumber>123456</ApprovalNumber><TransactionID>T789</TransactionID></Response>"
                 : "<Response><ResponseCode>5</ResponseCode><ResultMessage>DECLINED</ResultMessage></Response>";
    ASSERT_TRUE(g_transactionTable.UpdateById(sent.m_nEntryId, sent));
    // A reversal enters the table in its place, or nothing is left.
    auto reversals = [] {
        CRequestList now;
        g_transactionTable.Snapshot(now);
        int count = 0;
        for (const CRequest& entry : now) count += entry.m_nKind == KIND_REVERSAL ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(WaitUntil(
        [&] { return g_transactionTable.GetCount() == (approved ? 1 : 0) && reversals() == (approved ? 1 : 0); },
        3000));
    EXPECT_EQ(g_reversalJournal.GetPendingCount(), approved ? 1 : 0);
    worker.Stop();
    CRequestList left;
    g_transactionTable.Snapshot(left);
    for (const CRequest& entry : left) g_transactionTable.RemoveById(entry.m_nEntryId);
    forget();
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LeftAtTheProcessor, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Approved" : "Declined");
                         });

TEST_F(SessionLoopTest, GoingOffLineSaysSoThenDisconnectsAndLeavesNoEntry) {
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-1", CreditSalePayload());
    SendAcknowledged(*client, "POS-2", CreditSalePayload(), "Queued:045:001");
    // The session meets the flag with two entries still queued. The client is first told that the
    // system is going off line, then that it is disconnected, and only then is the connection
    // closed.
    m_server->m_bShuttingDown.store(true);
    CPosFrame offline, disconnect;
    ASSERT_TRUE(client->ReadFrame(offline, 3000));
    EXPECT_EQ(offline.Code(), 2003);
    EXPECT_EQ(offline.Text(), "System going off line - please try again later...");
    ASSERT_TRUE(client->ReadFrame(disconnect, 3000));
    EXPECT_EQ(disconnect.Code(), 2004);
    EXPECT_EQ(disconnect.Text(), "****Disconnecting****");
    EXPECT_TRUE(client->WaitForClose(3000));
    // Checked without waiting: the entries must be gone by the time the client sees the connection
    // close.
    EXPECT_EQ(g_transactionTable.GetCount(), 0);
}

// A session with nothing pending sleeps on its socket for seconds at a time;
// the shutdown still reaches it at once.
TEST_F(SessionLoopTest, AQuietSessionHearsTheServerGoOffLineAtOnce) {
    auto client = LoggedIn();
    CPosFrame frame;
    // Nothing is expected here. The wait gives the session time to settle into its long sleep,
    // which the shutdown then has to interrupt.
    EXPECT_FALSE(client->ReadFrame(frame, 1200));
    const auto asked = std::chrono::steady_clock::now();
    m_server->m_bShuttingDown.store(true);
    ASSERT_TRUE(client->ReadFrame(frame, SESSION_IDLE_WAKE_SECONDS * 1000));
    // The read above allows the whole sleep; this tighter limit shows that the session was woken
    // and did not simply come to the end of it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
    EXPECT_EQ(frame.Code(), 2003);
    EXPECT_TRUE(client->ReadFrame(frame, 3000));
    EXPECT_EQ(frame.Code(), 2004);
}

TEST_F(SessionLoopTest, GoingOffLineDeliversAReadyReplyFirst) {
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-R", CreditSalePayload());
    CRequest entry;
    ASSERT_TRUE(SoleEntry(entry));
    // The client keeps talking, so no quiet second delivers the reply before
    // the server starts going off line.
    const std::string unfinished = client->EncryptedRequest("POS-S", CreditSalePayload());
    ASSERT_TRUE(client->SendRaw(unfinished.substr(0, 10)));
    entry.m_nState = RS_RESPONSE_RECEIVED;
    entry.m_strProcessorResponse = ApprovedAnswer();
    ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));
    m_server->m_bShuttingDown.store(true);
    ASSERT_TRUE(client->SendRaw(unfinished.substr(10, 10)));
    CPosFrame reply, offline;
    ASSERT_TRUE(client->ReadFrame(reply, 3000));
    EXPECT_EQ(reply.Status(), "Approved");
    EXPECT_EQ(reply.Field("UserTraceData"), "POS-R");
    ASSERT_TRUE(client->ReadFrame(offline, 3000));
    EXPECT_EQ(offline.Code(), 2003);
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
}

TEST_F(SessionLoopTest, AnApprovalLeftWhenTheSessionEndsIsReversedNotDropped) {
    const int reversalsBefore = g_reversalQueue.GetCount();
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-L", CreditSalePayload());
    CRequest entry;
    ASSERT_TRUE(SoleEntry(entry));
    client->Close();
    // The client has left and the server is stopping before the approval arrives. The session is
    // about to end and cannot deliver it, but must still hand it to the reversal queue before its
    // entries are removed.
    m_server->m_bShuttingDown.store(true);
    entry.m_nState = RS_RESPONSE_RECEIVED;
    entry.m_strProcessorResponse = ApprovedAnswer();
    ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 5000));
    EXPECT_EQ(g_reversalQueue.GetCount(), reversalsBefore + 1);
}

TEST_F(SessionLoopTest, ClearErrorReplyLogsNoCardNumberEchoedFromTheTrace) {
    const std::size_t logBefore = CServerTestProcess::Get().LogText().size();
    auto client = LoggedIn();
    // No envelope at all: the whole text is the trace data, echoed in the reply.
    ASSERT_TRUE(client->SendRaw("AcctNo=4111111111111111" + FS + "Track2=4111111111111111=2512101" + ETX));
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply, 900));
    EXPECT_EQ(reply.mode, '0');
    EXPECT_NE(reply.text.find("4111111111111111"), std::string::npos);  // the client gets its own text back
    const std::string log = CServerTestProcess::Get().LogText().substr(logBefore);
    // Makes sure the reply was logged at all; without it, the missing card number below would
    // prove nothing.
    EXPECT_NE(log.find("sent to"), std::string::npos);
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos) << log;
}

TEST_F(SessionLoopTest, RefusedRequestLogsNoCardNumberWhoseKeyAKeyBlockSplit) {
    const std::size_t logBefore = CServerTestProcess::Get().LogText().size();
    auto client = LoggedIn();
    // A clear-text request: its line in the log loses the key block, which
    // joins "Track2=" again.
    ASSERT_TRUE(client->SendRaw("POS-K" + FS + "000\x02TStream=Transaction" + FS + "Tra\x11" "0102\x12" +
                                "ck2=4111111111111111=2512101" + FS + "AcctNo=55\x11" "00\x12" "00000000000004" + ETX));
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply));
    EXPECT_EQ(reply.Code(), 4005);
    const std::string log = CServerTestProcess::Get().LogText().substr(logBefore);
    // A field that had a run cut out keeps nothing of its value.
    EXPECT_NE(log.find("Track2=" + std::string(24, 'X') + FS + "AcctNo=" + std::string(16, 'X')), std::string::npos)
        << log;
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos) << log;
    EXPECT_EQ(log.find("5500000000000004"), std::string::npos) << log;
}

// A lane's frame built to carry card data past the log's masks, or to write
// lines of its own into the log.
struct HostileCase {
    const char* name;
    bool sealed;          // encrypted with the session key (else a clear request, refused)
    std::string trace;
    std::string payload;
    std::vector<std::string> absent;   // never in the log
    std::vector<std::string> present;  // in the log as shown
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const std::string kTrack = ";4761739001010010=25121011234567890?";
const std::string kPin = "0123456789ABCDEF";
const std::string kSerial = "FFFF9876543210E00001";

class HostileFrameTest : public SessionLoopTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFrameTest, TheLogShowsNoCardDataAndNoLineTheLaneWrote) {
    const HostileCase& c = GetParam();
    const std::size_t logBefore = CServerTestProcess::Get().LogText().size();
    auto client = LoggedIn();
    const std::string frame =
        c.sealed ? client->EncryptedRequest(c.trace, c.payload) : c.trace + FS + "000\x02" + c.payload + ETX;
    ASSERT_TRUE(client->SendRaw(frame));
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply));
    // The wire keeps every byte: the trace comes back as it was sent.
    EXPECT_EQ(reply.Field("UserTraceData"), c.trace);
    if (c.sealed && reply.Code() == 0) {
        // Queued only once its acknowledgement is logged: then the log holds it.
        CRequest entry;
        ASSERT_TRUE(SoleEntry(entry));
        client->Close();
        ASSERT_TRUE(DroppedAfterThePendingWait());
    }
    const std::string log = CServerTestProcess::Get().LogText().substr(logBefore);
    EXPECT_NE(log.find("sent to"), std::string::npos) << "the reply was logged";
    for (const std::string& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << " in:\n" << log;
    for (const std::string& text : c.present) EXPECT_NE(log.find(text), std::string::npos) << text << " not in:\n" << log;
    // The server's own layout of a logged reply stays as it was.
    EXPECT_NE(log.find("\t<CmdResponse>\r\r\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HostileFrameTest,
    ::testing::Values(
        HostileCase{"ChallengeRunFromTheMemoIntoTheTrack", false, "POS-H1",
                    "TStream=Transaction" + FS + "Memo=x\x1E" + FS + "Track2=\x1F" + kTrack,
                    {"4761739001010010", "25121011234567890", "Memo=x;4761"},
                    {"Memo=x" + FS + "Track2=" + std::string(kTrack.size() + 1, 'X') + "]"}},
        HostileCase{"KeyBlockRunFromTheMemoIntoThePinBlock", false, "POS-H2",
                    "TStream=Transaction" + FS + "Memo=\x11" + FS + "PINBlock=\x12" + kPin.substr(1),
                    {kPin.substr(1, 6), kPin.substr(9, 6)},
                    {"Memo=" + FS + "PINBlock=XXXXXXXXXXXXXXXX"}},
        HostileCase{"KeyBlockRunIntoTheSerial", true, "POS-H3",
                    CreditSalePayload() + FS + "Memo=a\x11" + FS + "DervdKey=\x12" + kSerial.substr(1),
                    {kSerial.substr(1, 6), kSerial.substr(13, 6)},
                    {"DervdKey=XXXXXXXXXXXXXXXXXXXX"}},
        HostileCase{"KeysInAnyCaseAndWithBlanks", false, "POS-H4",
                    "TStream=Transaction" + FS + "pinblock=" + kPin + FS + "AcctNo =4761739001010010" + FS +
                        "dervdKEY\t=" + kSerial + FS + "Memo=track2 = " + kTrack,
                    {kPin.substr(0, 6), kPin.substr(10, 6), "476173900101", kSerial.substr(0, 6), kSerial.substr(14, 6)},
                    {"pinblock=XXXXXXXXXXXXXXXX", "AcctNo =XXXXXXXXXXXX0010"}},
        HostileCase{"AKeySplitByARunStaysMasked", true, "POS-H5",
                    CreditSalePayload() + FS + "Memo=ok" + FS + "PIN\x11" "00\x12" "Block=" + kPin,
                    {kPin.substr(0, 6), kPin.substr(10, 6)},
                    {"PINBlock=XXXXXXXXXXXXXXXX"}},
        HostileCase{"LineBreaksInTheTraceAndTheMemo", true, "POS\r\n[23:59:59]Login Verified.",
                    CreditSalePayload() + FS + "Memo=x\r\n[23:59:59]Server Shutdown . . .\x7F\x01",
                    {"\n[23:59:59]"},
                    {"POS\\x{0D}\\x{0A}[23:59:59]Login Verified.",
                     "Memo=x\\x{0D}\\x{0A}[23:59:59]Server Shutdown . . .\\x{7F}\\x{01}"}},
        HostileCase{"UnicodeLineBreaksInTheTraceAndTheMemo", true, "POS\xC2\x85[23:59:59]Login Verified.",
                    CreditSalePayload() + FS + "Memo=x\xE2\x80\xA8[23:59:59]a\xE2\x80\xA9[23:59:59]b\x85[23:59:59]c",
                    {"\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"},
                    {"POS\\x{C2}\\x{85}[23:59:59]Login Verified.",
                     "Memo=x\\x{E2}\\x{80}\\x{A8}[23:59:59]a\\x{E2}\\x{80}\\x{A9}[23:59:59]b\\x{85}[23:59:59]c"}},
        HostileCase{"EscapesThatWouldSpellCardKeys", true, "POS-H14",
                    CreditSalePayload() + FS + "Memo=A\x01\n" "cctNo=4761739001010010" + FS + "Memo=X\x0C" "VVData=737",
                    {"AcctNo=4761739001010010", "CVVData=737"},
                    {"Memo=A\\x{01}\\x{0A}cctNo=4761739001010010", "Memo=X\\x{0C}VVData=737"}},
        HostileCase{"AMemoThatNamesTheUnloggedStreamIsLogged", true, "POS-H7",
                    CreditSalePayload() + FS + "Memo=TStream=Vornic",
                    {},
                    {"Request ->[" + CreditSalePayload().substr(0, 19), "Memo=TStream=Vornic"}},
        HostileCase{"TheUnloggedStreamIsNotLogged", true, "POS-H8",
                    "TStream=Vornic" + FS + "Memo=hidden-probe",
                    {"hidden-probe", "POS-H8"},
                    {}},
        // The parse takes the last TStream: this one is a sale, queued and logged.
        HostileCase{"AnUnloggedStreamThatALaterOneReplacesIsLogged", true, "POS-H9",
                    "TStream=Vornic" + FS + CreditSalePayload() + FS + "Memo=shown-probe",
                    {},
                    {"Request ->[TStream=Vornic" + FS + "TStream=Transaction", "Memo=shown-probe] from",
                     "Queued:045:", "POS-H9"}},
        HostileCase{"TheLastStreamDecidesThatARequestIsUnlogged", true, "POS-H10",
                    CreditSalePayload() + FS + "Memo=hidden-probe" + FS + "TStream=Vornic",
                    {"hidden-probe", "POS-H10"},
                    {}},
        // No separator after the account: its value runs on to the end.
        HostileCase{"AnAccountThatRunsIntoACardCode", false, "POS-H12",
                    "TStream=Transaction" + FS + "AcctNo=4761739001010010 code 5817",
                    {"5817", "0010"},
                    {"AcctNo=" + std::string(26, 'X') + "]"}},
        HostileCase{"AKeyBlockOpenedInsideAnAccount", false, "POS-H13",
                    "TStream=Transaction" + FS + "AcctNo=47617390\x11" "01010010",
                    {"7390", "0010"},
                    {"AcctNo=XXXXXXXX]"}},
        // Never parsed: refused for its clear envelope, and logged.
        HostileCase{"AClearRequestNamingTheUnloggedStreamIsLogged", false, "POS-H11",
                    "TStream=Transaction" + FS + "TStream=Vornic" + FS + "Memo=clear-probe",
                    {},
                    {"Request ->[POS-H11", "Memo=clear-probe", "<UserTraceData>POS-H11</UserTraceData>"}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST_F(SessionLoopTest, MessageOverTheLimitIsCutAndTheByteThatDidNotFitIsLost) {
    auto client = LoggedIn();
    // 32767 bytes of an unusable request, one byte that is lost, then a
    // whole request: two answers, the second the good acknowledgement.
    std::string stream(SESSION_MAX_MESSAGE, 'x');
    stream += "!";
    stream += client->EncryptedRequest("POS-1", ServerVersionPayload());
    ASSERT_TRUE(client->SendRaw(stream));
    CPosFrame first, second;
    ASSERT_TRUE(client->ReadFrame(first));
    EXPECT_EQ(first.Code(), 4010);
    ASSERT_TRUE(client->ReadFrame(second));
    EXPECT_EQ(second.Text(), "Queued:045:000");
    // The trace is exactly "POS-1". Had the '!' been kept, it would stand in front of it as part
    // of the next request.
    EXPECT_EQ(second.Field("UserTraceData"), "POS-1");
}

// The log line of a request.
struct MaskCase {
    const char* name;
    std::string text;
    std::string masked;
};

class MaskCardFieldsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskCardFieldsTest, OverwritesCardValuesKeepingTheLength) {
    const std::string masked = CClientSession::MaskCardFields(GetParam().text);
    EXPECT_EQ(masked, GetParam().masked);
    // Values are overwritten in place, so the logged text stays as long as what was received.
    EXPECT_EQ(masked.size(), GetParam().text.size());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, MaskCardFieldsTest,
    ::testing::Values(
        MaskCase{"AccountAsLastField", "TranCode=Sale" + FS + "AcctNo=4111111111111111",
                 "TranCode=Sale" + FS + "AcctNo=XXXXXXXXXXXX1111"},
        MaskCase{"AccountBeforeAnotherField", "AcctNo=5500000000000004" + FS + "Purchase=1.00",
                 "AcctNo=XXXXXXXXXXXX0004" + FS + "Purchase=1.00"},
        MaskCase{"ShortAccount", "AcctNo=123", "AcctNo=XXX"},
        MaskCase{"TrackKeepsSeparatorsAndFourBeforeTheFirst", "Track2=4111111111111111=2512101=99",
                 "Track2=XXXXXXXXXXXX1111=XXXXXXX=XX"},
        MaskCase{"TrackWithoutSeparator", "Track2=4111111111111111", "Track2=XXXXXXXXXXXX1111"},
        MaskCase{"ExpiryAndCvvWhole", "ExpDate=1225" + FS + "CVVData=123", "ExpDate=XXXX" + FS + "CVVData=XXX"},
        MaskCase{"EveryOccurrence", "AcctNo=4111111111111111" + FS + "AcctNo=4222222222222222",
                 "AcctNo=XXXXXXXXXXXX1111" + FS + "AcctNo=XXXXXXXXXXXX2222"},
        MaskCase{"OtherFieldsUntouched", "Purchase=10.00" + FS + "Memo=AcctNo", "Purchase=10.00" + FS + "Memo=AcctNo"},
        MaskCase{"EmptyValue", "AcctNo=" + FS + "ExpDate=", "AcctNo=" + FS + "ExpDate="},
        MaskCase{"PinBlockAndSerialWhole", "PINBlock=0123456789ABCDEF" + FS + "DervdKey=FFFF9876543210E00001",
                 "PINBlock=XXXXXXXXXXXXXXXX" + FS + "DervdKey=XXXXXXXXXXXXXXXXXXXX"},
        MaskCase{"FleetPinBlockAndSerialWhole", "FleetPINBlock=89ABCDEF01234567" + FS + "FleetDervdKey=FFFF12345",
                 "FleetPINBlock=XXXXXXXXXXXXXXXX" + FS + "FleetDervdKey=XXXXXXXXX"}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(MaskCardFieldsCutTest, KeyBlocksAndChallengesGoFirstSoNoneCanSplitACardKey) {
    EXPECT_EQ(CClientSession::MaskCardFields("Tra\x11" "0102\x12" "ck2=4111111111111111=2512101" + FS + "Acct\x1E" "A\x1F" +
                                             "No=5500000000000004" + FS + "x\x11" "unclosed 4111111111111111"),
              "Track2=" + std::string(24, 'X') + FS + "AcctNo=" + std::string(16, 'X') + FS + "x");
}

TEST_F(SessionLoopTest, RequestLogLineShowsOnlyMaskedCardData) {
    auto client = LoggedIn();
    SendAcknowledged(*client, "POS-L", CreditSalePayload() + FS + "CVVData=987");
    // A request that is rejected before decryption keeps its payload encrypted.
    std::string broken = client->EncryptedRequest("POS-B", CreditSalePayload());
    broken.replace(broken.find('\x11') + 1, 4, "0000");
    ASSERT_TRUE(client->SendRaw(broken));
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply));
    EXPECT_EQ(reply.Code(), 4011);
    client->Close();
    EXPECT_EQ(g_transactionTable.GetCount(), 1);
    ASSERT_TRUE(DroppedAfterThePendingWait());

    const std::string log = CServerTestProcess::Get().LogText();
    EXPECT_NE(log.find("AcctNo=XXXXXXXXXXXX1111"), std::string::npos);
    EXPECT_NE(log.find("CVVData=XXX"), std::string::npos);
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(log.find("CVVData=987"), std::string::npos);
    EXPECT_EQ(log.find(client->KeyBlockHex().substr(8, 64)), std::string::npos);
    const std::string cipher = broken.substr(broken.find('\x02') + 1, 48);
    EXPECT_EQ(log.find(cipher), std::string::npos);
}

TEST_F(SessionLoopTest, AMessageCutAtTheSizeLimitPutsNoPartOfItsKeyBlockOrBodyInTheLog) {
    auto client = LoggedIn();
    const std::string block = client->KeyBlockHex();
    std::vector<std::string> bodyTails;
    // The key block's 0x11 stands just before the cut, so the block is split,
    // or just after it, so the encrypted body is.
    for (const std::size_t keyAt : {SESSION_MAX_MESSAGE - 100, SESSION_MAX_MESSAGE + 200}) {
        std::string trace = "POS-CUT";
        const std::string head = CreditSalePayload() + FS + "Filler=";
        // Sizes the encrypted body so that the key block begins exactly at keyAt. In front of the
        // body stand the trace and 5 bytes: one separator, three digits and the 0x02.
        std::size_t hexLength = keyAt - trace.size() - 5;  // after 0x1C "200" 0x02
        // The body is hex and needs an even length. With a limit of 32767 and the 7-character
        // trace, 32667 - 7 - 5 gives 32655; one more trace character and one digit less give 32654
        // and leave the key block where it was.
        if (hexLength % 2 != 0) {
            trace += "X";
            --hexLength;
        }
        const std::string request =
            client->EncryptedRequest(trace, head + std::string(hexLength / 2 - head.size(), 'F'));
        // Confirms the layout worked out above; with the block anywhere else the cut would not
        // fall where the test needs it.
        ASSERT_EQ(request.find('\x11'), keyAt);
        // The last 48 digits of the body, just in front of the key block and so close to the cut.
        bodyTails.push_back(request.substr(keyAt - 48, 48));
        ASSERT_TRUE(client->SendRaw(request));
        // Answered as ever: the cut part, then the rest after the byte that
        // did not fit, echoed as the rest's trace.
        CPosFrame cutReply, restReply;
        ASSERT_TRUE(client->ReadFrame(cutReply));
        ASSERT_TRUE(client->ReadFrame(restReply));
        EXPECT_EQ(cutReply.mode, '0');
        EXPECT_EQ(cutReply.Field("UserTraceData"), trace);
        EXPECT_EQ(restReply.mode, '0');
        // The rest starts one byte after the limit, because the byte at the limit is lost, and
        // ends before the closing 0x03. That makes its length the request's size less the limit
        // less 2.
        EXPECT_EQ(restReply.Field("UserTraceData"),
                  request.substr(SESSION_MAX_MESSAGE + 1, request.size() - SESSION_MAX_MESSAGE - 2));
    }
    client->Close();

    const std::string log = CServerTestProcess::Get().LogText();
    ASSERT_NE(log.find("Unrecognized Request Format."), std::string::npos) << "the rest's reply was logged";
    // Looks for the block in slices of 16 digits, so that a piece of it left over by the cut is
    // found and not only the whole block.
    for (std::size_t at = 0; at + 16 <= block.size(); at += 16)
        EXPECT_EQ(log.find(block.substr(at, 16)), std::string::npos) << "key block hex from " << at;
    for (const std::string& tail : bodyTails) EXPECT_EQ(log.find(tail), std::string::npos) << "an encrypted body";
}

}  // namespace

// The session key decides how a reply is encrypted; an approval whose reply
// cannot be encrypted reaches the client as a failure and is reversed.
struct ReplyEncryptionCase {
    const char* name;
    bool tripleDes;     // the client's session key
    // Stands for a record whose reply cannot be encrypted, since EncryptResponse fails without a
    // usable key block.
    bool loseKeyBlock;  // the record's key block is gone by the time the reply is built
    bool approved;
    char mode;          // of the reply frame
    int code;           // of the reply
    // How many entries the case adds to the reversal queue.
    int reversals;
};

void PrintTo(const ReplyEncryptionCase& c, std::ostream* os) { *os << c.name; }

class ReplyEncryptionTest : public SessionLoopTest, public ::testing::WithParamInterface<ReplyEncryptionCase> {};

TEST_P(ReplyEncryptionTest, ReplyIsEncryptedWithTheClientsKeyOrTheApprovalIsReversed) {
    const ReplyEncryptionCase& c = GetParam();
    const int reversalsBefore = g_reversalQueue.GetCount();
    // Made here and not with LoggedIn, because the kind of session key has to be chosen before the
    // login sends the key block.
    CPosClient client(CServerTestProcess::Secrets());
    if (c.tripleDes) client.UseTripleDesSessionKey();
    std::string error;
    ASSERT_TRUE(client.Connect(CLIENT_PORT, error)) << error;
    CPosFrame login;
    ASSERT_TRUE(client.Login(m_password, &login)) << login.text;
    SendAcknowledged(client, "POS-E", CreditSalePayload());
    CRequest entry;
    ASSERT_TRUE(SoleEntry(entry));
    // Only the record in the table loses its key block. The client still has its key and could
    // read an encrypted reply, so the clear frame is the session's doing.
    if (c.loseKeyBlock) entry.m_strKeyBlock.clear();
    entry.m_nState = RS_RESPONSE_RECEIVED;
    entry.m_strProcessorResponse = c.approved ? ApprovedAnswer() : DeclinedAnswer();
    ASSERT_TRUE(g_transactionTable.UpdateById(entry.m_nEntryId, entry));

    CPosFrame reply;
    ASSERT_TRUE(client.ReadFrame(reply, 3000));
    EXPECT_EQ(reply.mode, c.mode);
    EXPECT_EQ(reply.Code(), c.code) << reply.text;
    EXPECT_EQ(reply.Field("UserTraceData"), "POS-E");
    // Only an encrypted reply carries the outcome and the card field. The clear one is a bare
    // failure, and the client cannot tell from it whether the charge was approved.
    if (c.mode == '2') {
        EXPECT_EQ(reply.Status(), c.approved ? "Approved" : "Declined");
        EXPECT_EQ(reply.Field("AcctNo"), "XXXXXXXXXXXX1111");
    }
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
    // The session must queue the reversal no later than it removes the entry, since the count is
    // read as soon as the table is empty.
    EXPECT_EQ(g_reversalQueue.GetCount(), reversalsBefore + c.reversals);
    if (c.reversals > 0) {
        CRequestList reversals;
        g_reversalQueue.Snapshot(reversals);
        EXPECT_EQ(reversals.back().m_strUserTraceData, "POS-E");
    }
}

// With either kind of key that works, the reply arrives in mode '2' with code 0 and nothing is
// reversed. Without the key block both outcomes are reported in clear as 4020, but only the
// approval needs a reversal, because the client will take the charge as failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyEncryptionTest,
    ::testing::Values(ReplyEncryptionCase{"TripleDesApproval", true, false, true, '2', 0, 0},
                      ReplyEncryptionCase{"TripleDesDecline", true, false, false, '2', 0, 0},
                      ReplyEncryptionCase{"UnencryptableApproval", false, true, true, '0', 4020, 1},
                      ReplyEncryptionCase{"UnencryptableDecline", false, true, false, '0', 4020, 0}),
    [](const ::testing::TestParamInfo<ReplyEncryptionCase>& info) { return std::string(info.param.name); });
