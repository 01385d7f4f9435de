/*
 * Checks the rules of the HTTP session, connection and request classes without any network
 * traffic. Settings flow from the session into a connection when it connects, and a request is
 * opened on that connection; a failing step returns false and leaves its reason in
 * GetLastInternetError.
 */
#include "platform/http_session.h"

#include <gtest/gtest.h>

#include "platform/error_texts.h"

namespace {

TEST(HttpSessionTest, AClosedSessionTakesNoOptionsAndGivesNoSettings) {
    platform::CHttpSession session;
    platform::CHttpSessionSettings settings;
    EXPECT_FALSE(session.IsOpen());
    EXPECT_FALSE(session.SetReceiveTimeout(1000));
    EXPECT_EQ(platform::GetLastInternetError(), platform::ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_FALSE(session.GetSettings(settings));

    platform::CHttpConnection connection;
    // The failure passes down the chain: a closed session gives no connection, and the unconnected
    // object then gives no request, both with the same code.
    EXPECT_FALSE(connection.Connect(session, "localhost", 443));
    EXPECT_EQ(platform::GetLastInternetError(), platform::ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    platform::CHttpRequest request;
    EXPECT_FALSE(request.Open(connection, "POST", "EFSNet.dll", "HTTP/1.0"));
    EXPECT_EQ(platform::GetLastInternetError(), platform::ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
}

TEST(HttpSessionTest, AnOpenedSessionStartsWithTheProcessorBoundsAndKeepsWhatIsSet) {
    platform::CHttpSession session;
    ASSERT_TRUE(session.Open());
    platform::CHttpSessionSettings settings;
    ASSERT_TRUE(session.GetSettings(settings));
    EXPECT_EQ(settings.receiveTimeoutMs, 23500u);
    EXPECT_EQ(settings.sendTimeoutMs, 23500u);

    EXPECT_TRUE(session.SetReceiveTimeout(700));
    EXPECT_TRUE(session.SetSendTimeout(900));
    // No bound at all is not a bound the program accepts.
    EXPECT_FALSE(session.SetSendTimeout(0));
    EXPECT_EQ(platform::GetLastInternetError(), platform::ERROR_INTERNET_INVALID_OPTION);
    // The refused 0 must leave the earlier 900 in place.
    ASSERT_TRUE(session.GetSettings(settings));
    EXPECT_EQ(settings.receiveTimeoutMs, 700u);
    EXPECT_EQ(settings.sendTimeoutMs, 900u);

    // A connection keeps the settings it was made with.
    platform::CHttpConnection connection;
    ASSERT_TRUE(connection.Connect(session, "localhost", 443));
    // Closed before the request is opened, to show that the connection no longer needs the
    // session.
    session.Close();
    EXPECT_EQ(connection.Settings().receiveTimeoutMs, 700u);
    platform::CHttpRequest request;
    EXPECT_TRUE(request.Open(connection, "POST", "EFSNet.dll", "HTTP/1.0"));
    // Method and version are checked separately: GET fails with HTTP/1.0, and POST fails with
    // HTTP/2.
    EXPECT_FALSE(request.Open(connection, "GET", "EFSNet.dll", "HTTP/1.0"));
    EXPECT_EQ(platform::GetLastInternetError(), platform::ERROR_INTERNET_INVALID_OPTION);
    EXPECT_FALSE(request.Open(connection, "POST", "EFSNet.dll", "HTTP/2"));
}

}  // namespace
