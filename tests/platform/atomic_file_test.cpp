// Whole-file reads and atomic writes on real files, for every kind of thing
// that can stand at the path.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
#include <set>

#include "support/temp_dir.h"

using platform::CFollowLinks;
using platform::CPlacement;

namespace {

// What stands at the path before the call.
enum class CAt {
    // The read tests fill this path with NewContent themselves before reading, so there it stands
    // for an ordinary long file.
    Nothing,
    OldFile,     // a regular file, longer than what is written
    EmptyFile,
    Directory,
    LinkToOther,  // a symbolic link to the file "other"
    NoParent,     // the path's folder does not exist
    UnderAFile,   // the path's folder is a regular file
};

// More than one read's worth, with every byte value, NUL among them.
std::string NewContent() {
    std::string text(10000, '\0');
    // Since 7 and 256 share no factor, any 256 neighbouring bytes hold each value once; index 37,
    // for example, gives 259 % 256 = 3. Lost, repeated or shifted pieces therefore show in a
    // comparison.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 % 256);
    return text;
}
// Twice the length of NewContent, so a write into the old file without cutting it would leave a
// visible tail of 'o'.
const std::string kOldContent(20000, 'o');
const std::string kOtherContent = "the link's own target";

class AtomicFileTest : public ::testing::Test {
protected:
    // Puts the wanted thing in place and returns the path to use. That path is Target() except for
    // NoParent and UnderAFile, where the fault lies in the folder part of the path.
    std::string Prepare(CAt at) {
        switch (at) {
        case CAt::NoParent:
            return m_dir.File("missing/target");
        case CAt::UnderAFile:
            WriteFileText(m_dir.File("plain"), "x");
            return m_dir.File("plain/target");
        case CAt::OldFile:
            WriteFileText(Target(), kOldContent);
            break;
        case CAt::EmptyFile:
            WriteFileText(Target(), "");
            break;
        case CAt::Directory:
            std::filesystem::create_directory(Target());
            // With a file inside, the folder is not empty, so it cannot be replaced by way of
            // removing an empty directory.
            WriteFileText(Target() + "/inside", "x");
            break;
        case CAt::LinkToOther:
            WriteFileText(m_dir.File("other"), kOtherContent);
            // The link text is relative and resolves against the link's own folder, so it reaches
            // the "other" written just above.
            std::filesystem::create_symlink("other", Target());
            break;
        case CAt::Nothing:
            break;
        }
        return Target();
    }

    std::string Target() const { return m_dir.File("target"); }

    // Lists the top level of the test's folder. A link appears under its own name, and a forgotten
    // temporary file would appear as an extra one.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
            names.insert(entry.path().filename());
        return names;
    }

    CTempDir m_dir;
};

struct WriteCase {
    const char* name;
    CAt at;
    CPlacement placement;
    // The permission bits to ask for; on success they are expected exactly.
    unsigned mode;
    // Zero for success, otherwise the errno value the call must return.
    int error;
    std::set<std::string> names;  // what the folder holds afterwards: no temporary file
};
// GoogleTest calls this to name a case in its messages; without it the struct would be printed as
// raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AtomicWriteTest : public AtomicFileTest, public ::testing::WithParamInterface<WriteCase> {};

}  // namespace

TEST_P(AtomicWriteTest, PutsTheWholeFileInPlaceOrLeavesEverythingAsItWas) {
    const WriteCase& c = GetParam();
    const std::string path = Prepare(c.at);
    const std::string content = NewContent();
    EXPECT_EQ(platform::WriteFileAtomically(path, content, c.mode, c.placement), c.error);
    // Checked after failures as well as successes, since a refused write must also clear away its
    // temporary file.
    EXPECT_EQ(Names(), c.names);

    struct stat info{};
    if (c.error == 0) {
        // lstat looks at the entry itself. With stat, a link that had been written through would
        // pass as a regular file.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << "a link at the path is replaced, never written through";
        EXPECT_EQ(info.st_mode & 07777, c.mode) << "the mode is the one asked for";
        EXPECT_EQ(ReadFileText(path), content);
    } else if (c.at == CAt::OldFile) {
        EXPECT_EQ(ReadFileText(path), kOldContent);
    } else if (c.at == CAt::Directory) {
        EXPECT_TRUE(std::filesystem::is_directory(path));
    } else if (c.at == CAt::LinkToOther) {
        EXPECT_TRUE(std::filesystem::is_symlink(path));
    }
    // Holds for both placements: whether the link was replaced or kept, the file it points to must
    // not change.
    if (c.at == CAt::LinkToOther) {
        EXPECT_EQ(ReadFileText(m_dir.File("other")), kOtherContent);
    }
}

// Replace gives way only to a directory or a broken folder path. OnlyIfAbsent treats whatever
// stands at the path as present, so an empty file and a link both give EEXIST.
INSTANTIATE_TEST_SUITE_P(
    Cases, AtomicWriteTest,
    ::testing::Values(
        WriteCase{"NewFile", CAt::Nothing, CPlacement::Replace, 0600, 0, {"target"}},
        WriteCase{"NewFileWithAWiderMode", CAt::Nothing, CPlacement::Replace, 0644, 0, {"target"}},
        WriteCase{"LongerFileReplacedWhole", CAt::OldFile, CPlacement::Replace, 0600, 0, {"target"}},
        WriteCase{"EmptyFileReplaced", CAt::EmptyFile, CPlacement::Replace, 0640, 0, {"target"}},
        WriteCase{"LinkReplacedByAFile", CAt::LinkToOther, CPlacement::Replace, 0600, 0, {"other", "target"}},
        WriteCase{"DirectoryStays", CAt::Directory, CPlacement::Replace, 0600, EISDIR, {"target"}},
        WriteCase{"MissingFolder", CAt::NoParent, CPlacement::Replace, 0600, ENOENT, {}},
        WriteCase{"FolderIsAFile", CAt::UnderAFile, CPlacement::Replace, 0600, ENOTDIR, {"plain"}},
        WriteCase{"OnlyIfAbsentMakesANewFile", CAt::Nothing, CPlacement::OnlyIfAbsent, 0600, 0, {"target"}},
        WriteCase{"OnlyIfAbsentKeepsAFile", CAt::OldFile, CPlacement::OnlyIfAbsent, 0600, EEXIST, {"target"}},
        WriteCase{"OnlyIfAbsentKeepsAnEmptyFile", CAt::EmptyFile, CPlacement::OnlyIfAbsent, 0600, EEXIST,
                  {"target"}},
        WriteCase{"OnlyIfAbsentKeepsALink", CAt::LinkToOther, CPlacement::OnlyIfAbsent, 0600, EEXIST,
                  {"other", "target"}},
        WriteCase{"OnlyIfAbsentMissingFolder", CAt::NoParent, CPlacement::OnlyIfAbsent, 0600, ENOENT, {}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

namespace {

struct ReadCase {
    const char* name;
    CAt at;
    // Decides what a link at the end of the path does: Yes reads its target, No gives ELOOP.
    CFollowLinks links;
    int error;
    const char* content;  // null: what NewContent gives
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class WholeReadTest : public AtomicFileTest, public ::testing::WithParamInterface<ReadCase> {};

}  // namespace

TEST_P(WholeReadTest, GivesTheWholeContentOrAnErrnoAndLeavesTheTextAlone) {
    const ReadCase& c = GetParam();
    const std::string path = Prepare(c.at);
    // Prepare leaves this path empty, so the long file is written here; it takes more than one
    // read to get through it.
    if (c.at == CAt::Nothing) WriteFileText(path, NewContent());
    // A marker for the output text. The failing cases expect it back, which shows that an error
    // leaves the caller's string as it was.
    std::string text = "before";
    EXPECT_EQ(platform::ReadWholeFile(path, text, c.links), c.error);
    EXPECT_EQ(text, c.content != nullptr ? std::string(c.content) : NewContent());
}

// A directory gives the program's own code on reading, while the write cases above expect EISDIR
// for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WholeReadTest,
    ::testing::Values(ReadCase{"FileOfManyReads", CAt::Nothing, CFollowLinks::Yes, 0, nullptr},
                      ReadCase{"EmptyFile", CAt::EmptyFile, CFollowLinks::Yes, 0, ""},
                      ReadCase{"LinkFollowed", CAt::LinkToOther, CFollowLinks::Yes, 0, "the link's own target"},
                      ReadCase{"LinkRefused", CAt::LinkToOther, CFollowLinks::No, ELOOP, "before"},
                      ReadCase{"NoFile", CAt::NoParent, CFollowLinks::Yes, ENOENT, "before"},
                      ReadCase{"FolderIsAFile", CAt::UnderAFile, CFollowLinks::No, ENOTDIR, "before"},
                      ReadCase{"Directory", CAt::Directory, CFollowLinks::Yes,
                               static_cast<int>(platform::ERROR_NOT_A_REGULAR_FILE), "before"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(AtomicFileTest, AWriteOverAFileAnotherHasOpenLeavesThatReaderTheOldFile) {
    WriteFileText(Target(), kOldContent);
    // Opened before the write, so the stream stays tied to the old file even after the name refers
    // to the new one.
    std::FILE* reader = std::fopen(Target().c_str(), "rb");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(platform::WriteFileAtomically(Target(), NewContent(), 0600), 0);
    // One byte more than the old content, so anything appended to the old file would be read too
    // and make the comparison fail.
    std::string seen(kOldContent.size() + 1, '\0');
    // Cuts the string to what fread really delivered; a shortened file would then show as a
    // shorter string.
    seen.resize(std::fread(seen.data(), 1, seen.size(), reader));
    std::fclose(reader);
    EXPECT_EQ(seen, kOldContent);
    EXPECT_EQ(ReadFileText(Target()), NewContent());
}

namespace {

// What may be beside a target when the program starts.
struct DebrisCase {
    const char* name;
    // The bare name beside the target, which is also the form in which the call reports what it
    // removed.
    const char* entry;
    std::function<bool(const std::string& path)> make;  // false: this user cannot make it
    bool removed;
};
void PrintTo(const DebrisCase& c, std::ostream* os) { *os << c.name; }

class DebrisTest : public ::testing::TestWithParam<DebrisCase> {
protected:
    CTempDir m_dir;
};

// The maker for the cases where the name alone decides: the file is an ordinary one of this
// user's.
bool OurFile(const std::string& path) {
    WritePrivateFileText(path, "half written");
    return true;
}

}  // namespace

TEST_P(DebrisTest, OnlyATemporaryFileOfOursOfExactlyTheWritesFormIsRemoved) {
    const std::string target = m_dir.File("Parameters");
    WritePrivateFileText(target, "kept");
    const std::string entry = m_dir.File(GetParam().entry);
    if (!GetParam().make(entry)) GTEST_SKIP() << "this user cannot make that here";
    std::vector<std::string> removed;
    // Finding nothing to remove is also a success, so 0 is expected for every entry.
    EXPECT_EQ(platform::RemoveUnfinishedWrites(target, removed), 0);
    std::error_code ignored;
    // symlink_status looks at the entry without following it, so a link counts as existing by
    // itself.
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(entry, ignored)), GetParam().removed);
    EXPECT_EQ(removed, GetParam().removed ? std::vector<std::string>{GetParam().entry} : std::vector<std::string>{});
    EXPECT_EQ(ReadFileText(target), "kept");
}

// The removable form is the target's name, a dot and eight lower-case letters or digits:
// "ab12cd34" fits, "ab12cd3" and "ab12cd345" do not. The link, the folder and the other user's
// file have fitting names too, so their kind or owner must save them.
INSTANTIATE_TEST_SUITE_P(
    Entries, DebrisTest,
    ::testing::Values(
        DebrisCase{"TheWritesOwnForm", "Parameters.ab12cd34", OurFile, true},
        DebrisCase{"SevenLetters", "Parameters.ab12cd3", OurFile, false},
        DebrisCase{"NineLetters", "Parameters.ab12cd345", OurFile, false},
        DebrisCase{"CapitalLetters", "Parameters.AB12CD34", OurFile, false},
        DebrisCase{"NoDot", "Parameters-ab12cd34", OurFile, false},
        DebrisCase{"AnotherTargets", "InstallSeed.ab12cd34", OurFile, false},
        DebrisCase{"ALink", "Parameters.linkxxxx",
                   [](const std::string& path) { return ::symlink("Parameters", path.c_str()) == 0; }, false},
        DebrisCase{"AFolder", "Parameters.folderxx",
                   [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }, false},
        DebrisCase{"AnotherUsersFile", "Parameters.strangr1",
                   [](const std::string& path) {
                       // The user check comes first, so without root nothing is created and the
                       // case is skipped.
                       return ::geteuid() == 0 && OurFile(path) && ::chown(path.c_str(), 65534, 65534) == 0;
                   },
                   false}),
    [](const ::testing::TestParamInfo<DebrisCase>& info) { return std::string(info.param.name); });
