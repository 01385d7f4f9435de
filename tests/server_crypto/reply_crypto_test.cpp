// Requests and replies through the real crypto service: a point-of-sale
// client's encrypted request taken in with SetRequest, and the reply to it
// decrypted again with the client's own session key.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config_store.h"
#include "foundation/crypto_service.h"
#include "foundation/logger.h"
#include "platform/cryptoapi.h"
#include "server/request.h"
#include "crypto_test_places.h"
#include "support/capi_client.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string FS = "\x1C";
const std::string STX = "\x02";
const std::string KB = "\x11";
const std::string KE = "\x12";

// Binding the reference at namespace scope runs the set-up before main, and so before the fixture
// asks for the install seed or the crypto service.
const CCryptoTestPlaces& g_places = CCryptoTestPlaces::Get();

// The last line gets its CR LF too, so an expected document ends with a line break.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// Today's log as the log thread has written it so far, from the working
// directory whichever test file's set-up chose it.
std::string TodaysLogText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return ReadFileText(LogFileName("VORNIC_LOGS", "TVK", local, false));
}

// A logged text as the file holds it: the log writes in text mode, so every
// line feed gains a carriage return, one already before it included.
std::string AsWrittenToTheLog(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // There is no look back at the previous character: "a\r\n" becomes "a\r\r\n", which is
        // what the file holds.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Waits for the log thread to write the text; false after 5 s.
bool LogShows(const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        // The log is written by another thread, so the file is read afresh on each try; 500 tries
        // with 10 ms between them make up the 5 s.
        if (TodaysLogText().find(AsWrittenToTheLog(text)) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const char kPan[] = "4111111111111111";

// Some values come back changed: the purchase of 10.00 is held as the total "1000", and terminal
// T01 is answered as 01. There is no trace field here because the trace travels in front of the
// payload in the frame.
const std::string kSalePayload = "TStream=Transaction" + FS + "MerchantID=M100" + FS + "TerminalID=T01" + FS +
                                 "TranType=Credit" + FS + "TranCode=Sale" + FS + "InvoiceNo=INV1" + FS +
                                 "RefNo=REF1" + FS + "AcctNo=" + kPan + FS + "ExpDate=1225" + FS + "Purchase=10.00";

// The answer's own values reach the client under other names: A55 becomes AuthCode, and T99
// becomes RefNo in place of the REF1 that was sent.
const std::string kApproved =
    "<?xml version=\"1.0\"?>\r\n<EFSNetResponse>\r\n  <CreditCardChargeResponse>\r\n"
    "    <ResponseCode>0</ResponseCode>\r\n    <ResultMessage>APPROVED</ResultMessage>\r\n"
    "    <ApprovalNumber>A55</ApprovalNumber>\r\n    <TransactionID>T99</TransactionID>\r\n"
    "  </CreditCardChargeResponse>\r\n</EFSNetResponse>\r\n";

// The reply document the client decrypts for kApproved on kSalePayload.
const std::string kApprovedReply = Lines({"<?xml version=\"1.0\"?>", "<RStream>", "\t<CmdResponse>",
                                          "\t\t<ResponseOrigin>Processor</ResponseOrigin>",
                                          "\t\t<TVKXReturnCode>000000</TVKXReturnCode>",
                                          "\t\t<CmdStatus>Approved</CmdStatus>",
                                          "\t\t<TextResponse>APPROVED</TextResponse>",
                                          "\t\t<UserTraceData>Lane-2</UserTraceData>", "\t</CmdResponse>",
                                          "\t<TranResponse>", "\t\t<MerchantID>M100</MerchantID>",
                                          "\t\t<TerminalID>01</TerminalID>", "\t\t<AcctNo>XXXXXXXXXXXX1111</AcctNo>",
                                          "\t\t<ExpDate>XXXX</ExpDate>", "\t\t<CardType>VISA</CardType>",
                                          "\t\t<TranCode>Sale</TranCode>", "\t\t<AuthCode>A55</AuthCode>",
                                          "\t\t<CaptureStatus>Captured</CaptureStatus>", "\t\t<RefNo>T99</RefNo>",
                                          "\t\t<InvoiceNo>INV1</InvoiceNo>", "\t\t<Amount>",
                                          "\t\t\t<Purchase>10.00</Purchase>", "\t\t\t<Authorize>10.00</Authorize>",
                                          "\t\t</Amount>", "\t</TranResponse>", "</RStream>"});

std::string EncryptFailedReply(const std::string& trace) {
    // The literal is split after \x1C because a hex escape takes in every hex digit that follows,
    // so the zeros would otherwise become part of it.
    return "\x1C" "000\x02" +
           Lines({"<?xml version=\"1.0\"?>", "<RStream>", "\t<CmdResponse>",
                  "\t\t<ResponseOrigin>Server</ResponseOrigin>", "\t\t<TVKXReturnCode>004020</TVKXReturnCode>",
                  "\t\t<CmdStatus>Error</CmdStatus>",
                  "\t\t<TextResponse>Internal Server Error! Could Not Encrypt Response CALL PROVIDER.</TextResponse>",
                  "\t\t<UserTraceData>" + trace + "</UserTraceData>", "\t</CmdResponse>", "</RStream>"}) +
           "\x03";
}

class ReplyCryptoTest : public ::testing::Test {
protected:
    // Runs once for the whole fixture, so all its tests share one running crypto service and the
    // same server key.
    static void SetUpTestSuite() {
        // The log folder of whichever working directory the program ended up in.
        std::filesystem::create_directories("VORNIC_LOGS");
        ASSERT_TRUE(g_configStore.LoadInstallSeed());
        ASSERT_TRUE(g_crypto.Initialize());
    }
    static void TearDownTestSuite() { g_crypto.Shutdown(); }

    void SetUp() override {
        // Each test gets a fresh client built from the server's public key. The assertion below
        // stops the set-up before an unusable client is asked for a key blob.
        m_client = std::make_unique<CPosCryptoClient>(CPosCryptoClient::FromPublicKeyText(g_crypto.GetPublicKeyText()));
        ASSERT_TRUE(m_client->IsValid());
        // The session key wrapped for the server, as hex text. It is what lets SetRequest recover
        // the key that encrypted the payload.
        m_keyBlock = ToHex(m_client->MakeSimpleBlob(platform::capi::CALG_RC4, m_sessionKey));
    }

    // The frame body a client sends: trace, mode '2', the encrypted payload
    // and its key block.
    std::string ClientRequest(const std::string& payload) const {
        // Encrypted bytes may take any value, including those of the separators; as hex digits
        // they cannot be mistaken for KB or KE.
        return "Lane-2" + FS + "200" + STX + ToHex(Rc4(m_sessionKey, Bytes(payload.begin(), payload.end()))) + KB +
               m_keyBlock + KE;
    }

    // The text of an encrypted reply frame, decrypted as the client does.
    std::string ClientReads(const std::string& frame) const {
        const std::string head = "\x1C" "200\x02";
        // The head is 5 bytes and the closing 0x03 one more, so 6 is the shortest frame that
        // passes, and it carries an empty text.
        if (frame.size() < head.size() + 1 || frame.compare(0, head.size(), head) != 0 || frame.back() != '\x03') {
            // A fatal assertion needs a function that returns void, so the failure is recorded and
            // an empty string goes back to the caller.
            ADD_FAILURE() << "not an encrypted frame";
            return std::string();
        }
        const std::string hex = frame.substr(head.size(), frame.size() - head.size() - 1);
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        // RC4 is its own inverse, so the function that encrypted the request also decrypts the
        // reply, starting the key stream anew from the same key.
        const Bytes plain = Rc4(m_sessionKey, FromHex(hex));
        return std::string(plain.begin(), plain.end());
    }

    std::unique_ptr<CPosCryptoClient> m_client;
    const Bytes m_sessionKey = FromHex("A1B2C3D4E5F60718293A4B5C6D7E8F90");
    std::string m_keyBlock;
};

}  // namespace

TEST_F(ReplyCryptoTest, AnEncryptedRequestIsDecryptedParsedAndAccepted) {
    CRequest r;
    const std::string request = ClientRequest(kSalePayload);
    // SetRequest returns the record itself, not a copy, which comparing the addresses shows.
    EXPECT_EQ(&r.SetRequest(request.c_str()), &r);
    EXPECT_EQ(r.m_nMode, RM_SECURE);
    EXPECT_EQ(r.m_nKind, 1);
    EXPECT_EQ(r.m_nResultCode, 1003);
    EXPECT_EQ(r.m_strUserTraceData, "Lane-2");
    EXPECT_EQ(r.m_strKeyBlock, m_keyBlock);
    EXPECT_EQ(r.m_strRequestText, kSalePayload);
    EXPECT_EQ(r.m_strAccount, kPan);
    EXPECT_EQ(r.m_strTotalAmount, "1000");
}

TEST_F(ReplyCryptoTest, AnEncryptedRequestThatFailsValidationIsRejectedInClear) {
    CRequest r;
    const std::string payload = "TStream=Transaction" + FS + "MerchantID=M100" + FS + "TranType=Credit";
    r.SetRequest(ClientRequest(payload).c_str());
    // The request arrived encrypted and was decrypted, as its stored text shows, yet the rejection
    // switches the record to clear mode, so the error reply carries readable text.
    EXPECT_EQ(r.m_nMode, RM_CLEAR);
    EXPECT_EQ(r.m_nKind, 0);
    EXPECT_EQ(r.m_nResultCode, 4022);
    EXPECT_EQ(r.m_strRequestText, payload);
    const std::string reply = r.SendErrorResponse();
    EXPECT_EQ(reply.substr(0, 5), "\x1C" "000\x02");
    EXPECT_NE(reply.find("<TextResponse>Invoice Number Missing.FDMS Concord</TextResponse>"), std::string::npos);
}

TEST_F(ReplyCryptoTest, AnEncryptedRequestWhoseKeyDoesNotFitIsNotParsed) {
    CRequest r;
    std::string request = ClientRequest(kSalePayload);
    // The key block is the last part before KE, so the extra digit lands in it and leaves the
    // payload as it was. The request then stops at 4011 with its merchant field still empty.
    request.insert(request.find(KE), "A");  // odd length: no key blob
    r.SetRequest(request.c_str());
    EXPECT_EQ(r.m_nMode, RM_CLEAR);
    EXPECT_EQ(r.m_nResultCode, 4011);
    EXPECT_EQ(r.m_nKind, 0);
    EXPECT_EQ(r.m_strMerchantID, "");
}

TEST_F(ReplyCryptoTest, NullAndClearRequestsNeedNoKey) {
    CRequest none;
    none.SetRequest(nullptr);
    EXPECT_EQ(none.m_nMode, RM_CLEAR);
    EXPECT_EQ(none.m_nResultCode, 4010);
    CRequest clear;
    // This is the payload that is accepted when encrypted; sent with mode "000" it is refused with
    // 4005, so the refusal is due to the mode and not to the fields.
    clear.SetRequest(("Lane-2" + FS + "000" + STX + kSalePayload).c_str());
    EXPECT_EQ(clear.m_nMode, RM_CLEAR);
    EXPECT_EQ(clear.m_nResultCode, 4005);
    EXPECT_EQ(clear.m_nKind, 0);
}

TEST_F(ReplyCryptoTest, TheApprovedReplyDecryptsWithTheClientsSessionKey) {
    CRequest r;
    r.SetRequest(ClientRequest(kSalePayload).c_str());
    ASSERT_EQ(r.m_nMode, RM_SECURE);
    r.m_strRequester = "127.0.0.1:5001";
    // The table's copy answers: the key block travels with the record.
    CRequest stored = r;
    stored.m_nState = RS_RESPONSE_RECEIVED;
    stored.m_strProcessorResponse = kApproved;
    stored.ProcessProcessorResponse();
    EXPECT_EQ(stored.m_nMode, RM_SECURE);
    EXPECT_TRUE(stored.m_bApproved);
    EXPECT_EQ(ClientReads(stored.GetReply()), kApprovedReply);
    // The log holds the reply document in plain text, before encryption and without the frame
    // around it.
    EXPECT_TRUE(LogShows("Response Built [" + kApprovedReply + "] for 127.0.0.1:5001"));
    // Masked in the reply, so masked in the log too.
    EXPECT_EQ(TodaysLogText().find(kPan), std::string::npos);
}

TEST_F(ReplyCryptoTest, FinishResponseEncryptsTheRecordsOwnReplyAndIgnoresTheDocument) {
    CRequest r;
    r.SetRequest(ClientRequest(kSalePayload).c_str());
    r.m_strProcessorResponse = kApproved;
    // This step fills the record from the processor's answer without building the frame;
    // FinishResponse then has the result it needs for the reply.
    ASSERT_TRUE(r.ApplyProcessorResponse());
    const std::string reply = r.FinishResponse("ignored");
    // The frame is both returned and kept in the record, so either can be sent.
    EXPECT_EQ(reply, r.GetReply());
    EXPECT_EQ(ClientReads(reply), kApprovedReply);
}

TEST_F(ReplyCryptoTest, AReplyThatCannotBeEncryptedBecomesTheClear4020Reply) {
    struct Case {
        const char* name;
        std::string keyBlock;
    };
    // Two hex digits are one byte, so only the type at the start of the blob changes and the
    // length stays even.
    const std::string damaged = "FF" + m_keyBlock.substr(2);  // a blob of no known type
    // The three key blocks fail in different ways: there is nothing to decode, the hex does not
    // pair up, or it decodes to bytes that are no usable key blob.
    for (const Case& c : {Case{"empty key block", ""}, Case{"odd key block", m_keyBlock + "0"},
                          Case{"damaged key blob", damaged}}) {
        CRequest r;
        r.SetRequest(ClientRequest(kSalePayload).c_str());
        ASSERT_EQ(r.m_nMode, RM_SECURE);
        // The key block is swapped after SetRequest has accepted the request with the good one, so
        // decrypting succeeds and only encrypting the reply fails.
        r.m_strKeyBlock = c.keyBlock;
        // The case name stands in for the port, which gives each case a log line of its own to
        // look for.
        r.m_strRequester = std::string("127.0.0.1:") + c.name;
        r.m_strProcessorResponse = kApproved;
        r.ProcessProcessorResponse();
        EXPECT_EQ(r.GetReply(), EncryptFailedReply("Lane-2")) << c.name;
        EXPECT_EQ(r.m_nMode, RM_CLEAR) << c.name;
        EXPECT_EQ(r.m_nResultCode, 1003) << c.name;  // the fallback leaves the code alone
        // The sale stays approved in the record although the client is told of a server error.
        EXPECT_TRUE(r.m_bApproved) << c.name;
        // The reply was built and logged before the encryption failed.
        EXPECT_TRUE(LogShows("] for 127.0.0.1:" + std::string(c.name))) << c.name;
    }
}

TEST_F(ReplyCryptoTest, AnAnswerWithoutResultIsAnsweredInClearEvenWithAGoodKey) {
    CRequest r;
    r.SetRequest(ClientRequest(kSalePayload).c_str());
    r.m_strProcessorResponse = "<html>502 Bad Gateway</html>";
    r.ProcessProcessorResponse();
    EXPECT_EQ(r.m_nResultCode, 4001);
    // The key block is still good here, so it is the unreadable answer, not a failed encryption,
    // that turns the reply to clear.
    EXPECT_EQ(r.m_nMode, RM_CLEAR);
    EXPECT_EQ(r.GetReply().substr(0, 5), "\x1C" "000\x02");
    EXPECT_NE(r.GetReply().find("<TextResponse>Unable To Parse Concord Response.FDMS Concord</TextResponse>"),
              std::string::npos);
}

TEST_F(ReplyCryptoTest, FinishResponseByMode) {
    CRequest clear;
    // A new record starts in clear mode, where the document passed in is framed unchanged.
    EXPECT_EQ(clear.FinishResponse("<doc/>"), "\x1C" "000\x02<doc/>\x03");
    CRequest abort;
    abort.m_nMode = RM_ABORT;
    abort.m_strReply = "kept";
    // In abort mode the document is dropped and the reply already in the record is returned as it
    // stands, with no frame added.
    EXPECT_EQ(abort.FinishResponse("<doc/>"), "kept");
    EXPECT_EQ(abort.GetReply(), "kept");
}
