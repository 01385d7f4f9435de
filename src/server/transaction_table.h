#pragma once
// Where the server's threads meet: a lock-guarded table of request copies
// under entry ids 1 to 999999 that wrap. Reads hand out copies; a write
// replaces a whole stored record.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/request.h"

using CRequestList = std::list<CRequest>;

class CTransactionTable {
public:
    CTransactionTable() = default;
    virtual ~CTransactionTable() = default;
    CTransactionTable(const CTransactionTable&) = delete;
    CTransactionTable& operator=(const CTransactionTable&) = delete;

    // Both give the next id, write it into the caller's record and store a copy.
    void Add(CRequest& request);
    void AddToFront(CRequest& request);
    void Snapshot(CRequestList& out);
    // Copies of the queued entries (RS_QUEUED) only, in table order: all the
    // processing cycle acts on, without copying a full table every 50 ms.
    void SnapshotQueued(CRequestList& out);
    // Copies of the entries whose ids are in `ids`, in table order; stops once
    // it holds as many records as `ids` has elements.
    void SnapshotByIds(const std::vector<std::uint32_t>& ids, CRequestList& out);
    // Read without the lock: a step behind at worst.
    int GetCount() const;
    bool RemoveById(int id);
    // Removes the entry only while it is in that state (an owner's removal
    // that must not race the processing thread's dispatch).
    bool RemoveByIdInState(int id, int state);
    bool UpdateById(int id, const CRequest& request);

private:
    friend class CTransactionTableTestAccess;  // sets the last id, so the wrap is tested without a million adds
    int NextId();

    // Where an entry is in the list, and its place in table order: entries
    // only ever join at either end, so a number that grows at the back and
    // falls at the front orders them without walking the list.
    struct CSlot {
        CRequestList::iterator entry;
        long long order;
    };
    using CIndex = std::unordered_multimap<int, CSlot>;
    void Insert(CRequestList::iterator entry, long long order);
    // The first entry in table order with the id (ids wrap, so an old entry
    // may still hold one that is given again), or end.
    // Under the lock; with `state`, only an entry in that state.
    bool RemoveFirst(int id, const int* state);
    CIndex::iterator FindFirst(int id);

    std::mutex m_lock;
    CRequestList m_list;
    CIndex m_index;
    long long m_nFrontOrder = 0;
    long long m_nBackOrder = 0;
    int m_nLastId = 0;
    std::atomic<int> m_nCount{0};
};

// Both live until the process is gone (never destroyed), because sender
// threads that nobody joins may still write their outcome while it exits.
// Every request a session queued, every follow-up entry, every reversal taken in.
extern CTransactionTable& g_transactionTable;
// Reversals waiting for the reversal worker.
extern CTransactionTable& g_reversalQueue;

inline constexpr int MAX_ENTRY_ID = 999999;
