#include "platform/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

using platform::CUniqueFd;

namespace {

// A pipe whose write end a test hands to an owner; the read end tells
// whether that end is still open, whatever number the system reuses.
struct CPipe {
    CPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            ADD_FAILURE() << "no pipe: errno " << errno;
            return;
        }
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~CPipe() { ::close(readEnd); }
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;

    // End of file: the write end is closed (an open, empty pipe answers EAGAIN).
    bool WriteEndClosed() const {
        char byte;
        return ::read(readEnd, &byte, 1) == 0;
    }

    int readEnd = -1;
    int writeEnd = -1;
};

}  // namespace

TEST(UniqueFdTest, ClosesWhenItGoesAndHoldsNothingByDefault) {
    CPipe pipe;
    {
        CUniqueFd none;
        EXPECT_FALSE(none.valid());
        EXPECT_EQ(none.get(), -1);
        CUniqueFd owner(pipe.writeEnd);
        EXPECT_TRUE(owner.valid());
        EXPECT_EQ(owner.get(), pipe.writeEnd);
        EXPECT_FALSE(pipe.WriteEndClosed());
    }
    EXPECT_TRUE(pipe.WriteEndClosed());
}

TEST(UniqueFdTest, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
    CPipe pipe;
    {
        CUniqueFd owner(pipe.writeEnd);
        EXPECT_EQ(owner.release(), pipe.writeEnd);
        EXPECT_FALSE(owner.valid());
    }
    EXPECT_FALSE(pipe.WriteEndClosed());
    ::close(pipe.writeEnd);
    EXPECT_TRUE(pipe.WriteEndClosed());
}

TEST(UniqueFdTest, ResetClosesTheOldOneAndKeepsTheNew) {
    CPipe first, second;
    CUniqueFd owner(first.writeEnd);
    owner.reset(first.writeEnd);  // the one it holds: still open
    EXPECT_FALSE(first.WriteEndClosed());
    owner.reset(second.writeEnd);
    EXPECT_TRUE(first.WriteEndClosed());
    EXPECT_EQ(owner.get(), second.writeEnd);
    EXPECT_FALSE(second.WriteEndClosed());
    owner.reset();
    EXPECT_TRUE(second.WriteEndClosed());
    EXPECT_FALSE(owner.valid());
}

TEST(UniqueFdTest, AMoveHandsTheDutyToCloseOn) {
    CPipe pipe, other;
    {
        CUniqueFd first(pipe.writeEnd);
        CUniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());  // what a move leaves behind is the point here
        EXPECT_EQ(second.get(), pipe.writeEnd);

        CUniqueFd third(other.writeEnd);
        third = std::move(second);  // closes what the target held
        EXPECT_TRUE(other.WriteEndClosed());
        EXPECT_FALSE(pipe.WriteEndClosed());
        EXPECT_EQ(third.get(), pipe.writeEnd);

        CUniqueFd& self = third;
        third = std::move(self);
        EXPECT_EQ(third.get(), pipe.writeEnd);
        EXPECT_FALSE(pipe.WriteEndClosed());
    }
    EXPECT_TRUE(pipe.WriteEndClosed());
}

TEST(UniqueFdTest, CloseAnswersTheErrorAndNeverClosesTwice) {
    CPipe pipe, stale;
    CUniqueFd owner(pipe.writeEnd);
    EXPECT_EQ(owner.close(), 0);
    EXPECT_TRUE(pipe.WriteEndClosed());
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(owner.close(), 0);

    // A number that is no longer open: the close reports it, and lets go all the same.
    ::close(stale.writeEnd);
    CUniqueFd gone(stale.writeEnd);
    EXPECT_EQ(gone.close(), EBADF);
    EXPECT_FALSE(gone.valid());
}
