#pragma once
// A 32-bit millisecond tick, as the waits of the network classes count time.
// It wraps about every 49.7 days; callers take differences unsigned.

#include <cstdint>

namespace platform {

std::uint32_t GetTickCount();

// Milliseconds from `start` to `now`, correct across one wrap of the tick.
inline std::uint32_t TickDifference(std::uint32_t now, std::uint32_t start) { return now - start; }

// Moves the tick by a fixed amount so that a wrap can be made to happen during
// a wait; 0 in the product.
void SetTickOffset(std::uint32_t offset);

}  // namespace platform
