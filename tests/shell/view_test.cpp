// The traffic view: its titles and lines, and the start and stop of the
// real interfaces in the test's own network.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QTreeWidgetItem>

#include <regex>
#include <thread>

#include "server/reverse_worker.h"
#include "server/transaction_table.h"
#include "shell/app_window.h"
#include "shell/dialogs.h"
#include "shell/tvk_view.h"
#include "shell_fixture.h"

namespace {

[[maybe_unused]] const CServerTestProcess& g_process = CServerTestProcess::Get();

std::string Row(const CTVKView& view, int index) { return view.topLevelItem(index)->text(0).toStdString(); }

TEST(TrafficViewTitleTest, StatusAndOfflineTitlesAreByteForByte) {
    EXPECT_EQ(FormatStatusTitle("Partner", 3, 2, "12:34:56"),
              "  Quorlan Partner  #Requests-> 3    #Sockets-> 2     12:34:56");
    EXPECT_EQ(FormatStatusTitle("", 0, 0, "00:00:00"), "  Quorlan   #Requests-> 0    #Sockets-> 0     00:00:00");
    EXPECT_EQ(FormatOfflineTitle("Partner"), "Quorlan Partner OFFLINE       OFFLINE");
}

class TrafficViewTest : public ShellTest {};

TEST_F(TrafficViewTest, TheFiftyFirstLineTrimsTheListToTheNewestTwentyFive) {
    CTVKView view;
    for (int i = 1; i <= 50; ++i) view.AddTrafficLine("line " + std::to_string(i));
    EXPECT_EQ(view.topLevelItemCount(), 50);
    view.AddTrafficLine("line 51");
    ASSERT_EQ(view.topLevelItemCount(), 25);
    EXPECT_TRUE(std::regex_match(Row(view, 0), std::regex(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\] line 51)")))
        << Row(view, 0);
    for (int i = 0; i < 25; ++i) EXPECT_NE(Row(view, i).find("] line " + std::to_string(51 - i)), std::string::npos);
}

TEST_F(TrafficViewTest, MessagesPostedFromAWorkerThreadArriveOnTheWindowThreadInOrder) {
    CTVKView view;
    TestHooks().SetViewReceiver(&view);
    const unsigned order[] = {platform::WM_AUTH_REQUEST_SENT, platform::WM_AUTH_REQUEST_SENT,
                              platform::WM_AUTH_RESPONSE_RECEIVED, platform::WM_AUTH_REQUEST_SENT,
                              platform::WM_AUTH_RESPONSE_RECEIVED, platform::WM_AUTH_RESPONSE_RECEIVED};
    std::thread sender([&] {
        for (unsigned message : order) platform::PostViewMessage(message);
    });
    sender.join();
    EXPECT_EQ(view.topLevelItemCount(), 0);  // nothing touched the widget from the sender
    ASSERT_TRUE(PumpUntil([&] { return view.topLevelItemCount() == 6; }, 3000));
    TestHooks().SetViewReceiver(nullptr);
    for (int i = 0; i < 6; ++i) {
        const char* expected = order[5 - i] == platform::WM_AUTH_REQUEST_SENT ? TRAFFIC_REQUEST_SENT
                                                                             : TRAFFIC_RESPONSE_RECEIVED;
        EXPECT_NE(Row(view, i).find(expected), std::string::npos) << i << ": " << Row(view, i);
    }
}

TEST_F(TrafficViewTest, WithoutConfigurationNothingStartsAndTheTitleSaysOffline) {
    StoreParameters("");
    QMainWindow main;
    SetAppMainWindow(&main);
    CTVKView view;
    view.StartInterfaces();
    PumpFor(50);
    EXPECT_EQ(m_boxes, std::vector<std::string>{TEXT_CONFIGURATION_NOT_SET});
    EXPECT_EQ(view.LastStartOutcome(), CTVKView::StartOutcome::NoConfiguration);
    EXPECT_EQ(view.Server(), nullptr);
    EXPECT_FALSE(view.StatusTimerRunning());
    EXPECT_EQ(main.windowTitle().toStdString(), FormatOfflineTitle(GetParamValue(PARAM_PARTNER_NAME)));
    EXPECT_TRUE(main.isEnabled());
    SetAppMainWindow(nullptr);
}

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
        CTVKView view;
        StartView(view);
        EXPECT_TRUE(view.StatusTimerRunning());
        EXPECT_TRUE(m_boxes.empty());
        ASSERT_TRUE(PumpUntil([&] { return main.windowTitle().contains("#Sockets-> 0"); }, 1500))
            << main.windowTitle().toStdString();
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
    m_processor->SetDefaultAnswer(checkAnswered);
    int retries = 0;
    m_answer = [&](const std::string& text, unsigned) {
        if (!CQtShellHooks::IsRetryQuestion(text)) return platform::IDOK;
        if (++retries == 3) StartProcessor();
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
    ASSERT_EQ(m_boxes.size(), 1u);
    // A stopped worker takes nothing from its queue.
    CRequest request;
    request.m_nState = RS_QUEUED;
    AddReversal(request, "ConcordTimeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(g_reversalQueue.GetCount(), 1);
    EXPECT_EQ(g_transactionTable.GetCount(), 0);
    CRequestList left;
    g_reversalQueue.Snapshot(left);
    for (const CRequest& entry : left) g_reversalQueue.RemoveById(entry.m_nEntryId);
}

TEST_F(InterfacesTest, SetupOkWithAClientConnectedTellsItTheSystemGoesOffLineAndStartsAgain) {
    StoreParameters(ParamsText());
    CTVKView view;
    StartView(view);
    auto client = LoggedInClient();
    QTimer::singleShot(0, [] {
        if (auto* dialog = dynamic_cast<CSetupDlg*>(QApplication::activeModalWidget())) dialog->OnOK();
    });
    view.OnSetup();
    CPosFrame frame;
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
        StartView(view);
    }
    CPosClient client(CServerTestProcess::Secrets());
    std::string error;
    EXPECT_FALSE(client.Connect(9000, error));
}

}  // namespace
