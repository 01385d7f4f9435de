// The whole road of a request: a point-of-sale client logs in over a real
// socket, sends encrypted requests, the processor link posts them over real
// TLS to the processor stand-in, and the client reads its replies. Runs in
// the test's own network, so ports 9000 and 443 are the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/interface_stop.h"
#include "server/reverse_worker.h"
#include "server/transaction_table.h"
#include "support/capi_client.h"
#include "support/pos_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "support/test_pki.h"
#include "support/test_processor.h"
#include "support/wait.h"

namespace {

[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

// Separates the fields of a request payload.
const std::string FS = "\x1C";
const char kHead[] = R"(<Request StoreID="Store1" StoreKey="Key1" ApplicationID="Quorlan VH 3.12">)";

// A credit payload with fixed card, invoice and amount, which the expected documents below repeat.
// Text in more is appended as it is, so it must begin with a separator or it would run into the
// amount.
std::string Payload(const std::string& tranCode, const std::string& more = "") {
    return "TStream=Transaction" + FS + "TranType=Credit" + FS + "TranCode=" + tranCode + FS + "MerchantID=M100" + FS +
           "InvoiceNo=INV1" + FS + "RefNo=REF1" + FS + "AcctNo=4111111111111111" + FS + "ExpDate=1225" + FS +
           "Purchase=10.00" + more;
}

// The element gets "Response" added, so CreditCardCharge is answered by CreditCardChargeResponse.
// Code "0" gives an approval and another code a decline.
std::string Answer(const std::string& element, const std::string& code, const std::string& transactionId) {
    return "<?xml version=\"1.0\"?>\r\n<EFSNetResponse><" + element + "Response><ResponseCode>" + code +
           "</ResponseCode><ResultMessage>" + (code == "0" ? "APPROVED" : "DECLINED") +
           "</ResultMessage><ApprovalNumber>A77</ApprovalNumber><TransactionID>" + transactionId +
           "</TransactionID></" + element + "Response></EFSNetResponse>\r\n";
}

// Leaves the answer's status and reason at their defaults; the delay holds back the headers, and
// so the whole answer.
CProcessorAnswer Status200(const std::string& body, int delayMs = 0) {
    CProcessorAnswer answer;
    answer.body = body;
    answer.delayBeforeHeadersMs = delayMs;
    return answer;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test needs fixed ports, so this comes before anything is started.
        REQUIRE_PRIVATE_NETWORK();
        CServerTestProcess& process = CServerTestProcess::Get();
        process.WriteParameters("localhost", true, "Till-Pass");
        ASSERT_TRUE(process.StartCrypto());
        m_pki = std::make_unique<CTestPki>(m_dir.Path());
        // Each test makes its own authority, so the file of the test before must be overwritten;
        // without that option copy_file fails when the target exists.
        std::filesystem::copy_file(m_pki->CaFile(), process.trustedCaFile,
                                   std::filesystem::copy_options::overwrite_existing);
        m_processor = std::make_unique<CTestProcessor>(m_pki->IssueServer("processor", {"localhost"}));
        std::string error;
        ASSERT_TRUE(m_processor->Start(error)) << error;
        ASSERT_TRUE(m_host.Start(error)) << error;
    }

    void TearDown() override {
        m_host.Stop();
        if (m_processor) m_processor->Stop();
        // The table outlives the fixture, so an entry left here would be carried into the next
        // test.
        EXPECT_EQ(g_transactionTable.GetCount(), 0);
    }

    // The checks are EXPECTs because an ASSERT cannot be used in a function that returns a value.
    // After a failed login the client is still returned, and the test fails further on its first
    // use.
    std::unique_ptr<CPosClient> LoggedIn() {
        auto client = std::make_unique<CPosClient>(CServerTestProcess::Secrets());
        std::string error;
        EXPECT_TRUE(client->Connect(CLIENT_PORT, error)) << error;
        CPosFrame result;
        EXPECT_TRUE(client->Login("Till-Pass", &result)) << result.text;
        return client;
    }

    // An ASSERT here leaves only this helper, not the test that called it. The acknowledgement
    // must be read first, or the next ReadFrame would take it for the reply.
    void ExpectAck(CPosClient& client, const std::string& trace) {
        CPosFrame ack;
        ASSERT_TRUE(client.ReadFrame(ack));
        // Only the start is compared, as the rest of the text is free to differ between requests.
        EXPECT_EQ(ack.Text().rfind("Queued:045:", 0), 0u) << ack.text;
        EXPECT_EQ(ack.Field("UserTraceData"), trace);
    }

    // The bodies the stand-in received whose document holds the element.
    std::vector<std::string> Posted(const std::string& element) const {
        // Built afresh from the requests received so far, so it can be polled with WaitUntil. The
        // search is for the bare opening tag anywhere in the body, which lets it find inner
        // elements as well as the outer one.
        std::vector<std::string> bodies;
        for (const CReceivedRequest& request : m_processor->Requests())
            if (request.body.find("<" + element + ">") != std::string::npos) bodies.push_back(request.body);
        return bodies;
    }

    CTempDir m_dir;
    std::unique_ptr<CTestPki> m_pki;
    std::unique_ptr<CTestProcessor> m_processor;
    CTestHost m_host;
};

TEST_F(EndToEndTest, CreditSaleIsPostedAsItsDocumentAndTheApprovalComesBackEncrypted) {
    // Queued before the request is sent, so the answer is ready whenever the post arrives.
    m_processor->QueueAnswer(Status200(Answer("CreditCardCharge", "0", "TX100")));
    auto client = LoggedIn();
    ASSERT_TRUE(client->SendRaw(client->EncryptedRequest("LANE-1", Payload("Sale"))));
    ExpectAck(*client, "LANE-1");
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply, 15000));
    // Processor replies are expected in mode '2'; the replies to an abort and to a time-out
    // further down come in mode '0'.
    EXPECT_EQ(reply.mode, '2');
    EXPECT_EQ(reply.Field("ResponseOrigin"), "Processor");
    EXPECT_EQ(reply.Field("TVKXReturnCode"), "000000");
    EXPECT_EQ(reply.Status(), "Approved");
    EXPECT_EQ(reply.Field("AuthCode"), "A77");
    EXPECT_EQ(reply.Field("RefNo"), "TX100");
    // The card number comes back masked: twelve of its sixteen digits are replaced and the last
    // four stay.
    EXPECT_EQ(reply.Field("AcctNo"), "XXXXXXXXXXXX1111");
    EXPECT_EQ(reply.Field("UserTraceData"), "LANE-1");

    const auto requests = m_processor->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "POST /EFSNet.dll HTTP/1.0");
    // The whole document is compared, so an added, missing or reordered element fails. ExpDate
    // 1225 is split into month 12 and year 25, and the reference number is the invoice number
    // INV1, not the RefNo field.
    EXPECT_EQ(requests[0].body,
              std::string(kHead) +
                  "<CreditCardCharge><AccountNumber>4111111111111111</AccountNumber><ExpirationMonth>12</ExpirationMonth>"
                  "<ExpirationYear>25</ExpirationYear><ReferenceNumber>INV1</ReferenceNumber>"
                  "<TransactionAmount>10.00</TransactionAmount></CreditCardCharge></Request>");
    // The client can have its reply before the server has removed the entry, so the count is
    // waited for.
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
}

TEST_F(EndToEndTest, AbortRequestCancelsTheClientsQueuedEntriesUnposted) {
    auto client = LoggedIn();
    // Both in one write: the session queues the sale and the abort together,
    // so the processing thread nearly always sees them in the same cycle. A
    // cycle that falls between the two posts the sale first, as it should;
    // the attempt is then made again.
    bool cancelled = false;
    for (int attempt = 0; attempt < 3 && !cancelled; ++attempt) {
        // The count is taken anew for each attempt, since an earlier attempt may have posted its
        // sale.
        const std::size_t postsBefore = m_processor->Requests().size();
        ASSERT_TRUE(
            client->SendRaw(client->EncryptedRequest("LANE-2", Payload("Sale")) + CPosClient::AbortRequest("LANE-2")));
        ExpectAck(*client, "LANE-2");
        CPosFrame reply;
        ASSERT_TRUE(client->ReadFrame(reply, 15000));
        // A new post means the sale went out before the abort was seen. Its reply has just been
        // read, so the next attempt does not find it waiting.
        if (m_processor->Requests().size() != postsBefore) continue;
        cancelled = true;
        EXPECT_EQ(reply.mode, '0');
        EXPECT_EQ(reply.Code(), 1010);
        EXPECT_EQ(reply.Text().rfind("User Abort.", 0), 0u);
        // The aborted sale gets one reply and the abort itself none, so a further read must run
        // out of time.
        EXPECT_FALSE(client->ReadFrame(reply, 1500)) << "the abort was answered: " << reply.text;
        EXPECT_EQ(m_processor->Requests().size(), postsBefore);
    }
    // Fails if none of the three attempts caught the sale still queued; the checks inside the loop
    // would then never have run.
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 3000));
}

// Once the request has been sent, an error status does not tell whether the sale was booked. The
// client is told of a time-out, and the server posts a reversal to undo a sale that may have gone
// through.
TEST_F(EndToEndTest, ProcessorFailureAfterTheSendIsATimeOutForTheClientAndIsReversed) {
    CProcessorAnswer failure;
    failure.status = 500;
    failure.reason = "Internal Server Error";
    failure.body = "busy";
    m_processor->QueueAnswer(failure);
    // Answers are used in the order queued: the failure goes to the sale and this one to the
    // reversal that follows it.
    m_processor->QueueAnswer(Status200(Answer("TimeOutReversal", "0", "REV1")));
    auto client = LoggedIn();
    ASSERT_TRUE(client->SendRaw(client->EncryptedRequest("LANE-3", Payload("Sale"))));
    ExpectAck(*client, "LANE-3");
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply, 20000));
    EXPECT_EQ(reply.mode, '0');
    EXPECT_EQ(reply.Code(), 1007);
    // The client's reply does not wait for the reversal, so the post is polled for.
    EXPECT_TRUE(WaitUntil([&] { return Posted("TimeOutReversal").size() == 1; }, 5000));
    const std::string log = CServerTestProcess::Get().LogText();
    EXPECT_NE(log.find("because ConcordTimeout"), std::string::npos);
}

TEST_F(EndToEndTest, ApprovedReplyForAClientThatLeftIsReversedAsUndeliverable) {
    // The approval comes after the client has gone.
    m_processor->QueueAnswer(Status200(Answer("CreditCardCharge", "0", "TX200"), 2500));
    m_processor->QueueAnswer(Status200(Answer("TimeOutReversal", "0", "REV2")));
    auto client = LoggedIn();
    ASSERT_TRUE(client->SendRaw(client->EncryptedRequest("LANE-4", Payload("Sale"))));
    ExpectAck(*client, "LANE-4");
    client->Close();
    // Waiting for the reversal also shows that the server noticed the lost client without another
    // message from it.
    ASSERT_TRUE(WaitUntil([&] { return Posted("TimeOutReversal").size() == 1; }, 15000));
    const std::string reversal = Posted("TimeOutReversal").front();
    // The reversal finds the sale by its invoice number and amount and carries no card number.
    EXPECT_EQ(reversal, std::string(kHead) +
                            "<TimeOutReversal><ReferenceNumber>INV1</ReferenceNumber>"
                            "<TransactionAmount>10.00</TransactionAmount></TimeOutReversal></Request>");
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 5000));
    const std::string log = CServerTestProcess::Get().LogText();
    EXPECT_NE(log.find("because UndeliverableToClient"), std::string::npos);
    EXPECT_NE(log.find("** FAILED ** "), std::string::npos);
}

// One request leads to two posts, the authorisation and then its settlement. The client must get a
// single reply, so the approval of the first step has to be held back from it.
TEST_F(EndToEndTest, ApprovedVoiceAuthorisationIsAnsweredByItsSettlementOnly) {
    m_processor->QueueAnswer(Status200(Answer("CreditCardVoiceAuthorize", "0", "VA-TX-9")));
    m_processor->QueueAnswer(Status200(Answer("CreditCardSettle", "0", "ST-TX-10")));
    auto client = LoggedIn();
    ASSERT_TRUE(client->SendRaw(
        client->EncryptedRequest("LANE-5", Payload("VoiceAuth", FS + "Gratuity=2.50" + FS + "AuthCode=654321"))));
    ExpectAck(*client, "LANE-5");
    CPosFrame reply;
    ASSERT_TRUE(client->ReadFrame(reply, 15000));
    EXPECT_EQ(reply.mode, '2');
    EXPECT_EQ(reply.Status(), "Approved");
    EXPECT_EQ(reply.Field("UserTraceData"), "LANE-5");
    // A second frame within two seconds would be the intermediate approval reaching the client.
    EXPECT_FALSE(client->ReadFrame(reply, 2000)) << "a second reply: " << reply.text;

    ASSERT_EQ(Posted("CreditCardVoiceAuthorize").size(), 1u);
    const auto settles = Posted("CreditCardSettle");
    ASSERT_EQ(settles.size(), 1u);
    // The settlement refers to the authorisation by the transaction id from the processor's first
    // answer, so it can be built only after that answer was read.
    EXPECT_NE(settles[0].find("<OriginalTransactionID>VA-TX-9</OriginalTransactionID>"), std::string::npos)
        << settles[0];
    // Purchase and gratuity are added: 10.00 + 2.50 = 12.50.
    EXPECT_NE(settles[0].find("<OriginalTransactionAmount>12.50</OriginalTransactionAmount>"), std::string::npos)
        << settles[0];
    EXPECT_EQ(settles[0].find("4111111111111111"), std::string::npos) << "a settle carries no card data";
}

// The client is told nothing more once the server stops, but the approved authorisation must not
// be lost. It is kept through the stop, settled after the next start and then reversed, because
// its client is no longer there to receive the result.
TEST_F(EndToEndTest, VoiceAuthorisationApprovedAsTheServerGoesOffLineIsStillSettled) {
    CProcessorAnswer approval = Status200(Answer("CreditCardVoiceAuthorize", "0", "VA-TX-OFF"));
    approval.holdBeforeHeaders = true;
    m_processor->QueueAnswer(approval);
    m_processor->QueueAnswer(Status200(Answer("CreditCardSettle", "0", "ST-TX-OFF")));
    m_processor->QueueAnswer(Status200(Answer("TimeOutReversal", "0", "REV-OFF")));
    auto client = LoggedIn();
    ASSERT_TRUE(client->SendRaw(client->EncryptedRequest("LANE-8", Payload("VoiceAuth", FS + "AuthCode=654321"))));
    ExpectAck(*client, "LANE-8");
    ASSERT_TRUE(WaitUntil([&] { return Posted("CreditCardVoiceAuthorize").size() == 1; }, 5000));
    // The approval arrives while the interfaces stop: once the stop has
    // begun (the link then waits for the post in flight), never before it.
    std::thread stopping([&] { m_host.Stop(); });
    // The result is kept and asserted after the join. Leaving the test here would destroy a
    // running std::thread, which ends the program, and the stop would still be waiting for the
    // held answer.
    const bool stopBegan = WaitUntil([] { return g_interfaceStopEvent.IsSet(); }, 10000);
    m_processor->ReleaseHeldAnswer();
    stopping.join();
    ASSERT_TRUE(stopBegan) << "the interfaces never began to stop";
    // Nothing is settled during the stop itself; the log line below shows that the work was kept
    // instead.
    EXPECT_TRUE(Posted("CreditCardSettle").empty());
    EXPECT_NE(CServerTestProcess::Get().LogText().find("Pending reversals kept for the next start: 1"),
              std::string::npos);

    // The settlement waits for the next start, and is posted then.
    std::string error;
    ASSERT_TRUE(m_host.Start(error)) << error;
    // Moves the reversal clock past the first pause, so the test need not wait for it in real
    // time.
    CReversalClock::Advance(REVERSAL_FIRST_PAUSE_MS);
    ASSERT_TRUE(WaitUntil([&] { return Posted("CreditCardSettle").size() == 1; }, 15000));
    EXPECT_NE(Posted("CreditCardSettle")[0].find("<OriginalTransactionID>VA-TX-OFF</OriginalTransactionID>"),
              std::string::npos);
    // Its client has gone, so the approved settlement is undone.
    ASSERT_TRUE(WaitUntil([&] { return Posted("TimeOutReversal").size() == 1; }, 10000));
    EXPECT_TRUE(WaitUntil([] { return g_transactionTable.GetCount() == 0; }, 5000));
    // The clock is shared by the whole process, so the advance is taken back for the tests that
    // follow.
    CReversalClock::Reset();
    const std::string log = CServerTestProcess::Get().LogText();
    EXPECT_NE(log.find("taken over from its ending session"), std::string::npos);
    EXPECT_NE(log.find("approved by the processor"), std::string::npos);
    EXPECT_NE(log.find("because UndeliverableToClient"), std::string::npos);
}

// One client has finished a sale and the other has only logged in, so the notice must reach a
// session whether or not it has sent a request.
TEST_F(EndToEndTest, GoingOffLineTellsEveryClientAndLeavesNoEntry) {
    m_processor->QueueAnswer(Status200(Answer("CreditCardCharge", "0", "TX300")));
    auto first = LoggedIn();
    auto second = LoggedIn();
    ASSERT_TRUE(first->SendRaw(first->EncryptedRequest("LANE-6", Payload("Sale"))));
    ExpectAck(*first, "LANE-6");
    CPosFrame reply;
    ASSERT_TRUE(first->ReadFrame(reply, 15000));
    EXPECT_EQ(reply.Status(), "Approved");

    // The stop runs in a thread of its own so that the clients can read the notices while it is
    // going on.
    std::thread stopping([&] { m_host.Stop(); });
    // Each client must see the same order: the notice, the disconnect message, then the closed
    // connection. The frames for the second client wait in its socket while the first is read.
    for (CPosClient* client : {first.get(), second.get()}) {
        CPosFrame offline, disconnect;
        ASSERT_TRUE(client->ReadFrame(offline, 10000));
        EXPECT_EQ(offline.Code(), 2003);
        EXPECT_EQ(offline.Text(), "System going off line - please try again later...");
        ASSERT_TRUE(client->ReadFrame(disconnect, 3000));
        EXPECT_EQ(disconnect.Code(), 2004);
        EXPECT_EQ(disconnect.Text(), "****Disconnecting****");
        EXPECT_TRUE(client->WaitForClose(3000));
    }
    stopping.join();
    // No waiting here, unlike after a reply: once Stop has returned the table must already be
    // empty.
    EXPECT_EQ(g_transactionTable.GetCount(), 0);
}

// The requests cover the accepted and the rejected path, and parts of each secret are collected on
// the way. The log is then searched for the plain values, the key texts and the start of each
// encrypted body.
TEST_F(EndToEndTest, LogOfAWholeRunHoldsNoCardDataKeyBlockOrEncryptedBody) {
    m_processor->QueueAnswer(Status200(Answer("CreditCardCharge", "0", "TX400")));
    m_processor->QueueAnswer(Status200(Answer("CreditCardCharge", "0", "TX401")));
    auto client = LoggedIn();
    std::vector<std::string> encryptedBodies;
    // A keyed sale with its card code, a swiped sale, a version request and a
    // request whose key block is broken.
    const std::string keyed = client->EncryptedRequest("LANE-7", Payload("Sale", FS + "CVVData=4321"));
    const std::string swiped = client->EncryptedRequest(
        "LANE-8", "TStream=Transaction" + FS + "TranType=Credit" + FS + "TranCode=Sale" + FS + "MerchantID=M100" + FS +
                      "InvoiceNo=INV2" + FS + "RefNo=REF2" + FS + "Track2=5500000000000004=2612101" + FS +
                      "Purchase=3.00");
    for (const std::string& request : {keyed, swiped}) {
        ASSERT_TRUE(client->SendRaw(request));
        // The first six characters of a request are its trace text, such as LANE-7, so the loop
        // needs no list of its own.
        ExpectAck(*client, request.substr(0, 6));
        CPosFrame reply;
        ASSERT_TRUE(client->ReadFrame(reply, 15000));
        EXPECT_EQ(reply.Status(), "Approved");
        encryptedBodies.push_back(reply.body);
        // The encrypted text of a request follows the 0x02 character; 64 characters are taken and
        // the first 48 of them searched for below.
        encryptedBodies.push_back(request.substr(request.find('\x02') + 1, 64));
    }
    ASSERT_TRUE(client->SendRaw(client->EncryptedRequest("LANE-9", "TStream=Admin" + FS + "MerchantID=M100" + FS +
                                                                      "TranCode=ServerVersion")));
    CPosFrame ack, version;
    ASSERT_TRUE(client->ReadFrame(ack));
    ASSERT_TRUE(client->ReadFrame(version));
    EXPECT_EQ(version.Code(), 500000);
    encryptedBodies.push_back(version.body);
    std::string broken = client->EncryptedRequest("LANE-0", Payload("Sale"));
    // Overwrites the two characters after 0x11, where the key block begins, and leaves the length
    // unchanged, so the request is refused for its content and not for its size.
    broken.replace(broken.find('\x11') + 1, 2, "FF");
    ASSERT_TRUE(client->SendRaw(broken));
    CPosFrame rejected;
    ASSERT_TRUE(client->ReadFrame(rejected));
    EXPECT_EQ(rejected.Code(), 4011);
    // The rejected request is collected too, since an error path may log what the normal path does
    // not.
    encryptedBodies.push_back(broken.substr(broken.find('\x02') + 1, 64));
    client->Close();
    // The log is read after the stop, so that lines written while the session and the host end are
    // searched as well.
    m_host.Stop();

    const std::string log = CServerTestProcess::Get().LogText();
    // Proves that requests were logged at all; in an empty log the searches below would succeed
    // without meaning anything.
    ASSERT_NE(log.find("Request ->["), std::string::npos);
    for (const char* secret : {"4111111111111111", "5500000000000004", "=2612101", "CVVData=4321", "ExpDate=1225",
                               "Till-Pass", "Key1"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    const std::string& block = client->KeyBlockHex();
    // A piece from the middle is searched for, so the block is found even where its beginning has
    // been cut off or masked.
    EXPECT_EQ(log.find(block.substr(24, 48)), std::string::npos) << "the key block";
    const std::string publicKey = client->PublicKeyText();
    EXPECT_EQ(log.find(publicKey.substr(40, 48)), std::string::npos) << "the public key block";
    EXPECT_EQ(log.find(ToHex(client->Challenge())), std::string::npos) << "the challenge";
    for (const std::string& body : encryptedBodies)
        EXPECT_EQ(log.find(body.substr(0, 48)), std::string::npos) << "an encrypted body";
}

TEST_F(EndToEndTest, LogOfAWholeRunHoldsNoPinBlockOrKeySerialNumber) {
    // Debit, EBT, a fleet sale and a check, each approved; every PIN block
    // and serial number differs, so any one of them found in the log names
    // the line that leaked it.
    const std::vector<std::string> secrets = {"0AA6FFD20BF3C79B", "FFFF9876543210E00011", "1AAED8AB5E176874",
                                              "FFFF9876543210E00022", "2A3B4C5D6E7F8091", "FFFF9876543210E00033"};
    const std::string track = FS + "InvoiceNo=INV5" + FS + "RefNo=REF5" + FS + "Track2=4111111111111111=2512101";
    // The first three payloads use one pair each. The fleet sale sends its pair under field names
    // of its own, so masking by name must know both sets, and the check has no PIN.
    const std::vector<std::string> payloads = {
        "TStream=Transaction" + FS + "TranType=Debit" + FS + "TranCode=Sale" + FS + "MerchantID=M100" + track + FS +
            "Purchase=20.00" + FS + "PINBlock=" + secrets[0] + FS + "DervdKey=" + secrets[1],
        "TStream=Transaction" + FS + "TranType=EBT" + FS + "CardType=Foodstamp" + FS + "TranCode=Sale" + FS +
            "MerchantID=M100" + track + FS + "Purchase=15.00" + FS + "PINBlock=" + secrets[2] + FS +
            "DervdKey=" + secrets[3],
        Payload("Sale",
                FS + "DriverNumber=D7" + FS + "FleetPINBlock=" + secrets[4] + FS + "FleetDervdKey=" + secrets[5]),
        "TStream=Transaction" + FS + "TranType=CheckAuth" + FS + "TranCode=Sale" + FS + "MerchantID=M100" + FS +
            "InvoiceNo=INV6" + FS + "RefNo=REF6" + FS + "MICR=Keyed" + FS + "RoutingNo=123456789" + FS +
            "AcctNo=12345678" + FS + "SequenceNo=1234567" + FS + "StateCode=CA" + FS + "Purchase=30.00"};
    // One approval for each payload, with the ids TX50 to TX53.
    for (int i = 0; i < 4; ++i) m_processor->QueueAnswer(Status200(Answer("Charge", "0", "TX5" + std::to_string(i))));
    auto client = LoggedIn();
    for (const std::string& payload : payloads) {
        ASSERT_TRUE(client->SendRaw(client->EncryptedRequest("LANE-P", payload)));
        ExpectAck(*client, "LANE-P");
        CPosFrame reply;
        ASSERT_TRUE(client->ReadFrame(reply, 15000));
        EXPECT_EQ(reply.Status(), "Approved") << reply.text;
    }
    // The post carried them: the log is the only place they must not be.
    EXPECT_EQ(Posted("KeySerialNumber").size(), 3u);
    client->Close();
    m_host.Stop();

    const std::string log = CServerTestProcess::Get().LogText();
    // As in the test above, the log must hold request lines before the absence of a value in it
    // says anything.
    ASSERT_NE(log.find("Request ->["), std::string::npos);
    for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
