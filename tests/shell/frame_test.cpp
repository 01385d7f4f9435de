// The main window: its bars, the notification-area icon, minimising to it,
// and every answer of the close path with the real interfaces behind it.
#include <QAction>
#include <QCoreApplication>
#include <QStatusTipEvent>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

#include <optional>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "shell/dialogs.h"
#include "shell/main_frame.h"
#include "shell/tvk_view.h"
#include "shell_fixture.h"

namespace {

// Makes Get() run ahead of the frame tests; the reference itself is not read.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

// Plays the part of the desktop's notification area for the frame. SetUp() does not reset it, so a
// test that switches it off has to switch it on again before it ends.
bool g_trayAvailable = true;
bool TrayProbe() { return g_trayAvailable; }

class FrameTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Installed for each test of this fixture, so no result depends on whether the machine
        // running it has a notification area.
        CMainFrame::SetTrayProbe(&TrayProbe);
    }
};

TEST_F(FrameTest, HasItsMenusToolbarStatusBarAndIcon) {
    StoreParameters(ParamsText());
    CMainFrame frame(&TestHooks());
    EXPECT_EQ(frame.windowTitle().toStdString(), "Quorlan");
    QStringList menus;
    for (QAction* action : frame.menuBar()->actions()) menus << action->text();
    EXPECT_EQ(menus, (QStringList{"&File", "Setup", "&Help"}));
    EXPECT_EQ(frame.ExitAction()->text(), "E&xit");
    EXPECT_EQ(frame.SetupAction()->text(), "&Setup Information");
    EXPECT_EQ(frame.AboutAction()->text(), "&About");
    const auto* toolBar = frame.findChild<QToolBar*>();
    ASSERT_NE(toolBar, nullptr);
    EXPECT_EQ(toolBar->actions().size(), 3);  // setup, separator, About
    EXPECT_FALSE(frame.SetupAction()->icon().isNull());
    EXPECT_EQ(frame.IdleText()->text().toStdString(), "Ready");
    QStringList indicators;
    // The search covers all labels below the status bar, so the indicators are picked out by their
    // text.
    for (const QLabel* label : frame.statusBar()->findChildren<QLabel*>()) indicators << label->text();
    EXPECT_TRUE(indicators.contains("CAP") && indicators.contains("NUM") && indicators.contains("SCRL"));
    EXPECT_EQ(frame.TrayIcon()->toolTip().toStdString(), "VT 5.10");
    EXPECT_TRUE(frame.TrayIcon()->isVisible());
}

struct MinimiseCase {
    const char* trayFlag;
    bool trayAvailable;
    bool hides;
};

// The rows take both conditions together and then remove one at a time: flag and area, area
// without flag, flag without area. Only the first may hide the window; in the others it stays
// minimised.
TEST_F(FrameTest, MinimiseHidesOnlyWithTheFlagAndANotificationArea) {
    const MinimiseCase cases[] = {{"Y", true, true}, {"N", true, false}, {"Y", false, false}};
    for (const MinimiseCase& c : cases) {
        SCOPED_TRACE(std::string(c.trayFlag) + (c.trayAvailable ? " with tray" : " without tray"));
        g_trayAvailable = c.trayAvailable;
        StoreParameters(ParamsText("localhost", "Y", c.trayFlag));
        CMainFrame frame(&TestHooks());
        frame.show();
        frame.showMinimized();
        // A fixed time instead of a wait for a condition, because two of the rows expect that
        // nothing happens and there is no change to wait for.
        PumpFor(100);
        EXPECT_EQ(frame.isHidden(), c.hides);
        if (!c.hides) {
            EXPECT_TRUE(frame.isMinimized());
        }
    }
    g_trayAvailable = true;
}

TEST_F(FrameTest, ReadyComesBackAfterEveryPromptAToolbarHoverShows) {
    StoreParameters(ParamsText());
    CMainFrame frame(&TestHooks());
    frame.show();
    // Two rounds, because a "Ready" that is restored only once would pass the first and fail the
    // second.
    for (int hover = 0; hover < 2; ++hover) {
        // What a hover over the setup button sends, and its end.
        QStatusTipEvent enter(frame.SetupAction()->statusTip());
        QCoreApplication::sendEvent(&frame, &enter);
        EXPECT_EQ(frame.statusBar()->currentMessage().toStdString(), "Setup Parameters");
        EXPECT_TRUE(frame.IdleText()->isHidden());
        QStatusTipEvent leave{QString()};
        QCoreApplication::sendEvent(&frame, &leave);
        EXPECT_FALSE(frame.IdleText()->isHidden());
        EXPECT_EQ(frame.IdleText()->text().toStdString(), "Ready");
    }
}

struct LockCase {
    // Each lock has three states: on, off, and no value where the platform cannot tell.
    std::optional<bool> caps, num, scroll;
};

TEST_F(FrameTest, ALockIndicatorIsShownOnlyWhileItsLockIsOnAndDisabledWhereThatCannotBeTold) {
    const LockCase cases[] = {{std::nullopt, std::nullopt, std::nullopt}, {true, false, std::nullopt},
                              {false, true, true}};
    StoreParameters(ParamsText());
    for (const LockCase& c : cases) {
        const std::optional<bool> states[] = {c.caps, c.num, c.scroll};
        // The probe refers to the states of this round, so each round installs its own, and the
        // last one is removed after the loop.
        CMainFrame::SetLockKeyProbe([&](const std::string& name) {
            for (int i = 0; i < 3; ++i)
                if (name == kLockIndicators[i]) return states[i];
            return std::optional<bool>();
        });
        CMainFrame frame(&TestHooks());
        frame.show();
        ASSERT_EQ(frame.LockIndicators().size(), 3u);
        for (int i = 0; i < 3; ++i) {
            const QLabel* label = frame.LockIndicators()[i];
            SCOPED_TRACE(label->text().toStdString());
            EXPECT_EQ(label->text().toStdString(), kLockIndicators[i]);
            // Comparing with an optional keeps "unknown" apart from "off". In the second row the
            // first indicator is shown and enabled, the second hidden, and the third shown but
            // disabled.
            EXPECT_EQ(label->isHidden(), states[i] == std::optional<bool>(false));
            EXPECT_EQ(label->isEnabled(), states[i] == std::optional<bool>(true));
        }
    }
    CMainFrame::SetLockKeyProbe(nullptr);
}

// Whether there is an area has to be asked at each minimise and not once at construction: the same
// frame first stays visible and later hides.
TEST_F(FrameTest, ANotificationAreaThatAppearsAfterTheWindowStillGetsTheIconAndTheMinimise) {
    g_trayAvailable = false;
    StoreParameters(ParamsText("localhost", "Y", "Y"));
    CMainFrame frame(&TestHooks());
    // Shown regardless: Qt puts it in the area once there is one.
    EXPECT_TRUE(frame.TrayIcon()->isVisible());
    frame.show();
    frame.showMinimized();
    PumpFor(100);
    EXPECT_FALSE(frame.isHidden());  // nowhere to come back from yet
    g_trayAvailable = true;          // the area starts
    // The window has to leave the minimised state first, so that the next showMinimized() is a
    // change again.
    frame.showNormal();
    PumpFor(50);
    frame.showMinimized();
    PumpFor(100);
    EXPECT_TRUE(frame.isHidden());
    EXPECT_TRUE(frame.TrayIcon()->isVisible());
    frame.OnTrayActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(frame.isVisible());
}

TEST_F(FrameTest, OnlyADoubleClickBringsTheWindowBackAndOnlyWithTheFlag) {
    for (const char* flag : {"Y", "N"}) {
        SCOPED_TRACE(flag);
        StoreParameters(ParamsText("localhost", "Y", flag));
        CMainFrame frame(&TestHooks());
        frame.show();
        frame.showMinimized();
        // Hidden by hand, because with the flag at "N" minimising does not hide the window and
        // there would be nothing to bring back.
        frame.hide();
        for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
            frame.OnTrayActivated(reason);
            EXPECT_TRUE(frame.isHidden());
        }
        frame.OnTrayActivated(QSystemTrayIcon::DoubleClick);
        const bool back = std::string(flag) == "Y";
        EXPECT_EQ(frame.isVisible(), back);
        if (back) {
            // Back means restored to its normal size, not merely listed again as a minimised
            // window.
            EXPECT_FALSE(frame.isMinimized());
        }
    }
}

// Returns the first visible message box, or nullptr when there is none. A box counts as a
// top-level window even when it has a parent widget; one that is closed but not yet deleted is
// passed over.
QMessageBox* OpenNotice() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(window); box != nullptr && box->isVisible()) return box;
    return nullptr;
}

// Ends each box as a click on OK would, visible or not. topLevelWidgets() returns a list of its
// own, so closing a box does not change what the loop walks over.
void CloseNotices() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(window)) box->done(QMessageBox::Ok);
}

struct NoticeCase {
    bool hiddenInTheTray;
};

TEST_F(FrameTest, TheJournalNoticeIsOwnedByTheWindowNotModalAndFromTheTrayWhileHidden) {
    StoreParameters(ParamsText("localhost", "Y", "Y"));
    for (const NoticeCase c : {NoticeCase{false}, NoticeCase{true}}) {
        SCOPED_TRACE(c.hiddenInTheTray ? "hidden in the tray" : "shown");
        CMainFrame frame(&TestHooks());
        // The notice reaches the frame through the hooks, so its view has to be registered with
        // them. The registration is taken back at the end of the round, before the frame is
        // destroyed.
        TestHooks().SetViewReceiver(frame.View());
        frame.show();
        if (c.hiddenInTheTray) {
            frame.showMinimized();
            ASSERT_TRUE(PumpUntil([&] { return frame.isHidden(); }, 2000));
        }
        platform::ShowNotice("The journal cannot be written.");
        ASSERT_TRUE(PumpUntil([] { return OpenNotice() != nullptr; }, 3000));
        QMessageBox* box = OpenNotice();
        EXPECT_EQ(box->parentWidget(), &frame);
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        // While the window is shown the box alone tells the operator; while it is hidden the same
        // text also goes out through the tray icon.
        EXPECT_EQ(frame.LastTrayMessage(), c.hiddenInTheTray ? "The journal cannot be written." : "");
        CloseNotices();
        TestHooks().SetViewReceiver(nullptr);
    }
}

// ShowNotice only queues: the box opens and the window thread goes on at
// once, so a message posted behind it is handled while the box is open.
TEST_F(FrameTest, WhileANoticeIsOpenTheWindowThreadStillHandlesAPostedMessage) {
    StoreParameters(ParamsText());
    CMainFrame frame(&TestHooks());
    TestHooks().SetViewReceiver(frame.View());
    frame.show();
    // Whatever blocks, the test ends: the boxes close after a while.
    QTimer::singleShot(5000, [] { CloseNotices(); });
    TestHooks().ShowNotice("The journal cannot be written.");
    TestHooks().PostViewMessage(platform::WM_AUTH_REQUEST_SENT);
    bool openAtTheLine = false;
    // The state of the box is sampled in the same poll that first sees the new line. If the notice
    // blocked the thread, the timer would close it after 5 seconds, the line would come only then,
    // and the sample would be false; the 8-second limit leaves room for that outcome.
    ASSERT_TRUE(PumpUntil(
        [&] {
            if (frame.View()->topLevelItemCount() == 0) return false;
            openAtTheLine = OpenNotice() != nullptr;
            return true;
        },
        8000));
    EXPECT_TRUE(openAtTheLine);
    CloseNotices();
    TestHooks().SetViewReceiver(nullptr);
}

TEST_F(FrameTest, AWindowHiddenInANotificationAreaThatGoesAwayComesBackAndHidesAgainWhenTheAreaReturns) {
    StoreParameters(ParamsText("localhost", "Y", "Y"));
    CMainFrame frame(&TestHooks());
    frame.show();
    frame.showMinimized();
    ASSERT_TRUE(PumpUntil([&] { return frame.isHidden(); }, 2000));
    g_trayAvailable = false;  // the area's program ends
    // Only the probe's answer has changed and nothing is sent to the frame, so it has to notice
    // the loss of the area by itself.
    ASSERT_TRUE(PumpUntil([&] { return frame.isVisible(); }, 3000));
    EXPECT_TRUE(frame.isMinimized());
    g_trayAvailable = true;  // and starts again
    // Nothing visible has to change here; the time lets the frame find the area again before the
    // next minimise.
    PumpFor(1200);
    EXPECT_TRUE(frame.TrayIcon()->isVisible());
    frame.showNormal();
    PumpFor(50);
    frame.showMinimized();
    EXPECT_TRUE(PumpUntil([&] { return frame.isHidden(); }, 2000));
}

// The offscreen platform neither raises nor activates windows: this shows
// the window comes back while the dialog runs; the dialog's raise was seen
// under a real X server.
TEST_F(FrameTest, ADoubleClickOnTheIconWhileSetupIsOpenBringsTheWindowBack) {
    StoreParameters(ParamsText("localhost", "Y", "Y"));
    CMainFrame frame(&TestHooks());
    frame.show();
    bool windowBack = false;
    // Queued now and run by the event loop of the modal dialog that OnSetup() opens below, so at
    // that point the active modal widget is the setup dialog.
    QTimer::singleShot(0, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        frame.showMinimized();
        PumpUntil([&] { return frame.isHidden(); }, 2000);
        frame.OnTrayActivated(QSystemTrayIcon::DoubleClick);
        windowBack = frame.isVisible() && !frame.isMinimized() && dialog != nullptr && dialog->isVisible();
        // Ends the dialog from inside its own loop; without this OnSetup() would not return and
        // the test would hang.
        if (dialog != nullptr) static_cast<QDialog*>(dialog)->reject();
    });
    frame.View()->OnSetup();
    EXPECT_TRUE(windowBack);
}

TEST_F(FrameTest, WindowlessThereIsNoIconToShow) {
    StoreParameters(ParamsText());
    CQtShellHooks windowless(CQtShellHooks::Mode::Windowless);
    // The frame gets windowless hooks of its own instead of the fixture's, and these alone decide
    // that no icon appears.
    CMainFrame frame(&windowless);
    EXPECT_FALSE(frame.TrayIcon()->isVisible());
}

TEST_F(FrameTest, ParameterSevenIsReadAtEachEvent) {
    StoreParameters(ParamsText("localhost", "Y", "N"));
    CMainFrame frame(&TestHooks());
    frame.show();
    // Changed after the frame was built and before it is minimised: a value kept from construction
    // would still be "N" and leave the window visible.
    StoreParameters(ParamsText("localhost", "Y", "Y"));
    frame.showMinimized();
    PumpFor(100);
    EXPECT_TRUE(frame.isHidden());
}

class FrameCloseTest : public NetworkShellTest {
protected:
    void SetUp() override {
        NetworkShellTest::SetUp();
        CMainFrame::SetTrayProbe(&TrayProbe);
        StoreParameters(ParamsText());
        StartFrame();
    }

    // Also called by the loop over the close answers, after a round has destroyed its frame. A
    // fatal failure in here returns only from this function, so a caller that goes on has to ask
    // HasFatalFailure().
    void StartFrame() {
        m_frame = std::make_unique<CMainFrame>(&TestHooks());
        m_frame->show();
        m_frame->View()->OnInitialUpdate(&TestHooks());
        ASSERT_TRUE(PumpUntil([&] { return m_frame->View()->Server() != nullptr; }, 10000));
    }

    void TearDown() override {
        // The member would otherwise live until the fixture's destructor, which runs after
        // TearDown(), and so outlast what the base class takes down.
        m_frame.reset();
        NetworkShellTest::TearDown();
    }

    std::unique_ptr<CMainFrame> m_frame;
};

// A close that arrives while a start waits (here: in its retry question,
// whose Yes or No goes on with the start): the operator's own is dropped,
// one the program asks for (a signal) is carried out once the start ended.
class FrameBusyCloseTest : public NetworkShellTest {};

struct BusyCloseCase {
    const char* name;
    bool fromTheProgram;
    int answer;  // to "Retry?"
    bool closes;
};

TEST_F(FrameBusyCloseTest, ACloseDuringAStartIsDroppedFromTheOperatorAndDeferredFromTheProgram) {
    const BusyCloseCase cases[] = {
        {"operator, then No", false, platform::IDNO, false},
        {"operator, then Yes", false, platform::IDYES, false},
        {"program", true, platform::IDNO, true},
    };
    CMainFrame::SetTrayProbe(&TrayProbe);
    for (const BusyCloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        StoreParameters(ParamsText("localhost", "N"));  // the check goes to a processor that is not there
        CMainFrame frame(&TestHooks());
        frame.show();
        // Starts as true, so the check fails if the retry question never came.
        bool closedInTheQuestion = true;
        int questions = 0;
        m_answer = [&](const std::string& text, unsigned) {
            if (!CQtShellHooks::IsRetryQuestion(text)) return platform::IDOK;
            // Any further question gets No; with Yes each time the start would go on retrying and
            // never end.
            if (++questions > 1) return platform::IDNO;
            // The two ways to close that this test compares: CloseWhenIdle() is the program's
            // request and is kept for later, close() is the operator's and is dropped.
            if (c.fromTheProgram) frame.CloseWhenIdle();
            else frame.close();
            // Handles events while the question is still open, which gives a close that was
            // wrongly queued its chance to run too early.
            PumpFor(20);
            closedInTheQuestion = frame.HasClosed();
            // Yes goes on with the start: a second question, answered No.
            return c.answer;
        };
        frame.View()->OnInitialUpdate(&TestHooks());
        ASSERT_TRUE(PumpUntil([&] { return frame.View()->LastStartOutcome() != CTVKView::StartOutcome::NotStarted; },
                              15000));
        // The deferred close comes only after the start has ended, so it needs events handled once
        // the outcome is known.
        PumpFor(100);
        EXPECT_FALSE(closedInTheQuestion);
        EXPECT_EQ(frame.HasClosed(), c.closes);
        EXPECT_FALSE(frame.View()->IsBusy());
        // The answer refers to locals of this round and must not outlive them.
        m_answer = nullptr;
        if (!frame.HasClosed()) frame.close();
    }
}

// No events are handled between the trigger and the checks, so the exit must have stopped the
// interfaces and hidden the icon by the time trigger() returns.
TEST_F(FrameCloseTest, WithoutClientsExitStopsTheInterfacesAndAsksNothing) {
    m_frame->ExitAction()->trigger();
    EXPECT_TRUE(m_frame->HasClosed());
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_EQ(m_frame->View()->Server(), nullptr);
    EXPECT_FALSE(m_frame->TrayIcon()->isVisible());
}

// One row holds the answers to both questions, whether the window then closes, and whether the
// server still exists right after the close. No followed by Yes closes the window with the
// interfaces still running.
struct CloseCase {
    int viewAnswer;   // "There are Client connections in Process..."
    int frameAnswer;  // "There are requests in Process...", asked only after No
    bool closes;
    bool stillRunning;
};

TEST_F(FrameCloseTest, WithAClientConnectedEachAnswerOfBothQuestions) {
    const CloseCase cases[] = {
        {platform::IDNO, platform::IDNO, false, true},
        {platform::IDNO, platform::IDYES, true, true},
        {platform::IDYES, platform::IDYES, true, false},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.viewAnswer) + "/" + std::to_string(c.frameAnswer));
        // A frame survives only a round that did not close it: the second row uses the first row's
        // frame again, and the third starts a new one.
        if (!m_frame) {
            StartFrame();
            if (HasFatalFailure()) return;
        }
        auto client = LoggedInClient();
        m_boxes.clear();
        m_answer = [&](const std::string& text, unsigned) {
            return text == TEXT_CLIENTS_IN_PROCESS ? c.viewAnswer : c.frameAnswer;
        };
        m_frame->close();  // as the window manager's close button asks
        std::vector<std::string> expected{TEXT_CLIENTS_IN_PROCESS};
        // Yes to the first question settles the matter, so the second is expected only after No,
        // and in this order.
        if (c.viewAnswer == platform::IDNO) expected.push_back(TEXT_REQUESTS_IN_PROCESS);
        EXPECT_EQ(m_boxes, expected);
        EXPECT_EQ(m_frame->HasClosed(), c.closes);
        EXPECT_EQ(m_frame->View()->Server() != nullptr, c.stillRunning);
        EXPECT_EQ(m_frame->TrayIcon()->isVisible(), !c.closes);
        if (c.closes) {
            // The view ends what still runs when the frame goes.
            m_frame.reset();
            CPosFrame frame;
            // In the last row the interfaces stopped during the close, in the second only when the
            // frame was destroyed; the client must receive the farewell either way.
            EXPECT_TRUE(client->ReadFrame(frame, 3000));
            EXPECT_EQ(frame.Text(), "System going off line - please try again later...");
        }
        client.reset();
    }
}

}  // namespace
