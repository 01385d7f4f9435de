#pragma once
// Where the server's threads meet: a lock-guarded table of request copies
// under entry ids 1 to 999999 that wrap. Reads hand out copies; a write
// replaces a whole stored record.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "server/request.h"

using CRequestList = std::list<CRequest>;

class CTransactionTable {
public:
    CTransactionTable();
    virtual ~CTransactionTable();
    CTransactionTable(const CTransactionTable&) = delete;
    CTransactionTable& operator=(const CTransactionTable&) = delete;

    // Both give the next id, write it into the caller's record and store a copy.
    void Add(CRequest& request);
    void AddToFront(CRequest& request);
    void Snapshot(CRequestList& out);
    // Copies of the entries whose ids are in `ids`, in table order; stops once
    // it holds as many records as `ids` has elements.
    void SnapshotByIds(const std::vector<std::uint32_t>& ids, CRequestList& out);
    // Read without the lock: a step behind at worst.
    int GetCount() const;
    bool RemoveById(int id);
    bool UpdateById(int id, const CRequest& request);

private:
    friend class CTransactionTableTestAccess;  // sets the last id, so the wrap is tested without a million adds
    int NextId();

    std::mutex* m_pLock;
    CRequestList m_list;
    int m_nLastId;
    std::atomic<int> m_nCount;
};

// Both live until the process is gone (never destroyed), because sender
// threads that nobody joins may still write their outcome while it exits.
// Every request a session queued, every follow-up entry, every reversal taken in.
extern CTransactionTable& g_transactionTable;
// Reversals waiting for the reversal worker.
extern CTransactionTable& g_reversalQueue;

inline constexpr int MAX_ENTRY_ID = 999999;
