#include "server/transaction_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

class CTransactionTableTestAccess {
public:
    static void SetLastId(CTransactionTable& table, int id) { table.m_nLastId = id; }
};

namespace {

CRequest Entry(const std::string& requester, int state = RS_QUEUED) {
    CRequest request;
    request.m_strRequester = requester;
    request.m_nState = state;
    return request;
}

std::vector<int> Ids(const CRequestList& list) {
    std::vector<int> ids;
    for (const CRequest& r : list) ids.push_back(r.m_nEntryId);
    return ids;
}

std::vector<std::string> Requesters(const CRequestList& list) {
    std::vector<std::string> names;
    for (const CRequest& r : list) names.push_back(r.m_strRequester);
    return names;
}

}  // namespace

TEST(TransactionTableTest, AddWritesTheNewIdIntoTheCallersRecordAndStoresACopy) {
    CTransactionTable table;
    CRequest request = Entry("a");
    table.Add(request);
    EXPECT_EQ(request.m_nEntryId, 1);
    table.Add(request);  // the same record again is a second entry
    EXPECT_EQ(request.m_nEntryId, 2);
    EXPECT_EQ(table.GetCount(), 2);
    request.m_strRequester = "changed";
    CRequestList snapshot;
    table.Snapshot(snapshot);
    EXPECT_EQ(Ids(snapshot), (std::vector<int>{1, 2}));
    EXPECT_EQ(Requesters(snapshot), (std::vector<std::string>{"a", "a"}));
}

TEST(TransactionTableTest, IdsWrapFrom999999ToOne) {
    CTransactionTable table;
    CTransactionTableTestAccess::SetLastId(table, MAX_ENTRY_ID - 1);
    CRequest last, first;
    table.Add(last);
    table.AddToFront(first);
    EXPECT_EQ(last.m_nEntryId, 999999);
    EXPECT_EQ(first.m_nEntryId, 1);
}

TEST(TransactionTableTest, AddToFrontPutsTheEntryFirstAndSnapshotsKeepTableOrder) {
    CTransactionTable table;
    CRequest a = Entry("a"), b = Entry("b"), r1 = Entry("r1"), r2 = Entry("r2");
    table.Add(a);
    table.Add(b);
    table.AddToFront(r1);
    table.AddToFront(r2);
    CRequestList snapshot{Entry("stale")};
    table.Snapshot(snapshot);
    EXPECT_EQ(Requesters(snapshot), (std::vector<std::string>{"r2", "r1", "a", "b"}));
}

TEST(TransactionTableTest, SnapshotByIdsFollowsTableOrderAndStopsEarly) {
    CTransactionTable table;
    std::vector<CRequest> entries(7);
    for (auto& e : entries) table.Add(e);  // ids 1..7
    for (int id : {1, 2, 4, 6}) table.RemoveById(id);  // table order 3, 5, 7
    CRequestList out{Entry("stale")};
    table.SnapshotByIds({7, 3}, out);
    EXPECT_EQ(Ids(out), (std::vector<int>{3, 7}));
    table.SnapshotByIds({7, 42, 3}, out);
    EXPECT_EQ(Ids(out), (std::vector<int>{3, 7}));
    table.SnapshotByIds({5, 5}, out);
    EXPECT_EQ(Ids(out), (std::vector<int>{5, 5}));
    table.SnapshotByIds({}, out);
    EXPECT_TRUE(out.empty());
}

TEST(TransactionTableTest, UpdateByIdReplacesTheWholeRecord) {
    CTransactionTable table;
    CRequest stored = Entry("client", RS_SENT);
    stored.m_strProcessorRequest = "<Request/>";
    table.Add(stored);
    CRequest update;
    update.m_nEntryId = stored.m_nEntryId;
    update.m_nState = RS_FINISHED;
    EXPECT_TRUE(table.UpdateById(stored.m_nEntryId, update));
    CRequestList out;
    table.SnapshotByIds({static_cast<std::uint32_t>(stored.m_nEntryId)}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().m_nState, RS_FINISHED);
    EXPECT_EQ(out.front().m_strRequester, "");
    EXPECT_EQ(out.front().m_strProcessorRequest, "");
}

TEST(TransactionTableTest, UnknownIdsChangeNothing) {
    CTransactionTable table;
    CRequest a = Entry("a");
    table.Add(a);
    EXPECT_FALSE(table.RemoveById(99));
    EXPECT_FALSE(table.UpdateById(99, Entry("x")));
    EXPECT_EQ(table.GetCount(), 1);
    EXPECT_TRUE(table.RemoveById(a.m_nEntryId));
    EXPECT_FALSE(table.RemoveById(a.m_nEntryId));
    EXPECT_EQ(table.GetCount(), 0);
}

TEST(TransactionTableTest, ManyThreadsAddUpdateSnapshotAndRemoveAtOnce) {
    CTransactionTable table;
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string me = "client" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                CRequest mine = Entry(me);
                table.Add(mine);
                mine.m_nState = RS_RESPONSE_RECEIVED;
                if (!table.UpdateById(mine.m_nEntryId, mine)) ++lost;
                CRequestList view;
                table.SnapshotByIds({static_cast<std::uint32_t>(mine.m_nEntryId)}, view);
                if (view.size() != 1 || view.front().m_strRequester != me || view.front().m_nState != RS_RESPONSE_RECEIVED)
                    ++lost;
                table.Snapshot(view);
                (void)table.GetCount();
                if (!table.RemoveById(mine.m_nEntryId)) ++lost;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(table.GetCount(), 0);
    CRequest next;
    table.Add(next);
    EXPECT_EQ(next.m_nEntryId, kThreads * kRounds + 1);
}
