#pragma once
// What the reversal worker and the pending-reversal journal both need: the
// retry rule, the clock its pauses are measured in, how a transaction becomes
// its reversal, and the operator's record of a reversal given up.

#include <atomic>
#include <cstdint>
#include <string>

#include "server/request.h"

// A transaction gets at most this many reversals.
inline constexpr int MAX_REVERSAL_ATTEMPTS = 3;

// The monotonic milliseconds the retry pauses are measured in; tests move it
// on instead of waiting minutes.
class CReversalClock {
public:
    static std::int64_t NowMs();
    static void Advance(std::int64_t ms) { s_offset.fetch_add(ms); }
    static void Reset() { s_offset.store(0); }

private:
    static inline std::atomic<std::int64_t> s_offset{0};
};

// The reversal entry of `request`: kind 50, "Reversal", queued, secure, one
// attempt more, the reply group emptied.
CRequest MakeReversalEntry(CRequest request);

// How the store finds the sale of a reversal: its invoice, its amount as
// money and, where the record holds it, the processor's reference.
std::string DescribeSale(const CRequest& entry);

// A reversal that will not be tried again leaves an approved sale at the
// processor: one log line and one line on standard error name the sale, so
// the store can void it by hand, and the operator's notice counts them
// (at most one a few minutes, since an outage gives up thousands). `why`
// says what ended it.
void ReportReversalGivenUp(const CRequest& reversal, const std::string& why);
