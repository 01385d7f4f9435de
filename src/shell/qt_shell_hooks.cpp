/*
 * Puts the program's questions, notices and waits on the window thread's Qt event loop, and
 * answers them itself when nobody can. A question goes to a scripted answer, a quitting or
 * windowless one, or a real box, in that order. Other threads hand over view messages and notices
 * through lists under one lock; an eventfd wake then makes the window thread deliver them. Boxes,
 * pauses and waits run nested loops and register themselves while they run, so that BeginQuit can
 * end them once the quitting flag is up.
 */
#include "shell/qt_shell_hooks.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "foundation/logger.h"

namespace {

const char kRetrySuffix[] = "Retry?";

// Removes the first match and returns at once, since the erase invalidates the iterator; an item
// that is not listed changes nothing.
template <typename T>
void Forget(std::vector<T*>& list, T* item) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == item) {
            list.erase(it);
            return;
        }
    }
}

// Yes lets a closing question go ahead, but a retry question gets No, or its caller would go on
// retrying instead of letting the program end.
int QuitAnswerFor(unsigned type, bool retry) {
    switch (type & platform::MB_TYPEMASK) {
        case platform::MB_YESNO: return retry ? platform::IDNO : platform::IDYES;
        default: return platform::IDOK;
    }
}

}  // namespace

QEvent::Type CViewMessageEvent::EventType() {
    // The number is registered on the first call and kept, so posting and receiving code compare
    // against the same type.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

// A lone CR and a CR LF pair each become one LF: "a\r\nb\rc" gives "a\nb\nc", and "\r\r" stays two
// line breaks.
std::string ToDisplayText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Construct it on the thread that should run the callback, because the notifier belongs to the
// thread that creates it. Without a descriptor there is no notifier, and Notify does nothing.
CWindowWake::CWindowWake(std::function<void()> woken) : m_woken(std::move(woken)) {
    m_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_fd.valid()) return;
    m_pNotifier = std::make_unique<QSocketNotifier>(m_fd.get(), QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, [this] {
        std::uint64_t count = 0;
        // Reading resets the counter; left unread, the descriptor would stay readable and the
        // notifier would fire again and again. Several Notify calls before this read become one
        // callback, so the callback must take everything that is queued.
        [[maybe_unused]] const ssize_t ignored = read(m_fd.get(), &count, sizeof count);
        m_woken();
    });
}

CWindowWake::~CWindowWake() {
    // The notifier goes before the descriptor it watches is closed.
    m_pNotifier.reset();
}

// Can be called from another thread, as it only writes to the descriptor. A write refused because
// the counter is full loses nothing: the descriptor is readable already.
void CWindowWake::Notify() {
    const std::uint64_t one = 1;
    if (!m_fd.valid()) return;
    [[maybe_unused]] const ssize_t ignored = write(m_fd.get(), &one, sizeof one);
}

void ShowNoticeBox(const std::string& text, QWidget* owner) {
    auto* box = new QMessageBox(QMessageBox::Warning, BOX_TITLE, QString::fromLatin1(ToDisplayText(text)),
                                QMessageBox::Ok, owner);
    // No pointer to the box is kept, so closing it is what frees it, with or without an owner.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal: the window and the workers go on while it is open. Owned,
    // so a click on the window never puts it behind.
    box->setWindowModality(Qt::NonModal);
    box->show();
}

CQtShellHooks::CQtShellHooks(Mode mode) : m_mode(mode) {}

bool CQtShellHooks::IsRetryQuestion(const std::string& text) {
    const std::size_t n = sizeof(kRetrySuffix) - 1;
    // The length test comes first because the subtraction would wrap around for a text shorter
    // than the suffix. The match is exact: "Retry? " with a trailing space is not a retry
    // question.
    return text.size() >= n && text.compare(text.size() - n, n, kRetrySuffix) == 0;
}

int CQtShellHooks::MessageBox(const std::string& text, unsigned type, unsigned) {
    // A scripted answer wins even while quitting or windowless.
    if (m_scripted) {
        const int answer = m_scripted(text, type);
        GetLogger().Log("Message box (answered %d): %s", answer, ToDisplayText(text).c_str());
        return answer;
    }
    if (m_bQuitting.load()) return AnswerWhileQuitting(text, type);
    if (m_mode == Mode::Windowless) return AnswerWindowless(text, type);
    return ShowBox(text, type);
}

int CQtShellHooks::AnswerWhileQuitting(const std::string& text, unsigned type) {
    const int answer = QuitAnswerFor(type, IsRetryQuestion(text));
    GetLogger().Log("Message box (closing, answered %d): %s", answer, ToDisplayText(text).c_str());
    if (m_mode == Mode::Windowless) std::fprintf(stderr, "%s: %s\n", BOX_TITLE, ToDisplayText(text).c_str());
    return answer;
}

int CQtShellHooks::AnswerWindowless(const std::string& text, unsigned type) {
    std::fprintf(stderr, "%s: %s\n", BOX_TITLE, ToDisplayText(text).c_str());
    int answer = platform::IDOK;
    if ((type & platform::MB_TYPEMASK) == platform::MB_YESNO) {
        answer = platform::IDYES;
        // Nobody is there to answer: retry an unreachable processor, but not
        // so often that the log floods.
        if (IsRetryQuestion(text)) {
            // Whole seconds, rounded down: a pause of 1500 ms is printed as 1 s.
            std::fprintf(stderr, "%s: retrying in %d s\n", BOX_TITLE, m_retryPauseMs / 1000);
            // A pause that a quit cuts short turns the answer into No, which ends the retrying.
            if (!PauseWithMessageLoop(m_retryPauseMs)) answer = platform::IDNO;
        }
    }
    std::fflush(stderr);
    // Its line breaks as the log's own, not as a CR before each.
    GetLogger().Log("Message box (no window, answered %d): %s", answer, ToDisplayText(text).c_str());
    return answer;
}

int CQtShellHooks::ShowBox(const std::string& text, unsigned type) {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type & 0xF0) {
        case platform::MB_ICONSTOP: icon = QMessageBox::Critical; break;
        case platform::MB_ICONQUESTION: icon = QMessageBox::Question; break;
        case platform::MB_ICONEXCLAMATION: icon = QMessageBox::Warning; break;
        case platform::MB_ICONINFORMATION: icon = QMessageBox::Information; break;
        // With no icon named in the type, a Yes/No box gets the question mark and others the
        // warning sign.
        default: icon = (type & platform::MB_TYPEMASK) == platform::MB_YESNO ? QMessageBox::Question
                                                                              : QMessageBox::Warning;
    }
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    switch (type & platform::MB_TYPEMASK) {
        case platform::MB_OKCANCEL: buttons = QMessageBox::Ok | QMessageBox::Cancel; break;
        case platform::MB_YESNO: buttons = QMessageBox::Yes | QMessageBox::No; break;
        default: break;
    }
    QMessageBox box(icon, BOX_TITLE, QString::fromLatin1(ToDisplayText(text)), buttons);
    // Registered only while exec runs, so that BeginQuit can close the box; the pointer would
    // dangle once this function returns.
    m_pActiveBox = &box;
    const int pressed = box.exec();
    m_pActiveBox = nullptr;
    // BeginQuit closes the box with Cancel, which is not the operator's choice, so the quitting
    // answer replaces it.
    if (m_bQuitting.load()) return QuitAnswerFor(type, IsRetryQuestion(text));
    switch (pressed) {
        case QMessageBox::Yes: return platform::IDYES;
        case QMessageBox::No: return platform::IDNO;
        case QMessageBox::Cancel: return platform::IDCANCEL;
        case QMessageBox::Ok: return platform::IDOK;
        default:  // closed by Esc or the window manager
            return (type & platform::MB_TYPEMASK) == platform::MB_YESNO ? platform::IDNO
                   : (type & platform::MB_TYPEMASK) == platform::MB_OKCANCEL ? platform::IDCANCEL
                                                                               : platform::IDOK;
    }
}

// True only when the full time has passed: the timer ends the loop with 0, BeginQuit with 1. The
// loop is the timer's context object, so a timer still pending when the pause ends early never
// touches the destroyed loop.
bool CQtShellHooks::PauseWithMessageLoop(int ms) {
    if (m_bQuitting.load()) return false;
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, [&loop] { loop.exit(0); });
    m_activePauses.push_back(&loop);
    const int result = loop.exec();
    Forget(m_activePauses, &loop);
    return result == 0 && !m_bQuitting.load();
}

// Returns the index of the signalled event, or -1 when the wait was given up. Window events are
// still handled meanwhile, so other code of this class can run before it returns.
int CQtShellHooks::WaitWithMessageLoop(const std::vector<platform::CEvent*>& events) {
    if (m_bQuitting.load()) return -1;
    // The helper thread sleeps on the events and wakes this loop; the extra
    // event lets a quit (or the end of the loop) release the helper.
    platform::CEvent release(true);
    std::vector<platform::CEvent*> all = events;
    all.push_back(&release);
    QEventLoop loop;
    // An event signalled before the loop starts is not missed: the eventfd stays readable until
    // the loop looks at it.
    CWindowWake wake([&loop] { loop.quit(); });
    std::atomic<int> signalled{-1};
    std::thread waiter([&] {
        signalled.store(platform::CEvent::WaitAny(all, platform::kInfinite));
        wake.Notify();
    });
    m_activeWaits.push_back(&release);
    loop.exec();
    Forget(m_activeWaits, &release);
    // The loop can end without any event being signalled, and the join below would then hang. The
    // helper uses this function's locals, so it must finish before they go.
    release.Set();
    waiter.join();
    const int index = signalled.load();
    // The release event is last in the list, so its index equals events.size(): with two events
    // they report 0 and 1, and a release reports 2, which becomes -1.
    if (index < 0 || index >= static_cast<int>(events.size())) return -1;
    return index;
}

void CQtShellHooks::PostViewMessage(unsigned message) {
    // The lock is held through Notify so that SetViewReceiver cannot take the wake away in
    // between. A message posted while there is no view is dropped.
    std::lock_guard<std::mutex> lock(m_viewLock);
    if (m_pView == nullptr || !m_pViewWake) return;
    m_pending.push_back(message);
    m_pViewWake->Notify();
}

void CQtShellHooks::ShowNotice(const std::string& text) {
    // Without a window the caller has already written it to standard error.
    if (m_mode == Mode::Windowless) return;
    std::lock_guard<std::mutex> lock(m_viewLock);
    if (m_pView == nullptr || !m_pViewWake) return;
    m_notices.push_back(text);
    m_pViewWake->Notify();
}

void CQtShellHooks::DeliverViewMessages() {
    std::deque<unsigned> messages;
    std::deque<std::string> notices;
    QObject* view = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_viewLock);
        // Both lists are emptied under the lock but handled after it is released: showing a notice
        // may run code that posts again, and locking this mutex twice on one thread would
        // deadlock. A wake that finds the lists empty does nothing.
        messages.swap(m_pending);
        notices.swap(m_notices);
        view = m_pView;
    }
    for (const std::string& text : notices) {
        if (m_noticeShower) m_noticeShower(text);
        else ShowNoticeBox(text, nullptr);
    }
    // Queued behind whatever the window thread has already: the view's own
    // posts and these keep their order.
    if (view != nullptr)
        for (unsigned message : messages) QCoreApplication::postEvent(view, new CViewMessageEvent(message));
}

void CQtShellHooks::SetViewReceiver(QObject* view) {
    std::unique_ptr<CWindowWake> wake;
    if (view != nullptr) wake = std::make_unique<CWindowWake>([this] { DeliverViewMessages(); });
    {
        std::lock_guard<std::mutex> lock(m_viewLock);
        m_pView = view;
        m_pending.clear();
        // The old wake leaves through the local pointer and is destroyed after the lock is
        // released. Messages still pending for the former view are discarded, not passed to the
        // new one.
        std::swap(m_pViewWake, wake);
    }
}

// Call it on the window thread: the lists of waits and pauses have no lock. The flag goes up
// first, so whatever leaves its loop sees it and later questions, pauses and waits return without
// blocking.
void CQtShellHooks::BeginQuit() {
    m_bQuitting.store(true);
    if (m_pActiveBox != nullptr) m_pActiveBox->done(QMessageBox::Cancel);
    for (platform::CEvent* wait : m_activeWaits) wait->Set();
    for (QEventLoop* pause : m_activePauses) pause->exit(1);
}
