#pragma once
// The posts to the processor that are under way. The processor link registers
// an id before it starts a sender thread and the thread releases it when its
// post is over; once the interface stop event is set no new id is given, so no
// new post starts while the interfaces stop.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

class CInFlightRegistry {
public:
    CInFlightRegistry();
    virtual ~CInFlightRegistry();
    CInFlightRegistry(const CInFlightRegistry&) = delete;
    CInFlightRegistry& operator=(const CInFlightRegistry&) = delete;

    // The next id (1 to 999999, then 1 again), registered; 0 and nothing
    // registered while g_interfaceStopEvent is set.
    std::uint32_t Register();
    // Removes the first occurrence of the id; false when it is not held.
    bool Release(std::uint32_t id);
    int GetCount();
    void Clear();

private:
    int m_nLastId = 0;
    std::unique_ptr<std::mutex> m_pLock;
    std::list<std::uint32_t> m_ids;
};
