/*
 * Gives each test a freshly started server and hands out clients connected or logged in to it.
 * SetUp writes the parameters and starts the crypto before the server starts, and the password it
 * writes is the one LoggedIn sends. TearDown undoes any clock change a test made.
 */
#pragma once
// What the session tests share: a listener on port 9000 in the test's own
// network, point-of-sale clients that log in to it, and payloads.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/client_server.h"
#include "server/session_clock.h"
#include "server/transaction_table.h"
#include "support/pos_client.h"
#include "support/server_process.h"
#include "support/wait.h"

// Being a std::string, it lets a literal on either side be joined with +.
inline const std::string FS = "\x1C";

// There is no separator at the end, so a test adds a field by appending FS and then the field.
inline std::string CreditSalePayload(const std::string& purchase = "10.00") {
    return "TStream=Transaction" + FS + "TranType=Credit" + FS + "TranCode=Sale" + FS + "MerchantID=M100" + FS +
           "InvoiceNo=INV1" + FS + "RefNo=REF1" + FS + "AcctNo=4111111111111111" + FS + "ExpDate=1225" + FS +
           "Purchase=" + purchase;
}

inline std::string ServerVersionPayload() {
    return "TStream=Admin" + FS + "MerchantID=M100" + FS + "TranCode=ServerVersion";
}

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NETWORK();
        CServerTestProcess::Get().WriteParameters("localhost", m_usePassword, m_password);
        ASSERT_TRUE(CServerTestProcess::Get().StartCrypto());
        m_server = std::make_unique<CClientServer>();
        ASSERT_EQ(m_server->Start(), 0);
    }

    void TearDown() override {
        // The server goes first, so it does not see the clock jump back.
        m_server.reset();
        CSessionClock::Reset();
    }

    std::unique_ptr<CPosClient> Connected() {
        auto client = std::make_unique<CPosClient>(CServerTestProcess::Secrets());
        std::string error;
        // ASSERT macros need a void function; after a failed EXPECT the caller still gets a
        // non-null client.
        EXPECT_TRUE(client->Connect(CLIENT_PORT, error)) << error;
        return client;
    }

    std::unique_ptr<CPosClient> LoggedIn() {
        auto client = Connected();
        CPosFrame result;
        EXPECT_TRUE(client->Login(m_password, &result)) << result.text;
        return client;
    }

    // A test class that wants other login settings must set these before SetUp runs.
    bool m_usePassword = false;
    std::string m_password;
    std::unique_ptr<CClientServer> m_server;
};
