/*
 * Exercises CInFlightRegistry, which hands out numeric ids through Register and takes them back
 * through Release, first on one thread and then on several. The tests pin down the sequence (from
 * 1 up to 999999, then 1 again), the count of ids still held, and the refusal value 0 returned
 * while g_interfaceStopEvent is set. That event is global state shared by the tests, whereas the
 * registry belongs to the fixture, so expected ids can be written as literals.
 */
#include "server/in_flight_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "foundation/interface_stop.h"
#include "support/wait.h"

namespace {

class InFlightRegistryTest : public ::testing::Test {
protected:
    // Reset on both sides of a test, since a stop left set would make the next test's
    // registrations return 0.
    void SetUp() override { g_interfaceStopEvent.Reset(); }
    void TearDown() override { g_interfaceStopEvent.Reset(); }

    CInFlightRegistry m_registry;
};

}  // namespace

TEST_F(InFlightRegistryTest, IdsCountUpFromOneAndReleaseTakesOneOccurrenceEach) {
    EXPECT_EQ(m_registry.Register(), 1u);
    EXPECT_EQ(m_registry.Register(), 2u);
    EXPECT_EQ(m_registry.Register(), 3u);
    EXPECT_EQ(m_registry.GetCount(), 3);

    EXPECT_TRUE(m_registry.Release(2));
    EXPECT_FALSE(m_registry.Release(2));
    EXPECT_FALSE(m_registry.Release(42));
    EXPECT_EQ(m_registry.GetCount(), 2);
    // A released id is not given again: the sequence goes on.
    EXPECT_EQ(m_registry.Register(), 4u);

    // Clear drops the held ids 1, 3 and 4 but leaves the sequence alone, so the next id is 5, not
    // 1.
    m_registry.Clear();
    EXPECT_EQ(m_registry.GetCount(), 0);
    EXPECT_FALSE(m_registry.Release(1));
    EXPECT_EQ(m_registry.Register(), 5u);
}

TEST_F(InFlightRegistryTest, AfterId999999ComesOneNeverZeroOrAMillion) {
    std::uint32_t id = 0;
    for (int i = 0; i < 999999; ++i) {
        id = m_registry.Register();
        // Releasing at once keeps the registry empty, so id 1 is free again when the sequence
        // wraps. ASSERT ends the test at the first failure instead of reporting up to 999999 of
        // them.
        ASSERT_TRUE(m_registry.Release(id));
    }
    EXPECT_EQ(id, 999999u);
    EXPECT_EQ(m_registry.Register(), 1u);
    EXPECT_EQ(m_registry.Register(), 2u);
    EXPECT_EQ(m_registry.GetCount(), 2);
}

TEST_F(InFlightRegistryTest, WhileTheInterfacesStopNoIdIsGivenAndNoneIsUsedUp) {
    ASSERT_EQ(m_registry.Register(), 1u);
    g_interfaceStopEvent.Set();
    EXPECT_EQ(m_registry.Register(), 0u);
    EXPECT_EQ(m_registry.Register(), 0u);
    EXPECT_EQ(m_registry.GetCount(), 1);
    // Posts already under way still release theirs.
    EXPECT_TRUE(m_registry.Release(1));

    g_interfaceStopEvent.Reset();
    // The two refused calls did not advance the sequence: 1 was given before the stop, so 2
    // follows.
    EXPECT_EQ(m_registry.Register(), 2u);
    EXPECT_EQ(m_registry.GetCount(), 1);
}

TEST_F(InFlightRegistryTest, ManySenderThreadsGetDistinctIdsAndReleaseThemAll) {
    constexpr int kThreads = 8;
    constexpr int kPostsEach = 3000;
    std::vector<std::vector<std::uint32_t>> given(kThreads);
    std::vector<int> failedReleases(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own slot t, and both vectors are sized before the threads
        // start, so the results need no lock.
        threads.emplace_back([this, t, &given, &failedReleases] {
            std::vector<std::uint32_t> held;
            for (int i = 0; i < kPostsEach; ++i) {
                held.push_back(m_registry.Register());
                given[t].push_back(held.back());
                // Release in bursts, so ids are held across other threads' registrations.
                if (held.size() == 7) {
                    for (const auto id : held) failedReleases[t] += m_registry.Release(id) ? 0 : 1;
                    held.clear();
                }
                (void)m_registry.GetCount();
            }
            // 3000 is 428 bursts of 7 plus 4, so four ids are still held here.
            for (const auto id : held) failedReleases[t] += m_registry.Release(id) ? 0 : 1;
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::uint32_t> all;
    for (const auto& ids : given) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPostsEach));
    EXPECT_EQ(all.count(0u), 0u);
    // With 24000 distinct ids, no 0 and a maximum of 24000, the ids are exactly 1 to 24000,
    // without gaps.
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint32_t>(kThreads * kPostsEach));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failedReleases[t], 0) << "thread " << t;
    EXPECT_EQ(m_registry.GetCount(), 0);
}

TEST_F(InFlightRegistryTest, AStopDuringConcurrentRegistrationsRefusesEveryLaterOne) {
    constexpr int kThreads = 4;
    std::vector<int> refusedThenGiven(kThreads, 0);
    std::atomic<int> registering{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &refusedThenGiven, &registering] {
            bool refused = false;
            for (int i = 0; i < 20000; ++i) {
                const std::uint32_t id = m_registry.Register();
                // Counted after the first Register returns, so the stop cannot precede any
                // thread's first id.
                if (i == 0) ++registering;
                if (id == 0) {
                    refused = true;
                } else {
                    // Once the stop is seen it must hold: the event is never cleared here.
                    if (refused) ++refusedThenGiven[t];
                    m_registry.Release(id);
                }
            }
        });
    }
    // The stop comes once every thread registers.
    EXPECT_TRUE(WaitUntil([&registering] { return registering.load() == kThreads; }, 5000));
    // A timed-out wait only records a failure, so the threads are still joined; destroying a
    // joinable std::thread would terminate the process.
    g_interfaceStopEvent.Set();
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(refusedThenGiven[t], 0);
    EXPECT_EQ(m_registry.Register(), 0u);
    EXPECT_EQ(m_registry.GetCount(), 0);
}
