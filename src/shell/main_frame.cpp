/*
 * Builds the main window around the traffic view and decides when it may close. The Exit action,
 * the signal path and a postponed retry all call QWidget::close, which arrives in closeEvent and
 * asks OnClose. OnClose lets a running start or stop finish first, then has the view stop its
 * interfaces and asks the user if requests remain. Once a close is accepted, the closed handler
 * runs one time.
 */
#include "shell/main_frame.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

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

    statusBar()->showMessage("Ready");
    for (const char* indicator : {"CAP", "NUM", "SCRL"}) statusBar()->addPermanentWidget(new QLabel(indicator, this));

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
    if (g_trayProbe()) m_pTray->show();

    // A close asked for while a start or stop runs waits for it to end.
    m_pView->SetIdleHandler([this] {
        // Finishes what OnClose put off. The zero timer lets the view leave its own callback
        // before the close calls into it again.
        if (m_bCloseWanted && !m_bClosed) QTimer::singleShot(0, this, &QWidget::close);
    });
}

CMainFrame::~CMainFrame() {
    RemoveTrayIcon();
    // Cleared only if it is still this frame, so a frame registered later is not lost.
    if (GetAppMainWindow() == this) SetAppMainWindow(nullptr);
}

bool CMainFrame::HidesWhenMinimized() { return TrayFlagSet() && g_trayProbe(); }

void CMainFrame::SetTrayProbe(bool (*probe)()) { g_trayProbe = probe; }

void CMainFrame::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !isMinimized()) return;
    // Without a notification area a hidden window could never come back.
    if (HidesWhenMinimized()) QTimer::singleShot(0, this, &QWidget::hide);
}

void CMainFrame::OnTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::DoubleClick || !TrayFlagSet()) return;
    // Undoes both the minimising and the hiding; raise and activateWindow then bring the window
    // forward and give it the focus.
    showNormal();
    raise();
    activateWindow();
}

// May run twice, from closeEvent and from the destructor; hiding a hidden icon does nothing.
void CMainFrame::RemoveTrayIcon() {
    if (m_pTray != nullptr) m_pTray->hide();
}

bool CMainFrame::OnClose() {
    if (m_pView == nullptr) return true;
    // The stop message is not sent while a start or stop is running; the wish is kept for the idle
    // handler.
    if (m_pView->IsBusy()) {
        m_bCloseWanted = true;
        return false;
    }
    m_bCloseWanted = false;
    // Zero means nothing is left in process, so no question is needed. Otherwise a No keeps the
    // frame open, though the stop message has already been sent.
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
