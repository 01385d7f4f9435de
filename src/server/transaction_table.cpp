#include "server/transaction_table.h"

#include <algorithm>

CTransactionTable& g_transactionTable = *new CTransactionTable;
CTransactionTable& g_reversalQueue = *new CTransactionTable;

// Does not check whether an id is still in use: after 999999 comes 1 again, even if an old entry
// holds it. The index is a multimap for that reason.
int CTransactionTable::NextId() {
    m_nLastId = m_nLastId >= MAX_ENTRY_ID ? 1 : m_nLastId + 1;
    return m_nLastId;
}

void CTransactionTable::Insert(CRequestList::iterator entry, long long order) {
    m_index.emplace(entry->m_nEntryId, CSlot{entry, order});
    m_nCount = static_cast<int>(m_list.size());
}

// Entries sharing an id come out of the index in no useful sequence, so the smallest order number
// decides.
CTransactionTable::CIndex::iterator CTransactionTable::FindFirst(int id) {
    auto [it, end] = m_index.equal_range(id);
    auto first = it;
    for (; it != end; ++it) {
        if (it->second.order < first->second.order) first = it;
    }
    return first == end ? m_index.end() : first;
}

void CTransactionTable::Add(CRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    request.m_nEntryId = NextId();
    m_list.push_back(request);
    Insert(std::prev(m_list.end()), ++m_nBackOrder);
}

void CTransactionTable::AddToFront(CRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    request.m_nEntryId = NextId();
    m_list.push_front(request);
    Insert(m_list.begin(), --m_nFrontOrder);
}

void CTransactionTable::Snapshot(CRequestList& out) {
    std::lock_guard<std::mutex> lock(m_lock);
    out = m_list;
}

void CTransactionTable::SnapshotQueued(CRequestList& out) {
    std::lock_guard<std::mutex> lock(m_lock);
    out.clear();
    for (const CRequest& entry : m_list) {
        if (entry.m_nState == RS_QUEUED) out.push_back(entry);
    }
}

void CTransactionTable::SnapshotByIds(const std::vector<std::uint32_t>& ids, CRequestList& out) {
    std::lock_guard<std::mutex> lock(m_lock);
    out.clear();
    if (ids.empty()) return;
    // Every entry that one of the ids names, with how often the id is asked
    // for (a caller may list an id twice and gets one copy for each), then
    // put in table order.
    std::vector<std::uint32_t> wanted(ids);
    std::sort(wanted.begin(), wanted.end());
    struct CFound {
        long long order;
        const CRequest* entry;
        std::size_t copies;
    };
    std::vector<CFound> found;
    for (std::size_t i = 0; i < wanted.size();) {
        std::size_t next = i;
        while (next < wanted.size() && wanted[next] == wanted[i]) ++next;
        const auto [it, end] = m_index.equal_range(static_cast<int>(wanted[i]));
        for (auto slot = it; slot != end; ++slot) found.push_back({slot->second.order, &*slot->second.entry, next - i});
        i = next;
    }
    std::sort(found.begin(), found.end(), [](const CFound& a, const CFound& b) { return a.order < b.order; });
    for (const CFound& match : found) {
        for (std::size_t i = 0; i < match.copies && out.size() < ids.size(); ++i) out.push_back(*match.entry);
        if (out.size() >= ids.size()) break;
    }
}

int CTransactionTable::GetCount() const { return m_nCount.load(std::memory_order_relaxed); }

bool CTransactionTable::RemoveById(int id) { return RemoveFirst(id, nullptr); }

bool CTransactionTable::RemoveByIdInState(int id, int state) { return RemoveFirst(id, &state); }

bool CTransactionTable::RemoveFirst(int id, const int* state) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto slot = FindFirst(id);
    if (slot == m_index.end() || (state != nullptr && slot->second.entry->m_nState != *state)) return false;
    m_list.erase(slot->second.entry);
    m_index.erase(slot);
    m_nCount = static_cast<int>(m_list.size());
    return true;
}

bool CTransactionTable::UpdateById(int id, const CRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto slot = FindFirst(id);
    if (slot == m_index.end()) return false;
    *slot->second.entry = request;
    if (request.m_nEntryId != id) {
        // The record brings another id: it is found by that one from now on.
        const CSlot moved = slot->second;
        m_index.erase(slot);
        m_index.emplace(request.m_nEntryId, moved);
    }
    return true;
}
