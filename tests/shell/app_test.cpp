// The application's start-up and exit: one copy at a time, every start-up
// failure with its message, the start-up log lines, the windowless end when
// nothing could start, and the close a signal asks for.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMainWindow>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include "foundation/crypto_service.h"
#include "foundation/files.h"
#include "platform/cryptoapi.h"
#include "foundation/error_info.h"
#include "foundation/helpers.h"
#include "foundation/tls_client.h"
#include "foundation/logger.h"
#include "shell/harvane_app.h"
#include "shell/main_frame.h"
#include "shell_fixture.h"

namespace {

// Binding this reference at namespace scope calls Get() during static initialisation, before the
// first test here runs. Nothing reads the name afterwards; the tests call Get() again for paths
// and log text.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

// Three lock objects in one process compete for one path. The second is refused and destroyed
// inside its block, and the third must then be refused too, which proves that destroying a lock
// that acquired nothing does not free what the first holds. Only the explicit Release() lets the
// third in.
TEST(InstanceLockTest, ASecondCopyIsRefusedAndNeverDisturbsTheFirstCopysLock) {
    CTempDir dir;
    const std::string path = dir.Path() + "/" + SINGLE_INSTANCE_NAME;
    CInstanceLock first;
    ASSERT_TRUE(first.Acquire(path));
    {
        CInstanceLock second;
        EXPECT_FALSE(second.Acquire(path));
    }  // the refused copy ends
    CInstanceLock third;
    EXPECT_FALSE(third.Acquire(path));
    first.Release();
    EXPECT_TRUE(third.Acquire(path));
}

// The lock has to follow the life of its process. A forked child takes it and is ended with
// SIGKILL, so neither a destructor nor Release() runs there; the parent is refused while the child
// lives and must succeed once it is gone.
TEST(InstanceLockTest, ACopyThatCrashedLeavesNoStaleLock) {
    CTempDir dir;
    const std::string path = dir.Path() + "/" + SINGLE_INSTANCE_NAME;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CInstanceLock held;
        // One byte carries the result to the parent, 1 for acquired and 0 for refused, so the
        // refusal checked later can only stem from a lock the child really holds.
        const char ok = held.Acquire(path) ? 1 : 0;
        [[maybe_unused]] const ssize_t written = write(ready[1], &ok, 1);
        // Keeps the child, and with it the lock, alive until the signal comes. Should pause()
        // return, _exit() ends the child without running the exit handlers and test code it copied
        // from the parent.
        pause();
        _exit(0);
    }
    char ok = 0;
    // The read blocks until the child has tried the lock, so the parent's own attempt cannot come
    // too early.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    CInstanceLock mine;
    EXPECT_FALSE(mine.Acquire(path));
    kill(child, SIGKILL);
    // kill() returns once the signal is sent, but waitpid() returns only when the child has ended
    // and the kernel has closed its descriptors. Without the wait the last Acquire() would race
    // with the dying child.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(mine.Acquire(path));
    close(ready[0]);
    close(ready[1]);
}

// Each test of this fixture begins with the same stored parameters, whatever an earlier test left
// behind, so the start-ups differ only in what the test itself arranges.
class AppStartTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        StoreParameters("");
    }

    // Only builds the path; nothing is created or checked. The directory belongs to the whole test
    // process, so a test that moves or spoils a file there has to put it back for the tests that
    // follow.
    std::string ConfigFile(const char* name) const { return CServerTestProcess::Get().configDir + "/" + name; }
};

// InitInstance() returns false here and ExitInstance() is called all the same: the shutdown line
// must reach the log even for a copy that never started, while the start-up line must be missing.
TEST_F(AppStartTest, ASecondCopyShowsTheMessageAndStillLogsItsShutdown) {
    ASSERT_EQ(MakeDirectories(GetDataDirectory()), 0);
    CInstanceLock first;
    ASSERT_TRUE(first.Acquire(InstanceLockPath()));
    CHarvaneApp app(TestHooks(), false);
    EXPECT_FALSE(app.InitInstance());
    app.ExitInstance();
    EXPECT_EQ(m_boxes, std::vector<std::string>{WithCause(TEXT_ONLY_ONE_INSTANCE,
                                                          "Another copy of the program is running with the data "
                                                          "directory " + GetDataDirectory() + ".")});
    const std::string log = CServerTestProcess::Get().LogText();
    EXPECT_NE(log.find(TEXT_SERVER_SHUTDOWN), std::string::npos);
    EXPECT_EQ(log.find("Server Startup"), std::string::npos);
    // The refused application has already run its exit, so this attempt shows that its exit left
    // the first holder's lock alone.
    CInstanceLock other;
    EXPECT_FALSE(other.Acquire(InstanceLockPath()));
}

TEST_F(AppStartTest, AnExistingLogFolderAsksNothing) {
    {
        CHarvaneApp app(TestHooks(), false);
        EXPECT_TRUE(app.InitInstance());
        app.ExitInstance();
    }
    // Counts only the boxes with the log folder's text, because this start-up may show others for
    // unrelated reasons.
    EXPECT_EQ(CountBoxes(TEXT_NO_LOG_DIRECTORY), 0);
    // One that cannot be made, or cannot be used, asks once: the table below.
}

namespace {

// A log folder that cannot be made, or that stands but cannot be used.
struct LogFolderCase {
    const char* name;
    std::function<bool(const std::string& folder)> make;  // false: this user cannot make it here
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the bytes of the struct.
void PrintTo(const LogFolderCase& c, std::ostream* os) { *os << c.name; }

class UnusableLogFolderTest : public AppStartTest, public ::testing::WithParamInterface<LogFolderCase> {};

// mkdir() passes its mode through the umask, so the wanted bits are set by a chmod() of their own:
// with a umask of 022, mkdir() alone would turn 0770 into 0750. The result is also false when the
// name is already taken.
bool MakeFolder(const std::string& folder, mode_t mode) {
    return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), mode) == 0;
}

}  // namespace

// The log folder's name is relative, so the test moves into a temporary directory and lets the
// case plant its bad folder there. The working directory is shared by the whole process and has to
// be restored before the temporary one is removed, or later tests would run in a directory that is
// gone.
TEST_P(UnusableLogFolderTest, AsksOnceAndStartUpGoesOn) {
    CTempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    if (!GetParam().make(LOG_FOLDER_NAME)) {
        // Restored here as well, because GTEST_SKIP() returns from the test at once.
        std::filesystem::current_path(previous);
        GTEST_SKIP() << "this user cannot make such a folder here";
    }
    // Declared outside the block so that the result is judged only after the directory is
    // restored; a fatal assertion inside the block would return with the wrong one still set.
    bool started = false;
    {
        CHarvaneApp app(TestHooks(), false);
        started = app.InitInstance();
        app.ExitInstance();
    }
    std::filesystem::current_path(previous);
    EXPECT_TRUE(started);
    // The Part's text first, the cause below it.
    int asked = 0;
    // rfind(text, 0) can match only at position 0 and so tests for a prefix. The reason behind the
    // colon differs from case to case and is left open; exactly one box may begin this way.
    for (const std::string& box : m_boxes)
        asked += box.rfind(WithCause(TEXT_NO_LOG_DIRECTORY, "The folder " + std::string(LOG_FOLDER_NAME) +
                                                                " in the working directory cannot be used: "),
                           0) == 0
                     ? 1
                     : 0;
    EXPECT_EQ(asked, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnusableLogFolderTest,
    ::testing::Values(
        LogFolderCase{"AFileInItsPlace",
                      [](const std::string& folder) {
                          // With a regular file under this name no folder can be made, and nothing
                          // can be opened beneath it either.
                          WriteFileText(folder, "not a folder");
                          return true;
                      }},
        LogFolderCase{"WritableByTheGroup", [](const std::string& folder) { return MakeFolder(folder, 0770); }},
        LogFolderCase{"WritableByOthers", [](const std::string& folder) { return MakeFolder(folder, 0703); }},
        LogFolderCase{"BothDayFilesPlantedAsLinks",
                      [](const std::string& folder) {
                          // Made aside and put in place whole: the process's
                          // log thread may write into the folder at any time.
                          const std::string aside = folder + ".aside";
                          if (!MakeFolder(aside, 0700)) return false;
                          const std::time_t now = std::time(nullptr);
                          std::tm local{};
                          localtime_r(&now, &local);
                          // Plants a link under both names the log file can have at this moment,
                          // the usual one and the fallback, so that the second name offers no way
                          // round the first.
                          for (const bool fallback : {false, true})
                              if (::symlink("/dev/null", LogFileName(aside, "TVK", local, fallback).c_str()) != 0)
                                  return false;
                          // rename() puts the finished folder in place in one step. The links lead
                          // to an absolute path, so moving the folder around them does not break
                          // them.
                          return ::rename(aside.c_str(), folder.c_str()) == 0;
                      }},
        LogFolderCase{"ALinkToAFolderOfOurs",
                      [](const std::string& folder) {
                          // Not followed: whoever may change the link would
                          // choose where the log goes.
                          const std::string ours = folder + ".elsewhere";
                          // The target is this user's own folder with mode 0700, so the link is
                          // the only fault of this case. Its text is relative and resolves beside
                          // the link, in the working directory.
                          return MakeFolder(ours, 0700) && ::symlink(ours.c_str(), folder.c_str()) == 0;
                      }},
        LogFolderCase{"OwnedByAnotherUser",
                      [](const std::string& folder) {
                          // Another user's folder, reached through a link.
                          const std::string& foreign = CServerTestProcess::Get().foreignFolder;
                          // An empty foreignFolder means there is none to use; the case then
                          // returns false and the test is skipped.
                          return !foreign.empty() && ::symlink(foreign.c_str(), folder.c_str()) == 0;
                      }}),
    [](const ::testing::TestParamInfo<LogFolderCase>& info) { return std::string(info.param.name); });

// A directory stands where the seed file belongs, so the seed can be neither read nor written. It
// is removed again before the checks, so that a failed one does not spoil the start-ups of later
// tests.
TEST_F(AppStartTest, ASeedFailureShowsFailedDirectlyFollowedByTheStoresText) {
    const std::string seedFile = ConfigFile(INSTALL_SEED_FILE_NAME);
    std::error_code ignored;
    // The error code keeps remove() from throwing; whether a seed file existed before does not
    // matter here.
    std::filesystem::remove(seedFile, ignored);
    std::filesystem::create_directory(seedFile);  // a seed that cannot be read
    CHarvaneApp app(TestHooks(), false);
    EXPECT_FALSE(app.InitInstance());
    app.ExitInstance();
    std::filesystem::remove(seedFile, ignored);
    ASSERT_EQ(m_boxes.size(), 1u);
    // The expected text is built from the error the store kept, which must still be there after
    // ExitInstance(). That way the test does not fix the system's error number itself.
    const CErrorInfo error = g_configStore.GetLastErrorInfo();
    // The store's text right after the arrow; the file and the system's
    // error on the lines below.
    EXPECT_EQ(m_boxes[0], WithCause("Failed ->" + error.GetErrorText(),
                                    "The installation seed in " + seedFile + " cannot be read or made: " +
                                        GetSystemErrorText(error.m_dwCode)));
    EXPECT_EQ(m_boxes[0].rfind("Failed ->", 0), 0u);
}

// Standard error into a file for as long as it lives.
class CStderrCapture {
public:
    // Order matters: text still buffered goes to the old target first, then descriptor 2 is
    // duplicated for the destructor, and only then is it pointed at the file. Working on the
    // descriptor also catches output that bypasses the C stream.
    CStderrCapture() : m_path(m_dir.Path() + "/stderr") {
        std::fflush(stderr);
        m_saved = ::dup(2);
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Flushes while descriptor 2 is still the file, so late output ends there and not on the
    // restored standard error.
    ~CStderrCapture() {
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    // May be called while the capture goes on: the flush moves the stream's buffer into the file,
    // which is then read by its path.
    std::string Text() {
        std::fflush(stderr);
        return ReadFileText(m_path);
    }

private:
    // Must stay ahead of m_path: members are initialised in the order of their declaration, and
    // the path is built from this directory.
    CTempDir m_dir;
    std::string m_path;
    int m_saved = -1;
};

// What the box shows, standard error and the log have already when the box
// waits for OK: the whole text, its "\r\n" a line break.
struct CToldAtTheBox {
    // Empty as long as no box was shown, which is also how StartWithAWindow() recognises the first
    // one.
    std::string box;
    std::string standardError;
    std::string log;
};

// Runs one start-up and its exit with a window, and takes the snapshot inside the answer to the
// first box. The box is still waiting at that moment, so whatever the snapshot holds was written
// before the operator could press OK.
CToldAtTheBox StartWithAWindow(std::function<int(const std::string&, unsigned)>& answer, bool& started) {
    CToldAtTheBox told;
    CStderrCapture capture;
    answer = [&](const std::string& text, unsigned) {
        // Later boxes are answered with OK too but do not overwrite the first snapshot.
        if (told.box.empty()) {
            told.box = text;
            told.standardError = capture.Text();
            told.log = CServerTestProcess::Get().LogText();
        }
        return platform::IDOK;
    };
    CHarvaneApp app(TestHooks(), false);
    started = app.InitInstance();
    app.ExitInstance();
    // The closure refers to told and capture, which end with this function, so the caller's hook
    // must not keep it.
    answer = nullptr;
    return told;
}

void ExpectToldWhole(const CToldAtTheBox& told) {
    // An empty text would be found anywhere and make the searches below meaningless. The fatal
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_FALSE(told.box.empty());
    const std::string whole = ToDisplayText(told.box);
    EXPECT_NE(told.standardError.find("Harvane: " + whole + "\n"), std::string::npos) << told.standardError;
    // The log file ends its lines as Windows text does.
    std::string logged;
    // Rebuilds the log's form of the text: "a\nb" becomes "a\r\nb" before it is looked up.
    for (const char c : whole) logged += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_NE(told.log.find(logged), std::string::npos) << told.log;
    // Two full stops in a row would mean that a cause already ending in one was given another when
    // the message was put together.
    EXPECT_EQ(told.box.find(".."), std::string::npos) << told.box;
}

// The key settings file is renamed away for one start-up and put back before the checks, because
// later tests and the last line here need it.
TEST_F(AppStartTest, ACryptoFailureEndsStartUpAndNamesTheFileAtFaultAndTheFormOfTheFile) {
    const std::string secrets = ConfigFile(CRYPTO_SETTINGS_FILE_NAME);
    std::filesystem::rename(secrets, secrets + ".away");
    // Starts as true so that the check below fails if no box ever came and the answer never ran.
    bool heldAtTheBox = true;
    m_answer = [&](const std::string&, unsigned) {
        heldAtTheBox = g_crypto.HoldsKeys();
        return platform::IDOK;
    };
    CHarvaneApp app(TestHooks(), false);
    const bool started = app.InitInstance();
    app.ExitInstance();
    std::filesystem::rename(secrets + ".away", secrets);
    EXPECT_FALSE(started);
    // Shut down before its message, not after.
    EXPECT_FALSE(heldAtTheBox);
    ASSERT_EQ(m_boxes.size(), 1u);
    const std::string cause = "The crypto service could not start: the key settings file " + secrets +
                              " cannot be read: No such file or directory.\nThe key settings belong in " + secrets +
                              ", mode 0600, one a line: LoginKeyMaterial=hex InstallKeyMaterial=hex "
                              "EvenPositionAddend=0-255 OddPositionAddend=0-255, with the values the "
                              "point-of-sale clients use";
    // Compared as a prefix, since the box may go on after the cause.
    EXPECT_EQ(m_boxes[0].rfind(WithCause(TEXT_CRYPTO_FAILED, cause), 0), 0u) << m_boxes[0];
    // Where a store finds the form: not in a source tree it does not have.
    EXPECT_EQ(m_boxes[0].find("secrets.example"), std::string::npos) << m_boxes[0];
    EXPECT_EQ(CServerTestProcess::Get().LogText().find("Server Startup"), std::string::npos);
    // Exit shut the service down again without harm; it starts as before.
    EXPECT_TRUE(g_crypto.Initialize());
}

// A Secrets file that is not the server user's own, or that others may
// read: the file, why, and the one command that mends it.
struct UnsafeSecretsCase {
    const char* name;
    std::function<bool(const std::string& secrets)> make;  // false: cannot be made here
    std::string remedy;                                    // with the file's path after it
};
void PrintTo(const UnsafeSecretsCase& c, std::ostream* os) { *os << c.name; }

class UnsafeSecretsTest : public AppStartTest, public ::testing::WithParamInterface<UnsafeSecretsCase> {};

// A copy with mode 0600 takes the place of the real settings for the case to spoil, so the
// original keeps its mode and owner. It returns to its name before the skip and the checks, so
// neither can leave the spoilt file behind.
TEST_P(UnsafeSecretsTest, StopsStartUpNamingTheFileAndTheCommandThatMendsIt) {
    const std::string secrets = ConfigFile(CRYPTO_SETTINGS_FILE_NAME);
    std::filesystem::rename(secrets, secrets + ".real");
    std::filesystem::copy_file(secrets + ".real", secrets);
    ::chmod(secrets.c_str(), 0600);
    const bool made = GetParam().make(secrets);
    // Starts as true, so only a false returned by InitInstance() can satisfy the check.
    bool started = true;
    CToldAtTheBox told;
    if (made) told = StartWithAWindow(m_answer, started);
    std::filesystem::remove(secrets);
    std::filesystem::rename(secrets + ".real", secrets);
    if (!made) GTEST_SKIP() << "this user cannot make such a file here";
    EXPECT_FALSE(started);
    // The remedy ends in a space and the path completes the command: "chmod 600 " followed by the
    // settings file.
    EXPECT_EQ(told.box, WithCause(TEXT_CRYPTO_FAILED, secrets + ": " + GetParam().remedy + secrets));
    ExpectToldWhole(told);
    EXPECT_TRUE(g_crypto.Initialize());
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnsafeSecretsTest,
    ::testing::Values(
        UnsafeSecretsCase{"OthersMayRead",
                          [](const std::string& secrets) { return ::chmod(secrets.c_str(), 0644) == 0; },
                          "Other users may read or change the file. It must be readable by the server user "
                          "only: chmod 600 "},
        // Reached through a link: 0600 or not, only its owner can be mended.
        UnsafeSecretsCase{"AnotherUsersFile",
                          [](const std::string& secrets) {
                              const std::string& foreign = CServerTestProcess::Get().foreignFile;
                              // symlink() fails on a name that is taken, so the copy goes first.
                              // The conditions run from left to right: without a foreign file
                              // nothing is removed and the case reports false.
                              return !foreign.empty() && std::filesystem::remove(secrets) &&
                                     ::symlink(foreign.c_str(), secrets.c_str()) == 0;
                          },
                          "The file belongs to another user. It must be the server user's own: as root, chown " +
                              std::string(::getpwuid(::geteuid())->pw_name) + " "}),
    [](const ::testing::TestParamInfo<UnsafeSecretsCase>& info) { return std::string(info.param.name); });

TEST_F(AppStartTest, WithAWindowTheWholeStartUpTextIsOnStandardErrorAndInTheLogBeforeTheBoxWaits) {
    const std::string secrets = ConfigFile(CRYPTO_SETTINGS_FILE_NAME);
    std::filesystem::rename(secrets, secrets + ".away");
    bool started = true;
    const CToldAtTheBox told = StartWithAWindow(m_answer, started);
    std::filesystem::rename(secrets + ".away", secrets);
    EXPECT_FALSE(started);
    // The first line, the cause and the remedy, each on a line of its own.
    EXPECT_EQ(told.box.rfind(TEXT_CRYPTO_FAILED, 0), 0u);
    // Standard error is expected with plain "\n" breaks, whereas ExpectToldWhole() looks for the
    // same text in the log with "\r\n".
    EXPECT_NE(told.standardError.find("Could Not Start Crypto API \nEnsure that 128 bit encryption is installed."),
              std::string::npos)
        << told.standardError;
    EXPECT_NE(told.standardError.find("\nThe key settings belong in "), std::string::npos) << told.standardError;
    ExpectToldWhole(told);
    EXPECT_TRUE(g_crypto.Initialize());
}

// The public key is noted before the fault and compared after it. Getting the same key back shows
// that a container that could not be read was not replaced by a fresh one.
TEST_F(AppStartTest, AKeyContainerThatCannotBeReadStopsStartUpWithTheCauseAndIsKept) {
    ASSERT_TRUE(g_crypto.Initialize());
    const std::string key = g_crypto.GetPublicKeyText();
    // Without this the keys would already be in memory and the start-up would not depend on
    // reading the container.
    g_crypto.Shutdown();
    const std::string container =
        platform::capi::ContainerFilePath(GetDataDirectory(), CRYPTO_CONTAINER_NAME);
    std::filesystem::rename(container, container + ".real");
    // The link leads to the intact container, yet it must be refused. The expected cause is the
    // system's text for ELOOP, which open() reports for a link when told not to follow one.
    std::filesystem::create_symlink(container + ".real", container);
    CHarvaneApp app(TestHooks(), false);
    const bool started = app.InitInstance();
    app.ExitInstance();
    // Removes the link itself and not the file it leads to, which frees the name for the real
    // container.
    std::filesystem::remove(container);
    std::filesystem::rename(container + ".real", container);
    EXPECT_FALSE(started);
    EXPECT_EQ(m_boxes, std::vector<std::string>{WithCause(TEXT_CRYPTO_FAILED, "The key container " + container +
                                                                                " cannot be read: Too many levels of "
                                                                                "symbolic links")});
    ASSERT_TRUE(g_crypto.Initialize());
    EXPECT_EQ(g_crypto.GetPublicKeyText(), key) << "the exchange key was kept";
}

TEST_F(AppStartTest, AnSspiFailureReleasesItBeforeItsMessageAndEndsStartUp) {
    g_sspi.SetTrustFile(CServerTestProcess::Get().root + "/no-such-trust-store.pem");
    bool loadedAtTheBox = true;
    m_answer = [&](const std::string&, unsigned) {
        // Either flag still set means that the release was not complete when the box came up.
        loadedAtTheBox = g_sspi.m_bLibraryLoaded || g_sspi.m_credentialsAcquired;
        return platform::IDOK;
    };
    CHarvaneApp app(TestHooks(), false);
    const bool started = app.InitInstance();
    app.ExitInstance();
    // g_sspi is global and outlives the test, so the bad path is taken back; the Initialize()
    // below depends on that.
    g_sspi.SetTrustFile("");
    EXPECT_FALSE(started);
    EXPECT_FALSE(loadedAtTheBox);
    EXPECT_EQ(m_boxes, std::vector<std::string>{WithCause(
                           TEXT_SSPI_FAILED, "The TLS library could not start or load the system's trust store "
                                             "(SSL_CERT_FILE, SSL_CERT_DIR).")});
    EXPECT_EQ(CServerTestProcess::Get().LogText().find("Server Startup"), std::string::npos);
    // Exit released it again without harm; it starts as before.
    EXPECT_TRUE(g_sspi.Initialize());
    g_sspi.Release();
}

TEST_F(AppStartTest, WithoutConfigurationTheWindowOpensOfflineAndTheLogLinesComeInOrder) {
    CHarvaneApp app(TestHooks(), false);
    ASSERT_TRUE(app.InitInstance());
    CMainFrame* frame = app.MainFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->isVisible());
    // Waits for the first outcome to be known, handling events meanwhile; the short pump after it
    // lets late events show a box or change the title before both are checked.
    ASSERT_TRUE(PumpUntil([&] { return frame->View()->LastStartOutcome() != CTVKView::StartOutcome::NotStarted; },
                          5000));
    PumpFor(50);
    EXPECT_EQ(frame->View()->LastStartOutcome(), CTVKView::StartOutcome::NoConfiguration);
    EXPECT_EQ(frame->windowTitle().toStdString(), FormatOfflineTitle(GetParamValue(PARAM_PARTNER_NAME)));
    EXPECT_EQ(m_boxes, std::vector<std::string>{TEXT_CONFIGURATION_NOT_SET});
    EXPECT_EQ(frame->View()->Server(), nullptr);
    frame->close();
    EXPECT_EQ(app.ExitInstance(), EXIT_NORMAL);

    const std::string log = CServerTestProcess::Get().LogText();
    // rfind() takes the last parameter dump and find() the first of each other line, so even the
    // latest dump has to lie before the start-up line.
    const std::size_t dump = log.rfind("Param Settings:");
    const std::size_t startup = log.find("Server Startup Quorlan VT 5.10");
    const std::size_t standard = log.find(" ** STANDARD PRODUCT **");
    const std::size_t shutdown = log.find(TEXT_SERVER_SHUTDOWN);
    ASSERT_NE(dump, std::string::npos);
    ASSERT_NE(startup, std::string::npos);
    ASSERT_NE(standard, std::string::npos);
    ASSERT_NE(shutdown, std::string::npos);
    EXPECT_LT(dump, startup);
    EXPECT_LT(startup, standard);
    EXPECT_LT(standard, shutdown);
}

// Nobody can close a window here, so Run() has to come back by itself or the test would hang. The
// exit code is the caller's sign that nothing was served, and the log says what to set.
TEST_F(AppStartTest, WindowlessWithNothingStartedSaysWhatToSetAndEndsNonZero) {
    CHarvaneApp app(TestHooks(), true);
    ASSERT_TRUE(app.InitInstance());
    app.Run();
    EXPECT_EQ(app.ExitInstance(), EXIT_NOTHING_SERVED);
    EXPECT_EQ(m_boxes, std::vector<std::string>{TEXT_CONFIGURATION_NOT_SET});
    const std::string log = CServerTestProcess::Get().LogText();
    EXPECT_NE(log.find("Nothing was started: the parameters are not set. Set the parameters with 'harvane --set"),
              std::string::npos);
}

class AppSignalTest : public NetworkShellTest {};

TEST_F(AppSignalTest, ASignalClosesLikeExitWithTheQuestionsAnsweredYes) {
    StoreParameters(ParamsText());
    // Unscripted hooks of its own: the quit, not the test, answers.
    static CQtShellHooks* hooks = new CQtShellHooks(CQtShellHooks::Mode::Window);
    // The same hooks are installed for the platform functions and handed to the application, so a
    // box from either side reaches them and not the fixture's scripted ones.
    platform::InstallShellHooks(hooks);
    CHarvaneApp app(*hooks, false);
    ASSERT_TRUE(app.InitInstance());
    ASSERT_TRUE(PumpUntil([&] { return app.MainFrame()->View()->Server() != nullptr; }, 10000));
    auto client = LoggedInClient();
    // Called directly, without raising a signal, and before Run(): the loop starts with the close
    // already asked for and has to carry it out and return.
    app.OnCloseSignal();
    app.Run();
    EXPECT_TRUE(app.MainFrame()->HasClosed());
    EXPECT_EQ(app.ExitInstance(), EXIT_NORMAL);
    CPosFrame frame;
    // Read only after the exit, so the farewell must have been sent before the connection ended
    // and still be waiting at the client.
    ASSERT_TRUE(client->ReadFrame(frame, 3000));
    EXPECT_EQ(frame.Text(), "System going off line - please try again later...");
    const std::string log = CServerTestProcess::Get().LogText();
    EXPECT_NE(log.find("Message box (closing, answered 6): There are Client connections in Process."),
              std::string::npos);
    EXPECT_NE(log.find("Interfaces Stopped."), std::string::npos);
}

}  // namespace
