// The one way the server opens a file for writing, and the checks of what
// it trusts, against every kind of thing another user could leave at a path.
#include "platform/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/atomic_file.h"
#include "support/temp_dir.h"

using platform::CFileTrust;

namespace {

// It only has to differ from the user running the tests. chown takes the bare number, so no
// account with it needs to exist.
constexpr uid_t kOtherUser = 65534;
const std::string kOld = "old content";

// The three plain files differ in owner and mode: ours with 0600, ours with 0666, and another
// user's with 0666.
enum class CAt { Nothing, OurFile, LooseFile, ForeignFile, Link, Fifo, Directory };

struct OpenCase {
    const char* name;
    CAt at;
    // Given to the call as they are; they decide whether a missing file is made and whether old
    // content is kept.
    int flags;
    int error;            // 0, an errno value or a program code
    const char* content;  // what the path holds afterwards when it is a file (null: unchanged)
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class PrivateFileTest : public ::testing::Test {
protected:
    // False when the case cannot be made by this user.
    bool Prepare(CAt at) {
        switch (at) {
            case CAt::Nothing: break;
            // The explicit chmod fixes the mode whatever the umask of the test run is.
            case CAt::OurFile: WriteFileText(Target(), kOld); ::chmod(Target().c_str(), 0600); break;
            case CAt::LooseFile: WriteFileText(Target(), kOld); ::chmod(Target().c_str(), 0666); break;
            case CAt::ForeignFile:
                // Only root may give a file away. Asked before the file is written, so a skipped
                // case leaves nothing behind.
                if (::geteuid() != 0) return false;
                WriteFileText(Target(), kOld);
                ::chmod(Target().c_str(), 0666);
                // The mode is already 0666 here, so permissions would let anyone write; a refusal
                // has to come from looking at the owner.
                if (::chown(Target().c_str(), kOtherUser, kOtherUser) != 0) return false;
                break;
            case CAt::Link:
                WriteFileText(m_dir.File("other"), kOld);
                std::filesystem::create_symlink("other", Target());
                break;
            // Nobody reads from this pipe, so a plain blocking open for writing would wait for
            // ever.
            case CAt::Fifo: ::mkfifo(Target().c_str(), 0600); break;
            case CAt::Directory: std::filesystem::create_directory(Target()); break;
        }
        return true;
    }
    std::string Target() const { return m_dir.File("target"); }
    CTempDir m_dir;
};

class PrivateOpenTest : public PrivateFileTest, public ::testing::WithParamInterface<OpenCase> {};

}  // namespace

TEST_P(PrivateOpenTest, OpensOnlyAFileOfOursAndLeavesItPrivate) {
    const OpenCase& c = GetParam();
    if (!Prepare(c.at)) GTEST_SKIP() << "only root can make a file another user's";
    // A value that neither outcome may leave behind: a failure must set the descriptor to -1 and
    // not merely leave it untouched.
    int fd = 12345;
    EXPECT_EQ(platform::OpenPrivateFileForWriting(Target(), c.flags, fd), c.error);
    if (c.error != 0) {
        EXPECT_EQ(fd, -1);
    } else {
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "new", 3), 3);
        // The open must not block on a pipe, yet the descriptor handed out has to be in ordinary
        // blocking mode.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        // Keeps the descriptor from being inherited by a program started through exec.
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
    }
    struct stat info{};
    // The path must exist exactly when something was planted or the open succeeded. When it does
    // not, info stays zeroed, S_ISREG is false and the checks on the file are passed over.
    ASSERT_EQ(::lstat(Target().c_str(), &info) == 0, c.at != CAt::Nothing || c.error == 0);
    if (S_ISREG(info.st_mode)) {
        // For OurFileAppended this is "old content" followed by "new", hence "old contentnew"; a
        // null content means the old text must still be there.
        EXPECT_EQ(ReadFileText(Target()), c.content != nullptr ? std::string(c.content) : kOld);
        if (c.error == 0) {
            // Applies to new and existing files alike: the loose file starts with 0666 and has to
            // end with 0600.
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
        if (c.at == CAt::ForeignFile) {
            EXPECT_EQ(info.st_mode & 07777, 0666u) << "another's file is not touched";
        }
    }
    // Whether the link was refused with ELOOP or EEXIST, nothing may have been written through it.
    if (c.at == CAt::Link) {
        EXPECT_EQ(ReadFileText(m_dir.File("other")), kOld);
    }
}

// A foreign file opened with O_TRUNC must keep its text, so truncation has to wait until the owner
// is checked. A pipe without a reader fails in the open with ENXIO; with O_RDWR the opener is its
// own reader on Linux, the open succeeds, and the check of the file type must refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateOpenTest,
    ::testing::Values(
        OpenCase{"NewFile", CAt::Nothing, O_WRONLY | O_CREAT, 0, "new"},
        OpenCase{"NoFileWithoutCreate", CAt::Nothing, O_WRONLY, ENOENT, nullptr},
        OpenCase{"OurFileAppended", CAt::OurFile, O_WRONLY | O_APPEND, 0, "old contentnew"},
        OpenCase{"OurFileTruncated", CAt::OurFile, O_WRONLY | O_TRUNC, 0, "new"},
        OpenCase{"OurLooseFileMadePrivate", CAt::LooseFile, O_WRONLY | O_CREAT | O_APPEND, 0, "old contentnew"},
        OpenCase{"ForeignFileRefused", CAt::ForeignFile, O_WRONLY | O_CREAT | O_APPEND, platform::ERROR_FILE_NOT_OURS,
                 nullptr},
        OpenCase{"ForeignFileNeverTruncated", CAt::ForeignFile, O_WRONLY | O_TRUNC, platform::ERROR_FILE_NOT_OURS,
                 nullptr},
        OpenCase{"LinkNotFollowed", CAt::Link, O_WRONLY | O_CREAT | O_APPEND, ELOOP, nullptr},
        OpenCase{"ExclusiveOnALink", CAt::Link, O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
        OpenCase{"FifoRefusedWithoutBlocking", CAt::Fifo, O_WRONLY | O_CREAT | O_APPEND, ENXIO, nullptr},
        OpenCase{"FifoWithAReaderRefused", CAt::Fifo, O_RDWR, platform::ERROR_NOT_A_REGULAR_FILE, nullptr},
        OpenCase{"Directory", CAt::Directory, O_WRONLY | O_CREAT | O_APPEND, EISDIR, nullptr}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(PrivateFileTest, TheRefusalsHaveTextsThatSayWhy) {
    // These are the program's own codes and not errno values, so SystemErrorText has to supply
    // their texts itself.
    for (const std::uint32_t code : {platform::ERROR_FILE_NOT_OURS, platform::ERROR_FILE_NOT_PRIVATE,
                                     platform::ERROR_NOT_A_REGULAR_FILE, platform::ERROR_FOLDER_NOT_OURS,
                                     platform::ERROR_FOLDER_NOT_PRIVATE})
        EXPECT_FALSE(platform::SystemErrorText(code).empty()) << code;
    EXPECT_EQ(platform::SystemErrorText(platform::ERROR_FILE_NOT_OURS), "The file belongs to another user.");
}

TEST_F(PrivateFileTest, AnAtomicWriteLeavesAForeignFileAloneAndReplacesOurLink) {
    ASSERT_TRUE(Prepare(CAt::Link));
    // The link is replaced by a regular file, which the next two lines show: the target has the
    // new text and "other" keeps the old.
    EXPECT_EQ(platform::WriteFileAtomically(Target(), "new", 0600), 0);
    EXPECT_EQ(ReadFileText(Target()), "new");
    EXPECT_EQ(ReadFileText(m_dir.File("other")), kOld);
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file another user's";
    // Gives the file just written to the other user, so the same write that succeeded before must
    // now be refused.
    ASSERT_EQ(::lchown(Target().c_str(), kOtherUser, kOtherUser), 0);
    // Root could rename over this file without trouble; the refusal depends on the owner check
    // alone.
    EXPECT_EQ(platform::WriteFileAtomically(Target(), "newer", 0600), static_cast<int>(platform::ERROR_FILE_NOT_OURS));
    EXPECT_EQ(ReadFileText(Target()), "new");
    // The two entries are "target" and "other"; a temporary file left by the refused write would
    // make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()), {}), 2) << "no temporary file stays";
}

namespace {

struct TrustCase {
    const char* name;
    CAt at;
    // Not used for a foreign file, which keeps the 0666 that Prepare gave it; the table passes 0
    // there.
    unsigned mode;
    CFileTrust trust;
    int error;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TrustedReadTest : public PrivateFileTest, public ::testing::WithParamInterface<TrustCase> {};

}  // namespace

TEST_P(TrustedReadTest, ReadsOnlyWhatTheTrustAllows) {
    const TrustCase& c = GetParam();
    if (!Prepare(c.at)) GTEST_SKIP() << "only root can make a file another user's";
    // The mode is set after Prepare, which would otherwise leave our file at 0600 in every case.
    if (c.at != CAt::ForeignFile) {
        ASSERT_EQ(::chmod(Target().c_str(), c.mode), 0);
    }
    std::string text = "before";
    EXPECT_EQ(platform::ReadWholeFile(Target(), text, platform::CFollowLinks::Yes, c.trust), c.error);
    // On a refusal the caller's text must be unchanged, so no part of a distrusted file may reach
    // it.
    EXPECT_EQ(text, c.error == 0 ? kOld : std::string("before"));
}

// Private fails on 0640 through a group bit and on 0602 through a bit for others, while 0400
// passes. Ours looks at the owner and accepts 0666; Any accepts the foreign file as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedReadTest,
    ::testing::Values(TrustCase{"PrivateFile", CAt::OurFile, 0600, CFileTrust::Private, 0},
                      TrustCase{"ReadOnlyPrivateFile", CAt::OurFile, 0400, CFileTrust::Private, 0},
                      TrustCase{"GroupReadable", CAt::OurFile, 0640, CFileTrust::Private,
                                platform::ERROR_FILE_NOT_PRIVATE},
                      TrustCase{"OthersWritable", CAt::OurFile, 0602, CFileTrust::Private,
                                platform::ERROR_FILE_NOT_PRIVATE},
                      TrustCase{"LooseButOursIsEnoughForOurs", CAt::OurFile, 0666, CFileTrust::Ours, 0},
                      TrustCase{"ForeignRefusedAsOurs", CAt::ForeignFile, 0, CFileTrust::Ours,
                                platform::ERROR_FILE_NOT_OURS},
                      TrustCase{"ForeignReadWhenAnyWill", CAt::ForeignFile, 0, CFileTrust::Any, 0}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

TEST(PrivateFolderTest, OnlyAFolderOfOursThatNoOneElseMayWriteIsPrivate) {
    CTempDir dir;
    const std::string folder = dir.File("logs");
    // The check does not create the folder; a missing one is simply ENOENT.
    EXPECT_EQ(platform::CheckPrivateFolder(folder), ENOENT);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(platform::CheckPrivateFolder(folder), 0);
    // Others may list and enter a folder with 0755. That is allowed, because for a folder only
    // write permission for others counts, unlike for a private file.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(platform::CheckPrivateFolder(folder), 0);
    // Write permission for the group, and further down with 0703 for everyone else, is each enough
    // for a refusal.
    ASSERT_EQ(::chmod(folder.c_str(), 0730), 0);
    EXPECT_EQ(platform::CheckPrivateFolder(folder), static_cast<int>(platform::ERROR_FOLDER_NOT_PRIVATE));
    ASSERT_EQ(::chmod(folder.c_str(), 0703), 0);
    EXPECT_EQ(platform::CheckPrivateFolder(folder), static_cast<int>(platform::ERROR_FOLDER_NOT_PRIVATE));
    // Back to a good mode, so that the owner is the only fault left for the last check.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    WriteFileText(dir.File("file"), "x");
    EXPECT_EQ(platform::CheckPrivateFolder(dir.File("file")), ENOTDIR);
    // Placed near the end so that the checks above run for an ordinary user too.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder another user's";
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(platform::CheckPrivateFolder(folder), static_cast<int>(platform::ERROR_FOLDER_NOT_OURS));
}

TEST(PrivateFolderTest, ALinkInPlaceOfTheFolderIsRefusedNotFollowed) {
    CTempDir dir;
    ASSERT_EQ(::mkdir(dir.File("ours").c_str(), 0700), 0);
    // The link leads to a folder that would pass on its own, so ELOOP can only be due to the link.
    ASSERT_EQ(::symlink("ours", dir.File("logs").c_str()), 0);
    EXPECT_EQ(platform::CheckPrivateFolder(dir.File("logs")), ELOOP);
}

namespace {

// The configuration or data folder, `inner` under `outer` in the test's
// folder, with one of them planted.
enum class CFolderPlant { None, Missing, OpenToOthers, Foreign, AboveSticky, AboveOpen, AboveForeign, AFileInPlace };
struct CheckedFolderCase {
    const char* name;
    CFolderPlant plant;
    int error;
    bool faultAbove;  // the folder at fault is `outer`, not the folder
};
void PrintTo(const CheckedFolderCase& c, std::ostream* os) { *os << c.name; }

class CheckedFolderTest : public ::testing::TestWithParam<CheckedFolderCase> {
protected:
    // Folders that were opened stay registered in the platform code after the call, so they are
    // closed here even when an assertion ended the test early.
    void TearDown() override { platform::CloseCheckedFolders(); }
    std::string Outer() const { return m_dir.File("outer"); }
    std::string Inner() const { return Outer() + "/Vornic Applications"; }
    CTempDir m_dir;
};

}  // namespace

TEST_P(CheckedFolderTest, IsUsedOnlyWhenItAndEveryFolderAboveItAreSafe) {
    const CheckedFolderCase& c = GetParam();
    const bool foreign = c.plant == CFolderPlant::Foreign || c.plant == CFolderPlant::AboveForeign;
    if (foreign && ::geteuid() != 0) GTEST_SKIP() << "only root can make a folder another user's";
    ASSERT_EQ(::mkdir(Outer().c_str(), 0755), 0);
    // Three cases start without the inner folder: one expects the call to make it, one expects
    // that it is not made, and one needs the name for a file.
    if (c.plant != CFolderPlant::Missing && c.plant != CFolderPlant::AboveOpen && c.plant != CFolderPlant::AFileInPlace) {
        ASSERT_EQ(::mkdir(Inner().c_str(), 0700), 0);
    }
    switch (c.plant) {
        case CFolderPlant::OpenToOthers: ASSERT_EQ(::chmod(Inner().c_str(), 0770), 0); break;
        case CFolderPlant::Foreign: ASSERT_EQ(::chown(Inner().c_str(), kOtherUser, kOtherUser), 0); break;
        // With the sticky bit, other users cannot rename or remove entries they do not own, so an
        // outer folder that all may write to is still acceptable.
        case CFolderPlant::AboveSticky: ASSERT_EQ(::chmod(Outer().c_str(), 01777), 0); break;
        // Without the sticky bit anyone could put another folder in the inner one's place, so this
        // must be refused although the inner path itself has no fault.
        case CFolderPlant::AboveOpen: ASSERT_EQ(::chmod(Outer().c_str(), 0777), 0); break;
        case CFolderPlant::AboveForeign: ASSERT_EQ(::chown(Outer().c_str(), kOtherUser, kOtherUser), 0); break;
        case CFolderPlant::AFileInPlace: WriteFileText(Inner(), "x"); break;
        default: break;
    }
    std::string faulty;
    EXPECT_EQ(platform::OpenCheckedFolder(Inner(), faulty), c.error);
    if (c.error == 0) {
        EXPECT_EQ(faulty, "");
        struct stat info{};
        ASSERT_EQ(::stat(Inner().c_str(), &info), 0);
        // The mode is really tested only for the folder the call made, which must be 0700; in the
        // other cases the value is compared with itself.
        EXPECT_EQ(info.st_mode & 07777, c.plant == CFolderPlant::Missing ? 0700u : info.st_mode & 07777);
    } else {
        // A folder above is reported by its resolved path, so the expected one is made canonical
        // in case the temporary folder is reached through a link. The folder itself is reported as
        // it was passed in.
        EXPECT_EQ(faulty, c.faultAbove ? std::filesystem::canonical(Outer()).string() : Inner());
    }
    // Nothing is made under a folder others may change.
    if (c.plant == CFolderPlant::AboveOpen) {
        EXPECT_FALSE(std::filesystem::exists(Inner()));
    }
}

// The last field says which folder must be named as faulty; it is true just for the two cases
// where the outer folder is the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckedFolderTest,
    ::testing::Values(
        CheckedFolderCase{"Ours", CFolderPlant::None, 0, false},
        CheckedFolderCase{"MissingIsMadePrivate", CFolderPlant::Missing, 0, false},
        CheckedFolderCase{"OpenToTheGroup", CFolderPlant::OpenToOthers,
                          static_cast<int>(platform::ERROR_FOLDER_NOT_PRIVATE), false},
        CheckedFolderCase{"AnotherUsers", CFolderPlant::Foreign, static_cast<int>(platform::ERROR_FOLDER_NOT_OURS),
                          false},
        CheckedFolderCase{"InAStickyFolderOpenToAll", CFolderPlant::AboveSticky, 0, false},
        CheckedFolderCase{"InAFolderOpenToAll", CFolderPlant::AboveOpen,
                          static_cast<int>(platform::ERROR_FOLDER_NOT_PRIVATE), true},
        CheckedFolderCase{"InAnotherUsersFolder", CFolderPlant::AboveForeign,
                          static_cast<int>(platform::ERROR_FOLDER_NOT_OURS), true},
        CheckedFolderCase{"AFileInItsPlace", CFolderPlant::AFileInPlace, ENOTDIR, false}),
    [](const ::testing::TestParamInfo<CheckedFolderCase>& info) { return std::string(info.param.name); });

TEST(CheckedFolderSwapTest, FilesAreReachedInTheCheckedFolderEvenAfterAnotherIsPutAtItsPath) {
    CTempDir dir;
    const std::string folder = dir.File("data");
    std::string faulty;
    // The folder does not exist yet, so this call both makes it and keeps it open for the calls
    // that follow.
    ASSERT_EQ(platform::OpenCheckedFolder(folder, faulty), 0);
    // The checked folder goes aside and another takes its name.
    ASSERT_EQ(::rename(folder.c_str(), dir.File("checked").c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The same file name in both folders with different text, so the read shows which folder was
    // reached.
    WriteFileText(folder + "/read", "planted");
    WriteFileText(dir.File("checked") + "/read", "checked");
    ::chmod((dir.File("checked") + "/read").c_str(), 0600);
    std::string text;
    // The path still starts with the old name. The call must recognise the checked folder in it
    // and go through the open one, not look the path up again.
    EXPECT_EQ(platform::ReadWholeFile(folder + "/read", text), 0);
    EXPECT_EQ(text, "checked");
    EXPECT_EQ(platform::WriteFileAtomically(folder + "/written", "new", 0600), 0);
    int fd = -1;
    EXPECT_EQ(platform::OpenPrivateFileForWriting(folder + "/appended", O_WRONLY | O_CREAT, fd), 0);
    ::close(fd);
    // A rewrite of one's own, step by step.
    std::string temp;
    ASSERT_EQ(platform::MakeTemporaryFile(folder + "/rewritten", temp, fd), 0);
    // The temporary name is given in terms of the path the caller used, not of the folder's
    // present name, so it can be passed straight to RenameFile.
    EXPECT_EQ(temp.rfind(folder + "/rewritten.", 0), 0u) << temp;
    ::close(fd);
    EXPECT_EQ(platform::RenameFile(temp, folder + "/rewritten"), 0);
    EXPECT_EQ(platform::SyncFolder(folder), 0);
    // Written under the folder's present name but removed through the old path, which works only
    // if RemoveFile goes through the open folder too.
    WriteFileText(dir.File("checked") + "/removed", "x");
    EXPECT_EQ(platform::RemoveFile(folder + "/removed"), 0);
    // Done before the checks, which name both folders by their present paths to see where each
    // file really ended up.
    platform::CloseCheckedFolders();
    EXPECT_TRUE(std::filesystem::exists(dir.File("checked") + "/rewritten"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/rewritten"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("checked") + "/removed"));
    EXPECT_EQ(ReadFileText(dir.File("checked") + "/written"), "new");
    EXPECT_TRUE(std::filesystem::exists(dir.File("checked") + "/appended"));
    // The folder now at the old path must have received none of the files, though every call above
    // named it.
    EXPECT_FALSE(std::filesystem::exists(folder + "/written"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/appended"));
}

TEST(CheckedFolderSwapTest, AMissingRelativeFolderIsMadeFromTheWorkingDirectory) {
    CTempDir dir;
    // The working directory belongs to the whole process, so it is saved here and put back before
    // any expectation is evaluated.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    std::string faulty;
    // Neither "m" nor "here" exists, so both levels have to be made. The result is kept in a
    // variable so that a failure cannot keep the directory from being restored.
    const int error = platform::OpenCheckedFolder("m/here", faulty);
    platform::CloseCheckedFolders();
    std::filesystem::current_path(previous);
    EXPECT_EQ(error, 0) << faulty;
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("m/here")));
}
