#include "server/reversal_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/crypto_service.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/shared_constants.h"
#include "platform/error_texts.h"
#include "platform/private_file.h"
#include "platform/shell_hooks.h"
#include "server/reverse_worker.h"

CReversalJournal& g_reversalJournal = *new CReversalJournal;

namespace {

constexpr char kEmptyField[] = "-";
// The blank-separated parts of a line before its check.
constexpr std::size_t kAddParts = 15;
constexpr std::size_t kMarkParts = 2;  // "P" and "R" lines

std::uint32_t Crc32(const std::string& text) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : text) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string WithCheck(const std::string& body) {
    char check[16];
    std::snprintf(check, sizeof check, " %08X", Crc32(body));
    return body + check;
}

std::string HexField(const std::string& text) {
    if (text.empty()) return kEmptyField;
    return CHexConverter().BytesToHex(static_cast<int>(text.size()),
                                      reinterpret_cast<const std::uint8_t*>(text.data()));
}

bool FromHexField(const std::string& field, std::string& text) {
    text.clear();
    if (field == kEmptyField) return true;
    if (field.empty() || field.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < field.size(); i += 2) {
        const int high = CHexConverter::DigitValue(field[i]), low = CHexConverter::DigitValue(field[i + 1]);
        if (high < 0 || low < 0) return false;
        text += static_cast<char>((high << 4) | low);
    }
    return true;
}

bool FromNumber(const std::string& field, long long& value) {
    if (field.empty() || field.size() > 18) return false;
    value = 0;
    std::size_t at = 0;
    const bool negative = field[0] == '-';
    if (negative) at = 1;
    if (at >= field.size()) return false;
    for (; at < field.size(); ++at) {
        if (field[at] < '0' || field[at] > '9') return false;
        value = value * 10 + (field[at] - '0');
    }
    if (negative) value = -value;
    return true;
}

std::vector<std::string> SplitBlanks(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    return fields;
}

// The line without its check, when the check holds.
bool CheckedBody(const std::string& line, std::string& body) {
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string::npos || line.size() - blank - 1 != 8) return false;
    body = line.substr(0, blank);
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08X", Crc32(body));
    return line.compare(blank + 1, 8, expected) == 0;
}

// An "A" line's fields as the queued record they stand for.
bool ParseAdd(const std::vector<std::string>& f, std::uint32_t& id, CRequest& entry, std::string& reason) {
    long long number = 0, kind = 0, attempts = 0, tender = 0;
    if (!FromNumber(f[1], number) || number <= 0 || number > 0xFFFFFFFFLL) return false;
    if (!FromNumber(f[2], kind) || (kind != KIND_REVERSAL && kind != KIND_CREDIT_SETTLE)) return false;
    if (!FromNumber(f[3], attempts) || attempts < 0 || attempts > 1000) return false;
    if (!FromNumber(f[4], tender) || tender < 0 || tender > 1000) return false;
    std::string tax;
    if (!FromHexField(f[5], entry.m_strTotalAmount) || !FromHexField(f[6], entry.m_strPurchase) ||
        !FromHexField(f[7], entry.m_strInvoiceNo) || !FromHexField(f[8], entry.m_strOperatorID) ||
        !FromHexField(f[9], tax) || !FromHexField(f[10], entry.m_strRefNo) ||
        !FromHexField(f[11], entry.m_strOriginalAmount) || !FromHexField(f[12], entry.m_strTranCode) ||
        !FromHexField(f[13], entry.m_strRequester))
        return false;
    if (!FromHexField(f[14], reason)) return false;
    id = static_cast<std::uint32_t>(number);
    entry.m_nKind = static_cast<int>(kind);
    entry.m_nReversalAttempts = static_cast<int>(attempts);
    entry.m_nTenderClass = static_cast<int>(tender);
    entry.m_bHasTax = !tax.empty();
    entry.m_strTax = tax;
    entry.m_nState = RS_QUEUED;
    entry.m_nMode = RM_SECURE;
    entry.m_nJournalId = id;
    return true;
}

std::string AddLine(std::uint32_t id, const CRequest& entry, const std::string& reason) {
    const bool settle = entry.m_nKind == KIND_CREDIT_SETTLE;
    const std::string none = kEmptyField;
    return WithCheck("A " + std::to_string(id) + " " + std::to_string(entry.m_nKind) + " " +
                     std::to_string(entry.m_nReversalAttempts) + " " + std::to_string(entry.m_nTenderClass) + " " +
                     HexField(entry.m_strTotalAmount) + " " + HexField(entry.m_strPurchase) + " " +
                     HexField(entry.m_strInvoiceNo) + " " + (settle ? HexField(entry.m_strOperatorID) : none) + " " +
                     (settle && entry.m_bHasTax ? HexField(entry.m_strTax) : none) + " " +
                     (settle ? HexField(entry.m_strRefNo) : none) + " " +
                     (settle ? HexField(entry.m_strOriginalAmount) : none) + " " + HexField(entry.m_strTranCode) +
                     " " + HexField(entry.m_strRequester) + " " + HexField(reason));
}

std::string MarkLine(char what, std::uint32_t id) { return WithCheck(std::string(1, what) + " " + std::to_string(id)); }

CJournalFiles& RealFiles() {
    static CJournalFiles* files = new CJournalFiles;
    return *files;
}

}  // namespace

// ---------------------------------------------------------------------------
// The real file operations

int CJournalFiles::Read(const std::string& path, std::string& content) {
    return ReadWholeFile(path, content, platform::CFollowLinks::No);
}

int CJournalFiles::Replace(const std::string& path, const std::string& content) {
    return WriteFileAtomically(path, content, 0600);
}

int CJournalFiles::OpenForAppend(const std::string& path) {
    int fd = -1;
    const int error = platform::OpenPrivateFileForWriting(path, O_WRONLY | O_APPEND, fd);
    return error == 0 ? fd : -error;
}

ssize_t CJournalFiles::Write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

int CJournalFiles::Sync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

bool CJournalFiles::IsFileAtPath(int fd, const std::string& path) {
    struct stat open {}, named {};
    if (::fstat(fd, &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void CJournalFiles::CloseFile(int fd) { ::close(fd); }

// ---------------------------------------------------------------------------
// The journal

std::string CReversalJournal::GetPath() { return GetDataDirectory() + "/" + REVERSAL_JOURNAL_FILE_NAME; }

void CReversalJournal::SetFiles(CJournalFiles* files) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pFiles = files;
}

bool CReversalJournal::Open(std::string& problem) {
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        opened = EnsureOpen(problem);
    }
    TellPending();
    return opened;
}

void CReversalJournal::LoadLines(const std::string& content) {
    struct CFound {
        CRequest entry;
        std::string reason;
        std::string line;
        bool posted = false;
    };
    std::map<std::uint32_t, CFound> found;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        // A last line without its end is a record the power cut tore.
        if (end == std::string::npos) {
            ++m_nSkipped;
            break;
        }
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;  // what ends a write that failed half-way
        std::string body;
        if (!CheckedBody(line, body)) {
            ++m_nSkipped;
            continue;
        }
        const std::vector<std::string> fields = SplitBlanks(body);
        long long number = 0;
        if (fields[0] == "A" && fields.size() == kAddParts) {
            std::uint32_t id = 0;
            CFound record;
            if (!ParseAdd(fields, id, record.entry, record.reason)) {
                ++m_nSkipped;
                continue;
            }
            record.line = line;
            found[id] = record;
            if (id > m_nLastId) m_nLastId = id;
        } else if ((fields[0] == "R" || fields[0] == "P") && fields.size() == kMarkParts &&
                   FromNumber(fields[1], number)) {
            const auto it = found.find(static_cast<std::uint32_t>(number));
            if (it == found.end()) continue;
            if (fields[0] == "R")
                found.erase(it);
            else
                it->second.posted = true;
        } else {
            ++m_nSkipped;
        }
    }

    for (auto& [id, record] : found) {
        CRequest& entry = record.entry;
        if (record.posted) {
            // The post may have reached the processor: it counts as made.
            if (entry.m_nKind == KIND_CREDIT_SETTLE) {
                // A settlement is never posted twice: it is reversed.
                entry = MakeReversalEntry(entry);
                record.reason = REVERSAL_PROGRAM_ENDED;
            } else if (entry.m_nReversalAttempts >= MAX_REVERSAL_ATTEMPTS) {
                m_givenUp.push_back(entry.m_strRequester);
                continue;
            } else {
                entry.m_nReversalAttempts += 1;
                record.reason = REVERSAL_PREVIOUS_FAILED;
            }
            record.line = AddLine(id, entry, record.reason);
        }
        CLive live;
        live.kind = entry.m_nKind;
        live.addLine = record.line;
        m_live[id] = live;
        m_leftovers.push_back(entry);
    }
}

bool CReversalJournal::EnsureOpen(std::string& problem) {
    if (m_pFiles == nullptr) m_pFiles = &RealFiles();
    if (m_condition != CCondition::Closed) {
        if (m_condition == CCondition::Unusable) problem = m_strProblem;
        return m_condition != CCondition::Unusable;
    }
    const std::string path = GetPath();
    int error = MakeDirectories(GetDataDirectory());
    std::string content;
    if (error == 0) {
        error = m_pFiles->Read(path, content);
        if (error == ENOENT) error = 0;
    }
    if (error != 0) {
        // An unreadable journal is left as it is for the operator, never
        // overwritten.
        m_condition = CCondition::Unusable;
        m_strProblem = problem = path + ": " + platform::SystemErrorText(error);
        return false;
    }
    LoadLines(content);

    error = m_pFiles->Replace(path, LiveText());
    if (error == 0) {
        m_fd = m_pFiles->OpenForAppend(path);
        if (m_fd < 0) error = -m_fd;
    }
    if (error != 0) {
        // What it holds would be taken up again at every start.
        m_condition = CCondition::Unusable;
        m_strProblem = problem = path + ": " + platform::SystemErrorText(error);
        m_live.clear();
        m_leftovers.clear();
        return false;
    }
    m_condition = CCondition::Serving;
    return true;
}

std::string CReversalJournal::LiveText() const {
    std::string text;
    for (const auto& [id, live] : m_live) {
        text += live.addLine + "\n";
        if (live.posted) text += MarkLine('P', id) + "\n";
    }
    return text;
}

void CReversalJournal::EnterBroken(const std::string& problem) {
    if (m_condition == CCondition::Broken) return;
    m_condition = CCondition::Broken;
    m_strProblem = problem;
    m_nLastRepairMs = CReversalClock::NowMs();
    m_notices.push_back("The pending reversal journal " + GetPath() + " cannot be written (" + problem +
                        "): no processor post that could need a reversal goes out until it can.");
}

bool CReversalJournal::Repair(std::string& problem) {
    problem = m_strProblem;
    if (CReversalClock::NowMs() - m_nLastRepairMs < JOURNAL_REPAIR_PAUSE_MS) return false;
    m_nLastRepairMs = CReversalClock::NowMs();
    const std::string path = GetPath();
    int error = m_pFiles->Replace(path, LiveText());
    int fd = -1;
    if (error == 0) {
        fd = m_pFiles->OpenForAppend(path);
        if (fd < 0) error = -fd;
    }
    if (error != 0) {
        problem = m_strProblem = path + ": " + platform::SystemErrorText(error);
        return false;
    }
    if (m_fd >= 0) m_pFiles->CloseFile(m_fd);
    m_fd = fd;
    m_condition = CCondition::Serving;
    for (auto& [id, live] : m_live) live.written = true;
    {
        // Everything written so far is in the new file, which is on disk.
        std::lock_guard<std::mutex> sync(m_syncLock);
        m_nSynced = std::max(m_nSynced, m_nWritten);
    }
    m_syncDone.notify_all();
    m_notices.push_back("The pending reversal journal " + path + " can be written again: processor posts go out.");
    return true;
}

std::int64_t CReversalJournal::WriteLines(const std::string& lines, std::string& problem) {
    if (m_condition == CCondition::Unusable) {
        problem = m_strProblem;
        return kWriteFailed;
    }
    // The whole live set, this change included, goes to disk anew.
    if (m_condition == CCondition::Broken) return Repair(problem) ? kWrittenDurably : kWriteFailed;
    if (!m_pFiles->IsFileAtPath(m_fd, GetPath())) {
        problem = "the file was replaced or removed";
        EnterBroken(problem);
        // Nothing says the disk is at fault: written anew at once.
        m_nLastRepairMs = 0;
        return Repair(problem) ? kWrittenDurably : kWriteFailed;
    }
    std::size_t done = 0;
    while (done < lines.size()) {
        const ssize_t n = m_pFiles->Write(m_fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // What it left of the line is damaged; the repair writes the
            // file anew without it.
            problem = n < 0 ? platform::SystemErrorText(static_cast<std::uint32_t>(errno)) : "nothing written";
            EnterBroken(problem);
            return kWriteFailed;
        }
        done += static_cast<std::size_t>(n);
    }
    return ++m_nWritten;
}

bool CReversalJournal::AwaitSync(std::int64_t ticket, std::string& problem) {
    if (ticket == kWrittenDurably) return true;
    if (ticket == kWriteFailed) return false;
    std::unique_lock<std::mutex> sync(m_syncLock);
    for (;;) {
        if (m_nSynced >= ticket) return true;
        if (m_nSyncFailed >= ticket) {
            problem = m_strSyncProblem;
            return false;
        }
        if (m_bSyncing) {
            m_syncDone.wait(sync);
            continue;
        }
        // This thread syncs for every line written so far: the writers that
        // come meanwhile share the next sync, so a busy journal syncs far
        // less often than it writes.
        m_bSyncing = true;
        sync.unlock();
        std::int64_t target = 0;
        int own = -1, fd = -1;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            target = m_nWritten;
            own = m_fd;
            // A descriptor of its own: a repair may replace the file meanwhile.
            if (m_condition == CCondition::Serving && m_fd >= 0) fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
        }
        const int error = fd < 0 ? EIO : m_pFiles->Sync(fd);
        if (fd >= 0) ::close(fd);
        std::string failure;
        if (error != 0) {
            failure = platform::SystemErrorText(static_cast<std::uint32_t>(error));
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_fd == own && m_condition == CCondition::Serving) EnterBroken(failure);
        }
        sync.lock();
        m_bSyncing = false;
        if (error == 0) {
            m_nSynced = std::max(m_nSynced, target);
        } else {
            m_nSyncFailed = std::max(m_nSyncFailed, target);
            m_strSyncProblem = failure;
        }
        m_syncDone.notify_all();
    }
}

std::uint32_t CReversalJournal::Record(const CRequest& entry, const std::string& reason, std::uint32_t replaces,
                                       bool mustBeWritten) {
    std::string problem;
    std::uint32_t id = 0;
    std::int64_t ticket = kWriteFailed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const bool usable = EnsureOpen(problem);
        do {
            m_nLastId = m_nLastId == 0xFFFFFFFFu ? 1 : m_nLastId + 1;
        } while (m_live.count(m_nLastId) != 0);
        id = m_nLastId;
        CLive live;
        live.kind = entry.m_nKind;
        live.addLine = AddLine(id, entry, reason);
        live.written = false;
        m_live[id] = live;
        if (usable) ticket = WriteLines(live.addLine + "\n", problem);
    }
    const bool written = AwaitSync(ticket, problem);
    std::int64_t removal = kWriteFailed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_live.find(id);
        if (written && it != m_live.end()) it->second.written = true;
        if (!written && mustBeWritten) {
            if (it != m_live.end()) m_live.erase(it);
            id = 0;
        } else if (replaces != 0 && replaces != id && m_live.erase(replaces) != 0 && written) {
            // The old record goes only once the new one is on disk; a failure
            // here leaves the repair to drop it.
            std::string ignored;
            removal = WriteLines(MarkLine('R', replaces) + "\n", ignored);
        }
    }
    std::string ignored;
    AwaitSync(removal, ignored);
    if (!written && !mustBeWritten)
        GetLogger().Log("Pending reversal journal not written (%s): kept in memory only", problem.c_str());
    TellPending();
    return id;
}

bool CReversalJournal::MarkPosted(std::uint32_t id) {
    if (id == 0) return true;
    std::string problem;
    std::int64_t ticket = kWriteFailed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        EnsureOpen(problem);
        const auto it = m_live.find(id);
        if (it == m_live.end()) return true;
        it->second.posted = true;
        ticket = WriteLines(MarkLine('P', id) + "\n", problem);
    }
    const bool marked = AwaitSync(ticket, problem);
    if (!marked) {
        // Not on disk: the post stays back, so nothing says it is out.
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_live.find(id);
        if (it != m_live.end()) it->second.posted = false;
    }
    TellPending();
    return marked;
}

void CReversalJournal::Remove(std::uint32_t id) {
    if (id == 0) return;
    std::string problem;
    std::int64_t ticket = kWriteFailed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!EnsureOpen(problem) || m_live.erase(id) == 0) return;
        ticket = WriteLines(MarkLine('R', id) + "\n", problem);
        // Nothing left: the file starts again empty, so it never grows
        // without bound.
        if (ticket != kWriteFailed && m_live.empty() && m_condition == CCondition::Serving) {
            const int error = ::ftruncate(m_fd, 0) != 0 ? errno : m_pFiles->Sync(m_fd);
            if (error != 0) {
                problem = platform::SystemErrorText(static_cast<std::uint32_t>(error));
                EnterBroken(problem);
                ticket = kWriteFailed;
            } else {
                ticket = kWrittenDurably;
            }
        }
    }
    if (!AwaitSync(ticket, problem)) GetLogger().Log("Pending reversal journal not written (%s)", problem.c_str());
    TellPending();
}

int CReversalJournal::KindOf(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_live.find(id);
    return it == m_live.end() ? 0 : it->second.kind;
}

CRequestList CReversalJournal::TakeUpLeftovers() {
    std::string problem;
    CRequestList leftovers;
    bool opened = false;
    int skipped = 0;
    std::vector<std::string> givenUp;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        opened = EnsureOpen(problem);
        leftovers.swap(m_leftovers);
        skipped = m_nSkipped;
        m_nSkipped = 0;
        givenUp.swap(m_givenUp);
    }
    if (skipped > 0) GetLogger().Log("Pending reversal journal: %d damaged or incomplete record(s) skipped", skipped);
    for (const std::string& requester : givenUp)
        GetLogger().Log("Reversal for %s given up: its attempt %d was out when the program ended", requester.c_str(),
                        MAX_REVERSAL_ATTEMPTS);
    if (!opened) GetLogger().Log("Pending reversal journal cannot be used (%s)", problem.c_str());
    return leftovers;
}

int CReversalJournal::GetPendingCount() {
    std::string problem;
    std::lock_guard<std::mutex> lock(m_lock);
    EnsureOpen(problem);
    return static_cast<int>(m_live.size());
}

int CReversalJournal::GetUnwrittenCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    int count = 0;
    for (const auto& [id, live] : m_live) count += live.written ? 0 : 1;
    return count;
}

bool CReversalJournal::IsBroken() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_condition == CCondition::Broken || m_condition == CCondition::Unusable;
}

void CReversalJournal::TellPending() {
    std::vector<std::string> notices;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        notices.swap(m_notices);
    }
    for (const std::string& text : notices) {
        GetLogger().Log("%s", text.c_str());
        std::fprintf(stderr, "Harvane: %s\n", text.c_str());
        std::fflush(stderr);
        platform::ShowNotice(text);
    }
}

void CReversalJournal::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd >= 0 && m_pFiles != nullptr) m_pFiles->CloseFile(m_fd);
    m_fd = -1;
    m_condition = CCondition::Closed;
    m_strProblem.clear();
    m_nLastId = 0;
    m_nSkipped = 0;
    m_nLastRepairMs = 0;
    m_live.clear();
    m_leftovers.clear();
    m_givenUp.clear();
    m_notices.clear();
    std::lock_guard<std::mutex> sync(m_syncLock);
    m_nWritten = m_nSynced = m_nSyncFailed = 0;
    m_strSyncProblem.clear();
}
