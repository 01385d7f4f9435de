/*
 * Checks how the settings and the install seed are loaded from a directory, kept in memory and
 * changed on disk. The fixture gives each test its own directory and a store object on it; a test
 * typically puts a file there, calls a load, then compares what the getters return or what the
 * file holds. The later tests go through the editor functions and the settings command, which
 * write the same parameters file that LoadConfiguration reads. In the stored text each field ends
 * with a semicolon, the first is the version, and parameter n is field n + 2, so parameter 1 is
 * the third field.
 */
#include "foundation/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/config_editor.h"
#include "foundation/logger.h"
#include "support/temp_dir.h"

namespace {

class ConfigStoreTest : public ::testing::Test {
protected:
    std::string StoredText() const { return ReadFileText(m_dir.File(PARAMETERS_FILE_NAME)); }
    void Store(const std::string& text) const { WriteFileText(m_dir.File(PARAMETERS_FILE_NAME), text); }

    // Compares the parameter maps only, so a difference in the version alone would not show here.
    static bool IsDefault(const CParamSettings& settings) {
        CParamSettings defaults;
        defaults.SetDefaults();
        return settings.GetParamMap().IsEqual(defaults.GetParamMap());
    }

    // Must stay declared before m_store: members are initialised in declaration order, and m_store
    // takes its path from this one. Destruction runs the other way, so the store goes first.
    CTempDir m_dir;
    CConfigStore m_store{m_dir.Path()};
};

}  // namespace

TEST_F(ConfigStoreTest, BeforeLoadingTheSettingsAreEmpty) {
    // An unloaded store has an empty map, not the defaults. The threaded test further down relies
    // on this to tell "nothing loaded yet" from a loaded set.
    EXPECT_TRUE(m_store.GetParamSettings().GetParamMap().m_map.empty());
    EXPECT_EQ(m_store.GetParamSettings().GetVersion(), "2");
    EXPECT_EQ(m_store.GetInstallSeed(), "");
}

TEST_F(ConfigStoreTest, WithoutAStoredTextTheDefaultsAreLoaded) {
    m_store.LoadConfiguration();
    EXPECT_TRUE(IsDefault(m_store.GetParamSettings()));
}

TEST_F(ConfigStoreTest, AStoredTextOfAnotherVersionGivesTheDefaults) {
    // The layout is the usual one, but the version field is 1 instead of 2. The whole text is then
    // dropped: "host" must not come through as parameter 1.
    Store("1;8;host;S;K;Y;pw;Y;Y;P;");
    m_store.LoadConfiguration();
    EXPECT_TRUE(IsDefault(m_store.GetParamSettings()));
}

TEST_F(ConfigStoreTest, AStoredTextIsLoadedAndEveryReaderGetsItsOwnCopy) {
    Store("2;8;host.example;Store1;Key1;Y;pw;N;Y;Partner;");
    m_store.LoadConfiguration();
    CParamSettings copy = m_store.GetParamSettings();
    EXPECT_EQ(copy.GetParamMap().GetValue(1), "host.example");
    EXPECT_EQ(copy.GetParamMap().GetValue(3), "Key1");
    // If the copy shared its parameters with the store, this write could show up in the next read.
    copy.m_params[1].m_strValue = "changed";
    EXPECT_EQ(m_store.GetParamSettings().GetParamMap().GetValue(1), "host.example");
}

TEST_F(ConfigStoreTest, TheLoadWritesTheMaskedDumpToTheLog) {
    // The process-wide logger writes under the working directory.
    CTempDir work;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The working directory belongs to the whole process, so it is saved first and put back below
    // for the tests that follow.
    ASSERT_EQ(chdir(work.Path().c_str()), 0);
    ASSERT_EQ(mkdir("VORNIC_LOGS", 0700), 0);
    Store("2;8;host.example;Store1;TopSecretKey1;Y;Pw%dX;N;Y;Partner;");
    m_store.LoadConfiguration();
    // A marker line after the dump tells when the log thread has written it.
    ASSERT_TRUE(GetLogger().Log("%s", "config-store-test-marker"));
    std::string text;
    // Waits at most 500 rounds of 10 ms, about 5 seconds, and stops as soon as the marker is in
    // the file.
    for (int i = 0; i < 500 && text.find("config-store-test-marker") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The log file name is built from the local time, so it is worked out again in each round.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        text = ReadFileText(LogFileName("VORNIC_LOGS", "TVK", local, false));
    }
    ASSERT_EQ(chdir(previous), 0);
    // A secret is shown as eight asterisks whatever its length: the key has 13 characters and the
    // password 5, yet both rows look the same. The host row below is printed in full.
    EXPECT_NE(text.find("No.3 STORE KEY.AN1.1.100.********\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("No.5 QORL CLIENT/SERVER PASSWORD.AN2.0.12.********\r\n"), std::string::npos);
    EXPECT_EQ(text.find("TopSecretKey1"), std::string::npos);
    EXPECT_EQ(text.find("Pw%dX"), std::string::npos);
    EXPECT_NE(text.find("No.1 DESTINATION HOST.AN2.1.50.host.example\r\n"), std::string::npos);
}

TEST_F(ConfigStoreTest, TheSeedIsMadeOnceAndKept) {
    ASSERT_TRUE(m_store.LoadInstallSeed());
    const std::string seed = m_store.GetInstallSeed();
    EXPECT_FALSE(seed.empty());
    EXPECT_NE(seed, "0");
    struct stat info{};
    ASSERT_EQ(stat(m_dir.File(INSTALL_SEED_FILE_NAME).c_str(), &info), 0);
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second store on the same directory plays the next program start. Its generator returns
    // 12345, so a seed made anew instead of read from the file would differ from the first one.
    CConfigStore secondStart(m_dir.Path());
    secondStart.SetSeedGenerator([] { return 12345; });
    ASSERT_TRUE(secondStart.LoadInstallSeed());
    EXPECT_EQ(secondStart.GetInstallSeed(), seed);
}

TEST_F(ConfigStoreTest, ANegativeSeedIsKeptAsSignedDecimal) {
    m_store.SetSeedGenerator([] { return -123456789; });
    ASSERT_TRUE(m_store.LoadInstallSeed());
    EXPECT_EQ(m_store.GetInstallSeed(), "-123456789");
    // The file holds just the decimal text, with no line end after it.
    EXPECT_EQ(ReadFileText(m_dir.File(INSTALL_SEED_FILE_NAME)), "-123456789");
}

TEST_F(ConfigStoreTest, AStoredZeroIsReplacedByANewSeed) {
    // Zero counts as "no seed yet", so the load asks the generator again instead of keeping it.
    WriteFileText(m_dir.File(INSTALL_SEED_FILE_NAME), "0");
    m_store.SetSeedGenerator([] { return 77; });
    ASSERT_TRUE(m_store.LoadInstallSeed());
    EXPECT_EQ(m_store.GetInstallSeed(), "77");
}

TEST_F(ConfigStoreTest, ASeedThatCannotBeMadeGives10001) {
    // Since zero is not a valid seed, a generator that returns it has failed: the load reports
    // false and the seed stays empty.
    m_store.SetSeedGenerator([] { return 0; });
    EXPECT_FALSE(m_store.LoadInstallSeed());
    EXPECT_EQ(m_store.GetInstallSeed(), "");
    const CErrorInfo error = m_store.GetLastErrorInfo();
    EXPECT_EQ(error.m_dwCode, 10001u);
    EXPECT_EQ(error.GetErrorText(), "Crypto Not Setup Properly -  ! LF !");
}

TEST_F(ConfigStoreTest, ADamagedSeedIsAReadFailureNotANewSeed) {
    WriteFileText(m_dir.File(INSTALL_SEED_FILE_NAME), "12ab");
    // The generator would succeed with 5. The last check, that the file still reads "12ab", shows
    // that a damaged seed is not overwritten.
    m_store.SetSeedGenerator([] { return 5; });
    EXPECT_FALSE(m_store.LoadInstallSeed());
    EXPECT_NE(m_store.GetLastErrorInfo().m_dwCode, 0u);
    EXPECT_EQ(m_store.GetLastErrorInfo().GetErrorText(), "");
    EXPECT_EQ(ReadFileText(m_dir.File(INSTALL_SEED_FILE_NAME)), "12ab");
}

TEST_F(ConfigStoreTest, AStorePlaceThatCannotBeOpenedFails) {
    // A regular file stands where the store expects a directory, so nothing can be opened beneath
    // it. The error text must carry that path in square brackets.
    WriteFileText(m_dir.File("not-a-dir"), "x");
    CConfigStore store(m_dir.File("not-a-dir"));
    EXPECT_FALSE(store.LoadInstallSeed());
    EXPECT_NE(store.GetLastErrorInfo().m_dwCode, 0u);
    EXPECT_NE(store.GetLastErrorInfo().GetErrorText().find("[" + m_dir.File("not-a-dir") + "]"), std::string::npos);
}

TEST_F(ConfigStoreTest, ReadersDuringALoadSeeTheWholeLoadedSet) {
    Store("2;8;host.example;Store1;Key1;Y;pw;N;Y;Partner;");
    // Holds the readers back until all four threads exist, so that their reads overlap with the
    // loads below.
    std::atomic<bool> go{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < 2000; ++n) {
                // Held by value, so the checks on parameters 1 and 8, near the two ends of the
                // set, look at one snapshot.
                const CParamMap map = m_store.GetParamSettings().GetParamMap();
                // Either nothing loaded yet or the whole stored set, never a mix.
                if (!map.m_map.empty() && (map.GetValue(1) != "host.example" || map.GetValue(8) != "Partner"))
                    ++torn;
            }
        });
    }
    go = true;
    for (int n = 0; n < 50; ++n) m_store.LoadConfiguration();
    // The lambdas capture locals by reference, so the threads must end before the test returns.
    // Joining first also makes the torn count final.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(ConfigStoreTest, TheEditorSetsOneValueAtomicallyAndTheNextLoadSeesIt) {
    std::string message;
    ASSERT_TRUE(SetStoredParameter(m_dir.Path(), 1, "processor.example", message)) << message;
    ASSERT_TRUE(SetStoredParameter(m_dir.Path(), 3, "StoreKey9", message)) << message;
    // There was no file before the first call, so the fields that were not set are filled in by
    // the editor. The second call keeps the host written by the first.
    EXPECT_EQ(StoredText(), "2;8;processor.example;0;StoreKey9;N;;N;N; ;");
    struct stat info{};
    ASSERT_EQ(stat(m_dir.File(PARAMETERS_FILE_NAME).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    m_store.LoadConfiguration();
    EXPECT_EQ(m_store.GetParamSettings().GetParamMap().GetValue(1), "processor.example");

    const std::string shown = ShowStoredSettings(m_dir.Path());
    EXPECT_NE(shown.find("No.3 STORE KEY.AN1.1.100.********"), std::string::npos);
    EXPECT_EQ(shown.find("StoreKey9"), std::string::npos);
}

struct RefusedCase {
    int number;
    const char* value;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// output.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.number << " '" << c.value << "'"; }

class ConfigEditorRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

// Starts from a valid stored text, so a refused value that still caused a rewrite would show in
// the last comparison. A refusal must also give a message.
TEST_P(ConfigEditorRefusalTest, WritesNothing) {
    CTempDir dir;
    WriteFileText(dir.File(PARAMETERS_FILE_NAME), "2;8;h;S;K;N;;N;N;P;");
    std::string message;
    EXPECT_FALSE(SetStoredParameter(dir.Path(), GetParam().number, GetParam().value, message));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(ReadFileText(dir.File(PARAMETERS_FILE_NAME)), "2;8;h;S;K;N;;N;N;P;");
}

// A semicolon would split a value into two fields, so it is refused in host, password and last
// parameter alike. The others break a rule of their parameter: "yes" where Y or N is stored, a
// hyphen in the key, an empty parameter 8, and 13 characters for parameter 5, whose dump row gives
// 12 as the upper length. The numbers 9 and -1 lie outside the set, and 0 cannot be set this way.
INSTANTIATE_TEST_SUITE_P(Values, ConfigEditorRefusalTest,
                         ::testing::Values(RefusedCase{1, "host;evil"}, RefusedCase{5, "pass;word"},
                                           RefusedCase{8, "a;"}, RefusedCase{4, "yes"}, RefusedCase{3, "key-1"},
                                           RefusedCase{8, ""}, RefusedCase{5, "1234567890123"},
                                           RefusedCase{9, "x"}, RefusedCase{-1, "x"}, RefusedCase{0, "123"}));

namespace {

struct CommandResult {
    int code;
    std::string out;
    std::string err;
};

// String streams take the place of the standard ones, so a test can feed input and look at output
// and errors separately.
CommandResult RunCommand(const std::string& directory, std::vector<std::string> args, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = RunSettingsCommand(args, directory, in, out, err);
    return {code, out.str(), err.str()};
}

}  // namespace

TEST(SettingsCommandTest, SetsAPlainValueFromTheCommandLine) {
    CTempDir dir;
    const CommandResult result = RunCommand(dir.Path(), {"--set", "1", "processor.example"}, "");
    EXPECT_EQ(result.code, 0) << result.err;
    // The first 22 characters are "2;8;" (4), the host (17) and its closing semicolon (1).
    EXPECT_EQ(ReadFileText(dir.File(PARAMETERS_FILE_NAME)).substr(0, 22), "2;8;processor.example;");
}

TEST(SettingsCommandTest, SecretsAreTakenFromStandardInputOnly) {
    CTempDir dir;
    CommandResult result = RunCommand(dir.Path(), {"--set", "3", "StoreKey1"}, "");
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("secret"), std::string::npos);
    // The refusal must not echo the secret back.
    EXPECT_EQ(result.err.find("StoreKey1"), std::string::npos);
    EXPECT_EQ(ReadFileText(dir.File(PARAMETERS_FILE_NAME)), "");

    // A "-" as the value means that it is read from the input. The line end is cut off, CR
    // included: a leftover CR would break the match on ";StoreKey1;" below.
    result = RunCommand(dir.Path(), {"--set", "3", "-"}, "StoreKey1\r\n");
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.out.find("StoreKey1"), std::string::npos);
    EXPECT_NE(ReadFileText(dir.File(PARAMETERS_FILE_NAME)).find(";StoreKey1;"), std::string::npos);
}

TEST(SettingsCommandTest, EndOfInputSetsNothingEvenWhereEmptyIsValid) {
    CTempDir dir;
    WriteFileText(dir.File(PARAMETERS_FILE_NAME), "2;8;h;S;K;Y;pw;N;N;P;");
    // The input has no line at all, unlike the "\n" below, which holds one empty line. Parameter 5
    // may be empty, so checking the value alone could not tell the two apart.
    const CommandResult result = RunCommand(dir.Path(), {"--set", "5", "-"}, "");
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(ReadFileText(dir.File(PARAMETERS_FILE_NAME)), "2;8;h;S;K;Y;pw;N;N;P;");
    // An empty line is a deliberate empty password.
    EXPECT_EQ(RunCommand(dir.Path(), {"--set", "5", "-"}, "\n").code, 0);
    EXPECT_EQ(ReadFileText(dir.File(PARAMETERS_FILE_NAME)), "2;8;h;S;K;Y;;N;N;P;");
}

TEST(SettingsCommandTest, ReplacingAStoreOfAnotherVersionSaysSo) {
    CTempDir dir;
    WriteFileText(dir.File(PARAMETERS_FILE_NAME), "1;8;h;S;K;Y;pw;N;N;P;");
    const CommandResult result = RunCommand(dir.Path(), {"--set", "8", "Partner"}, "");
    EXPECT_EQ(result.code, 0);
    // The command succeeds, but tells the user on the normal output that the old text was not of
    // this version.
    EXPECT_NE(result.out.find("another version"), std::string::npos);
}

TEST(SettingsCommandTest, BadArgumentsShowTheUsage) {
    CTempDir dir;
    // A missing value, a number with a letter in it, a number that is too long and an unknown
    // option all end with code 2. Code 1 is for well-formed commands that are refused, as in the
    // tests above.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--set", "1"}, {"--set", "x1", "v"}, {"--set", "1234", "v"}, {"--bogus"}}) {
        const CommandResult result = RunCommand(dir.Path(), args, "");
        EXPECT_EQ(result.code, 2);
        EXPECT_NE(result.err.find("Usage:"), std::string::npos);
    }
    const CommandResult shown = RunCommand(dir.Path(), {"--settings"}, "");
    EXPECT_EQ(shown.code, 0);
    EXPECT_NE(shown.out.find("No.3 STORE KEY.AN1.1.100.********"), std::string::npos);
}
