#pragma once
// The lines the process-wide logger wrote between a window's construction and
// Text(): markers go to the log around them, and Text() waits for the log
// thread to have written the closing one.

#include <atomic>
#include <string>

class CLogWindow {
public:
    CLogWindow();
    std::string Text() const;

private:
    static std::atomic<int> s_counter;
    int m_id;
};
