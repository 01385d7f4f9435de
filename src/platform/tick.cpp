/*
 * Derives a wrapping 32-bit millisecond count from the steady clock, so that setting the wall
 * clock does not disturb a wait, and adds one process-wide offset that each store replaces.
 */
#include "platform/tick.h"

#include <atomic>
#include <chrono>

namespace platform {
namespace {
std::atomic<std::uint32_t> g_tickOffset{0};
}

std::uint32_t GetTickCount() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Truncation to 32 bits is the wrap itself.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms)) + g_tickOffset.load(std::memory_order_relaxed);
}

void SetTickOffset(std::uint32_t offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }

}  // namespace platform
