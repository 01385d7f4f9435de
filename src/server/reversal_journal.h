#pragma once
// The pending-reversal journal: every reversal the worker still owes the
// processor (and every voice-authorisation settlement that a session had to
// leave behind) is written to a file in the data directory before it counts,
// so a stop, a crash or a power cut loses none of them. The next start takes
// them up again.
//
// The file, "PendingReversals.journal" (mode 0600), is a text of one record
// a line, each ending in '\n' and written and synced on its own:
//
//   A <id> <kind> <attempts> <tender> <total> <purchase> <invoice> <operator>
//     <tax> <refno> <original> <trancode> <requester> <reason> <check>
//   R <id> <check>
//
// "A" records an entry, "R" the end of the entry with that id. Numbers are
// decimal; every text field is upper-case hex of its bytes, "-" when empty;
// <check> is the CRC-32 (8 hex digits) of the line's bytes before the blank
// that precedes it. Only what the reversal and settlement documents and the
// retry rule need is kept: amounts, the reference and invoice numbers, the
// cashier, the attempt count. No card data, key block or trace text ever goes
// in. A line that is incomplete (the last one after a power cut) or fails its
// check is skipped, never fatal. The file is rewritten with only the live
// entries when it is opened, and emptied whenever no entry is left.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "server/transaction_table.h"

inline constexpr char REVERSAL_JOURNAL_FILE_NAME[] = "PendingReversals.journal";

class CReversalJournal {
public:
    CReversalJournal() = default;
    CReversalJournal(const CReversalJournal&) = delete;
    CReversalJournal& operator=(const CReversalJournal&) = delete;

    // Writes the entry's record and gives its id; 0 when it could not be
    // written (the entry then lives in memory only; the failure is logged).
    std::uint32_t Record(const CRequest& entry, const std::string& reason);
    // Ends the record with this id; 0 is ignored.
    void Remove(std::uint32_t id);
    // The entries the file held when this process opened it, as queued
    // records (kind, amounts, attempts, m_nJournalId), each handed out once.
    CRequestList TakeUpLeftovers();
    // Entries recorded and not yet removed.
    int GetPendingCount();
    // Lets go of the file; what is live stays in it for the next process,
    // and the next use reads it again.
    void Close();

    // In the data directory, beside the key container.
    static std::string GetPath();

private:
    // Under m_lock; opens and compacts the file on first use.
    bool EnsureOpen(std::string& problem);
    bool AppendLine(const std::string& line, std::string& problem);

    std::mutex m_lock;
    bool m_bOpened = false;  // tried in this process (successfully or not)
    int m_fd = -1;
    std::uint32_t m_nLastId = 0;
    int m_nSkipped = 0;  // bad lines found at the opening, for the start's log
    bool m_bTornWrite = false;  // the last append stopped part-way
    // Live records by id, as their "A" lines.
    std::map<std::uint32_t, std::string> m_live;
    CRequestList m_leftovers;
};

// Never destroyed: sender threads that nobody joins may still record a
// reversal while the process exits.
extern CReversalJournal& g_reversalJournal;
