#include "platform/event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

// One lock for every event in the process: it makes waiting for any of
// several events simple and exact. Each wait has a condition of its own that
// only the events it waits on signal, so a busy event (the log's) never wakes
// the thousands of threads that may wait on another one.
std::mutex& EventMutex() {
    static std::mutex* m = new std::mutex;  // never freed: detached threads may still signal at exit
    return *m;
}

struct CConditionWaker final : CEvent::CWaker {
    std::condition_variable condition;
    void Wake() override { condition.notify_one(); }
};

}  // namespace

CEvent::CEvent(bool manualReset, bool initiallySet) : m_manualReset(manualReset), m_set(initiallySet) {}

CEvent::~CEvent() = default;

void CEvent::Set() {
    std::lock_guard<std::mutex> lock(EventMutex());
    m_set = true;
    for (CWaker* waker : m_wakers) waker->Wake();
}

void CEvent::AddWaker(CWaker* waker) {
    std::lock_guard<std::mutex> lock(EventMutex());
    m_wakers.push_back(waker);
}

void CEvent::RemoveWaker(CWaker* waker) {
    std::lock_guard<std::mutex> lock(EventMutex());
    const auto found = std::find(m_wakers.begin(), m_wakers.end(), waker);
    if (found == m_wakers.end()) return;
    *found = m_wakers.back();
    m_wakers.pop_back();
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
    if (index >= 0 || timeoutMs == 0) return index >= 0 ? index : kWaitTimeout;
    CConditionWaker waiter;
    for (CEvent* event : events) {
        if (event != nullptr) event->m_wakers.push_back(&waiter);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while ((index = firstSet()) < 0) {
        if (timeoutMs == kInfinite) {
            waiter.condition.wait(lock);
        } else if (waiter.condition.wait_until(lock, deadline) == std::cv_status::timeout) {
            index = firstSet();
            if (index < 0) index = kWaitTimeout;
            break;
        }
    }
    for (CEvent* event : events) {
        if (event != nullptr) std::erase(event->m_wakers, &waiter);
    }
    return index;
}

}  // namespace platform
