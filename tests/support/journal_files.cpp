/*
 * Passes file operations on to the real ones in CJournalFiles while keeping a model of what a
 * crash would leave on disk, and fails them where a test asks for it. Each modelled file has
 * current bytes, changed by writes, and durable bytes, which Sync brings up to date; names become
 * durable separately, in SyncFolder. Descriptors and names point to the same shared file object,
 * so a write through one shows under the other. CrashImage starts from the durable names and
 * bytes, and m_lock guards the maps, counters and stop flags.
 */
#include "support/journal_files.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

// A file that cannot be opened reads as empty.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void CTestJournalFiles::StopAfterWrites(int writes, bool torn) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Counted from now: after 7 writes, a call with 3 sets the mark at 10. 0 disarms it but does
    // not end a stop that has already happened.
    m_nStopAt = writes == 0 ? 0 : m_nWrites + writes;
    m_bTorn = torn;
}

void CTestJournalFiles::HoldNextSync() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bHoldNext = true;
}

bool CTestJournalFiles::WaitForHeldSync(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate is checked before waiting, so a sync that is already held is found at once;
    // false means the time ran out.
    return m_held.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_bHolding; });
}

void CTestJournalFiles::ReleaseSync() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bHolding = false;
    // Also withdraws a hold that no sync has met yet, so a later one is not caught by surprise.
    m_bHoldNext = false;
    m_held.notify_all();
}

std::string CTestJournalFiles::CrashImage(const std::string& path, bool tornTail) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_durableNames.find(path);
    // A name no folder sync has covered would not be there after the crash, whatever was written
    // to it.
    if (it == m_durableNames.end()) return "";
    const CFile& file = *it->second;
    std::string image = file.durable;
    // Half of the unsynced tail survives, and only if the file merely grew: durable "abc" with
    // current "abcdefg" gives "abcde".
    if (tornTail && file.current.size() > image.size() && file.current.compare(0, image.size(), image) == 0)
        image += file.current.substr(image.size(), (file.current.size() - image.size()) / 2);
    return image;
}

void CTestJournalFiles::ForgetModel() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Descriptors still open are no longer followed: their writes reach the real file but not the
    // model.
    m_byFd.clear();
    m_names.clear();
    m_durableNames.clear();
    m_nStopAt = 0;
    m_bStopped = false;
}

void CTestJournalFiles::Heal() {
    // Ends the switched-on failures only. A stop by write count lasts until ForgetModel.
    readError = createError = renameError = writeError = syncError = 0;
    full = false;
    shortBy = 0;
    syncDelayMs = 0;
}

// The caller must hold m_lock.
CTestJournalFiles::CFilePtr CTestJournalFiles::Known(const std::string& path) {
    auto it = m_names.find(path);
    if (it != m_names.end()) return it->second;
    // A file from before the model: all of it on disk.
    auto file = std::make_shared<CFile>();
    file->current = file->durable = FileText(path);
    m_names[path] = m_durableNames[path] = file;
    return file;
}

// The caller must hold m_lock. After the stop, the operations that ask here fail with EIO, as if
// the disk had gone.
bool CTestJournalFiles::Down(int& error) {
    if (!m_bStopped) return false;
    error = EIO;
    return true;
}

int CTestJournalFiles::Read(const std::string& path, std::string& content) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        int error = 0;
        if (Down(error)) return error;
    }
    if (readError != 0) return readError;
    return CJournalFiles::Read(path, content);
}

int CTestJournalFiles::CreateTemporary(const std::string& path, std::string& temp) {
    std::lock_guard<std::mutex> lock(m_lock);
    int error = 0;
    // Errors are returned negated, because zero and above is a descriptor.
    if (Down(error)) return -error;
    if (createError != 0) return -createError;
    if (full) return -ENOSPC;
    const int fd = CJournalFiles::CreateTemporary(path, temp);
    // One empty object goes under both the descriptor and the name. It is not among the durable
    // names until the folder is synced.
    if (fd >= 0) m_byFd[fd] = m_names[temp] = std::make_shared<CFile>();
    return fd;
}

ssize_t CTestJournalFiles::WriteAt(int fd, const char* data, std::size_t size, off_t offset) {
    std::lock_guard<std::mutex> lock(m_lock);
    int error = 0;
    if (Down(error) || writeError != 0) {
        errno = error != 0 ? error : writeError.load();
        return -1;
    }
    CFilePtr file = m_byFd.count(fd) != 0 ? m_byFd[fd] : nullptr;
    const std::size_t end = file ? file->current.size() : 0;
    const std::size_t at = static_cast<std::size_t>(offset);
    if (full && at + size > end) {
        // What still fits in the file's own bytes; nothing past them.
        if (at >= end) {
            errno = ENOSPC;
            return -1;
        }
        // On a full disk, 8 bytes at offset 10 of a 12-byte file are cut to 2.
        size = end - at;
    }
    // Works once: 100 bytes with shortBy at 30 write 70, and from then on the disk counts as full.
    if (shortBy > 0 && size > shortBy) {
        size -= shortBy;
        shortBy = 0;
        full = true;
    }
    ++m_nWrites;
    // The write that reaches the mark is still carried out, halved if torn; the operations after
    // it are the ones that fail.
    if (m_nStopAt != 0 && m_nWrites >= m_nStopAt) {
        if (m_bTorn && size > 1) size /= 2;
        m_bStopped = true;
    }
    const ssize_t n = CJournalFiles::WriteAt(fd, data, size, offset);
    if (n > 0 && file) {
        // A write beyond the end leaves a gap, which reads as zeros, as in a real file. The model
        // takes over n bytes, the number really written, not the number asked for.
        if (file->current.size() < at + static_cast<std::size_t>(n)) file->current.resize(at + n, '\0');
        file->current.replace(at, static_cast<std::size_t>(n), data, static_cast<std::size_t>(n));
    }
    return n;
}

int CTestJournalFiles::Sync(int fd) {
    CFilePtr file;
    std::string covered;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        int error = 0;
        if (Down(error)) return error;
        ++m_nSyncs;
        if (m_byFd.count(fd) != 0) {
            file = m_byFd[fd];
            // A sync covers what was written before it began.
            covered = file->current;
        }
        if (m_bHoldNext) {
            m_bHoldNext = false;
            m_bHolding = true;
            m_held.notify_all();
            // Waiting gives up m_lock, so other threads can write while this sync is held; their
            // bytes are not in covered.
            m_held.wait(lock, [this] { return !m_bHolding; });
        }
    }
    if (syncDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(syncDelayMs.load()));
    if (syncError != 0) return syncError;
    const int error = CJournalFiles::Sync(fd);
    std::lock_guard<std::mutex> lock(m_lock);
    // If the stop came while the sync was running, nothing becomes durable and the caller gets
    // EIO, even though the real sync worked.
    if (error == 0 && file && !m_bStopped) file->durable = covered;
    return m_bStopped ? EIO : error;
}

int CTestJournalFiles::Truncate(int fd, off_t size) {
    std::lock_guard<std::mutex> lock(m_lock);
    int error = 0;
    if (Down(error)) return error;
    error = CJournalFiles::Truncate(fd, size);
    // Only the current bytes shrink; a crash before the next sync still shows the old length.
    if (error == 0 && m_byFd.count(fd) != 0) m_byFd[fd]->current.resize(static_cast<std::size_t>(size));
    return error;
}

int CTestJournalFiles::Rename(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(m_lock);
    int error = 0;
    if (Down(error)) return error;
    if (renameError != 0) return renameError;
    // What the old name held stays durable until a folder sync.
    if (::access(to.c_str(), F_OK) == 0) Known(to);
    error = CJournalFiles::Rename(from, to);
    if (error == 0) {
        ++m_nRenames;
        CFilePtr file = m_names.count(from) != 0 ? m_names[from] : std::make_shared<CFile>();
        // The durable names are left alone, so a crash before the folder sync still finds the old
        // content under the target name.
        m_names[to] = file;
        m_names.erase(from);
    }
    return error;
}

int CTestJournalFiles::RemoveFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    int error = 0;
    if (Down(error)) return error;
    error = CJournalFiles::RemoveFile(path);
    // The durable name stays, so without a folder sync the file is back after a crash.
    if (error == 0) m_names.erase(path);
    return error;
}

int CTestJournalFiles::SyncFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(m_lock);
    int error = 0;
    if (Down(error)) return error;
    if (syncError != 0) return syncError;
    error = CJournalFiles::SyncFolder(folder);
    if (error != 0) return error;
    // The slash keeps a folder "a/b" from matching names in "a/bc".
    const std::string prefix = folder + "/";
    // The folder's durable names are dropped and then taken again from the current ones, so
    // removed and renamed names disappear. Only names become durable here: a file that was never
    // synced still has an empty image.
    for (auto it = m_durableNames.begin(); it != m_durableNames.end();)
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? m_durableNames.erase(it) : std::next(it);
    for (const auto& [name, file] : m_names)
        if (name.compare(0, prefix.size(), prefix) == 0) m_durableNames[name] = file;
    return 0;
}

int CTestJournalFiles::Duplicate(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    const int copy = CJournalFiles::Duplicate(fd);
    // Both descriptors share one file object, so a sync through the copy covers what was written
    // through the original.
    if (copy >= 0 && m_byFd.count(fd) != 0) m_byFd[copy] = m_byFd[fd];
    return copy;
}

void CTestJournalFiles::CloseFile(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Forgotten before the real close, since the system may give the same number to the next file
    // opened. The contents live on through the names.
    m_byFd.erase(fd);
    CJournalFiles::CloseFile(fd);
}
