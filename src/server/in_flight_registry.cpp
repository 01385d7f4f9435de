/*
 * Keeps the ids of running posts in one list under a mutex, which the link's threads and its
 * sender threads all go through.
 */
#include "server/in_flight_registry.h"

#include <algorithm>

#include "foundation/interface_stop.h"

namespace {
constexpr int kLastInFlightId = 999999;
}

CInFlightRegistry::CInFlightRegistry() : m_pLock(std::make_unique<std::mutex>()) {}

CInFlightRegistry::~CInFlightRegistry() { Clear(); }

std::uint32_t CInFlightRegistry::Register() {
    std::lock_guard<std::mutex> hold(*m_pLock);
    // Only tested, never waited on.
    if (g_interfaceStopEvent.IsSet()) return 0;
    // The test comes before the step, so 999999 is still given out and 1 follows; 0 stays free to
    // mean refused.
    m_nLastId = m_nLastId >= kLastInFlightId ? 1 : m_nLastId + 1;
    m_ids.push_back(static_cast<std::uint32_t>(m_nLastId));
    return static_cast<std::uint32_t>(m_nLastId);
}

bool CInFlightRegistry::Release(std::uint32_t id) {
    std::lock_guard<std::mutex> hold(*m_pLock);
    const auto found = std::find(m_ids.begin(), m_ids.end(), id);
    // Stop may have cleared the list while a sender still ran; its late release ends here.
    if (found == m_ids.end()) return false;
    m_ids.erase(found);
    return true;
}

int CInFlightRegistry::GetCount() {
    std::lock_guard<std::mutex> hold(*m_pLock);
    return static_cast<int>(m_ids.size());
}

void CInFlightRegistry::Clear() {
    std::lock_guard<std::mutex> hold(*m_pLock);
    m_ids.clear();
}
