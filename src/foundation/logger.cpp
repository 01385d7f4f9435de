#include "foundation/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/helpers.h"
#include "platform/private_file.h"

namespace {

constexpr char kSeparatorLine[] = "----------";

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

// The log is written as Windows text mode writes it: every line feed goes out as CR LF.
std::string ToFileText(const std::string& line) {
    std::string out;
    out.reserve(line.size() + 20);
    auto put = [&out](const std::string& text) {
        for (char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
    };
    put(line);
    put("\n");
    put(kSeparatorLine);
    put("\n");
    return out;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int OpenForAppend(const std::string& name, int& fd) {
    return platform::OpenPrivateFileForWriting(name, O_WRONLY | O_CREAT | O_APPEND, fd);
}

// The day's file, else its fallback, in a folder no other user can plant a
// file in; 0 and the descriptor, or why neither could be used.
int OpenDayLog(const std::string& folder, const std::string& prefix, const std::tm& date, int& fd) {
    fd = -1;
    if (const int folderError = platform::CheckPrivateFolder(folder); folderError != 0) return folderError;
    const int error = OpenForAppend(LogFileName(folder, prefix, date, false), fd);
    if (error == 0) return 0;
    return OpenForAppend(LogFileName(folder, prefix, date, true), fd) == 0 ? 0 : error;
}

}  // namespace

void CLogQueue::QueueLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pending.push_back(line);
}

bool CLogQueue::QueueLineIfOpen(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bClosed) return false;
    m_pending.push_back(line);
    return true;
}

void CLogQueue::CloseQueue() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bClosed = true;
}

void CLogQueue::TakePendingLines() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& line : m_pending) m_batch.push_back(std::move(line));
    m_pending.clear();
}

CLogger::CLogger() : CLogger(Options{}) {}

CLogger::CLogger(Options options)
    : m_strPrefix(LOG_FILE_PREFIX), m_eventData(false), m_eventStop(true), m_eventEnded(true), m_options(std::move(options)) {
    try {
        m_thread = std::thread(LogThreadProc, this);
    } catch (...) {
        StopLogging();
    }
}

void CLogger::StopLogging() {
    CloseQueue();
    m_eventStop.Set();
}

CLogger::~CLogger() {
    StopLogging();
    if (m_thread.joinable()) {
        // Only short-lived loggers are destroyed (the process-wide one never
        // is), so waiting for the thread here is always safe.
        m_eventEnded.Wait(10000);
        m_thread.join();
    }
}

bool CLogger::Shutdown(std::uint32_t waitMs) {
    StopLogging();
    if (!m_thread.joinable()) return true;
    if (!m_eventEnded.Wait(waitMs)) return false;  // still writing: leave it be
    // Called from one thread only: the exit handler, or a test that owns the logger.
    m_thread.join();
    return true;
}

std::time_t CLogger::Now() const { return m_options.clock ? m_options.clock() : std::time(nullptr); }

bool CLogger::Log(const char* format, ...) {
    if (m_eventStop.IsSet()) return false;
    char stamp[16];
    const std::tm now = LocalTime(Now());
    std::strftime(stamp, sizeof stamp, "[%H:%M:%S]", &now);

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);

    // The stop may have come while the line was being formatted.
    if (!QueueLineIfOpen(stamp + text)) return false;
    m_eventData.Set();
    return true;
}

std::string LogFileName(const std::string& folder, const std::string& prefix, const std::tm& date, bool fallback) {
    char name[64];
    std::snprintf(name, sizeof name, fallback ? "%02d%02d%04d_ALT.log" : "%02d%02d%04d.log", date.tm_mon + 1,
                  date.tm_mday, date.tm_year + 1900);
    return folder + "/" + prefix + name;
}

int CheckLogFolder(const std::string& folder, std::time_t now) {
    int fd = -1;
    const int error = OpenDayLog(folder, LOG_FILE_PREFIX, LocalTime(now), fd);
    if (fd >= 0) ::close(fd);
    return error;
}

void CLogger::WriteBatch() {
    const std::tm today = LocalTime(Now());
    int fd = -1;
    if (OpenDayLog(m_options.folder, m_strPrefix, today, fd) != 0) return;  // the batch is lost; the next one tries again
    for (std::string& line : m_batch) {
        MaskLogLine(line);
        if (!WriteAll(fd, ToFileText(line))) break;
    }
    ::close(fd);
}

void CLogger::LogThreadProc(CLogger* logger) {
    bool stopping = false;
    while (!stopping) {
        // With both set, the data counts first: the stop is seen by the next
        // wait, after one more pass for lines queued meanwhile.
        const int woke = platform::CEvent::WaitAny({&logger->m_eventData, &logger->m_eventStop});
        if (woke == 1) stopping = true;
        logger->TakePendingLines();
        if (!logger->m_batch.empty()) logger->WriteBatch();
        logger->m_batch.clear();
    }
    logger->m_eventEnded.Set();
}

namespace {
CLogger* g_processLogger = nullptr;
void StopProcessLogger() { g_processLogger->Shutdown(10000); }
}  // namespace

CLogger& GetLogger() {
    static CLogger* logger = [] {
        g_processLogger = new CLogger();
        std::atexit(StopProcessLogger);
        return g_processLogger;
    }();
    return *logger;
}

namespace {

void CutRuns(std::string& text, char open, char close) {
    for (size_t start = text.find(open); start != std::string::npos; start = text.find(open, start)) {
        const size_t end = text.find(close, start + 1);
        text.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
    }
}

}  // namespace

void CutKeyMaterial(std::string& text) {
    CutRuns(text, kKeyBlockStart, kKeyBlockEnd);
    CutRuns(text, kChallengeStart, kChallengeEnd);
}

void MaskLogLine(std::string& line) {
    // A frame opens with the separator and its mode: an old client's '1'
    // first, then an encrypted '2'.
    size_t frame = line.find(std::string{kFieldSeparator, '1'});
    if (frame == std::string::npos) frame = line.find(std::string{kFieldSeparator, '2'});
    if (frame == std::string::npos) {
        // Every block, not only the first: a client's trace can hold more.
        CutKeyMaterial(line);
        return;
    }
    std::string head = line.substr(0, frame);
    CutKeyMaterial(head);
    // Only a marker behind the frame's opening: text in front of it (a
    // client's trace echoed in a reply) may hold the same words, and taking
    // that one would keep the whole frame.
    for (const char* marker : {"sent to", "received from"}) {
        const size_t at = line.find(marker, frame);
        if (at != std::string::npos) {
            line = head + " Encrypted Msg ] " + line.substr(at);
            return;
        }
    }
    CutKeyMaterial(line);
}
