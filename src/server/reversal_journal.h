#pragma once
// The pending-reversal journal, written ahead: before a post that could need
// a reversal goes out, the reversal it would become is on disk; before each
// reversal (or taken-over settlement) post goes out, the journal says that
// this attempt is out. So a crash at any instant leaves what must be reversed
// after the next start, and never lets one transaction get more than three
// reversal posts in all.
//
// The file, "PendingReversals.journal" (mode 0600), is a text of one record
// a line, each ending in '\n' and synced before it counts:
//
//   A <id> <kind> <attempts> <tender> <total> <purchase> <invoice> <operator>
//     <tax> <refno> <original> <trancode> <requester> <reason> <check>
//   P <id> <check>
//   R <id> <check>
//
// "A" records an entry, "P" that its post is out (for a reversal: the
// attempt it counts), "R" the end of the entry with that id. Numbers are
// decimal; every text field is upper-case hex of its bytes, "-" when empty;
// <check> is the CRC-32 (8 hex digits) of the line's bytes before the blank
// that precedes it. Only what the reversal and settlement documents and the
// retry rule need is kept: amounts, the reference and invoice numbers, the
// cashier, the attempt count. No card data, key block or trace text ever goes
// in. A line that is incomplete (the last one after a power cut) or fails its
// check is skipped, never fatal. The file is rewritten with only the live
// entries when it is opened, and emptied whenever no entry is left.
//
// At the opening, an entry whose post was out counts that post as made: a
// reversal goes on with its next attempt (none after the third), a settlement
// is taken up as its reversal and never posted again.
//
// While a line cannot be written (disk full, the file replaced or removed,
// the folder read-only), the journal is broken: what must be on disk before a
// post fails, so no such post goes out, and every later change first tries,
// at most once a second, to write the whole live set anew; once that works
// the journal serves again by itself. The operator is told once each way.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/transaction_table.h"

inline constexpr char REVERSAL_JOURNAL_FILE_NAME[] = "PendingReversals.journal";
// How often a broken journal tries to write itself anew.
inline constexpr std::int64_t JOURNAL_REPAIR_PAUSE_MS = 1000;

// The file operations the journal uses, so a test can make any one of them
// fail; each answers 0 or an errno value unless it says otherwise.
class CJournalFiles {
public:
    virtual ~CJournalFiles() = default;
    // ENOENT when there is no file.
    virtual int Read(const std::string& path, std::string& content);
    // Atomic: the old file or the new one, never half of one; mode 0600.
    virtual int Replace(const std::string& path, const std::string& content);
    // A descriptor for appending, or -errno; never through a link.
    virtual int OpenForAppend(const std::string& path);
    // What write(2) answers.
    virtual ssize_t Write(int fd, const char* data, std::size_t size);
    virtual int Sync(int fd);
    // The descriptor is still the file at the path (not replaced or removed).
    virtual bool IsFileAtPath(int fd, const std::string& path);
    virtual void CloseFile(int fd);
};

class CReversalJournal {
public:
    CReversalJournal() = default;
    CReversalJournal(const CReversalJournal&) = delete;
    CReversalJournal& operator=(const CReversalJournal&) = delete;

    // Reads and rewrites the file (once a process, or again after Close);
    // false with the file and the system's error when it cannot be read or
    // rewritten, which ends the start.
    bool Open(std::string& problem);

    // Records the entry and gives its id. Where `replaces` names a record,
    // that one ends once the new line is on disk. With `mustBeWritten` the
    // answer is 0 unless the line is on disk (nothing is kept then);
    // otherwise an entry that could not be written is kept in memory, and
    // lost at exit.
    std::uint32_t Record(const CRequest& entry, const std::string& reason, std::uint32_t replaces = 0,
                         bool mustBeWritten = false);
    // The post of this record goes out: true once that is on disk. A record
    // not in the journal (id 0, or ended) needs no mark.
    bool MarkPosted(std::uint32_t id);
    // Ends the record with this id; 0 is ignored.
    void Remove(std::uint32_t id);
    // The kind of the live record, 0 when there is none.
    int KindOf(std::uint32_t id);

    // The entries the file held when this process opened it, as queued
    // records (kind, amounts, attempts, m_nJournalId), each handed out once.
    CRequestList TakeUpLeftovers();
    // Live entries, and of them those that are in memory only.
    int GetPendingCount();
    int GetUnwrittenCount();
    bool IsBroken();

    // Lets go of the file; what is live stays in it for the next process,
    // and the next use reads it again.
    void Close();
    // Null: the real file operations.
    void SetFiles(CJournalFiles* files);

    // In the data directory, beside the key container.
    static std::string GetPath();

private:
    struct CLive {
        int kind = 0;
        std::string addLine;  // the "A" line with its check
        bool posted = false;  // its "P" line is (or is to be) in the file
        bool written = true;  // on disk as it stands here
    };
    enum class CCondition { Closed, Serving, Broken, Unusable };

    // Under m_lock from here on.
    bool EnsureOpen(std::string& problem);
    void LoadLines(const std::string& content);
    // Writes the lines: kWriteFailed, kWrittenDurably (a repair wrote the
    // whole file anew) or a ticket for AwaitSync.
    std::int64_t WriteLines(const std::string& lines, std::string& problem);
    bool Repair(std::string& problem);
    void EnterBroken(const std::string& problem);
    std::string LiveText() const;
    // What the lock holder has to tell once it has let go of the lock.
    void TellPending();
    // Without m_lock: true once the lines of the ticket are on disk. One
    // sync serves every line written before it (a group commit).
    bool AwaitSync(std::int64_t ticket, std::string& problem);
    static constexpr std::int64_t kWriteFailed = -1;
    static constexpr std::int64_t kWrittenDurably = 0;

    std::mutex m_lock;
    CJournalFiles* m_pFiles = nullptr;
    CCondition m_condition = CCondition::Closed;
    std::string m_strProblem;  // why it is unusable or broken
    // A plain number, not an owner: the file layer opens and closes it (a
    // test's layer decides how), and the journal is never destroyed, so an
    // owner's destructor would never run and its close would bypass the layer.
    int m_fd = -1;
    std::uint32_t m_nLastId = 0;
    std::int64_t m_nLastRepairMs = 0;
    std::map<std::uint32_t, CLive> m_live;
    CRequestList m_leftovers;
    // For the log at the take-up: bad lines skipped, reversals given up.
    int m_nSkipped = 0;
    std::vector<std::string> m_givenUp;
    std::vector<std::string> m_notices;  // for the operator, told outside the lock
    std::int64_t m_nWritten = 0;         // lines written, under m_lock

    // The syncs, under m_syncLock (taken after m_lock, never before it).
    std::mutex m_syncLock;
    std::condition_variable m_syncDone;
    bool m_bSyncing = false;
    std::int64_t m_nSynced = 0;      // every ticket up to it is on disk
    std::int64_t m_nSyncFailed = 0;  // tickets above m_nSynced up to it failed
    std::string m_strSyncProblem;
};

// Never destroyed: sender threads that nobody joins may still record a
// reversal while the process exits.
extern CReversalJournal& g_reversalJournal;
