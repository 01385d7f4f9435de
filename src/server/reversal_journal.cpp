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
#include "server/reversal_entry.h"

CReversalJournal& g_reversalJournal = *new CReversalJournal;

namespace {

// The kinds of line.
constexpr char kAddLine = 'A';
constexpr char kPostedLine = 'P';
constexpr char kRemovedLine = 'R';  // what earlier files hold; the end is now written in place
// What an ended line's check reads: never a CRC-32, which is hex.
constexpr char kEndedCheck[] = "--------";
constexpr std::size_t kCheckSize = 8;

constexpr char kEmptyField[] = "-";
// The blank-separated parts of a line before its check.
constexpr std::size_t kAddParts = 15;
constexpr std::size_t kMarkParts = 2;  // "P" and "R" lines

// The usual reflected CRC-32, worked out bit by bit without a table: "123456789" gives CBF43926
// and an empty text gives 0. Changing it would make the lines of existing journals fail their
// check.
std::uint32_t Crc32(const std::string& text) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : text) {
        crc ^= byte;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only when a one is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The check covers the body without the blank in front of the check; CheckedBody cuts the line at
// the same place.
std::string WithCheck(const std::string& body) {
    char check[16];
    std::snprintf(check, sizeof check, " %08X", Crc32(body));
    return body + check;
}

// Hex keeps blanks and line ends inside a text from breaking the line format: "5.00" becomes
// 352E3030.
std::string HexField(const std::string& text) {
    if (text.empty()) return kEmptyField;
    return CHexConverter().BytesToHex(static_cast<int>(text.size()),
                                      reinterpret_cast<const std::uint8_t*>(text.data()));
}

// Reverses HexField: the pair "35" gives (3 << 4) | 5 = 0x35, the character '5'. A field with no
// characters is refused, since an empty text is written as "-". On failure the text may hold the
// part decoded so far.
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
    // Eighteen characters at most keep the value below 10^18, so the multiplication further down
    // cannot overflow a long long.
    if (field.empty() || field.size() > 18) return false;
    value = 0;
    std::size_t at = 0;
    const bool negative = field[0] == '-';
    if (negative) at = 1;
    // A lone "-" has no digits and is not a number.
    if (at >= field.size()) return false;
    for (; at < field.size(); ++at) {
        if (field[at] < '0' || field[at] > '9') return false;
        value = value * 10 + (field[at] - '0');
    }
    if (negative) value = -value;
    return true;
}

// Gives at least one field, even for an empty line, so the caller may read fields[0] unchecked.
// Two blanks in a row give an empty field between them, which the number and hex readers refuse.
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
    // The check is the last part, so the search runs from the end; it must be exactly eight
    // characters and match in upper case.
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

// An "A" line whose check was overwritten: an end written in place. A torn
// overwrite still shows a '-', so any of them counts.
bool IsEndedLine(const std::string& line, std::uint32_t& id) {
    if (line.size() < kCheckSize + 3 || line[0] != kAddLine || line[line.size() - kCheckSize - 1] != ' ') return false;
    const std::string check = line.substr(line.size() - kCheckSize);
    if (check.find('-') == std::string::npos) return false;
    for (const char c : check)
        if (c != '-' && CHexConverter::DigitValue(c) < 0) return false;
    const std::vector<std::string> fields = SplitBlanks(line.substr(0, line.size() - kCheckSize - 1));
    long long number = 0;
    if (fields.size() != kAddParts || !FromNumber(fields[1], number) || number <= 0 || number > 0xFFFFFFFFLL)
        return false;
    id = static_cast<std::uint32_t>(number);
    return true;
}

// What the file says, line by line and in order: the last "A" line of an id
// stands, and an ended "A" line or an "R" line ends it.
}  // namespace

struct CParsedJournal {
    struct CFound {
        CRequest entry;
        std::string reason;
        std::string line;
        bool posted = false;
    };
    std::map<std::uint32_t, CFound> records;
    int skipped = 0;
    std::uint32_t lastId = 0;
};

namespace {

CParsedJournal ParseJournal(const std::string& content) {
    CParsedJournal parsed;
    auto& found = parsed.records;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        // A last line without its end is a record the power cut tore.
        if (end == std::string::npos) {
            ++parsed.skipped;
            break;
        }
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;  // what ends a write that failed half-way
        std::uint32_t ended = 0;
        if (IsEndedLine(line, ended)) {
            found.erase(ended);
            parsed.lastId = std::max(parsed.lastId, ended);
            continue;
        }
        std::string body;
        if (!CheckedBody(line, body)) {
            ++parsed.skipped;
            continue;
        }
        const std::vector<std::string> fields = SplitBlanks(body);
        long long number = 0;
        if (fields[0].size() == 1 && fields[0][0] == kAddLine && fields.size() == kAddParts) {
            std::uint32_t id = 0;
            CParsedJournal::CFound record;
            if (!ParseAdd(fields, id, record.entry, record.reason)) {
                ++parsed.skipped;
                continue;
            }
            record.line = line;
            // In the place of what stood under its id, its mark included.
            found[id] = record;
            parsed.lastId = std::max(parsed.lastId, id);
        } else if (fields[0].size() == 1 && (fields[0][0] == kRemovedLine || fields[0][0] == kPostedLine) &&
                   fields.size() == kMarkParts && FromNumber(fields[1], number)) {
            const auto it = found.find(static_cast<std::uint32_t>(number));
            if (it == found.end()) continue;
            if (fields[0][0] == kRemovedLine)
                found.erase(it);
            else
                it->second.posted = true;
        } else {
            ++parsed.skipped;
        }
    }
    return parsed;
}

// The record as the line that holds it says it, for the operator.
std::string SaleOfLine(const std::string& line) {
    std::string body;
    if (!CheckedBody(line, body)) return "(unknown sale)";
    const std::vector<std::string> fields = SplitBlanks(body);
    std::uint32_t id = 0;
    CRequest entry;
    std::string reason;
    if (fields.size() != kAddParts || !ParseAdd(fields, id, entry, reason)) return "(unknown sale)";
    return DescribeSale(entry);
}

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

int CJournalFiles::CreateTemporary(const std::string& path, std::string& temp) {
    int fd = -1;
    const int error = platform::MakeTemporaryFile(path, temp, fd);
    return error == 0 ? fd : -error;
}

ssize_t CJournalFiles::WriteAt(int fd, const char* data, std::size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}

int CJournalFiles::Sync(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

int CJournalFiles::Truncate(int fd, off_t size) { return ::ftruncate(fd, size) == 0 ? 0 : errno; }

int CJournalFiles::Rename(const std::string& from, const std::string& to) { return platform::RenameFile(from, to); }

int CJournalFiles::RemoveFile(const std::string& path) { return platform::RemoveFile(path); }

// Through the checked data folder's descriptor, as every other step.
int CJournalFiles::SyncFolder(const std::string& folder) { return platform::SyncFolder(folder); }

bool CJournalFiles::IsFileAtPath(int fd, const std::string& path) {
    struct stat open {}, named {};
    const platform::CFileLocation at = platform::LocateFile(path);
    if (::fstat(fd, &open) != 0 || ::fstatat(at.dir, at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

int CJournalFiles::Duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy >= 0 ? copy : -errno;
}

void CJournalFiles::CloseFile(int fd) { ::close(fd); }

// ---------------------------------------------------------------------------
// The journal

std::string CReversalJournal::GetPath() { return GetDataDirectory() + "/" + REVERSAL_JOURNAL_FILE_NAME; }

void CReversalJournal::SetFiles(CJournalFiles* files) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pFiles = files;
}

void CReversalJournal::SetCompactThreshold(std::int64_t bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_nCompactThreshold = bytes;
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

void CReversalJournal::RecoverRecords(CParsedJournal& parsed) {
    for (auto& [id, record] : parsed.records) {
        CRequest& entry = record.entry;
        if (record.posted) {
            // The post may have reached the processor: it counts as made.
            if (entry.m_nKind == KIND_CREDIT_SETTLE) {
                // A settlement is never posted twice: it is reversed.
                entry = MakeReversalEntry(entry);
                record.reason = REVERSAL_PROGRAM_ENDED;
            } else if (entry.m_nReversalAttempts >= MAX_REVERSAL_ATTEMPTS) {
                m_givenUp.push_back(entry);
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
    CParsedJournal parsed = ParseJournal(content);
    m_nSkipped = parsed.skipped;
    m_nLastId = std::max(m_nLastId, parsed.lastId);
    RecoverRecords(parsed);

    error = Rewrite(true);
    if (error != 0) {
        // What it holds would be taken up again at every start.
        m_condition = CCondition::Unusable;
        m_strProblem = problem = path + ": " + platform::SystemErrorText(error);
        m_live.clear();
        m_leftovers.clear();
        m_givenUp.clear();
        return false;
    }
    m_condition = CCondition::Serving;
    return true;
}

int CReversalJournal::Rewrite(bool syncFolder) {
    const std::string path = GetPath();
    std::string text;
    std::vector<std::pair<std::uint32_t, off_t>> checks;
    for (const auto& [id, live] : m_live) {
        if (live.ended) continue;
        text += live.addLine;
        checks.emplace_back(id, static_cast<off_t>(text.size() - kCheckSize));
        text += '\n';
        if (live.posted) text += MarkLine(kPostedLine, id) + "\n";
    }
    std::string temp;
    const int fd = m_pFiles->CreateTemporary(path, temp);
    if (fd < 0) return -fd;
    int error = 0;
    std::size_t done = 0;
    while (error == 0 && done < text.size()) {
        const ssize_t n = m_pFiles->WriteAt(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else if (n == 0) error = EIO;
        else done += static_cast<std::size_t>(n);
    }
    if (error == 0) error = m_pFiles->Sync(fd);
    if (error == 0) error = m_pFiles->Rename(temp, path);
    if (error != 0) {
        m_pFiles->CloseFile(fd);
        m_pFiles->RemoveFile(temp);
        return error;
    }
    if (syncFolder) {
        error = m_pFiles->SyncFolder(GetDataDirectory());
        if (error != 0) {
            // In place, but its name may not survive a power cut: the next
            // rewrite puts it there again.
            m_pFiles->CloseFile(fd);
            return error;
        }
    } else {
        m_bFolderSyncOwed = true;
    }
    if (m_fd >= 0) m_pFiles->CloseFile(m_fd);
    m_fd = fd;
    m_nFileSize = static_cast<off_t>(text.size());
    for (auto it = m_live.begin(); it != m_live.end();) {
        if (it->second.ended) {
            it = m_live.erase(it);
            continue;
        }
        it->second.checksAt.clear();
        it->second.written = it->second.onDisk = true;
        ++it;
    }
    for (const auto& [id, at] : checks) m_live[id].checksAt.push_back(at);
    // Ended lines from here on make the next compaction due.
    m_nCompactAfter = m_nFileSize + std::max<std::int64_t>(m_nCompactThreshold, 4 * m_nFileSize);
    return 0;
}

void CReversalJournal::EnterBroken(const std::string& problem) {
    if (m_condition == CCondition::Broken) return;
    m_condition = CCondition::Broken;
    m_strProblem = problem;
    m_nLastRepairMs = CReversalClock::NowMs();
    m_notices.push_back("The pending reversal journal " + GetPath() + " cannot be written (" + problem +
                        "): no processor post that could need a reversal goes out until it can.");
}

bool CReversalJournal::Repair(std::string& problem, bool now) {
    problem = m_strProblem;
    if (!now && CReversalClock::NowMs() - m_nLastRepairMs < JOURNAL_REPAIR_PAUSE_MS) return false;
    m_nLastRepairMs = CReversalClock::NowMs();
    const std::string path = GetPath();
    if (const int error = Rewrite(true); error != 0) {
        problem = m_strProblem = path + ": " + platform::SystemErrorText(error);
        return false;
    }
    m_condition = CCondition::Serving;
    {
        // Everything written so far is in the new file, which is on disk.
        std::lock_guard<std::mutex> sync(m_syncLock);
        m_nSynced = std::max(m_nSynced, m_nWritten);
    }
    m_syncDone.notify_all();
    m_notices.push_back("The pending reversal journal " + path + " can be written again: processor posts go out.");
    return true;
}

std::int64_t CReversalJournal::Append(const std::string& line, std::string& problem, off_t& at) {
    at = -1;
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
        return Repair(problem, true) ? kWrittenDurably : kWriteFailed;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n =
            m_pFiles->WriteAt(m_fd, line.data() + done, line.size() - done, m_nFileSize + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // What it left of the line fails its check; the repair writes the
            // file anew without it.
            problem = n < 0 ? platform::SystemErrorText(static_cast<std::uint32_t>(errno)) : "nothing written";
            m_nFileSize += static_cast<off_t>(done);
            EnterBroken(problem);
            return kWriteFailed;
        }
        done += static_cast<std::size_t>(n);
    }
    at = m_nFileSize;
    m_nFileSize += static_cast<off_t>(line.size());
    return ++m_nWritten;
}

bool CReversalJournal::CanWriteInPlace() {
    return m_fd >= 0 && (m_condition == CCondition::Serving || m_condition == CCondition::Broken) &&
           m_pFiles->IsFileAtPath(m_fd, GetPath());
}

std::int64_t CReversalJournal::EndInPlace(CLive& live, std::string& problem) {
    if (!CanWriteInPlace()) {
        problem = m_strProblem.empty() ? std::string("the file was replaced or removed") : m_strProblem;
        return kWriteFailed;
    }
    for (const off_t at : live.checksAt) {
        ssize_t n = 0;
        do {
            n = m_pFiles->WriteAt(m_fd, kEndedCheck, kCheckSize, at);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(kCheckSize)) {
            problem = n < 0 ? platform::SystemErrorText(static_cast<std::uint32_t>(errno)) : "nothing written";
            EnterBroken(problem);
            return kWriteFailed;
        }
    }
    return ++m_nWritten;
}

void CReversalJournal::DropEndedUpTo(std::int64_t ticket) {
    for (auto it = m_live.begin(); it != m_live.end();) {
        const CLive& live = it->second;
        if (live.ended && live.endTicket != 0 && live.endTicket <= ticket)
            it = m_live.erase(it);
        else
            ++it;
    }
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
        bool folderOwed = false;
        const std::string path = GetPath();
        {
            std::lock_guard<std::mutex> lock(m_lock);
            target = m_nWritten;
            own = m_fd;
            folderOwed = m_bFolderSyncOwed;
            m_bFolderSyncOwed = false;
            // A descriptor of its own: a repair may replace the file meanwhile.
            if ((m_condition == CCondition::Serving || m_condition == CCondition::Broken) && m_fd >= 0)
                fd = m_pFiles->Duplicate(m_fd);
        }
        int error = fd < 0 ? EIO : 0;
        // A compaction's rename first: lines written since are in the new
        // file only.
        if (error == 0 && folderOwed) error = m_pFiles->SyncFolder(GetDataDirectory());
        if (error == 0) error = m_pFiles->Sync(fd);
        std::string failure;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Synced, but another file is at the path: what it holds counts
            // for nothing. (After a rewrite of ours, all of it is in the new
            // file.)
            if (error == 0 && m_fd == own && !m_pFiles->IsFileAtPath(fd, path)) error = ENOENT;
            if (error != 0) {
                failure = error == ENOENT ? std::string("the file was replaced or removed")
                                          : platform::SystemErrorText(static_cast<std::uint32_t>(error));
                if (folderOwed && m_fd == own) m_bFolderSyncOwed = true;
                if (m_fd == own && m_condition == CCondition::Serving) EnterBroken(failure);
            }
        }
        if (fd >= 0) m_pFiles->CloseFile(fd);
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
                                       CWriteRule rule) {
    std::string problem;
    std::uint32_t id = 0;
    std::int64_t ticket = kWriteFailed;
    CLive before;  // what a replacement that must be on disk falls back to
    bool replacing = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const bool usable = EnsureOpen(problem);
        const auto old = m_live.find(replaces);
        if (replaces != 0 && old != m_live.end() && !old->second.ended) {
            // Under the old id, in one line: no crash can leave both.
            id = replaces;
            before = old->second;
            replacing = true;
        } else {
            do {
                m_nLastId = m_nLastId == 0xFFFFFFFFu ? 1 : m_nLastId + 1;
            } while (m_live.count(m_nLastId) != 0);
            id = m_nLastId;
        }
        CLive& live = m_live[id];
        live.kind = entry.m_nKind;
        live.addLine = AddLine(id, entry, reason);
        live.posted = false;  // the new line drops the old one's mark
        live.written = false;
        if (!replacing) live.onDisk = false;
        if (usable) {
            off_t at = -1;
            ticket = Append(live.addLine + "\n", problem, at);
            // A repair may have written it anew meanwhile, with its own place.
            auto& written = m_live[id];
            if (at >= 0) written.checksAt.push_back(at + static_cast<off_t>(written.addLine.size() - kCheckSize));
        }
    }
    const bool written = AwaitSync(ticket, problem);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_live.find(id);
        if (it != m_live.end()) {
            if (written) {
                it->second.written = it->second.onDisk = true;
            } else if (rule == CWriteRule::MustBeOnDisk) {
                if (replacing) {
                    // The old record stands; the new line, should it be on
                    // disk after all, ends with it.
                    before.checksAt = it->second.checksAt;
                    it->second = before;
                } else {
                    m_live.erase(it);
                }
                id = 0;
            }
        } else if (!written && rule == CWriteRule::MustBeOnDisk) {
            id = 0;
        }
    }
    if (!written && rule == CWriteRule::KeepInMemory)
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
        if (it == m_live.end() || it->second.ended) return true;
        it->second.posted = true;
        off_t at = -1;
        ticket = Append(MarkLine(kPostedLine, id) + "\n", problem, at);
    }
    const bool marked = AwaitSync(ticket, problem);
    if (!marked) {
        // Not on disk: the post stays back, so nothing says it is out, nor
        // will a later rewrite.
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_live.find(id);
        if (it != m_live.end()) it->second.posted = false;
    }
    TellPending();
    return marked;
}

bool CReversalJournal::Remove(std::uint32_t id) {
    if (id == 0) return true;
    std::string problem;
    std::int64_t ticket = kWriteFailed;
    std::string line;  // named to the operator only if its end fails
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!EnsureOpen(problem)) return true;  // nothing of it anywhere
        const auto it = m_live.find(id);
        if (it == m_live.end()) return true;
        CLive& live = it->second;
        if (!live.onDisk && live.checksAt.empty()) {
            // Never on disk: nothing for the next start to take up.
            m_live.erase(it);
            return true;
        }
        live.ended = true;
        line = live.addLine;
        // A broken journal first tries to write the live set anew, which
        // leaves this one out; where it cannot (a full disk has no room for
        // a second copy), the end goes in place.
        if (m_condition == CCondition::Broken && Repair(problem)) {
            ticket = kWrittenDurably;
        } else {
            ticket = EndInPlace(live, problem);
            live.endTicket = ticket == kWriteFailed ? 0 : ticket;
            const bool emptied = std::all_of(m_live.begin(), m_live.end(), [](const auto& l) { return l.second.ended; });
            if (ticket != kWriteFailed && emptied && m_condition == CCondition::Serving) {
                // Nothing left: the file starts again empty, so it never grows
                // without bound. Its sync is the ends' own, and it ends every
                // other record still waiting for its end's sync too.
                if (const int error = m_pFiles->Truncate(m_fd, 0); error == 0) {
                    m_nFileSize = 0;
                    m_nCompactAfter = m_nCompactThreshold;
                    ticket = ++m_nWritten;
                    for (auto& [other, record] : m_live) {
                        record.checksAt.clear();
                        record.endTicket = ticket;
                    }
                }
            }
        }
    }
    const bool ended = AwaitSync(ticket, problem);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (ended && ticket != kWrittenDurably) DropEndedUpTo(ticket);
        const auto it = m_live.find(id);
        if (ended && it != m_live.end() && it->second.ended) m_live.erase(it);
        // Its sync failed: a repair, or its own retry, settles it.
        if (!ended && it != m_live.end() && it->second.endTicket == ticket) it->second.endTicket = 0;
    }
    if (!ended)
        GetLogger().Log("Pending reversal journal: the end of the record of %s is not on disk (%s): the next "
                        "start would reverse it; tried again with every change and at the stop",
                        SaleOfLine(line).c_str(), problem.c_str());
    TellPending();
    return ended;
}

int CReversalJournal::KindOf(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_live.find(id);
    return it == m_live.end() || it->second.ended ? 0 : it->second.kind;
}

void CReversalJournal::CompactIfDue() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Records ended but not yet synced are left out too: until the new
        // name is on disk, a power cut leaves the old file, where their ends
        // were written.
        if (m_condition != CCondition::Serving || m_nFileSize < m_nCompactAfter) return;
        const off_t before = m_nFileSize;
        if (const int error = Rewrite(false); error != 0) {
            // No room for the second copy, say: the old file serves on, and
            // the next try waits for as many ended lines again.
            m_nCompactAfter = before + std::max<std::int64_t>(m_nCompactThreshold, before);
            GetLogger().Log("Pending reversal journal not compacted (%s): it goes on as it is",
                            platform::SystemErrorText(static_cast<std::uint32_t>(error)).c_str());
        }
    }
    TellPending();
}

CRequestList CReversalJournal::TakeUpLeftovers() {
    std::string problem;
    CRequestList leftovers;
    bool opened = false;
    int skipped = 0;
    CRequestList givenUp;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        opened = EnsureOpen(problem);
        leftovers.swap(m_leftovers);
        skipped = m_nSkipped;
        m_nSkipped = 0;
        givenUp.swap(m_givenUp);
    }
    if (skipped > 0) GetLogger().Log("Pending reversal journal: %d damaged or incomplete record(s) skipped", skipped);
    char why[100];
    std::snprintf(why, sizeof why, "its attempt %d was out when the program ended", MAX_REVERSAL_ATTEMPTS);
    for (const CRequest& entry : givenUp) ReportReversalGivenUp(entry, why);
    if (!opened) GetLogger().Log("Pending reversal journal cannot be used (%s)", problem.c_str());
    return leftovers;
}

int CReversalJournal::GetPendingCount() {
    std::string problem;
    std::lock_guard<std::mutex> lock(m_lock);
    EnsureOpen(problem);
    return static_cast<int>(std::count_if(m_live.begin(), m_live.end(), [](const auto& l) { return !l.second.ended; }));
}

int CReversalJournal::GetUnwrittenCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    int count = 0;
    for (const auto& [id, live] : m_live) count += live.written || live.ended ? 0 : 1;
    return count;
}

bool CReversalJournal::IsBroken() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_condition == CCondition::Broken || m_condition == CCondition::Unusable;
}

std::int64_t CReversalJournal::GetFileSize() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nFileSize;
}

CJournalLeftover CReversalJournal::PrepareForExit() {
    std::vector<std::uint32_t> ended;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const bool unsettled = std::any_of(m_live.begin(), m_live.end(),
                                           [](const auto& l) { return l.second.ended || !l.second.written; });
        std::string problem;
        if (m_condition == CCondition::Broken || (m_condition == CCondition::Serving && unsettled)) Repair(problem, true);
        for (const auto& [id, live] : m_live)
            if (live.ended) ended.push_back(id);
    }
    TellPending();
    // Where the rewrite could not be made, each end in place once more.
    for (const std::uint32_t id : ended) Remove(id);

    CJournalLeftover leftover;
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [id, live] : m_live) {
        if (live.onDisk) ++leftover.takenUpNextStart;
        else ++leftover.onlyInMemory;
        if (live.ended && live.onDisk) leftover.endedButNotOnDisk.push_back(SaleOfLine(live.addLine));
    }
    return leftover;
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
    m_nFileSize = 0;
    m_bFolderSyncOwed = false;
    m_live.clear();
    m_leftovers.clear();
    m_givenUp.clear();
    m_notices.clear();
    // The sync counters keep rising: a sync still out counts only tickets
    // this process handed out before it began.
}
