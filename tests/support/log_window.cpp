/*
 * Cuts one window's lines out of the shared log file by searching for its begin and end markers,
 * whose numbers come from one process-wide counter.
 */
#include "support/log_window.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "foundation/logger.h"
#include "support/temp_dir.h"

std::atomic<int> CLogWindow::s_counter{0};

CLogWindow::CLogWindow() : m_id(++s_counter) { GetLogger().Log("log-window-begin-%d", m_id); }

std::string CLogWindow::Text() const {
    const std::string begin = "log-window-begin-" + std::to_string(m_id);
    // A fresh number on every call lets Text() run again on the same window without stopping at an
    // older closing marker.
    const std::string end = "log-window-end-" + std::to_string(m_id) + "-" + std::to_string(++s_counter);
    GetLogger().Log("%s", end.c_str());
    std::string text;
    // Up to 500 rounds of 10 ms, about five seconds.
    for (int i = 0; i < 500 && text.find(end) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        text = ReadFileText(LogFileName("VORNIC_LOGS", "TVK", local, false));
    }
    const std::size_t from = text.find(begin);
    const std::size_t to = text.find(end);
    if (from == std::string::npos || to == std::string::npos) return "(log window not found)";
    return text.substr(from, to - from);
}
