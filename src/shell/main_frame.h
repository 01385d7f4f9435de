#pragma once
// The main window: menu, toolbar, status bar, the traffic view as its client
// and the program's icon in the notification area for as long as it exists.
// Every close, whatever asked for it, goes through the view's stop question.

#include <QMainWindow>
#include <QSystemTrayIcon>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class CQtShellHooks;
class CTVKView;
class QAction;
class QLabel;

inline constexpr char TEXT_REQUESTS_IN_PROCESS[] =
    "There are requests in Process.\rAre you SURE you want to do this?\r\r";
inline constexpr char FRAME_FIRST_TITLE[] = "Quorlan";
inline constexpr const char* kLockIndicators[] = {"CAP", "NUM", "SCRL"};

class CMainFrame : public QMainWindow {
public:
    explicit CMainFrame(CQtShellHooks* hooks);
    ~CMainFrame() override;

    CTVKView* View() const { return m_pView; }
    QSystemTrayIcon* TrayIcon() const { return m_pTray; }
    QAction* SetupAction() const { return m_pSetup; }
    QAction* AboutAction() const { return m_pAbout; }
    QAction* ExitAction() const { return m_pExit; }

    // The tray icon's double-click: back at normal size, in front, with the
    // focus, when parameter 7 is "Y".
    void OnTrayActivated(QSystemTrayIcon::ActivationReason reason);
    // Whether a minimised window hides itself: parameter 7, and somewhere to
    // bring it back from.
    static bool HidesWhenMinimized();
    // Whether the desktop has a notification area; tests choose.
    static void SetTrayProbe(bool (*probe)());
    // Whether a lock key ("CAP", "NUM", "SCRL") is on; no value where that
    // cannot be told. Tests choose; nullptr restores the default.
    static void SetLockKeyProbe(std::function<std::optional<bool>(const std::string&)> probe);
    void UpdateLockIndicators();
    QLabel* IdleText() const { return m_pIdleText; }
    const std::vector<QLabel*>& LockIndicators() const { return m_lockIndicators; }
    // A close the program asks for (a signal, or a windowless start that
    // served nothing): carried out at once, or once a start or stop under
    // way has ended. The operator's own close is refused meanwhile.
    void CloseWhenIdle();
    // A notice owned by the window; while the window is hidden in the
    // notification area, the icon shows it as a message too.
    void ShowNotice(const std::string& text);
    const std::string& LastTrayMessage() const { return m_strLastTrayMessage; }
    // The 500 ms look at the notification area: a window hidden there comes
    // back when the area goes away, and the icon comes back with the area.
    void WatchNotificationArea();
    // Runs once the frame has closed.
    void SetClosedHandler(std::function<void()> closed) { m_onClosed = std::move(closed); }
    bool HasClosed() const { return m_bClosed; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The close path: true when the frame may close now.
    bool OnClose();
    void RemoveTrayIcon();

    CQtShellHooks* m_pHooks;
    CTVKView* m_pView = nullptr;
    QSystemTrayIcon* m_pTray = nullptr;
    QAction* m_pSetup = nullptr;
    QAction* m_pAbout = nullptr;
    QAction* m_pExit = nullptr;
    QLabel* m_pIdleText = nullptr;
    std::vector<QLabel*> m_lockIndicators;
    bool m_bTrayAvailable = false;
    std::string m_strLastTrayMessage;
    bool m_bCloseWanted = false;
    bool m_bClosed = false;
    std::function<void()> m_onClosed;
};
