// Threads that are not joined (sender threads, sessions the exit could not
// wait for) may still run while the process ends its static objects: the
// tables and services they read must still be there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "foundation/crypto_service.h"
#include "platform/error_texts.h"
#include "server/request.h"
#include "server/result_codes.h"

namespace {

TEST(ProcessExitTest, AThreadStillRunningAtExitFindsItsTablesAndServices) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread([] {
                for (;;) {
                    // An error reply reads the result-code texts, a failed
                    // post the program's error texts, a login the crypto
                    // service's lock and the crypto library's own state.
                    CRequest request;
                    request.m_nResultCode = RESULT_TIMEOUT;
                    request.SendErrorResponse();
                    platform::SystemErrorText(platform::ERROR_INTERNET_TIMEOUT);
                    std::uint8_t block[16] = {};
                    std::uint32_t length = sizeof block;
                    g_crypto.EncryptChallenge(block, &length, sizeof block);
                }
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
