/*
 * Builds the queued reversal of a transaction and reports the reversals that are abandoned. Each
 * report first names its sale in the log and on standard error, then updates a process-wide count
 * under a lock, which also decides whether a notice is due. The pause between notices is measured
 * on the same adjustable clock as the journal's repair pause.
 */
#include "server/reversal_entry.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "foundation/shared_constants.h"
#include "platform/shell_hooks.h"
#include "server/reply_text.h"

namespace {

// One notice at most this often, counting every reversal given up so far.
constexpr std::int64_t kGivenUpNoticePauseMs = 10 * 60 * 1000;

// Allocated and never freed, so a thread still reporting while statics are destroyed finds a live
// mutex.
std::mutex& s_givenUpLock = *new std::mutex;
int s_nGivenUp = 0;
std::int64_t s_nLastNoticeMs = 0;
bool s_bNoticeShown = false;

}  // namespace

std::int64_t CReversalClock::NowMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + s_offset.load();
}

// Works on a copy, so the caller's record keeps its kind, state and attempt count.
CRequest MakeReversalEntry(CRequest request) {
    request.EmptyReplyGroup();
    request.m_strTranCode = KIND_NAME_REVERSAL;
    request.m_nKind = KIND_REVERSAL;
    request.m_nState = RS_QUEUED;
    request.m_nMode = RM_SECURE;
    request.m_nReversalAttempts += 1;
    request.m_nUnreachedTries = 0;
    request.m_nNotBeforeMs = 0;
    return request;
}

std::string DescribeSale(const CRequest& entry) {
    const std::string& amount = entry.m_strTotalAmount.empty() ? entry.m_strPurchase : entry.m_strTotalAmount;
    std::string text = "invoice " + (entry.m_strInvoiceNo.empty() ? std::string("(none)")
                                                                   : EscapeControlBytes(entry.m_strInvoiceNo));
    // Escaped after formatting, so control bytes in a field cannot split the log line.
    text += ", amount " + (amount.empty() ? std::string("(none)") : EscapeControlBytes(FormatAmount(amount)));
    if (!entry.m_strRefNo.empty()) text += ", reference " + EscapeControlBytes(entry.m_strRefNo);
    return text;
}

void ReportReversalGivenUp(const CRequest& reversal, const std::string& why) {
    const std::string line =
        "Reversal for " + DescribeSale(reversal) + " given up: " + why + ". Void that sale by hand.";
    GetLogger().Log("%s", line.c_str());
    std::fprintf(stderr, "Harvane: %s\n", line.c_str());
    std::fflush(stderr);

    int count = 0;
    {
        std::lock_guard<std::mutex> lock(s_givenUpLock);
        // Counted before the pause check: after a first notice, four silent reports and a sixth
        // past the pause, the notice says 6.
        count = ++s_nGivenUp;
        const std::int64_t now = CReversalClock::NowMs();
        // The flag is needed because the clock may start low: at 120000 ms, a last time of 0 would
        // suppress the first notice.
        if (s_bNoticeShown && now - s_nLastNoticeMs < kGivenUpNoticePauseMs) return;
        s_bNoticeShown = true;
        s_nLastNoticeMs = now;
    }
    char text[400];
    std::snprintf(text, sizeof text,
                  "%d reversal(s) given up after %d attempts since the program started. Each sale is named in the "
                  "log (\"Reversal for invoice ... given up\"): void it by hand.",
                  count, MAX_REVERSAL_ATTEMPTS);
    platform::ShowNotice(text);
}
