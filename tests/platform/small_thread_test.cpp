/*
 * Checks that a thread started through the platform layer can return stack memory it no longer
 * uses, and that other threads keep theirs. Each run recurses deeply, counts the resident pages in
 * that range, releases the unused stack, counts again and recurses once more. The results travel
 * in a struct that the test reads after the thread has finished.
 */
#include "platform/small_thread.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kDeepBytes = 96 * 1024;

// Runs 96 KiB deep and leaves the lowest address it wrote to; the sum proves
// the frames held what was written.
__attribute__((noinline)) std::uint64_t GoDeep(std::size_t left, std::uintptr_t& lowest) {
    // volatile makes the compiler perform the writes, so the pages are really touched.
    volatile unsigned char frame[4096];
    for (std::size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<unsigned char>(i + left);
    // Each deeper call overwrites this, so the deepest frame's address remains; 96 KiB in steps of
    // 4 KiB makes 24 frames.
    lowest = reinterpret_cast<std::uintptr_t>(&frame[0]);
    std::uint64_t sum = frame[left % sizeof frame];
    if (left > sizeof frame) sum += GoDeep(left - sizeof frame, lowest);
    return sum + frame[0];
}

std::uint64_t ExpectedSum(std::size_t left) {
    std::uint64_t sum = 0;
    for (;;) {
        sum += static_cast<unsigned char>(left % 4096 + left) + static_cast<unsigned char>(left);
        if (left <= 4096) return sum;
        left -= 4096;
    }
}

// How many of the pages from `low` up to `high` are in memory.
std::size_t ResidentPages(std::uintptr_t low, std::uintptr_t high) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // mincore needs a page-aligned start. With 4096-byte pages, 0x1234 to 0x3000 becomes 0x1000 to
    // 0x3000, two pages.
    const std::uintptr_t start = low / page * page;
    const std::size_t count = (high - start + page - 1) / page;
    std::vector<unsigned char> resident(count);
    // A failed query must not pass for zero resident pages.
    if (::mincore(reinterpret_cast<void*>(start), count * page, resident.data()) != 0) return SIZE_MAX;
    std::size_t in = 0;
    for (unsigned char r : resident) in += r & 1;
    return in;
}

struct CDeepRun {
    std::uint64_t firstSum = 0, secondSum = 0;
    std::size_t residentBefore = 0, residentAfter = 0, pages = 0;
};

// Goes deep, gives the stack back, and goes deep again on the same pages.
void RunDeepTwice(CDeepRun& run) {
    std::uintptr_t lowest = 0;
    run.firstSum = GoDeep(kDeepBytes, lowest);
    // The pages well below this frame, where the deep calls ran.
    const std::uintptr_t high = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - 32 * 1024;
    run.pages = (high - lowest) / static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    run.residentBefore = ResidentPages(lowest, high);
    platform::ReleaseUnusedStack();
    run.residentAfter = ResidentPages(lowest, high);
    run.secondSum = GoDeep(kDeepBytes, lowest);
}

TEST(SmallThreadTest, AThreadOfOursGivesBackTheStackBelowItsDepthAndRunsDeepAgain) {
    CDeepRun detachedRun, joinedRun;
    std::atomic<bool> done{false};
    ASSERT_TRUE(platform::StartDetachedThread([&] {
        RunDeepTwice(detachedRun);
        // Stored last: once the test sees true, the results are complete and the thread no longer
        // touches the captured locals.
        done.store(true);
    }));
    platform::CSmallThread joined;
    ASSERT_TRUE(joined.Start([&] { RunDeepTwice(joinedRun); }));
    joined.Join();
    while (!done.load()) std::this_thread::yield();

    for (const CDeepRun* run : {&detachedRun, &joinedRun}) {
        EXPECT_EQ(run->firstSum, ExpectedSum(kDeepBytes));
        EXPECT_EQ(run->secondSum, run->firstSum);
        // Keeps the page checks from passing on an empty range.
        ASSERT_GT(run->pages, 8u);
        // run->pages is rounded down while the count includes partly covered pages, so it may be
        // larger.
        EXPECT_GE(run->residentBefore, run->pages);
        EXPECT_EQ(run->residentAfter, 0u);
    }
}

TEST(SmallThreadTest, AnyOtherThreadKeepsItsStack) {
    CDeepRun run;
    std::thread other([&] { RunDeepTwice(run); });
    other.join();
    EXPECT_EQ(run.secondSum, run.firstSum);
    ASSERT_GT(run.pages, 8u);
    EXPECT_EQ(run.residentAfter, run.residentBefore);
    EXPECT_GE(run.residentAfter, run.pages);
}

}  // namespace
