#pragma once
// How the code below the shell reaches the window: message boxes, the window
// thread's waits for worker threads, and the view's messages posted from any
// thread. With a window, boxes are real dialogs; windowless (no display),
// each box is written to standard error and the log and answered at once, so
// a back-office machine without a desktop runs unattended.

#include <QEvent>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell_hooks.h"
#include "platform/unique_fd.h"

class QEventLoop;
class QMessageBox;
class QObject;
class QSocketNotifier;
class QWidget;

// Wakes the window thread from any other: an eventfd that a socket notifier
// on the window thread watches. Worker threads hand nothing else to Qt, so
// no Qt object is ever made or touched off the window thread.
class CWindowWake {
public:
    // Window thread; `woken` runs there after each Notify.
    explicit CWindowWake(std::function<void()> woken);
    ~CWindowWake();
    CWindowWake(const CWindowWake&) = delete;
    CWindowWake& operator=(const CWindowWake&) = delete;

    // Any thread.
    void Notify();

private:
    platform::CUniqueFd m_fd;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    std::function<void()> m_woken;
};

// One view message on its way to the window thread.
class CViewMessageEvent : public QEvent {
public:
    static QEvent::Type EventType();
    explicit CViewMessageEvent(unsigned message) : QEvent(EventType()), m_message(message) {}
    unsigned m_message;
};

// The title of every box the program shows.
inline constexpr char BOX_TITLE[] = "Harvane";

// A notice as a box that nobody has to answer: above `owner` (the main
// window) while it is open, not modal, gone when closed. Window thread.
void ShowNoticeBox(const std::string& text, QWidget* owner);

class CQtShellHooks : public platform::IShellHooks {
public:
    enum class Mode { Window, Windowless };
    // Answers a box instead of showing it (tests): the text and style in,
    // the button out.
    using CScriptedAnswer = std::function<int(const std::string& text, unsigned type)>;

    explicit CQtShellHooks(Mode mode);

    // Window thread only.
    int MessageBox(const std::string& text, unsigned type, unsigned helpId) override;
    // Window thread only; the window keeps painting and handling input while
    // a helper thread sleeps on the events.
    int WaitWithMessageLoop(const std::vector<platform::CEvent*>& events) override;
    // Any thread: queued to the view on the window thread, in order.
    void PostViewMessage(unsigned message) override;
    // Any thread: a box without a question, opened on the window thread.
    void ShowNotice(const std::string& text) override;

    // The view that receives the messages (window thread); nullptr before it
    // is destroyed, so no post can reach a deleted object.
    void SetViewReceiver(QObject* view);

    // The program is closing (a signal, or the window went away): open boxes
    // and waits end, "Retry?" is answered No and every other question Yes.
    void BeginQuit();
    bool IsQuitting() const { return m_bQuitting.load(); }

    void SetScriptedAnswer(CScriptedAnswer answer) { m_scripted = std::move(answer); }
    bool IsWindowless() const { return m_mode == Mode::Windowless; }

    // Window thread: who shows the notices (the main window, which also
    // has the notification-area icon); without one, an unowned box.
    void SetNoticeShower(std::function<void(const std::string&)> show) { m_noticeShower = std::move(show); }

    // The link's retry question ends this way.
    static bool IsRetryQuestion(const std::string& text);

private:
    int AnswerWhileQuitting(const std::string& text, unsigned type);
    int AnswerWindowless(const std::string& text, unsigned type);
    int ShowBox(const std::string& text, unsigned type);
    // Keeps the event loop running for `ms`; false when the quit ended it.
    bool PauseWithMessageLoop(int ms);

    const Mode m_mode;
    std::atomic<bool> m_bQuitting{false};
    CScriptedAnswer m_scripted;
    // How long the windowless program waits before it retries the processor.
    const int m_retryPauseMs = 5000;

    void DeliverViewMessages();

    std::mutex m_viewLock;  // the receiver and the queue, against posts from worker threads
    QObject* m_pView = nullptr;
    std::deque<unsigned> m_pending;
    std::deque<std::string> m_notices;
    std::unique_ptr<CWindowWake> m_pViewWake;  // window thread only
    std::function<void(const std::string&)> m_noticeShower;  // window thread only

    // Window thread only: what BeginQuit has to end.
    QMessageBox* m_pActiveBox = nullptr;
    std::vector<platform::CEvent*> m_activeWaits;
    std::vector<QEventLoop*> m_activePauses;
};

// Message-box texts use "\r\n" and "\r" as line breaks, as Windows dialogs
// take them; a window or a terminal wants "\n".
std::string ToDisplayText(const std::string& text);
