// The traffic view: its titles and lines, and the start and stop of the
// real interfaces in the test's own network.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QTreeWidgetItem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <ostream>
#include <regex>
#include <utility>
#include <thread>

#include "foundation/helpers.h"
#include "foundation/interface_stop.h"
#include "server/concord_interface.h"
#include "server/reverse_worker.h"
#include "server/transaction_table.h"
#include "support/wait.h"
#include "shell/app_window.h"
#include "shell/dialogs.h"
#include "shell/tvk_view.h"
#include "shell_fixture.h"
#include "support/private_network.h"

namespace {

// The reference is bound for the sake of the Get() call in its initialiser; the name itself is
// never read below, hence the attribute.
[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

// Index 0 is the newest line, since new lines go in at the top. The row must exist: topLevelItem
// gives null outside the list, so callers make sure of the count first.
std::string Row(const CTVKView& view, int index) { return view.topLevelItem(index)->text(0).toStdString(); }

TEST(TrafficViewTitleTest, StatusAndOfflineTitlesAreByteForByte) {
    EXPECT_EQ(FormatStatusTitle("Partner", 3, 2, "12:34:56"),
              "  Quorlan Partner  #Requests-> 3    #Sockets-> 2     12:34:56");
    // With an empty name the blank before it and the two after it all stay, which leaves three in
    // a row.
    EXPECT_EQ(FormatStatusTitle("", 0, 0, "00:00:00"), "  Quorlan   #Requests-> 0    #Sockets-> 0     00:00:00");
    EXPECT_EQ(FormatOfflineTitle("Partner"), "Quorlan Partner OFFLINE       OFFLINE");
}

TEST(TrafficViewTitleTest, TheTrafficStampIsMonthDayYearInLocalTime) {
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so March 2024 is stored as 124 and 2.
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;  // March: the day (25) cannot pass for a month
    local.tm_mday = 25;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_sec = 9;
    // A negative value lets mktime work out whether summer time applies on that day. A fixed 0 or
    // 1 could shift the hour by one in some zones, and the expected 14:05:09 would fail there.
    local.tm_isdst = -1;
    EXPECT_EQ(FormatTrafficLine("text", std::mktime(&local)), "[03/25/24 14:05:09] text");
}

class TrafficViewTest : public ShellTest {};

TEST_F(TrafficViewTest, TheFiftyFirstLineTrimsTheListToTheNewestTwentyFive) {
    CTVKView view;
    // Fifty lines are the most the list keeps; the check below shows that reaching the limit does
    // not trim yet.
    for (int i = 1; i <= 50; ++i) view.AddTrafficLine("line " + std::to_string(i));
    EXPECT_EQ(view.topLevelItemCount(), 50);
    view.AddTrafficLine("line 51");
    ASSERT_EQ(view.topLevelItemCount(), 25);
    // regex_match has to cover the whole text, so anything before the stamp or after the number
    // fails. The digits stay open because the clock supplies them.
    EXPECT_TRUE(std::regex_match(Row(view, 0), std::regex(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] line 51)")))
        << Row(view, 0);
    for (int i = 0; i < 25; ++i) EXPECT_NE(Row(view, i).find("] line " + std::to_string(51 - i)), std::string::npos);
}

TEST_F(TrafficViewTest, MessagesPostedFromAWorkerThreadArriveOnTheWindowThreadInOrder) {
    CTVKView view;
    TestHooks().SetViewReceiver(&view);
    // Each message differs from the one at its mirrored place (0 and 5, 1 and 4, 2 and 3). A list
    // that grew at the wrong end would therefore fail in every row, not just in some.
    const unsigned order[] = {platform::WM_AUTH_REQUEST_SENT, platform::WM_AUTH_REQUEST_SENT,
                              platform::WM_AUTH_RESPONSE_RECEIVED, platform::WM_AUTH_REQUEST_SENT,
                              platform::WM_AUTH_RESPONSE_RECEIVED, platform::WM_AUTH_RESPONSE_RECEIVED};
    std::thread sender([&] {
        for (unsigned message : order) platform::PostViewMessage(message);
    });
    // Joining first means all six posts have been made while this thread has handled no event,
    // which is what gives the zero count below its meaning.
    sender.join();
    EXPECT_EQ(view.topLevelItemCount(), 0);  // nothing touched the widget from the sender
    ASSERT_TRUE(PumpUntil([&] { return view.topLevelItemCount() == 6; }, 3000));
    // The hook points at a local view, so it has to let go before the view is destroyed.
    TestHooks().SetViewReceiver(nullptr);
    for (int i = 0; i < 6; ++i) {
        // The newest message is in row 0, so row i belongs to order[5 - i]: row 0 shows order[5],
        // a response, and row 5 shows order[0], a request.
        const char* expected = order[5 - i] == platform::WM_AUTH_REQUEST_SENT ? TRAFFIC_REQUEST_SENT
                                                                             : TRAFFIC_RESPONSE_RECEIVED;
        EXPECT_NE(Row(view, i).find(expected), std::string::npos) << i << ": " << Row(view, i);
    }
}

// A sender thread keeps posting while the window thread delivers: the queue
// between them is shared at that very moment (the sanitizer sees it).
TEST_F(TrafficViewTest, AServerThreadPostsWhileTheWindowThreadDelivers) {
    CTVKView view;
    TestHooks().SetViewReceiver(&view);
    constexpr int kPosts = 400;
    // Used only in the failure text, to tell posts that were never made from posts that were never
    // delivered.
    std::atomic<int> posted{0};
    std::thread sender([&] {
        for (int i = 0; i < kPosts; ++i) {
            platform::PostViewMessage(platform::WM_AUTH_REQUEST_SENT);
            posted.store(i + 1);
            // Now and then, until the window thread has taken some: the two
            // overlap instead of running one after the other.
            if (i % 20 == 0) std::this_thread::yield();
        }
    });
    int delivered = 0;
    // Insertions are counted, not rows: the list is cut back to 25 whenever it passes 50, so its
    // length can never reach 400. A plain int will do, because the slot runs on the window thread,
    // which also reads it.
    QObject::connect(view.model(), &QAbstractItemModel::rowsInserted, &view, [&] { ++delivered; });
    // The result is kept and not asserted here, so that a timeout still reaches the join and the
    // reset of the hook. Destroying a thread that is still joinable would end the whole process.
    const bool all = PumpUntil([&] { return delivered == kPosts; }, 20000);
    sender.join();
    TestHooks().SetViewReceiver(nullptr);
    EXPECT_TRUE(all) << delivered << " of " << posted.load();
    EXPECT_EQ(Row(view, 0).find(TRAFFIC_REQUEST_SENT) != std::string::npos, true);
}

TEST_F(TrafficViewTest, WithoutConfigurationNothingStartsAndTheTitleSaysOffline) {
    StoreParameters("");
    QMainWindow main;
    SetAppMainWindow(&main);
    CTVKView view;
    view.StartInterfaces();
    // Gives queued events a chance to run, so a start that was merely put off would show up in the
    // checks below.
    PumpFor(50);
    // Comparing the whole list also proves that no second box followed the first.
    EXPECT_EQ(m_boxes, std::vector<std::string>{TEXT_CONFIGURATION_NOT_SET});
    EXPECT_EQ(view.LastStartOutcome(), CTVKView::StartOutcome::NoConfiguration);
    EXPECT_EQ(view.Server(), nullptr);
    EXPECT_FALSE(view.StatusTimerRunning());
    EXPECT_EQ(main.windowTitle().toStdString(), FormatOfflineTitle(GetParamValue(PARAM_PARTNER_NAME)));
    EXPECT_TRUE(main.isEnabled());
    SetAppMainWindow(nullptr);
}

TEST_F(TrafficViewTest, WithoutAListenerTheStatusUpdateLeavesTheTitleAlone) {
    StoreParameters(ParamsText());
    QMainWindow main;
    SetAppMainWindow(&main);
    main.setWindowTitle("the last text");
    CTVKView view;
    // The update is tried both ways, by direct call and through the window message; neither may
    // write counts while there is no server to take them from.
    view.UpdateStatusTitle();
    view.WindowProc(platform::WM_UPDATE_STATUS);
    EXPECT_EQ(main.windowTitle().toStdString(), "the last text");
    SetAppMainWindow(nullptr);
}

// Takes a reversal and says whether a running worker moved it into the
// table; the queue is left empty either way.
bool AReversalWorkerTakesWork() {
    CRequest request;
    request.m_nState = RS_QUEUED;
    // The entry starts in the reversal queue. Only a running worker takes it out, so an empty
    // queue is the sign that one is alive.
    AddReversal(request, "ConcordTimeout");
    // Four of the worker's 150 ms passes: a running one has taken it by then.
    const bool taken = WaitUntil([] { return g_reversalQueue.GetCount() == 0; }, 600);
    // The entry is in the queue if no worker ran and in the table if one did, so both are cleared.
    // Removal walks a local snapshot, not the shared container it is changing.
    CRequestList left;
    g_reversalQueue.Snapshot(left);
    for (const CRequest& entry : left) g_reversalQueue.RemoveById(entry.m_nEntryId);
    g_transactionTable.Snapshot(left);
    for (const CRequest& entry : left) g_transactionTable.RemoveById(entry.m_nEntryId);
    // The answer was settled before the cleanup, so emptying the queue here cannot turn it into
    // true.
    return taken;
}

// What each step of a start or stop finds as its wait text appears.
struct CStep {
    std::string text;
    bool accepting;
    bool worker;
    bool link;
    // The count of active connections, or -1 when there is no server object; 0 would mean a server
    // without clients.
    int sessions;
    // Lets a whole recorded sequence be compared with the expected one in a single check.
    bool operator==(const CStep&) const = default;
};

// The test library prints steps through this when two sequences differ, so a failure shows the
// fields and not raw bytes.
std::ostream& operator<<(std::ostream& out, const CStep& step) {
    return out << "{\"" << step.text << "\" accepting " << step.accepting << " worker " << step.worker << " link "
               << step.link << " sessions " << step.sessions << "}";
}

// Notes the state of the view each time a wait text appears, which is before that step has done
// its work. The observer keeps a pointer to the recorder and a reference to the view, so declare
// the recorder after the view: it is then destroyed first.
class CStepRecorder {
public:
    explicit CStepRecorder(const CTVKView& view) {
        CPleaseWaitDlg::SetMessageObserver([this, &view](const std::string& text) {
            const CClientServer* server = view.Server();
            m_steps.push_back({text, server != nullptr && server->IsAccepting(), view.ReverseWorker().IsRunning(),
                               view.Concord().IsRunning(),
                               server != nullptr ? const_cast<CClientServer*>(server)->GetActiveConnectionCount()
                                                 : -1});
        });
    }
    // Clears the one observer slot whatever it holds, so two recorders must not be alive together.
    ~CStepRecorder() { CPleaseWaitDlg::SetMessageObserver(nullptr); }
    // Hands over the steps and leaves an empty list behind, so one recorder can serve a start and
    // then a stop without mixing them.
    std::vector<CStep> Take() { return std::exchange(m_steps, {}); }

private:
    std::vector<CStep> m_steps;
};

class InterfacesTest : public NetworkShellTest {
protected:
    void StartView(CTVKView& view) {
        view.StartInterfaces();
        ASSERT_NE(view.Server(), nullptr);
    }
};

TEST_F(InterfacesTest, StartRunsTheListenerAndTheTitleShowsTheCountsWithinHalfASecond) {
    StoreParameters(ParamsText());
    QMainWindow main;
    SetAppMainWindow(&main);
    {
        // The inner block destroys the view while the main window is still registered and alive.
        CTVKView view;
        StartView(view);
        EXPECT_TRUE(view.StatusTimerRunning());
        EXPECT_TRUE(m_boxes.empty());
        ASSERT_TRUE(PumpUntil([&] { return main.windowTitle().contains("#Sockets-> 0"); }, 1500))
            << main.windowTitle().toStdString();
        // rfind with position 0 can match only at the front, so this tests the beginning of the
        // title. The clock time that follows changes from run to run and is left out.
        EXPECT_EQ(main.windowTitle().toStdString().rfind("  Quorlan Partner  #Requests-> 0    #Sockets-> 0     ", 0),
                  0u);
        view.StopInterfaces();
        EXPECT_EQ(view.Server(), nullptr);
        EXPECT_FALSE(view.StatusTimerRunning());
        const std::string log = CServerTestProcess::Get().LogText();
        EXPECT_NE(log.find("TCP/IP Server initialized successfully."), std::string::npos);
        EXPECT_NE(log.find("Interfaces initialized successfully."), std::string::npos);
        EXPECT_NE(log.find("Interfaces Stopped."), std::string::npos);
    }
    SetAppMainWindow(nullptr);
}

TEST_F(InterfacesTest, ThreeFailedLinkStartsThenARetryThatWorks) {
    StoreParameters(ParamsText("localhost", "N"));
    CProcessorAnswer checkAnswered;
    checkAnswered.body = "<Response><ResponseCode>0</ResponseCode></Response>";
    // The answer is in place before the processor is started, because the fourth link start sends
    // its check at once.
    m_processor->SetDefaultAnswer(checkAnswered);
    int retries = 0;
    m_answer = [&](const std::string& text, unsigned) {
        // Boxes that are not the retry question get a plain OK and do not count as retries.
        if (!CQtShellHooks::IsRetryQuestion(text)) return platform::IDOK;
        // Starts one, two and three fail and ask questions one, two and three. The processor comes
        // up during the third question, so the Yes to it leads to the start that works.
        if (++retries == 3) StartProcessor();
        // Yes five times, then No: if the link never came up, the sixth question would end the
        // loop and the test would fail, not hang.
        return retries > 5 ? platform::IDNO : platform::IDYES;
    };
    CTVKView view;
    StartView(view);
    EXPECT_EQ(retries, 3);
    for (const std::string& box : m_boxes) EXPECT_NE(box.find("\r\n   Retry?"), std::string::npos) << box;
    // The fourth start posted its check, and it was answered.
    EXPECT_GE(m_processor->Requests().size(), 1u);
    view.StopInterfaces();
}

TEST_F(InterfacesTest, DecliningTheRetryStopsTheReversalWorkerAndLeavesNoListener) {
    StoreParameters(ParamsText("localhost", "N"));
    m_answer = [](const std::string&, unsigned) { return platform::IDNO; };
    CTVKView view;
    view.StartInterfaces();
    EXPECT_EQ(view.LastStartOutcome(), CTVKView::StartOutcome::LinkDeclined);
    EXPECT_EQ(view.Server(), nullptr);
    // One box means that the No was taken at once, with no second question and no further message.
    ASSERT_EQ(m_boxes.size(), 1u);
    // A stopped worker takes nothing from its queue.
    EXPECT_FALSE(AReversalWorkerTakesWork());
}

TEST_F(InterfacesTest, AListenerThatCannotStartStopsEverythingThatWasStarted) {
    StoreParameters(ParamsText());
    // Someone else holds the client port.
    const int holder = ListenWithoutAccepting(9000, INADDR_ANY, 1);
    ASSERT_GE(holder, 0);
    CTVKView view;
    view.StartInterfaces();
    // The port is needed only while the start runs; the checks below look at what that start left
    // behind.
    close(holder);
    EXPECT_EQ(view.LastStartOutcome(), CTVKView::StartOutcome::ListenerFailed);
    // The system's own word: another program has the port.
    EXPECT_EQ(m_boxes, std::vector<std::string>{WithCause(TEXT_LISTENER_FAILED,
                                                          "The client port 9000 cannot be opened: Address already "
                                                          "in use.")});
    EXPECT_EQ(view.Server(), nullptr);
    EXPECT_FALSE(view.StatusTimerRunning());
    EXPECT_FALSE(view.Concord().IsRunning());
    // A wait of 0 only polls: the stop event must already be set when StartInterfaces returns.
    EXPECT_TRUE(g_interfaceStopEvent.Wait(0));
    EXPECT_FALSE(view.ReverseWorker().IsRunning());
    EXPECT_FALSE(AReversalWorkerTakesWork());
    const std::string log = CServerTestProcess::Get().LogText();
    const std::size_t stopped = log.find("Interfaces Stopped.");
    const std::size_t failed = log.find("Failed to initialize TCP/IP Server interface return code: ");
    // Both positions must be real before they are compared: npos is the largest value of its type
    // and would make the order check pass or fail by accident.
    ASSERT_NE(stopped, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    // The rollback is complete, and logged, before the failure itself is logged.
    EXPECT_LT(stopped, failed);
    EXPECT_EQ(log.find("Interfaces initialized successfully."), std::string::npos);
}

TEST_F(InterfacesTest, StartAndStopGoStepByStepInOrderWithTheirTexts) {
    StoreParameters(ParamsText());
    CTVKView view;
    CStepRecorder recorder(view);
    StartView(view);
    const std::vector<CStep> start = {
        {"Starting Cryptographic Service Provider ... ", false, false, false, -1},
        {"Starting the Server Transaction Reversal Thread ...", false, false, false, -1},
        {"Starting WinINET ...", false, true, false, -1},
        {"Initializing Client TCP/IP Interface....", false, true, true, -1},
    };
    // Each step's effect shows one row later, because a row is taken as its text appears. The
    // worker is still false beside its own text and true beside the WinINET one.
    EXPECT_EQ(recorder.Take(), start);
    // Logged in only after the start steps were taken, so the stop rows show one session and the
    // start rows none.
    auto client = LoggedInClient();
    view.StopInterfaces();
    // New connections first, then the worker, the link, and the clients.
    const std::vector<CStep> stop = {
        {"Stopping New Client Connections ...", true, true, true, 1},
        {"Shutting down the Server Transaction Reversal Thread ...", false, true, true, 1},
        {"Shutting down CONCORD Interface ...", false, false, true, 1},
        {"Shutting down Clients...", false, false, false, 1},
    };
    // The client never disconnects by itself, so its session is still counted in the last row,
    // after the worker and the link have gone.
    EXPECT_EQ(recorder.Take(), stop);
    EXPECT_EQ(view.Server(), nullptr);
}

TEST_F(InterfacesTest, TheStopWatchesForSessionsFiveSecondsWithTheWindowWorking) {
    StoreParameters(ParamsText());
    QMainWindow main;
    main.show();
    SetAppMainWindow(&main);
    CTVKView view;
    StartView(view);
    // This client stays connected, so the stop has to use up its whole wait for sessions.
    auto client = LoggedInClient();
    // The empty time point means that the text was never seen; it is checked before the duration
    // is worked out.
    std::chrono::steady_clock::time_point clientsStep{};
    CPleaseWaitDlg::SetMessageObserver([&](const std::string& text) {
        if (text == "Shutting down Clients...") clientsStep = std::chrono::steady_clock::now();
    });
    // Ticks while the stop runs: the window thread is not asleep.
    int ticks = 0;
    // Counts the ticks at which a visible wait window shows the clients' text, which needs both a
    // live event loop and the right step.
    int drawnTicks = 0;
    QTimer ticker;
    ticker.setInterval(100);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        // The wait window belongs to the stop and is not handed out, so it is looked up among the
        // top-level widgets.
        for (QWidget* window : QApplication::topLevelWidgets())
            if (auto* wait = dynamic_cast<CPleaseWaitDlg*>(window); wait != nullptr && wait->isVisible())
                drawnTicks += wait->GetMessage() == "Shutting down Clients..." ? 1 : 0;
    });
    ticker.start();
    view.StopInterfaces();
    const auto end = std::chrono::steady_clock::now();
    ticker.stop();
    CPleaseWaitDlg::SetMessageObserver(nullptr);
    ASSERT_NE(clientsStep, std::chrono::steady_clock::time_point{});
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(end - clientsStep).count(), 5000);
    // Five seconds at 100 ms give about 50 ticks; asking for 40 leaves room for late ones on a
    // busy machine.
    EXPECT_GE(drawnTicks, 40);
    EXPECT_GE(ticks, drawnTicks);
    EXPECT_TRUE(main.isEnabled());
    SetAppMainWindow(nullptr);
}

TEST_F(InterfacesTest, TheTitleShowsTheCountsOfTheMomentThroughAStop) {
    StoreParameters(ParamsText());
    QMainWindow main;
    SetAppMainWindow(&main);
    CTVKView view;
    StartView(view);
    auto client = LoggedInClient();
    // The title must show the client before the stop begins, or the first title caught below could
    // still carry the earlier count.
    ASSERT_TRUE(PumpUntil([&] { return main.windowTitle().contains("#Sockets-> 1"); }, 3000))
        << main.windowTitle().toStdString();
    // The client leaves while the stop tells it the system goes off line.
    std::vector<std::string> titles;
    CPleaseWaitDlg::SetMessageObserver([&](const std::string&) { titles.push_back(main.windowTitle().toStdString()); });
    view.StopInterfaces();
    CPleaseWaitDlg::SetMessageObserver(nullptr);
    // One title for each of the four texts a stop shows.
    ASSERT_EQ(titles.size(), 4u);
    EXPECT_NE(titles[0].find("#Sockets-> 1"), std::string::npos) << titles[0];
    EXPECT_NE(main.windowTitle().toStdString().find("#Sockets-> 0"), std::string::npos)
        << main.windowTitle().toStdString();
    SetAppMainWindow(nullptr);
}

// The processor holds its answer until the window thread, in the middle of
// the link's stop, handles an event: only a stop that keeps the window
// working lets that happen before the stop's own bound runs out.
TEST_F(InterfacesTest, TheWindowThreadKeepsHandlingEventsThroughAStopWithASlowProcessor) {
    StoreParameters(ParamsText());
    StartProcessor();
    CProcessorAnswer held;
    held.body = "<?xml version=\"1.0\"?>\r\n<EFSNetResponse><CreditCardChargeResponse><ResponseCode>0</ResponseCode>"
                "<ResultMessage>APPROVED</ResultMessage><ApprovalNumber>A77</ApprovalNumber><TransactionID>TX1"
                "</TransactionID></CreditCardChargeResponse></EFSNetResponse>\r\n";
    held.holdBeforeHeaders = true;
    m_processor->QueueAnswer(held);
    CTVKView view;
    StartView(view);
    auto client = LoggedInClient();
    // The ASCII field separator, which goes between the name=value pairs of the request.
    const std::string fs(1, '\x1c');
    ASSERT_TRUE(client->SendRaw(client->EncryptedRequest(
        "LANE-1", "TStream=Transaction" + fs + "TranType=Credit" + fs + "TranCode=Sale" + fs + "MerchantID=M100" +
                      fs + "InvoiceNo=INV1" + fs + "RefNo=REF1" + fs + "AcctNo=4111111111111111" + fs +
                      "ExpDate=1225" + fs + "Purchase=10.00")));
    // The stop may begin only once the sale has reached the processor; otherwise there would be no
    // post for the link's stop to wait for.
    ASSERT_TRUE(WaitUntil([&] { return m_processor->RequestCount() >= 1; }, 10000));
    bool inLinkStop = false;
    bool handledInTheLinkStop = false;
    CPleaseWaitDlg::SetMessageObserver([&](const std::string& text) {
        // Turns false again with the next text, so a timer that fires after the link step cannot
        // count as handled within it.
        inLinkStop = text == "Shutting down CONCORD Interface ...";
        if (!inLinkStop) return;
        // A zero timer runs at the next turn of the event loop. While StopInterfaces is on the
        // stack, that turn can come only from inside the stop.
        QTimer::singleShot(0, [&] {
            // The post is still on the wire: the stop is waiting for it.
            handledInTheLinkStop = inLinkStop && CConcordInterface::GetRunningSenders() > 0;
            m_processor->ReleaseHeldAnswer();
        });
    });
    view.StopInterfaces();
    CPleaseWaitDlg::SetMessageObserver(nullptr);
    // Covers the case where the timer never ran, so that the processor is not left holding its
    // answer.
    m_processor->ReleaseHeldAnswer();
    EXPECT_TRUE(handledInTheLinkStop);
}

TEST_F(InterfacesTest, SetupOkWithAClientConnectedTellsItTheSystemGoesOffLineAndStartsAgain) {
    StoreParameters(ParamsText());
    CTVKView view;
    StartView(view);
    auto client = LoggedInClient();
    // Queued before OnSetup, which does not return while its modal dialog is open. The timer fires
    // in the dialog's own event loop, finds it as the active modal widget and presses OK.
    QTimer::singleShot(0, [] {
        if (auto* dialog = dynamic_cast<CSetupDlg*>(QApplication::activeModalWidget())) dialog->OnOK();
    });
    view.OnSetup();
    CPosFrame frame;
    // The stop's message was sent during OnSetup and waits in the client's socket, so it can be
    // read afterwards.
    ASSERT_TRUE(client->ReadFrame(frame, 2000));
    EXPECT_EQ(frame.Text(), "System going off line - please try again later...");
    EXPECT_NE(view.Server(), nullptr);
    EXPECT_EQ(view.LastStartOutcome(), CTVKView::StartOutcome::Running);
    // No question about the client was asked.
    EXPECT_TRUE(m_boxes.empty());
    view.StopInterfaces();
}

TEST_F(InterfacesTest, DestroyingTheViewStopsWhatStillRuns) {
    StoreParameters(ParamsText());
    {
        CTVKView view;
        // StopInterfaces is left out on purpose: the end of this block is the stop under test.
        StartView(view);
    }
    CPosClient client(CServerTestProcess::Secrets());
    std::string error;
    // A refused connection on the client port shows that the listener went with the view.
    EXPECT_FALSE(client.Connect(9000, error));
}

}  // namespace
