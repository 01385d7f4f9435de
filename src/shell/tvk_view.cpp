#include "shell/tvk_view.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHeaderView>
#include <QTreeWidgetItem>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include "foundation/config_store.h"
#include "foundation/error_info.h"
#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "foundation/param_settings.h"
#include "platform/shell_hooks.h"
#include "server/transaction_table.h"
#include "shell/app_window.h"
#include "shell/dialogs.h"
#include "shell/qt_shell_hooks.h"

namespace {

const char kProductName[] = "Quorlan ";
constexpr int kSessionWaitStepMs = 500;
constexpr int kSessionWatchMs = 5000;

std::string LocalTime(const char* format, std::time_t when = std::time(nullptr)) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

// The window keeps painting and handling its events meanwhile. Where no
// loop can run (the application is already quitting), the rest is slept.
void PauseWithEvents(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, [&loop] { loop.exit(0); });
    loop.exec();
    std::this_thread::sleep_until(end);
}

// A step that blocks (joining a thread, waiting for posts in flight) runs on
// a helper thread while the window thread waits with its events running.
void RunWhileWindowWorks(const std::function<void()>& step) {
    platform::CEvent done(true);
    std::thread helper([&] {
        step();
        done.Set();
    });
    WaitWithMessageLoop({&done});
    helper.join();
}

void SetMainTitle(const std::string& title) {
    if (QWidget* main = GetAppMainWindow()) main->setWindowTitle(QString::fromLatin1(title.c_str()));
}

// What the system said, so the operator can tell a port in use from a
// missing permission.
std::string ListenerFailureCause(const CClientServer& server) {
    const int error = server.GetListenError();
    if (error == 0) return "The client connections could not be accepted: no thread could be started.";
    return "The client port " + IntToStr(CLIENT_PORT) + " cannot be opened: " +
           GetSystemErrorText(static_cast<std::uint32_t>(error)) + ".";
}

}  // namespace

std::string FormatTrafficLine(const std::string& text, std::time_t when) {
    return LocalTime("[%m/%d/%y %H:%M:%S] ", when) + text;
}

std::string FormatStatusTitle(const std::string& partner, int requests, int sockets, const std::string& time) {
    const std::string product = kProductName + partner + " ";
    char title[512];
    std::snprintf(title, sizeof title, "  %s #Requests-> %d    #Sockets-> %d     %s%s", product.c_str(), requests,
                  sockets, time.c_str(), "");
    return title;
}

std::string FormatOfflineTitle(const std::string& partner) {
    return kProductName + partner + " OFFLINE       OFFLINE";
}

bool CheckConfiguration() {
    CParamSettings defaults;
    defaults.SetDefaults();
    const CParamSettings current = g_configStore.GetParamSettings();
    if (defaults.GetParamMap().IsEqual(current.GetParamMap()) && defaults.GetVersion() == current.GetVersion()) {
        AppMessageBox(TEXT_CONFIGURATION_NOT_SET, platform::MB_OK);
        return false;
    }
    if (current.GetVersion() != defaults.GetVersion()) {
        AppMessageBox(TEXT_CONFIGURATION_PROBLEM, platform::MB_OK);
        return false;
    }
    return true;
}

// Counts the starts and stops under way; the idle handler runs when the last
// one ends.
class CTVKView::CBusy {
public:
    explicit CBusy(CTVKView& view) : m_view(view) { ++m_view.m_nBusy; }
    ~CBusy() {
        if (--m_view.m_nBusy == 0 && m_view.m_onIdle) m_view.m_onIdle();
    }
    CBusy(const CBusy&) = delete;
    CBusy& operator=(const CBusy&) = delete;

private:
    CTVKView& m_view;
};

CTVKView::CTVKView(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(1);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    m_statusTimer.setInterval(STATUS_TIMER_MS);
    connect(&m_statusTimer, &QTimer::timeout, this,
            [this] { QCoreApplication::postEvent(this, new CViewMessageEvent(platform::WM_UPDATE_STATUS)); });
}

CTVKView::~CTVKView() {
    if (m_pHooks != nullptr) m_pHooks->SetViewReceiver(nullptr);
    m_statusTimer.stop();
    // The listener first (stops accepting, tells the sessions, waits for
    // them), then the link, then the worker: no thread outlives its object.
    m_pServer.reset();
    m_concord.Stop();
    m_reverseWorker.Stop();
}

void CTVKView::OnInitialUpdate(CQtShellHooks* hooks) {
    setHeaderLabels({"Internet Traffic"});
    header()->setDefaultAlignment(Qt::AlignLeft);
    setColumnWidth(0, viewport()->width());
    header()->setStretchLastSection(true);
    m_pHooks = hooks;
    if (m_pHooks != nullptr) m_pHooks->SetViewReceiver(this);
    QCoreApplication::postEvent(this, new CViewMessageEvent(platform::WM_START_INTERFACES));
}

bool CTVKView::event(QEvent* e) {
    if (e->type() == CViewMessageEvent::EventType()) {
        WindowProc(static_cast<CViewMessageEvent*>(e)->m_message);
        return true;
    }
    return QTreeWidget::event(e);
}

int CTVKView::WindowProc(unsigned message) {
    switch (message) {
        case platform::WM_START_INTERFACES: return StartInterfaces();
        case platform::WM_UPDATE_STATUS: UpdateStatusTitle(); return 0;
        case platform::WM_STOP_INTERFACES:
            if (m_pServer && m_pServer->GetActiveConnectionCount() != 0 &&
                AppMessageBox(TEXT_CLIENTS_IN_PROCESS, platform::MB_YESNO) != platform::IDYES)
                return 1;
            StopInterfaces();
            return 0;
        case platform::WM_AUTH_REQUEST_SENT: AddTrafficLine(TRAFFIC_REQUEST_SENT); return 0;
        case platform::WM_AUTH_RESPONSE_RECEIVED: AddTrafficLine(TRAFFIC_RESPONSE_RECEIVED); return 0;
        case platform::WM_SHOW_OFFLINE: ShowOffline(); return 0;
        default: return 0;
    }
}

void CTVKView::ShowOffline() { SetMainTitle(FormatOfflineTitle(GetParamValue(PARAM_PARTNER_NAME))); }

void CTVKView::FinishStart(StartOutcome outcome) {
    m_lastOutcome = outcome;
    if (m_onStarted) m_onStarted(outcome);
}

int CTVKView::StartInterfaces() {
    CBusy busy(*this);
    QCoreApplication::postEvent(this, new CViewMessageEvent(platform::WM_SHOW_OFFLINE));
    if (!CheckConfiguration()) {
        FinishStart(StartOutcome::NoConfiguration);
        return 0;
    }
    StartOutcome outcome = StartOutcome::Running;
    {
        CPleaseWaitDlg wait;
        wait.Show(nullptr);
        QApplication::setOverrideCursor(Qt::WaitCursor);
        wait.SetMessage("Starting Cryptographic Service Provider ... ");
        PauseWithEvents(50);
        wait.SetMessage("Starting the Server Transaction Reversal Thread ...");
        if (!m_reverseWorker.Start()) {
            AppMessageBox("Failed to Server Transaction Reversal Thread!", platform::MB_OK);
            GetLogger().Log("%s", "Failed to Server Transaction Reversal Thread!");
            outcome = StartOutcome::ReversalWorkerFailed;
        }
        if (outcome == StartOutcome::Running) {
            wait.SetMessage("Starting WinINET ...");
            while (!m_concord.Start()) {
                if (AppMessageBox(m_concord.GetStatusText() + "\r\n   Retry?", platform::MB_YESNO) != platform::IDYES) {
                    StopInterfaces();
                    outcome = StartOutcome::LinkDeclined;
                    break;
                }
            }
        }
        if (outcome == StartOutcome::Running) {
            wait.SetMessage("Initializing Client TCP/IP Interface....");
            if (!m_pServer) m_pServer = std::make_unique<CClientServer>();
            const int result = m_pServer->Start();
            if (result != 0) {
                AppMessageBox(WithCause(TEXT_LISTENER_FAILED, ListenerFailureCause(*m_pServer)), platform::MB_OK);
                m_pServer.reset();
                StopInterfaces();
                GetLogger().Log("Failed to initialize TCP/IP Server interface return code: %d.", result);
                outcome = StartOutcome::ListenerFailed;
            } else {
                GetLogger().Log("%s", "TCP/IP Server initialized successfully.");
                m_statusTimer.start();
                GetLogger().Log("%s", "Interfaces initialized successfully.");
            }
        }
        QApplication::restoreOverrideCursor();
        wait.DestroyWindow();
    }
    FinishStart(outcome);
    return 0;
}

void CTVKView::StopInterfaces() {
    CBusy busy(*this);
    m_statusTimer.stop();
    CPleaseWaitDlg wait;
    wait.Show(nullptr);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The timer is off, so each step puts the counts of the moment in the
    // title itself: a stop can take a while and clients leave meanwhile.
    const auto step = [&](const char* text) {
        UpdateStatusTitle();
        wait.SetMessage(text);
    };
    const auto waitForNoSessions = [this] {
        while (m_pServer->GetActiveConnectionCount() > 0) {
            PauseWithEvents(kSessionWaitStepMs);
            UpdateStatusTitle();
        }
    };
    step("Stopping New Client Connections ...");
    int acceptStop = 0;
    if (m_pServer) RunWhileWindowWorks([&] { acceptStop = m_pServer->StopAcceptThread(); });
    if (acceptStop == 1) AppMessageBox("Error Stopping TCP/IP Accept thread!", platform::MB_OK);
    step("Shutting down the Server Transaction Reversal Thread ...");
    RunWhileWindowWorks([this] { m_reverseWorker.Stop(); });
    step("Shutting down CONCORD Interface ...");
    RunWhileWindowWorks([this] { m_concord.Stop(); });
    step("Shutting down Clients...");
    if (m_pServer) {
        m_pServer->m_bShuttingDown.store(true);
        waitForNoSessions();
        // A session that was being accepted as the flag went up may still
        // appear: watch a while longer.
        for (int watched = 0; watched < kSessionWatchMs; watched += kSessionWaitStepMs) {
            PauseWithEvents(kSessionWaitStepMs);
            UpdateStatusTitle();
            waitForNoSessions();
        }
        m_pServer.reset();
    }
    LogPendingReversals();
    GetLogger().Log("%s", "Interfaces Stopped.");
    QApplication::restoreOverrideCursor();
    wait.DestroyWindow();
}

void CTVKView::UpdateStatusTitle() {
    const std::string time = LocalTime("%H:%M:%S");
    const int requests = g_transactionTable.GetCount();
    if (!m_pServer) return;
    const int sockets = m_pServer->GetActiveConnectionCount();
    SetMainTitle(FormatStatusTitle(GetParamValue(PARAM_PARTNER_NAME), requests, sockets, time));
}

void CTVKView::AddTrafficLine(const std::string& text) {
    auto* item = new QTreeWidgetItem(QStringList{QString::fromLatin1(FormatTrafficLine(text).c_str())});
    insertTopLevelItem(0, item);
    const int count = topLevelItemCount();
    if (count > TRAFFIC_MAX_ROWS) {
        setUpdatesEnabled(false);
        for (int i = TRAFFIC_KEEP_ROWS; i < count; ++i) delete takeTopLevelItem(TRAFFIC_KEEP_ROWS);
        setUpdatesEnabled(true);
    }
}

void CTVKView::OnSetup() {
    CSetupDlg dialog(nullptr);
    if (dialog.exec() != QDialog::Accepted) return;
    StopInterfaces();
    StartInterfaces();
}
