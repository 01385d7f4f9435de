/*
 * Drives one in-memory table of request records through its public calls and checks the ids, the
 * order and the copies it hands back. Every test builds its own table, adds records and keeps the
 * ids that adding wrote into them, since updates, removals and look-ups go by id. Requester names
 * serve as labels that tell entries apart once a snapshot has copied them out. Where the wrap of
 * the ids matters, the counter is first moved close to its end through the access class.
 */
#include "server/transaction_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

class CTransactionTableTestAccess {
public:
    // The counter holds the last id given out, so the next add takes the one after it, or 1 when
    // it already stands at MAX_ENTRY_ID. It takes no lock, so call it while a single thread has
    // the table.
    static void SetLastId(CTransactionTable& table, int id) { table.m_nLastId = id; }
};

namespace {

CRequest Entry(const std::string& requester, int state = RS_QUEUED) {
    CRequest request;
    request.m_strRequester = requester;
    request.m_nState = state;
    return request;
}

// Keeps the order of the list, so comparing the result checks order and repeats as well as
// membership.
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
    // The stored copies must not follow the caller's record: both still read "a" in the snapshot.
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
    // Both ways of adding draw on one counter, so the entry put in front takes the id that follows
    // the one appended before it.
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
    // The list starts with a record that is not in the table; a snapshot that appended instead of
    // replacing would leave it in the result.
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
    // Id 42 belongs to no entry and is passed over without an error, so the result may be shorter
    // than the list of ids.
    table.SnapshotByIds({7, 42, 3}, out);
    EXPECT_EQ(Ids(out), (std::vector<int>{3, 7}));
    table.SnapshotByIds({5, 5}, out);
    EXPECT_EQ(Ids(out), (std::vector<int>{5, 5}));
    table.SnapshotByIds({}, out);
    EXPECT_TRUE(out.empty());
}

TEST(TransactionTableTest, LookUpsByIdKeepTableOrderAcrossBothEndsAndRemovals) {
    CTransactionTable table;
    CRequest a = Entry("a"), b = Entry("b"), c = Entry("c"), r1 = Entry("r1"), r2 = Entry("r2");
    table.Add(a);         // 1
    table.AddToFront(r1); // 2
    table.Add(b);         // 3
    table.AddToFront(r2); // 4
    table.Add(c);         // 5
    // Removing id 3 leaves the ids 4, 2, 1, 5 in table order, which is r2, r1, a, c; the look-up
    // below still asks for 3 and gets nothing for it.
    ASSERT_TRUE(table.RemoveById(b.m_nEntryId));
    CRequestList out;
    table.SnapshotByIds({5, 1, 4, 3, 2}, out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"r2", "r1", "a", "c"}));
    table.Snapshot(out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"r2", "r1", "a", "c"}));
    // Asked twice for one id and once for another: the copies still follow
    // table order and stop at as many records as ids were given.
    table.SnapshotByIds({1, 2, 1}, out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"r1", "a", "a"}));
}

TEST(TransactionTableTest, AnIdGivenAgainAfterTheWrapNamesTheFirstEntryInTableOrder) {
    CTransactionTable table;
    CRequest old = Entry("old");
    table.Add(old);  // id 1, still in the table when the ids wrap
    CTransactionTableTestAccess::SetLastId(table, MAX_ENTRY_ID);
    CRequest front = Entry("front"), back = Entry("back");
    table.AddToFront(front);  // id 1 again, first in the table
    table.Add(back);          // id 2
    ASSERT_EQ(front.m_nEntryId, 1);
    CRequestList out;
    table.SnapshotByIds({1}, out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"front"}));
    // Three ids allow three records. The walk meets "front" first and copies it once for each 1,
    // then "old", also id 1, fills the last place, so "back" with id 2 is not reached.
    table.SnapshotByIds({1, 1, 2}, out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"front", "front", "old"}));

    CRequest update = Entry("updated");
    update.m_nEntryId = 1;
    // With two entries under id 1, the update and the removal both act on the first in table
    // order. That is why "old" survives the first RemoveById and goes with the second.
    ASSERT_TRUE(table.UpdateById(1, update));
    ASSERT_TRUE(table.RemoveById(1));
    table.Snapshot(out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"old", "back"}));
    ASSERT_TRUE(table.RemoveById(1));
    table.Snapshot(out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"back"}));
}

TEST(TransactionTableTest, AnUpdateThatBringsAnotherIdIsFoundByThatId) {
    CTransactionTable table;
    CRequest a = Entry("a");
    table.Add(a);
    CRequest moved = Entry("moved");
    moved.m_nEntryId = 77;
    ASSERT_TRUE(table.UpdateById(a.m_nEntryId, moved));
    // The stored record took over id 77 from the update, so its former id no longer finds
    // anything.
    EXPECT_FALSE(table.UpdateById(a.m_nEntryId, moved));
    CRequestList out;
    table.SnapshotByIds({77}, out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"moved"}));
    EXPECT_TRUE(table.RemoveById(77));
    EXPECT_EQ(table.GetCount(), 0);
}

TEST(TransactionTableTest, SnapshotQueuedCopiesOnlyQueuedEntriesInTableOrder) {
    CTransactionTable table;
    CRequest sent = Entry("sent", RS_SENT), q1 = Entry("q1"), done = Entry("done", RS_FINISHED), q2 = Entry("q2");
    // Pointers let Add write each id into the named records; a braced list of CRequest would hold
    // const copies.
    for (CRequest* entry : {&sent, &q1, &done}) table.Add(*entry);
    table.AddToFront(q2);
    CRequestList out{Entry("stale")};
    table.SnapshotQueued(out);
    EXPECT_EQ(Requesters(out), (std::vector<std::string>{"q2", "q1"}));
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
    // The cast is needed because a braced list refuses to narrow a non-constant int to an unsigned
    // type.
    table.SnapshotByIds({static_cast<std::uint32_t>(stored.m_nEntryId)}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().m_nState, RS_FINISHED);
    // Nothing is merged: fields the update left at their defaults overwrite "client" and the
    // request text.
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
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined before the test ends.
        threads.emplace_back([&, t] {
            const std::string me = "client" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                CRequest mine = Entry(me);
                table.Add(mine);
                mine.m_nState = RS_RESPONSE_RECEIVED;
                if (!table.UpdateById(mine.m_nEntryId, mine)) ++lost;
                CRequestList view;
                table.SnapshotByIds({static_cast<std::uint32_t>(mine.m_nEntryId)}, view);
                // No other thread can hold this id, as 2400 adds stay far below the wrap at
                // 999999, so exactly one record with this thread's own values must come back.
                if (view.size() != 1 || view.front().m_strRequester != me || view.front().m_nState != RS_RESPONSE_RECEIVED)
                    ++lost;
                // What the full snapshot and the count return depends on timing, so they run for
                // the overlap and their results go unchecked.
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
    // 8 threads times 300 rounds make 2400 ids, so the next is 2401; an increment lost between
    // threads would give a smaller number.
    EXPECT_EQ(next.m_nEntryId, kThreads * kRounds + 1);
}
