#pragma once
// The process log: every Log call is stamped and queued; one log thread
// appends the queued lines to the day's file in "VORNIC_LOGS".

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"

// The day's files are named by this prefix and the date.
inline constexpr char LOG_FILE_PREFIX[] = "TVK";

class CLogQueue {
public:
    CLogQueue() = default;
    virtual void QueueLine(const std::string& line);
    virtual ~CLogQueue() = default;
    CLogQueue(const CLogQueue&) = delete;
    CLogQueue& operator=(const CLogQueue&) = delete;

    void TakePendingLines();
    // Queues the line unless the queue is closed; the answer says which. The
    // test and the append are one step under the lock, so a line that is
    // taken is always in the log thread's last take.
    bool QueueLineIfOpen(const std::string& line);
    // From now on QueueLineIfOpen takes nothing.
    void CloseQueue();

protected:
    std::mutex m_lock;
    std::vector<std::string> m_pending;
    std::vector<std::string> m_batch;
    bool m_bClosed = false;  // guarded by m_lock
};

class CLogger : public CLogQueue {
public:
    // Where the files go and what time it is; tests choose both.
    struct Options {
        std::string folder = "VORNIC_LOGS";
        std::function<std::time_t()> clock;
    };

    CLogger();
    explicit CLogger(Options options);
    ~CLogger() override;

    // printf-style; the format is always a literal, outside text goes through "%s".
    // False, with nothing queued, once logging has stopped.
    bool Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Stops logging and gives the log thread up to waitMs to write what was
    // queued; true when it has ended. Used at process exit.
    bool Shutdown(std::uint32_t waitMs = 10000);

private:
    static void LogThreadProc(CLogger* logger);
    // Closes the queue, then sets the stop event: the log thread's last take
    // comes after the last line that Log answered true for.
    void StopLogging();
    void WriteBatch();
    std::time_t Now() const;

    // Not joinable when it could not be started, or once it has been joined.
    std::thread m_thread;
    std::string m_strPrefix;
    platform::CEvent m_eventData;
    platform::CEvent m_eventStop;
    platform::CEvent m_eventEnded;
    Options m_options;
};

// The process-wide logger, made by the first call and never freed, so threads
// that are not joined can still call Log (it answers false) while the process
// ends. At exit it is stopped with the 10 s wait.
CLogger& GetLogger();

// Cuts encrypted frames, key blocks and challenge data out of a line.
void MaskLogLine(std::string& line);

// Cuts every key block (0x11 .. 0x12) and every challenge run (0x1E .. 0x1F)
// out of a text, an unclosed one to the end. Card fields are masked after
// this, never before: a cut block can join the two halves of a card key.
void CutKeyMaterial(std::string& text);

// The day's file name and its fallback, relative to the working directory.
std::string LogFileName(const std::string& folder, const std::string& prefix, const std::tm& date, bool fallback);

// Whether the log can be written in the folder at the time: 0 when the
// folder is this user's own, no one else may write in it, and the day's file
// or its fallback opens for appending (it is made when missing); otherwise
// the code of what stands in the way (platform/private_file.h). The log
// thread applies the same rules to every batch.
int CheckLogFolder(const std::string& folder, std::time_t now);
