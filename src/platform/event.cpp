#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

// One lock and one condition for every event in the process: it makes waiting
// for any of several events simple and exact, and the program has only a few
// threads that wait on events at all.
std::mutex& EventMutex() {
    static std::mutex* m = new std::mutex;  // never freed: detached threads may still signal at exit
    return *m;
}

std::condition_variable& EventCondition() {
    static std::condition_variable* c = new std::condition_variable;
    return *c;
}

}  // namespace

CEvent::CEvent(bool manualReset, bool initiallySet) : m_manualReset(manualReset), m_set(initiallySet) {}

CEvent::~CEvent() = default;

void CEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(EventMutex());
        m_set = true;
    }
    EventCondition().notify_all();
}

void CEvent::Reset() {
    std::lock_guard<std::mutex> lock(EventMutex());
    m_set = false;
}

bool CEvent::ConsumeLocked() {
    if (!m_set) return false;
    if (!m_manualReset) m_set = false;
    return true;
}

bool CEvent::TryWait() {
    std::lock_guard<std::mutex> lock(EventMutex());
    return ConsumeLocked();
}

bool CEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(EventMutex());
    return m_set;
}

bool CEvent::Wait(std::uint32_t timeoutMs) {
    return WaitAny({this}, timeoutMs) == 0;
}

int CEvent::WaitAny(const std::vector<CEvent*>& events, std::uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(EventMutex());
    auto firstSet = [&]() -> int {
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i] != nullptr && events[i]->ConsumeLocked()) return static_cast<int>(i);
        }
        return -1;
    };
    int index = firstSet();
    if (index >= 0) return index;
    if (timeoutMs == kInfinite) {
        while ((index = firstSet()) < 0) EventCondition().wait(lock);
        return index;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while ((index = firstSet()) < 0) {
        if (EventCondition().wait_until(lock, deadline) == std::cv_status::timeout) {
            index = firstSet();
            return index >= 0 ? index : kWaitTimeout;
        }
    }
    return index;
}

}  // namespace platform
