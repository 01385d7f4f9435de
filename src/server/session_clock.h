#pragma once
// The wall clock of the client sessions' long deadlines (the idle hour, the
// wait for pending entries). Tests move it forward instead of waiting.

#include <atomic>
#include <cstdint>
#include <ctime>

class CSessionClock {
public:
    // Seconds, as time() gives them, plus whatever a test has added.
    static std::time_t Now() { return std::time(nullptr) + static_cast<std::time_t>(s_offset.load()); }
    static void Advance(std::int64_t seconds) { s_offset.fetch_add(seconds); }
    static void Reset() { s_offset.store(0); }

private:
    static inline std::atomic<std::int64_t> s_offset{0};
};
