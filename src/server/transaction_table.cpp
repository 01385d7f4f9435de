#include "server/transaction_table.h"

#include <algorithm>

CTransactionTable& g_transactionTable = *new CTransactionTable;
CTransactionTable& g_reversalQueue = *new CTransactionTable;

CTransactionTable::CTransactionTable() : m_pLock(new std::mutex), m_nLastId(0), m_nCount(0) {}

CTransactionTable::~CTransactionTable() { delete m_pLock; }

int CTransactionTable::NextId() {
    m_nLastId = m_nLastId >= MAX_ENTRY_ID ? 1 : m_nLastId + 1;
    return m_nLastId;
}

void CTransactionTable::Add(CRequest& request) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    request.m_nEntryId = NextId();
    m_list.push_back(request);
    m_nCount = static_cast<int>(m_list.size());
}

void CTransactionTable::AddToFront(CRequest& request) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    request.m_nEntryId = NextId();
    m_list.push_front(request);
    m_nCount = static_cast<int>(m_list.size());
}

void CTransactionTable::Snapshot(CRequestList& out) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    out = m_list;
}

void CTransactionTable::SnapshotByIds(const std::vector<std::uint32_t>& ids, CRequestList& out) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    out.clear();
    if (ids.empty()) return;
    for (const CRequest& entry : m_list) {
        // One copy for each equal element, as a caller may list an id twice.
        const auto matches = std::count(ids.begin(), ids.end(), static_cast<std::uint32_t>(entry.m_nEntryId));
        for (long i = 0; i < matches && out.size() < ids.size(); ++i) out.push_back(entry);
        if (out.size() >= ids.size()) break;
    }
}

int CTransactionTable::GetCount() const { return m_nCount.load(std::memory_order_relaxed); }

bool CTransactionTable::RemoveById(int id) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    const auto it = std::find_if(m_list.begin(), m_list.end(), [id](const CRequest& r) { return r.m_nEntryId == id; });
    if (it == m_list.end()) return false;
    m_list.erase(it);
    m_nCount = static_cast<int>(m_list.size());
    return true;
}

bool CTransactionTable::UpdateById(int id, const CRequest& request) {
    std::lock_guard<std::mutex> lock(*m_pLock);
    const auto it = std::find_if(m_list.begin(), m_list.end(), [id](const CRequest& r) { return r.m_nEntryId == id; });
    if (it == m_list.end()) return false;
    *it = request;
    return true;
}
