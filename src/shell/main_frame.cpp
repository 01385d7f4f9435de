#include "shell/main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

#include <optional>
#include <string>
#include <utility>

#include "foundation/config_store.h"
#include "foundation/helpers.h"
#include "foundation/param_settings.h"
#include "platform/shell_hooks.h"
#include "shell/app_window.h"
#include "shell/artwork.h"
#include "shell/dialogs.h"
#include "shell/qt_shell_hooks.h"
#include "shell/tvk_view.h"

namespace {

bool TrayFlagSet() { return GetParamValue(PARAM_TRAY_WHEN_MINIMIZED) == "Y"; }

// Asked once when the frame is built and again at each minimise, so a replacement has to be set
// before construction to affect the icon too.
bool (*g_trayProbe)() = &QSystemTrayIcon::isSystemTrayAvailable;

// Qt offers no reading of the lock keys; a probe that can tell answers on
// or off.
std::optional<bool> CannotTell(const std::string&) { return std::nullopt; }
std::function<std::optional<bool>(const std::string&)> g_lockProbe = CannotTell;

}  // namespace

CMainFrame::CMainFrame(CQtShellHooks* hooks) : m_pHooks(hooks) {
    setWindowTitle(FRAME_FIRST_TITLE);
    setWindowIcon(MakeFrameIcon());
    SetAppMainWindow(this);

    m_pExit = new QAction("E&xit", this);
    m_pSetup = new QAction(MakeSetupIcon(), "&Setup Information", this);
    m_pSetup->setStatusTip("Setup Parameters");
    m_pSetup->setToolTip("Setup");
    m_pAbout = new QAction(MakeAboutIcon(), "&About", this);
    m_pAbout->setStatusTip("Display program information, version number and copyright");
    m_pAbout->setToolTip("About");
    menuBar()->addMenu("&File")->addAction(m_pExit);
    menuBar()->addMenu("Setup")->addAction(m_pSetup);
    menuBar()->addMenu("&Help")->addAction(m_pAbout);

    QToolBar* toolBar = addToolBar("Standard");
    toolBar->setIconSize(QSize(16, 16));
    toolBar->addAction(m_pSetup);
    toolBar->addSeparator();
    toolBar->addAction(m_pAbout);

    // A normal widget, not a message: a tool tip's prompt hides it for as
    // long as it is shown, and it comes back afterwards.
    m_pIdleText = new QLabel("Ready", this);
    statusBar()->addWidget(m_pIdleText, 1);
    for (const char* indicator : kLockIndicators) {
        auto* label = new QLabel(indicator, this);
        statusBar()->addPermanentWidget(label);
        m_lockIndicators.push_back(label);
    }
    UpdateLockIndicators();
    QCoreApplication::instance()->installEventFilter(this);

    m_pView = new CTVKView(this);
    setCentralWidget(m_pView);
    resize(640, 420);

    connect(m_pExit, &QAction::triggered, this, &QWidget::close);
    connect(m_pSetup, &QAction::triggered, m_pView, [this] { m_pView->OnSetup(); });
    connect(m_pAbout, &QAction::triggered, this, [this] {
        CAboutDlg about(this);
        about.exec();
    });

    // Whatever parameter 7 says; a shell without a notification area just
    // has no icon.
    m_pTray = new QSystemTrayIcon(MakeTrayIcon(), this);
    m_pTray->setToolTip(VERSION_TEXT);
    connect(m_pTray, &QSystemTrayIcon::activated, this, &CMainFrame::OnTrayActivated);
    // Shown even when no notification area is there yet (one started after
    // the program, at log-in): the icon appears in it once it exists.
    // Windowless there is no desktop to show it on.
    if (m_pHooks == nullptr || !m_pHooks->IsWindowless()) {
        m_pTray->show();
        m_bTrayAvailable = g_trayProbe();
        auto* watch = new QTimer(this);
        watch->setInterval(STATUS_TIMER_MS);
        connect(watch, &QTimer::timeout, this, &CMainFrame::WatchNotificationArea);
        watch->start();
    }
    if (m_pHooks != nullptr) m_pHooks->SetNoticeShower([this](const std::string& text) { ShowNotice(text); });

    // A close asked for while a start or stop runs waits for it to end.
    m_pView->SetIdleHandler([this] {
        if (m_bCloseWanted && !m_bClosed) QTimer::singleShot(0, this, &QWidget::close);
    });
}

CMainFrame::~CMainFrame() {
    if (m_pHooks != nullptr) m_pHooks->SetNoticeShower({});
    RemoveTrayIcon();
    if (GetAppMainWindow() == this) SetAppMainWindow(nullptr);
}

bool CMainFrame::HidesWhenMinimized() { return TrayFlagSet() && g_trayProbe(); }

void CMainFrame::SetTrayProbe(bool (*probe)()) { g_trayProbe = probe; }

void CMainFrame::SetLockKeyProbe(std::function<std::optional<bool>(const std::string&)> probe) {
    g_lockProbe = probe ? std::move(probe) : CannotTell;
}

void CMainFrame::UpdateLockIndicators() {
    for (QLabel* label : m_lockIndicators) {
        const std::optional<bool> on = g_lockProbe(label->text().toStdString());
        // Known: shown only while on. Unknown: drawn disabled, never as on.
        label->setVisible(!on.has_value() || *on);
        label->setEnabled(on.value_or(false));
    }
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyRelease) UpdateLockIndicators();
    return QMainWindow::eventFilter(watched, event);
}

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
    // Without a notification area a hidden window could never come back.
    if (HidesWhenMinimized()) QTimer::singleShot(0, this, &QWidget::hide);
}

void CMainFrame::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick || !TrayFlagSet()) return;
    showNormal();
    raise();
    activateWindow();
    // A dialog open on the window (Setup) comes forward with it: it is the
    // one that takes the input.
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != this) {
        modal->raise();
        modal->activateWindow();
    }
}

void CMainFrame::WatchNotificationArea() {
    const bool available = g_trayProbe();
    if (available == m_bTrayAvailable || m_bClosed) return;
    m_bTrayAvailable = available;
    if (!available) {
        // Hidden with nothing left to double-click, the window would be
        // lost: back on the task bar, still minimised.
        if (isHidden() && isMinimized()) showMinimized();
        return;
    }
    // A notification area that started again knows nothing of the icon.
    if (m_pTray->isVisible()) {
        m_pTray->hide();
        m_pTray->show();
    }
}

void CMainFrame::ShowNotice(const std::string& text) {
    ShowNoticeBox(text, this);
    if (isHidden() && m_pTray->isVisible() && m_bTrayAvailable) {
        m_strLastTrayMessage = text;
        m_pTray->showMessage(BOX_TITLE, QString::fromLatin1(ToDisplayText(text)), QSystemTrayIcon::Warning);
    }
}

void CMainFrame::CloseWhenIdle() {
    m_bCloseWanted = true;
    QTimer::singleShot(0, this, &QWidget::close);
}

// May run twice, from closeEvent and from the destructor; hiding a hidden icon does nothing.
void CMainFrame::RemoveTrayIcon() {
    if (m_pTray != nullptr) m_pTray->hide();
}

bool CMainFrame::OnClose() {
    if (m_pView == nullptr) return true;
    // The window is disabled while a start or stop runs. A close the
    // operator asked for then is not kept for later: carried out after they
    // answered a question that goes on (a retry), it would stop what they
    // chose to keep running.
    if (m_pView->IsBusy()) return false;
    m_bCloseWanted = false;
    if (m_pView->WindowProc(platform::WM_STOP_INTERFACES) == 0) return true;
    return AppMessageBox(TEXT_REQUESTS_IN_PROCESS, platform::MB_YESNO) == platform::IDYES;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (m_bClosed || !OnClose()) {
        if (!m_bClosed) event->ignore();
        return;
    }
    // Set before the handler runs, so a further close event returns early and cannot call it a
    // second time.
    m_bClosed = true;
    RemoveTrayIcon();
    event->accept();
    if (m_onClosed) m_onClosed();
}
