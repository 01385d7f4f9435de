/*
 * Checks that message boxes, view messages and waits go to an installed shell, and that each has a
 * fallback when none is installed. The free functions called here consult process-wide state,
 * namely the hook pointer and the chosen headless answer. A test may change either, and the
 * fixture puts both back afterwards.
 */
#include "platform/shell_hooks.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/helpers.h"

namespace {

// Its answers differ from the fallback's, IDYES where a headless yes/no box gives IDNO, so a
// result shows who answered.
class CRecordingShell : public platform::IShellHooks {
public:
    int MessageBox(const std::string& text, unsigned type, unsigned) override {
        boxes.push_back(text);
        lastType = type;
        return platform::IDYES;
    }
    int WaitWithMessageLoop(const std::vector<platform::CEvent*>&) override { return -1; }
    void PostViewMessage(unsigned message) override { messages.push_back(message); }

    std::vector<std::string> boxes;
    std::vector<unsigned> messages;
    unsigned lastType = 0;
};

class ShellHooksTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The hooks point to a shell on the test's stack, so they must be cleared before another
        // test uses them. The -1 below likewise withdraws a chosen answer.
        platform::InstallShellHooks(nullptr);
        platform::SetHeadlessMessageBoxAnswer(-1);
    }
};

}  // namespace

TEST_F(ShellHooksTest, WithoutAShellMessageBoxesAnswerByStyle) {
    EXPECT_EQ(AppMessageBox("Failed to start TCP/IP Server!"), platform::IDOK);
    EXPECT_EQ(AppMessageBox("Retry?", platform::MB_YESNO | platform::MB_ICONQUESTION), platform::IDNO);
    EXPECT_EQ(AppMessageBox("Go on?", platform::MB_OKCANCEL), platform::IDCANCEL);
}

TEST_F(ShellHooksTest, ATestCanChooseTheHeadlessAnswer) {
    platform::SetHeadlessMessageBoxAnswer(platform::IDYES);
    EXPECT_EQ(AppMessageBox("Retry?", platform::MB_YESNO), platform::IDYES);
}

TEST_F(ShellHooksTest, AnInstalledShellShowsTheBoxAndGetsTheViewMessages) {
    CRecordingShell shell;
    platform::InstallShellHooks(&shell);
    EXPECT_EQ(AppMessageBox("text", platform::MB_YESNO), platform::IDYES);
    ASSERT_EQ(shell.boxes.size(), 1u);
    EXPECT_EQ(shell.boxes[0], "text");
    EXPECT_EQ(shell.lastType, platform::MB_YESNO);
    platform::PostViewMessage(platform::WM_AUTH_REQUEST_SENT);
    EXPECT_EQ(shell.messages, std::vector<unsigned>{platform::WM_AUTH_REQUEST_SENT});
    platform::CEvent never(true);
    // The event is never set, so -1 can come only from the shell's own wait.
    EXPECT_EQ(WaitWithMessageLoop({&never}), -1);
}

TEST_F(ShellHooksTest, WithoutAShellViewMessagesGoNowhereAndTheWaitReturnsTheSetEvent) {
    platform::PostViewMessage(platform::WM_AUTH_RESPONSE_RECEIVED);
    platform::CEvent ready(true), failed(true, true);
    EXPECT_EQ(WaitWithMessageLoop({&ready, &failed}), 1);
}
