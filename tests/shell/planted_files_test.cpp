// Start-up with a folder or file another local user could plant: every
// folder the program keeps files in and every file it reads, planted the
// ways a stranger would (a folder open to others or of another user's, above
// or at the place, a FIFO, a link, another user's file), stops the start with
// the thing at fault named, its cause and, for a folder, the command that
// mends it. Real files in the test's own folder; the other user is a real
// one (made by root before the private namespace).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "foundation/crypto_service.h"
#include "foundation/files.h"
#include "foundation/helpers.h"
#include "platform/cryptoapi.h"
#include "platform/error_texts.h"
#include "server/reversal_journal.h"
#include "shell/harvane_app.h"
#include "shell_fixture.h"

namespace {

// Starts the application against a temporary profile in which one folder or file has been spoiled,
// then reads the first message box it raised. The fixture builds a good profile and points two
// environment variables at it, Plant spoils one place and returns the path the box must name, and
// two lookups give the box's opening text and its cause. Since the environment decides where files
// are looked for, planting has to come before the application object starts. Cases this user
// cannot set up are skipped. A second test uses the same fixture to check which leftover temporary
// files a start removes, and when.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

// The two folder targets go with the first four plants and the six file targets with the last
// three. Plant relies on this pairing: for a folder plant it treats any target but ConfigFolder as
// the data folder.
enum class CTarget { ConfigFolder, DataFolder, Parameters, InstallSeed, Secrets, KeyContainer, Lock, Journal };
enum class CPlant { OpenToOthers, OwnedByAnotherUser, AboveOpenToOthers, AboveOwnedByAnotherUser, Fifo, Link, AnotherUsersFile };

// One row of the table below. The name becomes the suffix of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct PlantedCase {
    const char* name;
    CTarget target;
    CPlant plant;
};
// GoogleTest finds this through the argument's type, so it must stay in the same namespace as
// PlantedCase; without it a failure would print the row as raw bytes.
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

// The box's own first line for a failure at the target.
std::string BoxTextFor(CTarget target) {
    switch (target) {
        case CTarget::ConfigFolder:
        case CTarget::DataFolder: return TEXT_FOLDER_UNSAFE;
        case CTarget::Parameters: return TEXT_PARAMETERS_REFUSED;
        case CTarget::InstallSeed: return "Failed ->";
        case CTarget::Secrets:
        case CTarget::KeyContainer: return TEXT_CRYPTO_FAILED;
        case CTarget::Lock: return TEXT_ONLY_ONE_INSTANCE;
        case CTarget::Journal: return TEXT_JOURNAL_FAILED;
    }
    return std::string();
}

// The cause follows from the plant alone except for a link, where the target decides too. ELOOP is
// an errno value among the platform's own codes; the test turns either kind into text with the
// same SystemErrorText call.
std::uint32_t CauseFor(const PlantedCase& c) {
    switch (c.plant) {
        case CPlant::OpenToOthers:
        case CPlant::AboveOpenToOthers: return platform::ERROR_FOLDER_NOT_PRIVATE;
        case CPlant::OwnedByAnotherUser:
        case CPlant::AboveOwnedByAnotherUser: return platform::ERROR_FOLDER_NOT_OURS;
        case CPlant::Fifo: return platform::ERROR_NOT_A_REGULAR_FILE;
        // The secrets may be a link on purpose; this one leads to a file
        // others may read.
        case CPlant::Link: return c.target == CTarget::Secrets ? platform::ERROR_FILE_NOT_PRIVATE : ELOOP;
        case CPlant::AnotherUsersFile: return platform::ERROR_FILE_NOT_OURS;
    }
    return 0;
}

// A profile (configuration and data folders) of the test's own.
class ProfileTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A profile of the test's own, so that nothing planted reaches
        // another test.
        m_profile = std::filesystem::current_path().string() + "/profile";
        m_config = m_profile + "/config";
        m_dataHome = m_profile + "/data";
        // The parent comes first because mkdir makes one level only. It also fails on a folder
        // that already exists, so a profile left from an earlier run cannot slip in.
        for (const std::string& folder : {m_profile, m_config, m_dataHome}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // Good secrets and parameters, so that whatever Plant spoils is the only reason for the
        // start to stop and for the first box.
        WritePrivateFileText(m_config + "/" + CRYPTO_SETTINGS_FILE_NAME, CServerTestProcess::Secrets().FileText());
        WritePrivateFileText(m_config + "/" + PARAMETERS_FILE_NAME, ParamsText());
        // Copied before SetEnvironment overwrites them, as getenv's pointer may not outlive a
        // setenv. Both variables must be set by now, because a std::string cannot be built from a
        // null pointer.
        for (const char* name : {CONFIG_DIR_VARIABLE, "XDG_DATA_HOME"}) m_saved.emplace_back(name, std::getenv(name));
        SetEnvironment(m_config, m_dataHome);
        // The journal is read again, in this profile.
        g_reversalJournal.Close();
    }

    void TearDown() override {
        g_reversalJournal.Close();
        for (const auto& [name, value] : m_saved) ::setenv(name, value.c_str(), 1);
        // There is one such file for the whole process and later cases rename it again, so it goes
        // back before the base tear-down drops the work folder.
        if (!m_movedForeignFile.empty())
            std::filesystem::rename(m_movedForeignFile, CServerTestProcess::Get().foreignPlantedFile);
        ShellTest::TearDown();
    }

    // The first variable names the configuration folder itself, the second only the parent of the
    // data folder. That is why Plant adds "/Vornic Applications" to the expected path in the data
    // case alone.
    static void SetEnvironment(const std::string& config, const std::string& dataHome) {
        ::setenv(CONFIG_DIR_VARIABLE, config.c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    }

    // Asks for the data directory at each call, so the answer follows the environment of the
    // moment. Folder targets fall to the default, which Plant does not reach for them because
    // their plants return earlier.
    std::string FilePath(CTarget target) const {
        const std::string data = GetDataDirectory();
        switch (target) {
            case CTarget::Parameters: return m_config + "/" + PARAMETERS_FILE_NAME;
            case CTarget::InstallSeed: return m_config + "/" + INSTALL_SEED_FILE_NAME;
            case CTarget::Secrets: return m_config + "/" + CRYPTO_SETTINGS_FILE_NAME;
            case CTarget::KeyContainer: return platform::capi::ContainerFilePath(data, CRYPTO_CONTAINER_NAME);
            case CTarget::Lock: return data + "/" + SINGLE_INSTANCE_NAME;
            case CTarget::Journal: return data + "/" + REVERSAL_JOURNAL_FILE_NAME;
            default: return std::string();
        }
    }

    // Plants the case; the folder or file the box must name, or nothing
    // when this user cannot plant it here.
    std::optional<std::string> Plant(const PlantedCase& c) {
        const CServerTestProcess& process = CServerTestProcess::Get();
        const bool config = c.target == CTarget::ConfigFolder;
        switch (c.plant) {
            case CPlant::OpenToOthers: {
                const std::string folder = config ? m_config : GetDataDirectory();
                // The mode is set by chmod because the umask does not touch it there. The
                // configuration folder exists since SetUp, while the data folder is first made
                // here.
                if (MakeDirectories(folder) != 0 || ::chmod(folder.c_str(), 0777) != 0) return std::nullopt;
                return folder;
            }
            case CPlant::OwnedByAnotherUser:
                if (process.foreignFolder.empty() || process.foreignProfile.empty()) return std::nullopt;
                if (config) SetEnvironment(process.foreignFolder, m_dataHome);
                else SetEnvironment(m_config, process.foreignProfile);
                return config ? process.foreignFolder : process.foreignProfile + "/Vornic Applications";
            case CPlant::AboveOpenToOthers: {
                m_open = m_profile + "/open";
                // Under a umask of 022, mkdir with 0777 would give 0755, which is not open for
                // writing; the separate chmod gives the full 0777. The folder to be used below it
                // is left unmade, so the test can see whether the start created it.
                if (::mkdir(m_open.c_str(), 0700) != 0 || ::chmod(m_open.c_str(), 0777) != 0) return std::nullopt;
                if (config) SetEnvironment(m_open + "/config", m_dataHome);
                else SetEnvironment(m_config, m_open);
                // The box is expected to show this path with links resolved, unlike the plain
                // open-folder case, where the path is expected as it was set.
                return std::filesystem::canonical(m_open).string();
            }
            case CPlant::AboveOwnedByAnotherUser:
                if (process.foreignAbove.empty()) return std::nullopt;
                if (config) SetEnvironment(process.foreignAbove + "/Vornic Applications", m_dataHome);
                else SetEnvironment(m_config, process.foreignAbove);
                return std::filesystem::canonical(process.foreignAbove).string();
            default: break;
        }
        const std::string path = FilePath(c.target);
        if (MakeDirectories(GetDataDirectory()) != 0) return std::nullopt;
        // Clears the good file SetUp wrote for the parameters and the secrets, since mkfifo and
        // symlink both fail on an existing name. For the other targets nothing is there yet, which
        // remove accepts without an error.
        std::filesystem::remove(path);
        switch (c.plant) {
            case CPlant::Fifo:
                // Ours and with mode 0600, so its type is the only thing wrong. A plain blocking
                // open for reading would wait for a writer, so a start that opened it that way
                // would hang here instead of failing.
                if (::mkfifo(path.c_str(), 0600) != 0) return std::nullopt;
                break;
            case CPlant::Link: {
                // A file of ours elsewhere, good but for the way it is reached.
                const std::string real = m_profile + "/elsewhere";
                WritePrivateFileText(real, c.target == CTarget::Secrets  ? CServerTestProcess::Secrets().FileText()
                                           : c.target == CTarget::Parameters ? ParamsText()
                                                                            : std::string("12345"));
                // 0644 lets group and others read, which is the fault expected for the secrets.
                // For the other targets the file stays private and the link itself is at fault.
                if (c.target == CTarget::Secrets && ::chmod(real.c_str(), 0644) != 0) return std::nullopt;
                if (::symlink(real.c_str(), path.c_str()) != 0) return std::nullopt;
                break;
            }
            case CPlant::AnotherUsersFile:
                // Renamed and not copied, because a rename keeps the other user as owner while a
                // copy would belong to us. It works only within one file system; if it fails, the
                // case is skipped.
                if (process.foreignPlantedFile.empty() || ::rename(process.foreignPlantedFile.c_str(), path.c_str()) != 0)
                    return std::nullopt;
                m_movedForeignFile = path;
                break;
            default: return std::nullopt;
        }
        return path;
    }

    // An empty m_movedForeignFile tells TearDown there is nothing to give back; m_open is set by
    // the AboveOpenToOthers plant alone.
    std::string m_profile, m_config, m_dataHome, m_open, m_movedForeignFile;
    std::vector<std::pair<const char*, std::string>> m_saved;
};

// The parameter is added here and not in ProfileTest, so that the plain TEST_F below can use the
// same profile.
class PlantedFileTest : public ProfileTest, public ::testing::WithParamInterface<PlantedCase> {};

}  // namespace

TEST_P(PlantedFileTest, StopsTheStartNamingWhatIsAtFaultAndWhy) {
    const PlantedCase& c = GetParam();
    const std::optional<std::string> atFault = Plant(c);
    if (!atFault) GTEST_SKIP() << "this user cannot plant that here (another user's needs root)";
    // Begins as true so that only a false from InitInstance can satisfy the check. The inner block
    // destroys the application before the boxes are examined.
    bool started = true;
    {
        CHarvaneApp app(TestHooks(), false);
        started = app.InitInstance();
        app.ExitInstance();
    }
    EXPECT_FALSE(started);
    // Has to be an ASSERT: front() on an empty vector is undefined, so the test must end here when
    // no box came up.
    ASSERT_FALSE(m_boxes.empty());
    const std::string& box = m_boxes.front();
    // With position 0, rfind can match only at the very start, so this asks whether the box begins
    // with the text.
    EXPECT_EQ(box.rfind(BoxTextFor(c.target), 0), 0u) << box;
    EXPECT_NE(box.find(*atFault), std::string::npos) << box;
    EXPECT_NE(box.find(platform::SystemErrorText(static_cast<int>(CauseFor(c)))), std::string::npos) << box;
    if (c.plant == CPlant::OpenToOthers) {
        // The quotes are part of the expected command: the data folder's name contains a space,
        // and unquoted the shell would take it as two arguments.
        EXPECT_NE(box.find("chmod 700 '" + *atFault + "'"), std::string::npos) << box;
    }
    if (c.plant == CPlant::AboveOpenToOthers) {
        // Only the write bits of group and others are to go; the command leaves the folder's other
        // permissions as they are, unlike the 700 above.
        EXPECT_NE(box.find("chmod go-w '" + *atFault + "'"), std::string::npos) << box;
        // Checked before anything is made in it, the lock's folder included.
        EXPECT_FALSE(std::filesystem::exists(m_open + (c.target == CTarget::ConfigFolder ? "/config" : "/Vornic Applications")));
    }
    if (c.plant == CPlant::OwnedByAnotherUser || c.plant == CPlant::AboveOwnedByAnotherUser) {
        EXPECT_NE(box.find("chown "), std::string::npos) << box;
    }
    if (c.target == CTarget::ConfigFolder || c.target == CTarget::DataFolder) {
        std::error_code unreadable;  // another user's folder may not let us look
        // The overload with an error code does not throw and returns false when the folder cannot
        // be searched, so such a folder counts as having no lock file. For our own folders it
        // shows that the refusal came before the lock was made.
        EXPECT_FALSE(std::filesystem::exists(GetDataDirectory() + "/" + SINGLE_INSTANCE_NAME, unreadable));
    }
}

// Written out by hand because not every target fits every plant: 2 folders with 4 plants and 6
// files with 3 make 26 cases.
INSTANTIATE_TEST_SUITE_P(
    Planted, PlantedFileTest,
    ::testing::Values(
        PlantedCase{"ConfigFolderOpenToOthers", CTarget::ConfigFolder, CPlant::OpenToOthers},
        PlantedCase{"ConfigFolderOfAnotherUser", CTarget::ConfigFolder, CPlant::OwnedByAnotherUser},
        PlantedCase{"ConfigFolderInAFolderOpenToOthers", CTarget::ConfigFolder, CPlant::AboveOpenToOthers},
        PlantedCase{"ConfigFolderInAFolderOfAnotherUser", CTarget::ConfigFolder, CPlant::AboveOwnedByAnotherUser},
        PlantedCase{"DataFolderOpenToOthers", CTarget::DataFolder, CPlant::OpenToOthers},
        PlantedCase{"DataFolderOfAnotherUser", CTarget::DataFolder, CPlant::OwnedByAnotherUser},
        PlantedCase{"DataFolderInAFolderOpenToOthers", CTarget::DataFolder, CPlant::AboveOpenToOthers},
        PlantedCase{"DataFolderInAFolderOfAnotherUser", CTarget::DataFolder, CPlant::AboveOwnedByAnotherUser},
        PlantedCase{"ParametersAsAFifo", CTarget::Parameters, CPlant::Fifo},
        PlantedCase{"ParametersAsALink", CTarget::Parameters, CPlant::Link},
        PlantedCase{"ParametersOfAnotherUser", CTarget::Parameters, CPlant::AnotherUsersFile},
        PlantedCase{"InstallSeedAsAFifo", CTarget::InstallSeed, CPlant::Fifo},
        PlantedCase{"InstallSeedAsALink", CTarget::InstallSeed, CPlant::Link},
        PlantedCase{"InstallSeedOfAnotherUser", CTarget::InstallSeed, CPlant::AnotherUsersFile},
        PlantedCase{"SecretsAsAFifo", CTarget::Secrets, CPlant::Fifo},
        PlantedCase{"SecretsAsALinkToAFileOthersMayRead", CTarget::Secrets, CPlant::Link},
        PlantedCase{"SecretsOfAnotherUser", CTarget::Secrets, CPlant::AnotherUsersFile},
        PlantedCase{"KeyContainerAsAFifo", CTarget::KeyContainer, CPlant::Fifo},
        PlantedCase{"KeyContainerAsALink", CTarget::KeyContainer, CPlant::Link},
        PlantedCase{"KeyContainerOfAnotherUser", CTarget::KeyContainer, CPlant::AnotherUsersFile},
        PlantedCase{"LockAsAFifo", CTarget::Lock, CPlant::Fifo},
        PlantedCase{"LockAsALink", CTarget::Lock, CPlant::Link},
        PlantedCase{"LockOfAnotherUser", CTarget::Lock, CPlant::AnotherUsersFile},
        PlantedCase{"JournalAsAFifo", CTarget::Journal, CPlant::Fifo},
        PlantedCase{"JournalAsALink", CTarget::Journal, CPlant::Link},
        PlantedCase{"JournalOfAnotherUser", CTarget::Journal, CPlant::AnotherUsersFile}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

TEST_F(ProfileTest, WhatAKilledWriteLeftIsRemovedOnlyOnceTheLockIsHeld) {
    // SetUp leaves the data folder unmade, and two of the leftovers below are written straight
    // into it.
    ASSERT_EQ(MakeDirectories(GetDataDirectory()), 0);
    // No parameters: the window opens offline and nothing more starts.
    std::filesystem::remove(m_config + "/" + PARAMETERS_FILE_NAME);
    const std::string data = GetDataDirectory() + "/";
    // Each is the name of a file the program keeps, then a dot and eight letters or digits, such
    // as ".ab12cd34".
    const std::vector<std::string> debris = {
        m_config + "/" + PARAMETERS_FILE_NAME + ".ab12cd34", m_config + "/" + INSTALL_SEED_FILE_NAME + ".zz99yy88",
        platform::capi::ContainerFilePath(GetDataDirectory(), CRYPTO_CONTAINER_NAME) + ".k3y5et00",
        data + REVERSAL_JOURNAL_FILE_NAME + ".12345678"};
    // Near misses that must survive: a suffix of seven characters, one of three, and a proper
    // eight-character suffix on a name that is not one of the program's.
    std::vector<std::string> kept = {m_config + "/" + PARAMETERS_FILE_NAME + ".ab12cd3",
                                     data + REVERSAL_JOURNAL_FILE_NAME + ".old", data + "Other.ab12cd34"};
    for (const std::string& path : debris) WritePrivateFileText(path, "half written");
    for (const std::string& path : kept) WritePrivateFileText(path, "kept");
    const std::string& foreign = CServerTestProcess::Get().foreignPlantedFile;
    if (!foreign.empty()) {
        // The name has the full shape of a leftover, eight characters after the dot, so only its
        // owner can be the reason it is kept. Without such a file the rest of the test still runs.
        m_movedForeignFile = m_config + "/" + INSTALL_SEED_FILE_NAME + ".str4ngr1";
        ASSERT_EQ(::rename(foreign.c_str(), m_movedForeignFile.c_str()), 0);
        kept.push_back(m_movedForeignFile);
    }
    // The application is destroyed on return, so one start holds nothing over into the next.
    const auto start = [this] {
        CHarvaneApp app(TestHooks(), false);
        const bool started = app.InitInstance();
        app.ExitInstance();
        return started;
    };
    {
        // A second copy touches nothing: the first may be writing them.
        CInstanceLock first;
        // The test plays the first copy by taking the lock at the application's own path; it is
        // held until the end of this block, so the start after it can succeed.
        ASSERT_TRUE(first.Acquire(InstanceLockPath()));
        EXPECT_FALSE(start());
        for (const std::string& path : debris) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    EXPECT_TRUE(start());
    for (const std::string& path : debris) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    for (const std::string& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}
