/*
 * Checks how events keep or lose their set state and how waiting calls wake or time out. The first
 * constructor argument chooses manual reset and the second the starting state. A manual-reset
 * event stays set through repeated waits, while a successful wait uses up an auto-reset one.
 * Helper threads set events late to show that a blocked wait wakes.
 */
#include "platform/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using platform::CEvent;

TEST(EventTest, ManualResetStaysSetUntilReset) {
    CEvent event(true);
    EXPECT_FALSE(event.TryWait());
    event.Set();
    EXPECT_TRUE(event.TryWait());
    EXPECT_TRUE(event.TryWait());
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.IsSet());
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, AutoResetIsConsumedByOneWaitButNotByAPeek) {
    CEvent event(false, true);
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.IsSet());
    EXPECT_TRUE(event.TryWait());
    EXPECT_FALSE(event.TryWait());
    event.Set();
    EXPECT_TRUE(event.Wait(10));
    EXPECT_FALSE(event.Wait(10));
}

TEST(EventTest, TimedWaitReturnsFalseAfterTheTimeout) {
    CEvent event(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(50));
    // The 5 ms of slack allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(EventTest, WaitWakesWhenAnotherThreadSets) {
    CEvent event(false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        event.Set();
    });
    // The limit is far above the 20 ms delay, so true means the Set woke the wait.
    EXPECT_TRUE(event.Wait(5000));
    setter.join();
}

TEST(EventTest, WaitAnyGivesTheLowestSetIndexAndConsumesOnlyThatOne) {
    CEvent first(false), second(false), third(false, true);
    second.Set();
    EXPECT_EQ(CEvent::WaitAny({&first, &second, &third}, 0), 1);
    EXPECT_FALSE(second.IsSet());
    EXPECT_TRUE(third.IsSet());
    // The first call used up index 1, so the still set third event is now the lowest; after that
    // nothing is left.
    EXPECT_EQ(CEvent::WaitAny({&first, &second, &third}, 0), 2);
    EXPECT_EQ(CEvent::WaitAny({&first, &second, &third}, 20), platform::kWaitTimeout);
}

TEST(EventTest, WaitAnyWakesOnALaterSet) {
    CEvent a(true), b(true);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b.Set();
    });
    EXPECT_EQ(CEvent::WaitAny({&a, &b}), 1);
    setter.join();
}
