#pragma once
// A Windows-style event: manual or auto reset, set, reset, a test that does not
// wait, a timed wait, and a wait for any of several events.

#include <cstdint>
#include <vector>

namespace platform {

// Waits take milliseconds; this one means "no time-out".
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
// WaitAny's answer when the time-out passed first.
inline constexpr int kWaitTimeout = -2;

class CEvent {
public:
    // Something that sleeps outside the event's own waits (a poll on a
    // socket) and must wake when the event is set. Wake runs inside Set and
    // must not block or touch any event.
    class CWaker {
    public:
        virtual void Wake() = 0;

    protected:
        ~CWaker() = default;
    };

    explicit CEvent(bool manualReset, bool initiallySet = false);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    void Set();
    void Reset();
    // True when set; an auto-reset event is consumed by a successful test, as a
    // zero-time wait on Windows would.
    bool TryWait();
    // Peeks without consuming, for auto-reset events too.
    bool IsSet() const;
    // True when the event was set within the time-out.
    bool Wait(std::uint32_t timeoutMs = kInfinite);

    // The 0-based index of the first set event (consuming it when auto reset),
    // or kWaitTimeout.
    static int WaitAny(const std::vector<CEvent*>& events, std::uint32_t timeoutMs = kInfinite);

    // Every Set from now on calls the waker's Wake, until it is removed; once
    // RemoveWaker returns, no Wake of it is running any more.
    void AddWaker(CWaker* waker);
    void RemoveWaker(CWaker* waker);

private:
    bool ConsumeLocked();

    const bool m_manualReset;
    bool m_set;
    // Only the waits on this event: a Set wakes no thread that waits on
    // another one.
    std::vector<CWaker*> m_wakers;
};

}  // namespace platform
