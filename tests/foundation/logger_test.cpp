/*
 * Exercises CLogger through the files it leaves on disk. The LoggerTest fixture supplies a
 * temporary folder and a clock under the test's control, so stamps and file names are known in
 * advance. A test logs some lines, ends the logger, and then reads the day file, because lines are
 * queued by the caller and written by the logger's own thread. Later tests race that ending
 * against threads still logging. A parameterised suite then plants links, a pipe and wrongly owned
 * files where the log belongs and checks which file, if any, receives the line.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

// struct tm counts years from 1900 and months from zero, so 2026, 12, 17 goes in as tm_year 126,
// tm_mon 11, tm_mday 17.
std::time_t LocalMoment(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value makes mktime work out whether daylight saving applies on that date, so the
    // hour given is the hour the logger's local time shows, whatever zone the machine is in.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Loggers made here keep a pointer to the fixture in their clock, so a logger has to be gone
// before the fixture is; a local unique_ptr in the test body sees to that.
class LoggerTest : public ::testing::Test {
protected:
    // The folder is made before any logger exists. Mode 0700 matters: the LooseFolder case below
    // shows that a folder its group can write to is refused. A fatal failure here keeps the test
    // body from running.
    void SetUp() override { ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0); }

    std::string Folder() const { return m_dir.File("VORNIC_LOGS"); }
    std::string DayFile(const char* name) const { return Folder() + "/" + name; }

    std::unique_ptr<CLogger> MakeLogger() {
        CLogger::Options options;
        options.folder = Folder();
        // Called on the logging thread and on the log thread, possibly at once, which is why both
        // members it touches are atomic.
        options.clock = [this] {
            const std::time_t now = m_now.load();
            ++m_clockReads;  // after the read: a test that sees the count may change the time
            return now;
        };
        return std::make_unique<CLogger>(options);
    }

    CTempDir m_dir;
    // This default moment gives the file name TVK12172026.log and the stamp [10:11:12] that the
    // expected texts spell out. A test may store another moment while the logger runs.
    std::atomic<std::time_t> m_now{LocalMoment(2026, 12, 17, 10, 11, 12)};
    // Log reads the clock for a line's stamp, the log thread for a batch's day.
    std::atomic<int> m_clockReads{0};
};

}  // namespace

// The lone line feed inside the second message has to come out as CR LF too, and every record is
// closed by a line of ten dashes.
TEST_F(LoggerTest, WritesStampedLinesWithCrLfAndTheSeparator) {
    auto logger = MakeLogger();
    EXPECT_TRUE(logger->Log("Server Startup %s", "Harvane 1.0"));
    EXPECT_TRUE(logger->Log("%s", "two\nlines"));
    // Destroying the logger writes out what is queued; reading the file before this would race the
    // log thread.
    logger.reset();
    EXPECT_EQ(ReadFileText(DayFile("TVK12172026.log")),
              "[10:11:12]Server Startup Harvane 1.0\r\n----------\r\n"
              "[10:11:12]two\r\nlines\r\n----------\r\n");
}

TEST_F(LoggerTest, FormatsPercentSignsOnlyFromTheFormat) {
    auto logger = MakeLogger();
    logger->Log("%d%%", 5);
    // The argument carries its own percent sequences. Were the finished text passed through a
    // formatter a second time, %s and %n would be read as conversions with no arguments behind
    // them.
    logger->Log("%s", "100% %s %n sure");
    logger.reset();
    EXPECT_EQ(ReadFileText(DayFile("TVK12172026.log")),
              "[10:11:12]5%\r\n----------\r\n[10:11:12]100% %s %n sure\r\n----------\r\n");
}

TEST_F(LoggerTest, WritesEveryLineWhateverItHoldsAndMasksFrames) {
    // Which requests stay out of the log is the session's decision, made from
    // the request's fields: the logger writes what it is given.
    auto logger = MakeLogger();
    logger->Log("%s", "Request ->[Memo=TStream=Vornic] from 1.2.3.4");
    // The literal is split because a hex escape swallows every hex digit that follows: \x1C would
    // run on into 200, and \x02 into the C of CIPHERTEXT. The expected text has the whole frame
    // replaced, control bytes included.
    logger->Log("[%s] sent to %s", "\x1C" "200\x02" "CIPHERTEXT\x03", "1.2.3.4");
    logger.reset();
    const std::string text = ReadFileText(DayFile("TVK12172026.log"));
    EXPECT_EQ(text,
              "[10:11:12]Request ->[Memo=TStream=Vornic] from 1.2.3.4\r\n----------\r\n"
              "[10:11:12][ Encrypted Msg ] sent to 1.2.3.4\r\n----------\r\n");
}

// Whatever an earlier run left in the day file stays in front, with no separator added between it
// and the first new line.
TEST_F(LoggerTest, AppendsToAnExistingDayFile) {
    WriteFileText(DayFile("TVK12172026.log"), "earlier\r\n");
    auto logger = MakeLogger();
    logger->Log("%s", "later");
    logger.reset();
    EXPECT_EQ(ReadFileText(DayFile("TVK12172026.log")), "earlier\r\n[10:11:12]later\r\n----------\r\n");
}

// A folder under the day file's name makes the open fail even for root, whom permission bits would
// not stop.
TEST_F(LoggerTest, FallsBackToTheAltFileWhenTheDayFileCannotBeOpened) {
    ASSERT_EQ(mkdir(DayFile("TVK12172026.log").c_str(), 0700), 0);  // a folder in the file's place
    auto logger = MakeLogger();
    logger->Log("%s", "to the fallback");
    logger.reset();
    EXPECT_EQ(ReadFileText(DayFile("TVK12172026_ALT.log")), "[10:11:12]to the fallback\r\n----------\r\n");
}

// The count of clock reads orders this test: read one stamps "lost" in Log, read two gives the log
// thread the day of its batch. Without waiting for the second, "lost" could be filed under the new
// day, whose file opens, and would turn up in front of "kept".
TEST_F(LoggerTest, DropsTheBatchWhenNeitherFileOpensAndWritesTheNextOne) {
    ASSERT_EQ(mkdir(DayFile("TVK12172026.log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(DayFile("TVK12172026_ALT.log").c_str(), 0700), 0);
    auto logger = MakeLogger();
    logger->Log("%s", "lost");
    // The log thread has taken the lost batch and read its day before the day changes.
    ASSERT_TRUE(WaitUntil([this] { return m_clockReads.load() >= 2; }, 10000)) << "the log thread never took the batch";
    // A new day means a new file name with nothing planted in its place, so the same logger can
    // write again.
    m_now = LocalMoment(2026, 12, 18, 0, 0, 1);
    logger->Log("%s", "kept");
    logger.reset();
    EXPECT_EQ(ReadFileText(DayFile("TVK12182026.log")), "[00:00:01]kept\r\n----------\r\n");
}

// The file name follows the day on which the batch is written, the stamp follows the moment of the
// Log call. Here the stamp reads 23:59:59 of the 17th while the record lands in the file of the
// 18th.
TEST_F(LoggerTest, LinesQueuedBeforeMidnightGoToTheNewDayWithTheirOwnStamps) {
    CLogger::Options options;
    options.folder = Folder();
    // Atomic because Log and the log thread both advance it; the value before the increment picks
    // the moment, 0 for the stamp and anything higher for the batch.
    std::atomic<int> calls{0};
    // The first call stamps the line, later calls give the date of the batch.
    options.clock = [&] { return calls++ == 0 ? LocalMoment(2026, 12, 17, 23, 59, 59) : LocalMoment(2026, 12, 18, 0, 0, 2); };
    {
        // The inner block ends the logger before the files are read, and before calls, which its
        // clock uses by reference, goes out of scope.
        CLogger late(options);
        late.Log("%s", "just before midnight");
    }
    EXPECT_EQ(ReadFileText(DayFile("TVK12182026.log")), "[23:59:59]just before midnight\r\n----------\r\n");
    EXPECT_EQ(ReadFileText(DayFile("TVK12172026.log")), "");
}

// Shutdown comes first and the destructor runs on a logger already stopped, so this also covers
// stopping twice.
TEST_F(LoggerTest, LogAfterStopIsFalseAndNeverWritten) {
    auto logger = MakeLogger();
    EXPECT_TRUE(logger->Log("%s", "before"));
    EXPECT_TRUE(logger->Shutdown());
    EXPECT_FALSE(logger->Log("%s", "after"));
    logger.reset();
    EXPECT_EQ(ReadFileText(DayFile("TVK12172026.log")), "[10:11:12]before\r\n----------\r\n");
}

TEST_F(LoggerTest, EveryLineQueuedBeforeTheStopIsWritten) {
    auto logger = MakeLogger();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&logger, t] {
            for (int i = 0; i < 250; ++i) logger->Log("thread %d line %d", t, i);
        });
    for (auto& writer : writers) writer.join();
    const auto start = std::chrono::steady_clock::now();
    // The elapsed time is compared with the same ten seconds given as the limit, so a stop that
    // returns only by using up its limit fails the test.
    EXPECT_TRUE(logger->Shutdown(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    logger.reset();
    const std::string text = ReadFileText(DayFile("TVK12172026.log"));
    size_t lines = 0;
    // Each record ends in exactly one separator, so 4 threads with 250 lines each must give 1000.
    // Resuming one character further on cannot find the same separator twice, because the match
    // includes the CR LF.
    for (size_t at = text.find("----------\r\n"); at != std::string::npos; at = text.find("----------\r\n", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1000u);
    EXPECT_NE(text.find("thread 3 line 249\r\n"), std::string::npos);
}

TEST_F(LoggerTest, ThreadsStillLoggingWhileTheLoggerStopsAreSafe) {
    auto logger = MakeLogger();
    std::atomic<bool> running{true};
    std::atomic<int> taken{0};
    std::atomic<int> refused{0};
    // The conditional yields one of the two atomics itself, so the increment lands on the counter
    // that matches Log's answer.
    std::thread late([&] {
        while (running)
            ++(logger->Log("%s", "late") ? taken : refused);
    });
    // The stop meets a thread that is logging.
    EXPECT_TRUE(WaitUntil([&] { return taken.load() > 0; }, 10000)) << "no line was taken before the stop";
    EXPECT_TRUE(logger->Shutdown());
    // Waiting for a refusal before clearing running makes sure that at least one call is made
    // after the stop; otherwise the thread could leave its loop without trying.
    EXPECT_TRUE(WaitUntil([&] { return refused.load() > 0; }, 10000)) << "no line was refused after the stop";
    running = false;
    // The thread uses logger by reference, so it is joined before the unique_ptr is destroyed.
    late.join();
    EXPECT_GT(refused.load(), 0);
}

TEST_F(LoggerTest, EveryLineAnsweredTrueThroughAStopIsWritten) {
    // The stop lands while three threads log; a line answered true must be in
    // the file. Several rounds, since the stop meets a line mid-call rarely.
    std::vector<std::string> accepted;
    // Guards accepted while the writers of a round hand over their lists.
    std::mutex acceptedLock;
    // The clock stands still, so all rounds append to one day file. The round, thread and line
    // numbers make each text unique, which lets a set stand for the file's content further down.
    for (int round = 0; round < 30; ++round) {
        auto logger = MakeLogger();
        std::atomic<bool> go{false};
        std::atomic<int> writing{0};  // writers with a line taken
        std::vector<std::thread> writers;
        for (int t = 0; t < 3; ++t)
            writers.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                std::vector<std::string> mine;
                // The loop has no bound of its own: a refused line is what ends it. Shutdown must
                // therefore come before the joins, or they would wait forever.
                for (int i = 0;; ++i) {
                    char text[64];
                    std::snprintf(text, sizeof text, "round %d thread %d line %d", round, t, i);
                    if (!logger->Log("%s", text)) break;
                    if (i == 0) ++writing;
                    // Noted only after Log answered true, and in a list private to the thread, so
                    // that the shared lock does not slow the race with the stop.
                    mine.push_back(text);
                }
                std::lock_guard<std::mutex> hold(acceptedLock);
                accepted.insert(accepted.end(), mine.begin(), mine.end());
            });
        go = true;
        // Every writer is logging when the stop comes; polled closely, so
        // that the round stays short.
        EXPECT_TRUE(WaitUntil([&] { return writing.load() == 3; }, 10000, 1)) << "a writer never got a line in";
        EXPECT_TRUE(logger->Shutdown(10000));
        for (auto& writer : writers) writer.join();
    }
    const std::string text = ReadFileText(DayFile("TVK12172026.log"));
    std::set<std::string> written;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find("\r\n----------\r\n", at);
        if (end == std::string::npos) break;
        written.insert(text.substr(at + 10, end - at - 10));  // after the stamp
        at = end + 14;
    }
    std::size_t missing = 0;
    // The comparison runs one way: every accepted line must be in the file.
    for (const std::string& line : accepted)
        if (written.count(line) == 0) ++missing;
    EXPECT_EQ(missing, 0u) << "of " << accepted.size() << " lines answered true";
}

// The name carries month, day and year in that order, with month and day padded to two digits:
// tm_mon 0 and tm_mday 5 give 01052026.
TEST(LogFileNameTest, NamesTheDayFileAndItsFallback) {
    std::tm date{};
    date.tm_year = 2026 - 1900;
    date.tm_mon = 0;
    date.tm_mday = 5;
    EXPECT_EQ(LogFileName("VORNIC_LOGS", "TVK", date, false), "VORNIC_LOGS/TVK01052026.log");
    EXPECT_EQ(LogFileName("VORNIC_LOGS", "TVK", date, true), "VORNIC_LOGS/TVK01052026_ALT.log");
}

namespace {

// What another local user (or a mistake) left where the log is written.
enum class CPlanted {
    LinkAtTheDayFile,     // a symbolic link to a file of ours
    // With the fallback taken as well, there is nowhere left to write and the line is dropped.
    LinksAtBothFiles,
    LooseDayFile,         // our own day file, mode 0644
    // Opening a pipe for writing in the ordinary way blocks until someone reads it, so a logger
    // that did so would hang this case instead of failing it.
    FifoAtTheDayFile,
    ForeignDayFile,       // a day file owned by another user
    LooseFolder,          // the folder writable by the group
    ForeignFolder,        // the folder owned by another user
};

struct PlantedCase {
    const char* name;
    CPlanted planted;
    bool needsRoot;       // only root can give a file to another user
    const char* dayFile;  // what the day's file then holds (null: it is not a file of ours)
    const char* altFile;  // and its fallback
    bool folderUsable;    // what CheckLogFolder says
};
// GoogleTest finds this by argument type. Without it a failing case would be shown as the raw
// bytes of the struct, pointers included.
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter through WithParamInterface because LoggerTest already derives from Test;
// TestWithParam would bring in a second Test base.
class LoggerPlantedTest : public LoggerTest, public ::testing::WithParamInterface<PlantedCase> {};

constexpr char kLine[] = "[10:11:12]the line\r\n----------\r\n";
constexpr uid_t kOtherUser = 65534;

}  // namespace

TEST_P(LoggerPlantedTest, NothingPlantedReceivesTheLogAndOurOwnLooseFileIsMadePrivate) {
    const PlantedCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root can make a file another user's";
    const std::string day = DayFile("TVK12172026.log");
    const std::string alt = DayFile("TVK12172026_ALT.log");
    const std::string other = m_dir.File("other");
    WriteFileText(other, "mine");
    switch (c.planted) {
        // Falls through on purpose: this case needs the link at the day file too.
        case CPlanted::LinksAtBothFiles: ASSERT_EQ(::symlink(other.c_str(), alt.c_str()), 0); [[fallthrough]];
        case CPlanted::LinkAtTheDayFile: ASSERT_EQ(::symlink(other.c_str(), day.c_str()), 0); break;
        case CPlanted::LooseDayFile:
            WriteFileText(day, "");
            // Set explicitly, since the mode a new file gets depends on the umask.
            ASSERT_EQ(::chmod(day.c_str(), 0644), 0);
            break;
        case CPlanted::FifoAtTheDayFile: ASSERT_EQ(::mkfifo(day.c_str(), 0600), 0); break;
        case CPlanted::ForeignDayFile:
            WriteFileText(day, "");
            ASSERT_EQ(::chown(day.c_str(), kOtherUser, kOtherUser), 0);
            break;
        case CPlanted::LooseFolder: ASSERT_EQ(::chmod(Folder().c_str(), 0770), 0); break;
        case CPlanted::ForeignFolder: ASSERT_EQ(::chown(Folder().c_str(), kOtherUser, kOtherUser), 0); break;
    }
    // Asked before a logger exists, so the answer rests on what was planted alone. Zero means that
    // the folder can take a log, if only through the fallback file.
    EXPECT_EQ(CheckLogFolder(Folder(), m_now.load()) == 0, c.folderUsable);
    auto logger = MakeLogger();
    logger->Log("%s", "the line");
    logger.reset();

    EXPECT_EQ(ReadFileText(other), "mine") << "a link is never written through";
    struct stat info{};
    if (c.dayFile != nullptr) {
        EXPECT_EQ(ReadFileText(day), c.dayFile);
        ASSERT_EQ(::lstat(day.c_str(), &info), 0);
        // The mask drops the file type and keeps all permission bits, so the planted 0644 must
        // have become exactly 0600.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    } else if (::lstat(day.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        // lstat does not follow links, so the S_ISREG test leaves out a link as well as a pipe, on
        // which reading would block. What remains is a plain file that must still be empty.
        EXPECT_EQ(ReadFileText(day), "") << "a file that is not ours is left as it was";
    }
    if (c.altFile != nullptr) {
        EXPECT_EQ(ReadFileText(alt), c.altFile);
    } else if (::lstat(alt.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        EXPECT_EQ(ReadFileText(alt), "");
    }
}

// A null day file with kLine as the fallback means that the line moved to the _ALT file. Both
// null, paired with false, means that it was dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoggerPlantedTest,
    ::testing::Values(PlantedCase{"LinkAtTheDayFile", CPlanted::LinkAtTheDayFile, false, nullptr, kLine, true},
                      PlantedCase{"LinksAtBothFiles", CPlanted::LinksAtBothFiles, false, nullptr, nullptr, false},
                      PlantedCase{"LooseDayFile", CPlanted::LooseDayFile, false, kLine, nullptr, true},
                      PlantedCase{"FifoAtTheDayFile", CPlanted::FifoAtTheDayFile, false, nullptr, kLine, true},
                      PlantedCase{"ForeignDayFile", CPlanted::ForeignDayFile, true, nullptr, kLine, true},
                      PlantedCase{"LooseFolder", CPlanted::LooseFolder, false, nullptr, nullptr, false},
                      PlantedCase{"ForeignFolder", CPlanted::ForeignFolder, true, nullptr, nullptr, false}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });
