/*
 * Keeps pending entries on disk by appending one checked, synced line per event and replaying
 * those lines on first use. Record, Remove, TakeUpLeftovers and GetPendingCount take m_lock and go
 * through EnsureOpen, which reads the file, fills m_live and m_leftovers and rewrites the file
 * with the live lines. Record and Remove then add "A" and "R" lines through AppendLine. The
 * helpers in the unnamed namespace turn entries into lines and back. Log calls are made after the
 * lock is released.
 */
#include "server/reversal_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/crypto_service.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/shared_constants.h"

CReversalJournal& g_reversalJournal = *new CReversalJournal;

namespace {

// Cannot be mistaken for data: a text that really is "-" is written as its hex, 2D.
constexpr char kEmptyField[] = "-";
// The blank-separated parts of a line before its check.
constexpr std::size_t kAddParts = 15;
// The letter "R" and the id. For an "A" line the count covers the letter and f[1] to f[14], so a
// new field means changing the count, ParseAdd and Record together.
constexpr std::size_t kRemoveParts = 2;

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
bool ParseAdd(const std::vector<std::string>& f, std::uint32_t& id, CRequest& entry) {
    long long number = 0, kind = 0, attempts = 0, tender = 0;
    // Id 0 is refused because it stands for "no record" in Record and Remove; the upper bound
    // makes the later cast to 32 bits lossless.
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
    // Decoded only to validate the field; the entry does not carry the reason.
    std::string reason;
    if (!FromHexField(f[14], reason)) return false;
    // The id and the numbers are set only after all fields have passed. The texts were decoded
    // straight into the entry, so a caller must drop the entry when this returns false.
    id = static_cast<std::uint32_t>(number);
    entry.m_nKind = static_cast<int>(kind);
    entry.m_nReversalAttempts = static_cast<int>(attempts);
    entry.m_nTenderClass = static_cast<int>(tender);
    // The line has no flag for the tax: "-" decodes to an empty text, which means no tax.
    entry.m_bHasTax = !tax.empty();
    entry.m_strTax = tax;
    entry.m_nState = RS_QUEUED;
    entry.m_nMode = RM_SECURE;
    entry.m_nJournalId = id;
    return true;
}

}  // namespace

std::string CReversalJournal::GetPath() { return GetDataDirectory() + "/" + REVERSAL_JOURNAL_FILE_NAME; }

// The caller holds m_lock. The file is tried once: a failure is remembered too, and later calls
// return false without touching the disk until Close resets m_bOpened.
bool CReversalJournal::EnsureOpen(std::string& problem) {
    if (m_bOpened) {
        if (m_fd < 0) problem = "the journal could not be opened";
        return m_fd >= 0;
    }
    m_bOpened = true;
    const std::string path = GetPath();
    int error = MakeDirectories(GetDataDirectory());
    std::string content;
    if (error == 0) {
        error = ReadWholeFile(path, content);
        // No file yet is a normal first start and counts as an empty journal.
        if (error == ENOENT) error = 0;
    }
    if (error != 0) {
        // An unreadable journal is left as it is for the operator, never
        // overwritten.
        problem = path + ": " + std::strerror(error);
        return false;
    }

    // Two views of the same records: the parsed entries become the leftovers, while m_live keeps
    // the original lines for the rewrite.
    std::map<std::uint32_t, CRequest> entries;
    int skipped = 0;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        // A last line without its end is a record the power cut tore.
        if (end == std::string::npos) {
            ++skipped;
            break;
        }
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;  // what ends a write that failed half-way
        std::string body;
        if (!CheckedBody(line, body)) {
            ++skipped;
            continue;
        }
        const std::vector<std::string> fields = SplitBlanks(body);
        long long number = 0;
        if (fields[0] == "A" && fields.size() == kAddParts) {
            std::uint32_t id = 0;
            CRequest entry;
            if (!ParseAdd(fields, id, entry)) {
                ++skipped;
                continue;
            }
            entries[id] = entry;
            m_live[id] = line;
            // Numbering goes on from the highest id seen, even if an "R" line further down ends
            // that entry.
            if (id > m_nLastId) m_nLastId = id;
        } else if (fields[0] == "R" && fields.size() == kRemoveParts && FromNumber(fields[1], number)) {
            // Lines are replayed in file order, so an "R" cancels the "A" before it. Without a
            // matching entry the erase does nothing.
            entries.erase(static_cast<std::uint32_t>(number));
            m_live.erase(static_cast<std::uint32_t>(number));
        } else {
            ++skipped;
        }
    }
    for (const auto& [id, entry] : entries) m_leftovers.push_back(entry);

    std::string compacted;
    // The lines go back unchanged, so their checks still hold. Ended entries, damaged lines and a
    // torn tail are left out.
    for (const auto& [id, line] : m_live) compacted += line + "\n";
    error = WriteFileAtomically(path, compacted, 0600);
    if (error == 0) {
        // Opened after the rewrite, so the descriptor belongs to the file that now has this name.
        // O_APPEND also matters to Remove: once the file is cut to zero, the next write starts at
        // its new end instead of leaving a gap at the old offset.
        m_fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (m_fd < 0) error = errno;
    }
    m_nSkipped = skipped;
    if (error != 0) {
        problem = path + ": " + std::strerror(error);
        return false;
    }
    return true;
}

// The caller holds m_lock and has a successful EnsureOpen behind it. True means the whole line was
// written and synced.
bool CReversalJournal::AppendLine(const std::string& line, std::string& problem) {
    // After a write that failed half-way, a line end first, so the part it
    // left cannot swallow this record.
    const std::string record = (m_bTornWrite ? "\n" : "") + line + "\n";
    std::size_t done = 0;
    while (done < record.size()) {
        // A write may take only part of the record, so the loop goes on from the bytes already
        // done; an interrupted call is simply repeated.
        const ssize_t n = ::write(m_fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::strerror(errno);
            m_bTornWrite = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Waits until the data has been handed to the disk. Without it a record could be reported as
    // kept and still vanish in a power cut.
    if (::fdatasync(m_fd) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    m_bTornWrite = false;
    return true;
}

// The caller must keep the returned id, as Remove needs it to end the record.
std::uint32_t CReversalJournal::Record(const CRequest& entry, const std::string& reason) {
    std::string problem;
    std::uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (EnsureOpen(problem)) {
            do {
                // After 0xFFFFFFFF the numbering restarts at 1, skipping 0, and the loop passes
                // over ids that are still live.
                m_nLastId = m_nLastId == 0xFFFFFFFFu ? 1 : m_nLastId + 1;
            } while (m_live.count(m_nLastId) != 0);
            // Operator, tax, reference number and original amount are kept for settlements only.
            // Other kinds write "-" there, so the line still has its fifteen parts.
            const bool settle = entry.m_nKind == KIND_CREDIT_SETTLE;
            const std::string none = kEmptyField;
            const std::string body =
                "A " + std::to_string(m_nLastId) + " " + std::to_string(entry.m_nKind) + " " +
                std::to_string(entry.m_nReversalAttempts) + " " + std::to_string(entry.m_nTenderClass) + " " +
                HexField(entry.m_strTotalAmount) + " " + HexField(entry.m_strPurchase) + " " +
                HexField(entry.m_strInvoiceNo) + " " + (settle ? HexField(entry.m_strOperatorID) : none) + " " +
                (settle && entry.m_bHasTax ? HexField(entry.m_strTax) : none) + " " +
                (settle ? HexField(entry.m_strRefNo) : none) + " " +
                (settle ? HexField(entry.m_strOriginalAmount) : none) + " " + HexField(entry.m_strTranCode) + " " +
                HexField(entry.m_strRequester) + " " + HexField(reason);
            const std::string line = WithCheck(body);
            if (AppendLine(line, problem)) {
                // The id is given out, and the line counted as live, only once the append has
                // succeeded.
                id = m_nLastId;
                m_live[id] = line;
            }
        }
    }
    if (id == 0) GetLogger().Log("Pending reversal journal not written (%s): kept in memory only", problem.c_str());
    return id;
}

void CReversalJournal::Remove(std::uint32_t id) {
    if (id == 0) return;
    std::string problem;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // An unknown or already removed id ends here without writing, so removing twice does no
        // harm.
        if (!EnsureOpen(problem) || m_live.count(id) == 0) return;
        // The "R" line goes in before the file may be emptied below, so a crash between the two
        // steps still finds the entry ended.
        if (!AppendLine(WithCheck("R " + std::to_string(id)), problem)) failed = true;
        m_live.erase(id);
        // Nothing left: the file starts again empty, so it never grows
        // without bound.
        if (!failed && m_live.empty() && (::ftruncate(m_fd, 0) != 0 || ::fdatasync(m_fd) != 0)) {
            problem = std::strerror(errno);
            failed = true;
        }
    }
    if (failed) GetLogger().Log("Pending reversal journal not written (%s)", problem.c_str());
}

CRequestList CReversalJournal::TakeUpLeftovers() {
    std::string problem;
    CRequestList leftovers;
    bool opened = false;
    int skipped = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        opened = EnsureOpen(problem);
        // The swap empties m_leftovers, so a second call returns none. The entries stay in m_live
        // and in the file until Remove is called with their m_nJournalId.
        leftovers.swap(m_leftovers);
        skipped = m_nSkipped;
        m_nSkipped = 0;
    }
    if (skipped > 0) GetLogger().Log("Pending reversal journal: %d damaged or incomplete record(s) skipped", skipped);
    if (!opened) GetLogger().Log("Pending reversal journal cannot be used (%s)", problem.c_str());
    return leftovers;
}

int CReversalJournal::GetPendingCount() {
    std::string problem;
    std::lock_guard<std::mutex> lock(m_lock);
    // Makes sure the file has been read, so entries from an earlier run are counted even if this
    // is the first use.
    EnsureOpen(problem);
    return static_cast<int>(m_live.size());
}

void CReversalJournal::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // Lets the next use open and read the file again, also after a failed opening. The fields
    // below are cleared because EnsureOpen fills them anew; kept values would mix with what it
    // reads.
    m_bOpened = false;
    m_nLastId = 0;
    m_nSkipped = 0;
    m_bTornWrite = false;
    m_live.clear();
    m_leftovers.clear();
}
