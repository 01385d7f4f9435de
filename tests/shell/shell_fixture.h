#pragma once
// What the shell's tests share: one QApplication on the offscreen platform,
// the shell hooks installed with scripted message-box answers (every box is
// recorded, none ever blocks), and waits that keep the event loop running.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config_store.h"
#include "platform/shell_hooks.h"
#include "shell/qt_shell_hooks.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

inline QApplication& TestApplication() {
    static QApplication* application = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "shell_tests";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return app;
    }();
    return *application;
}

// Never freed: a sender thread of one test may still post after it.
inline CQtShellHooks& TestHooks() {
    static CQtShellHooks* hooks = new CQtShellHooks(CQtShellHooks::Mode::Window);
    return *hooks;
}

// Runs the event loop until the condition holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline void PumpFor(int ms) {
    PumpUntil([] { return false; }, ms);
}

// True when a nested event loop would end at once: an exit asked for while
// no loop ran stays pending until the application's own loop runs.
inline bool EventLoopsEndAtOnce() {
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&loop] { loop.exit(0); });
    return loop.exec() != 0;
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication();
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_workFolder = std::make_unique<CTestWorkFolder>(std::string(test->test_suite_name()) + "." + test->name());
        CQtShellHooks& hooks = TestHooks();
        hooks.SetScriptedAnswer([this](const std::string& text, unsigned type) {
            m_boxes.push_back(text);
            if (m_answer) return m_answer(text, type);
            return (type & platform::MB_TYPEMASK) == platform::MB_YESNO ? platform::IDYES : platform::IDOK;
        });
        platform::InstallShellHooks(&hooks);
    }

    void TearDown() override {
        // What a test leaves behind must not reach the next one.
        EXPECT_FALSE(EventLoopsEndAtOnce()) << "the test left the application quitting";
        EXPECT_FALSE(TestHooks().IsQuitting());
        platform::InstallShellHooks(nullptr);
        TestHooks().SetScriptedAnswer({});
        m_workFolder.reset();
    }

    // The parameters text as stored ("2;..."), loaded into the store.
    void StoreParameters(const std::string& text) {
        const std::string path = CServerTestProcess::Get().configDir + "/" + PARAMETERS_FILE_NAME;
        if (text.empty()) std::remove(path.c_str());
        else WriteFileText(path, text);
        g_configStore.LoadConfiguration();
    }

    std::string StoredParameters() const {
        return ReadFileText(CServerTestProcess::Get().configDir + "/" + PARAMETERS_FILE_NAME);
    }

    int CountBoxes(const std::string& text) const {
        int n = 0;
        for (const std::string& box : m_boxes) n += box == text ? 1 : 0;
        return n;
    }

    std::vector<std::string> m_boxes;
    std::function<int(const std::string&, unsigned)> m_answer;
    std::unique_ptr<CTestWorkFolder> m_workFolder;
};

// Parameters with every field set; 6 is "Y", so the link starts without its check.
inline std::string ParamsText(const std::string& host = "localhost", const std::string& noConnect = "Y",
                              const std::string& tray = "N", const std::string& usePassword = "Y",
                              const std::string& password = "Till-Pass") {
    return "2;8;" + host + ";Store1;Key1;" + usePassword + ";" + password + ";" + noConnect + ";" + tray +
           ";Partner;";
}

#include <filesystem>
#include <memory>

#include "support/pos_client.h"
#include "support/test_pki.h"
#include "support/test_processor.h"

// The shell with a real network behind it: the test's own port 9000 and a
// TLS processor stand-in on port 443, trusted through the test's CA.
class NetworkShellTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        REQUIRE_PRIVATE_NETWORK();
        CServerTestProcess& process = CServerTestProcess::Get();
        ASSERT_TRUE(process.StartCrypto());
        m_pki = std::make_unique<CTestPki>(m_dir.Path());
        std::filesystem::copy_file(m_pki->CaFile(), process.trustedCaFile,
                                   std::filesystem::copy_options::overwrite_existing);
        m_processor = std::make_unique<CTestProcessor>(m_pki->IssueServer("processor", {"localhost"}));
    }

    void TearDown() override {
        if (m_processor) m_processor->Stop();
        ShellTest::TearDown();
    }

    void StartProcessor() {
        std::string error;
        ASSERT_TRUE(m_processor->Start(error)) << error;
    }

    std::unique_ptr<CPosClient> LoggedInClient() {
        auto client = std::make_unique<CPosClient>(CServerTestProcess::Secrets());
        std::string error;
        EXPECT_TRUE(client->Connect(9000, error)) << error;
        CPosFrame result;
        EXPECT_TRUE(client->Login("Till-Pass", &result)) << result.text;
        return client;
    }

    CTempDir m_dir;
    std::unique_ptr<CTestPki> m_pki;
    std::unique_ptr<CTestProcessor> m_processor;
};
