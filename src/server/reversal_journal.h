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
// "A" records an entry; a later "A" line of the same id takes its place in
// the same single write (a time-out's reversal over the one written ahead,
// the next attempt over the last), and drops its "P" mark. "P" says that the
// post of the entry is out (for a reversal: the attempt it counts). An entry
// ends in place: the check of each of its "A" lines is overwritten with
// "--------", which needs no new room on the disk, so an entry that was
// answered can always be ended, full disk or not. ("R", the end as a line of
// its own, is what earlier files hold; it is still read.) Numbers are
// decimal; every text field is upper-case hex of its bytes, "-" when empty;
// <check> is the CRC-32 (8 hex digits) of the line's bytes before the blank
// that precedes it. Only what the reversal and settlement documents and the
// retry rule need is kept: amounts, the reference and invoice numbers, the
// cashier, the attempt count. No card data, key block or trace text ever goes
// in. A line that is incomplete (the last one after a power cut) or fails its
// check is skipped, never fatal.
//
// The file is rewritten with only the live entries when it is opened, emptied
// whenever no entry is left, and compacted (rewritten the same way, by
// CompactIfDue, off the posts' path) once its ended lines pass a threshold.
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

// What the file says, read line by line (in the source).
struct CParsedJournal;

inline constexpr char REVERSAL_JOURNAL_FILE_NAME[] = "PendingReversals.journal";
// How often a broken journal tries to write itself anew.
inline constexpr std::int64_t JOURNAL_REPAIR_PAUSE_MS = 1000;
// Ended lines beyond this many bytes (and beyond four times the live set)
// make the journal due for a compaction.
inline constexpr std::int64_t JOURNAL_COMPACT_DEAD_BYTES = 64 * 1024;

// The file operations the journal uses, every one of them, so a test can make
// any one fail, or see which writes a completed sync covers. Each answers 0
// or an errno value unless it says otherwise.
class CJournalFiles {
public:
    virtual ~CJournalFiles() = default;
    // ENOENT when there is no file.
    virtual int Read(const std::string& path, std::string& content);
    // A new private file beside `path` named `path` + "." + 8 letters, its
    // name in `temp`: a descriptor for writing at offsets (no O_APPEND: an
    // end is written in place), or -errno. The journal's file is always one
    // of these, renamed into place.
    virtual int CreateTemporary(const std::string& path, std::string& temp);
    // What pwrite(2) answers.
    virtual ssize_t WriteAt(int fd, const char* data, std::size_t size, off_t offset);
    virtual int Sync(int fd);
    virtual int Truncate(int fd, off_t size);
    virtual int Rename(const std::string& from, const std::string& to);
    virtual int RemoveFile(const std::string& path);
    // Flushes the folder's entries (a rename in it).
    virtual int SyncFolder(const std::string& folder);
    // The descriptor is still the file at the path (not replaced or removed).
    virtual bool IsFileAtPath(int fd, const std::string& path);
    // A second descriptor of the same file, or -errno.
    virtual int Duplicate(int fd);
    virtual void CloseFile(int fd);
};

// Whether a record may be kept in memory when it cannot be written.
enum class CWriteRule {
    KeepInMemory,  // kept, and lost at exit unless a repair writes it
    MustBeOnDisk,  // what a post needs before it goes out: nothing kept then
};

// What a stop leaves for the next start.
struct CJournalLeftover {
    int takenUpNextStart = 0;  // what the file holds, as far as it is known
    int onlyInMemory = 0;      // never written: lost at exit
    // Ended here, but the end is not on disk: the next start reverses them.
    std::vector<std::string> endedButNotOnDisk;  // each sale as DescribeSale says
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

    // Records the entry and gives its id. Where `replaces` names a live
    // record, the entry takes its place under its id in one line, which ends
    // the old one once it is on disk; until then the old one stands. With
    // MustBeOnDisk the answer is 0 unless the line is on disk (the old record
    // is left as it was then).
    std::uint32_t Record(const CRequest& entry, const std::string& reason, std::uint32_t replaces = 0,
                         CWriteRule rule = CWriteRule::KeepInMemory);
    // The post of this record goes out: true once that is on disk. A record
    // not in the journal (id 0, or ended) needs no mark.
    bool MarkPosted(std::uint32_t id);
    // Ends the record with this id (0 is ignored): true once nothing of it is
    // left on disk for the next start to take up. An end that cannot be made
    // durable now is tried again by every later change and at the stop.
    bool Remove(std::uint32_t id);
    // The kind of the live record, 0 when there is none.
    int KindOf(std::uint32_t id);

    // Rewrites the file with the live set once its ended lines pass the
    // threshold; the reversal worker calls it on its passes. A compaction
    // that fails leaves the journal serving from the file it has.
    void CompactIfDue();
    void SetCompactThreshold(std::int64_t bytes);

    // The entries the file held when this process opened it, as queued
    // records (kind, amounts, attempts, m_nJournalId), each handed out once.
    CRequestList TakeUpLeftovers();
    // Live entries, and of them those that are in memory only.
    int GetPendingCount();
    int GetUnwrittenCount();
    bool IsBroken();
    // The journal's size on disk as this process wrote it.
    std::int64_t GetFileSize();

    // At the end of a stop: one more try to write what is not on disk, then
    // what the next start will find.
    CJournalLeftover PrepareForExit();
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
        std::string addLine;  // the latest "A" line with its check
        std::vector<off_t> checksAt;  // where each of its "A" lines' checks stands in the file
        bool posted = false;   // its "P" line is (or is to be) in the file
        bool written = true;   // on disk as it stands here
        bool onDisk = true;    // some line of it is on disk: the next start takes it up
        bool ended = false;    // ended here, but the end is not yet on disk
        // The ticket whose sync puts the end on disk; 0 while none is out (a
        // sync that failed leaves it to a repair or a retry of its own).
        std::int64_t endTicket = 0;
    };
    enum class CCondition { Closed, Serving, Broken, Unusable };

    // Under m_lock from here on.
    bool EnsureOpen(std::string& problem);
    // The restart's rules over what the file held: a post that was out
    // counts as made. Fills the live set, the leftovers and the given-up.
    void RecoverRecords(CParsedJournal& parsed);
    // Writes the whole live set into a new file put in the journal's place;
    // 0 or an errno value. With `syncFolder` off, the rename's own sync is
    // left to the next syncer.
    int Rewrite(bool syncFolder);
    // Appends a line at the end of the file: kWriteFailed, kWrittenDurably
    // (a repair wrote the whole file anew) or a ticket for AwaitSync. Where
    // the line was put is in `at`, -1 when nowhere.
    std::int64_t Append(const std::string& line, std::string& problem, off_t& at);
    // Overwrites the checks of the record's lines in place: a ticket, or
    // kWriteFailed.
    std::int64_t EndInPlace(CLive& live, std::string& problem);
    bool Repair(std::string& problem, bool now = false);
    void EnterBroken(const std::string& problem);
    bool CanWriteInPlace();
    // Drops the records whose end the ticket's sync put on disk.
    void DropEndedUpTo(std::int64_t ticket);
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
    off_t m_nFileSize = 0;      // where the next line goes
    off_t m_nCompactAfter = 0;  // ended bytes that make a compaction due
    std::int64_t m_nCompactThreshold = JOURNAL_COMPACT_DEAD_BYTES;
    bool m_bFolderSyncOwed = false;  // a rename whose entry is not yet on disk
    std::uint32_t m_nLastId = 0;
    std::int64_t m_nLastRepairMs = 0;
    std::map<std::uint32_t, CLive> m_live;
    CRequestList m_leftovers;
    // For the log at the take-up: bad lines skipped, reversals given up.
    int m_nSkipped = 0;
    CRequestList m_givenUp;
    std::vector<std::string> m_notices;  // for the operator, told outside the lock
    std::int64_t m_nWritten = 0;         // writes made, under m_lock; never reset

    // The syncs, under m_syncLock (taken after m_lock, never before it).
    // The counters only rise: a sync that ends after a Close still counts
    // writes of the file it synced, never of a later one.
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
