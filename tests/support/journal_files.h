#pragma once
// The journal's real file operations, each of which a test can make fail,
// with a record of what a crash would leave: what every completed sync
// covers (the bytes a file held when its sync began) and which names a
// folder sync made durable. A test can also stop the disk after any write,
// as a kill there would: that write is made (whole or torn), nothing after it.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/reversal_journal.h"

class CTestJournalFiles : public CJournalFiles {
public:
    // Faults, each until Heal.
    std::atomic<int> readError{0};
    std::atomic<int> createError{0};  // a new file (the rewrite's) cannot be made
    std::atomic<int> renameError{0};
    std::atomic<int> writeError{0};   // every write fails with it
    std::atomic<int> syncError{0};
    // A full disk: no byte past a file's end can be written (ENOSPC), while
    // bytes already in a file can still be overwritten.
    std::atomic<bool> full{false};
    std::size_t shortBy = 0;  // the next write stops this many bytes short, then the disk is full
    std::atomic<int> syncDelayMs{0};

    // The disk stops after this many writes from now (0: never): that write
    // is made, half of it when `torn`, and every operation after it fails.
    void StopAfterWrites(int writes, bool torn);
    bool Stopped() const { return m_bStopped; }
    int Writes() const { return m_nWrites; }
    int Syncs() const { return m_nSyncs; }
    int Renames() const { return m_nRenames; }

    // The next Sync waits in the layer until ReleaseSync; WaitForHeldSync
    // returns once one waits there.
    void HoldNextSync();
    bool WaitForHeldSync(int timeoutMs);
    void ReleaseSync();

    // What the file at `path` holds after a power cut now: the bytes its
    // last completed sync covered, under the name a folder sync made
    // durable; with `tornTail`, also half of what was written past them at
    // its end. Empty when no durable name holds a file.
    std::string CrashImage(const std::string& path, bool tornTail = false);
    // Forgets the model (a new process starts on the files as they are).
    void ForgetModel();
    void Heal();

    int Read(const std::string& path, std::string& content) override;
    int CreateTemporary(const std::string& path, std::string& temp) override;
    ssize_t WriteAt(int fd, const char* data, std::size_t size, off_t offset) override;
    int Sync(int fd) override;
    int Truncate(int fd, off_t size) override;
    int Rename(const std::string& from, const std::string& to) override;
    int RemoveFile(const std::string& path) override;
    int SyncFolder(const std::string& folder) override;
    int Duplicate(int fd) override;
    void CloseFile(int fd) override;

private:
    struct CFile {
        std::string current;
        std::string durable;
    };
    using CFilePtr = std::shared_ptr<CFile>;
    // Under m_lock.
    CFilePtr Known(const std::string& path);
    bool Down(int& error);

    std::mutex m_lock;
    std::map<int, CFilePtr> m_byFd;
    std::map<std::string, CFilePtr> m_names;         // as the folder lists them now
    std::map<std::string, CFilePtr> m_durableNames;  // as a power cut would leave them
    std::atomic<int> m_nWrites{0};
    std::atomic<int> m_nSyncs{0};
    std::atomic<int> m_nRenames{0};
    int m_nStopAt = 0;
    bool m_bTorn = false;
    std::atomic<bool> m_bStopped{false};
    std::condition_variable m_held;
    bool m_bHoldNext = false;
    bool m_bHolding = false;
};
