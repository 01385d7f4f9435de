// One request through the session's own intake: cut from the wire, decoded,
// logged, answered (an error reply, the server version) or queued, and the
// day's log file as the log thread writes it, line by line: no line holds
// this run's key block or an unmasked card field.
//
// The input is read as RequestTextFromInput says (fuzz_support.h). The
// session has no client connection, so its sends fail and are logged as
// failed; queued entries are taken out of the table again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "fuzz_support.h"
#include "server/client_session.h"
#include "server/reply_text.h"
#include "server/transaction_table.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

constexpr char kLineEnd[] = "\r\n----------\r\n";

std::string TodaysLog() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return LogFileName("VORNIC_LOGS", "TVK", local, false);
}

// The log as written up to a mark logged now; the file is emptied after.
std::string TakeLog() {
    static int counter = 0;
    const std::string marker = "fuzz-log-mark-" + std::to_string(++counter);
    GetLogger().Log("%s", marker.c_str());
    const std::string file = TodaysLog();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string text = ReadFileText(file);
        const std::size_t at = text.find(marker);
        if (at != std::string::npos) {
            // Nothing else logs meanwhile: the file can start again empty.
            if (::truncate(file.c_str(), 0) != 0) FuzzFail("the log file empties", file);
            return text.substr(0, at);
        }
        FuzzCheck(std::chrono::steady_clock::now() < deadline, "the log thread writes the lines", file);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// The length of the escape "\x{HH}" the log writes for a byte, when one
// starts at `at`; 0 otherwise.
std::size_t EscapeAt(const std::string& text, std::size_t at) {
    if (text.compare(at, 3, "\\x{") != 0 || at + 6 > text.size() || text[at + 5] != '}') return 0;
    for (std::size_t i = at + 3; i < at + 5; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return 0;
    return 6;
}

// A card field's value as a line shows it: no run of five digits (an account
// keeps its last four, a track its last four before the '='), and an expiry
// or card code begins masked. A byte the log writes as "\x{HH}" is one
// character of the value, not two digits of it.
bool ShowsCardData(const std::string& marker, const std::string& value) {
    int run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (const std::size_t escape = EscapeAt(value, i); escape != 0) {
            run = 0;
            i += escape - 1;
            continue;
        }
        run = value[i] >= '0' && value[i] <= '9' ? run + 1 : 0;
        if (run >= 5) return true;
    }
    return (marker == "ExpDate=" || marker == "CVVData=") &&
           value.substr(0, 4).find_first_of("0123456789") != std::string::npos;
}

// A PIN block or key serial is masked whole: what follows its 'X's (the end
// of its field or of the logged text) is never a hexadecimal digit of it.
bool ShowsPinData(const std::string& value) {
    const std::size_t end = value.find_first_not_of('X');
    return end != std::string::npos && std::isxdigit(static_cast<unsigned char>(value[end]));
}

// The value after a key as the line shows it: up to its field's end, or to
// where the log's own cut of an encrypted frame ends the head it keeps (what
// follows that is text of another field, masked as its own key says).
std::string ValueAt(const std::string& line, std::size_t from) {
    const std::size_t field = line.find('\x1C', from);
    const std::size_t cut = line.find(" Encrypted Msg ] ", from);
    return line.substr(from, std::min(field, cut) - from);
}

void CheckLineMasksCards(const std::string& line) {
    for (const char* key : {"Track2", "AcctNo", "ExpDate", "CVVData"}) {
        const std::string marker = std::string(key) + "=";
        for (std::size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at + 1)) {
            if (ShowsCardData(marker, ValueAt(line, at + marker.size())))
                FuzzFail("a log line shows no card data", line);
        }
    }
    // The fleet keys end in these two.
    for (const char* key : {"PINBlock", "DervdKey"}) {
        const std::string marker = std::string(key) + "=";
        for (std::size_t at = line.find(marker); at != std::string::npos; at = line.find(marker, at + 1)) {
            if (ShowsPinData(ValueAt(line, at + marker.size())))
                FuzzFail("a log line shows no PIN block or key serial", line);
        }
    }
}

// The card data a request carries, however the lane framed it: the value of
// every field whose key (before the field's first '=', any blanks at its end
// aside, in any letter case) is a protected one. Of a PIN block or key serial
// every six hexadecimal characters (with a letter and a digit among them, so
// that no text of the server's own matches), of a track or an account every
// eight digits in a row. Expiry dates and card codes are too short to tell
// from other numbers of a line.
struct CProtected {
    std::vector<std::string> pieces;
    std::string publicText;  // the request's other text, as the log may show it
};

bool IsUpperHexWindow(const std::string& text) {
    bool letter = false, digit = false;
    for (const char c : text) {
        if (c >= 'A' && c <= 'F') letter = true;
        else if (c >= '0' && c <= '9') digit = true;
        else return false;
    }
    return letter && digit;
}

std::string LowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void CollectProtected(const std::string& text, CProtected& out) {
    std::string others;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\x1C', start);
        const std::string field = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t equals = field.find('=');
        std::string key = equals == std::string::npos ? std::string() : field.substr(0, equals);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        key = LowerCase(key);
        const std::string value = equals == std::string::npos ? std::string() : field.substr(equals + 1);
        const bool pin = key == "pinblock" || key == "dervdkey" || key == "fleetpinblock" || key == "fleetdervdkey";
        const bool card = key == "track2" || key == "acctno";
        if (pin) {
            for (std::size_t i = 0; i + 6 <= value.size(); ++i)
                if (IsUpperHexWindow(value.substr(i, 6))) out.pieces.push_back(value.substr(i, 6));
        } else if (card) {
            for (std::size_t i = 0; i + 8 <= value.size(); ++i)
                if (value.substr(i, 8).find_first_not_of("0123456789") == std::string::npos)
                    out.pieces.push_back(value.substr(i, 8));
        }
        others += '\x1C';
        if (!pin && !card) {
            // As the log may show it: whole, with its runs cut, or escaped.
            std::string cut = field;
            CutKeyMaterial(cut);
            others += field + '\x1C' + cut + '\x1C' + EscapeControlBytes(field) + '\x1C' + EscapeControlBytes(cut);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    out.publicText += others;
}

// No piece of a protected value is in a logged line, unless the request
// holds the same characters elsewhere, where they are no card data.
void CheckLineShowsNoProtectedValue(const std::string& line, const CProtected& values) {
    for (const std::string& piece : values.pieces) {
        if (line.find(piece) == std::string::npos || values.publicText.find(piece) != std::string::npos) continue;
        FuzzFail("a log line shows no piece of a card, PIN block or key serial value", piece + " in: " + line);
    }
}

void CheckLineHoldsNoKeyBlock(const std::string& line) {
    const std::string& block = CFuzzProcess::Get().keyBlockHex;
    const std::size_t at = line.find(block);
    if (at == std::string::npos) return;
    FuzzFail("a log line holds no key block", line);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    FuzzInitialize(argc, argv);
    // This target reads the log: the folder comes back, and starts empty.
    ::mkdir((CServerTestProcess::Get().root + "/VORNIC_LOGS").c_str(), 0700);
    TakeLog();
    GetLogger().Log("%s", "fuzz-log-probe");
    const std::string probe = TakeLog();
    FuzzCheck(probe.find("fuzz-log-probe") != std::string::npos, "the log is read back", probe);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text;
    if (!RequestTextFromInput(data, size, text)) return -1;
    // What the session masks for its request line: the text once decoded.
    CRequest probe;
    probe.SetRequest(text.c_str());
    CProtected values;
    CollectProtected(text, values);
    CollectProtected(probe.m_strRequestText, values);
    {
        CClientSession session;
        session.ProcessRequest(text.c_str());
    }
    CRequestList queued;
    g_transactionTable.Snapshot(queued);
    for (const CRequest& entry : queued) g_transactionTable.RemoveById(entry.m_nEntryId);

    const std::string log = TakeLog();
    for (std::size_t from = 0; from < log.size();) {
        std::size_t end = log.find(kLineEnd, from);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(from, end - from);
        CheckLineHoldsNoKeyBlock(line);
        CheckLineMasksCards(line);
        CheckLineShowsNoProtectedValue(line, values);
        from = end + sizeof kLineEnd - 1;
    }
    return 0;
}
