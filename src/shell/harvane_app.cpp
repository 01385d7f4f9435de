#include "shell/harvane_app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/config_store.h"
#include "foundation/crypto_service.h"
#include "foundation/deployment_secrets.h"
#include "foundation/error_info.h"
#include "foundation/files.h"
#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "foundation/tls_client.h"
#include "platform/cryptoapi.h"
#include "platform/private_file.h"
#include "platform/tcp_kit.h"
#include "server/concord_interface.h"
#include "server/reversal_journal.h"
#include "shell/main_frame.h"

namespace {

const char kSettingsHelp[] =
    "Set the parameters with 'harvane --set N VALUE' ('harvane --settings' lists them; the store key (3) and the "
    "password (5) are read from standard input: 'harvane --set 3 -'), then start the program again.";

// A variable set to an empty string counts as no display.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// SIGINT and SIGTERM reach the window thread through a pipe: a handler may
// only write.
int g_signalPipe[2] = {-1, -1};

// errno is put back because the handler can interrupt code that is about to read it. A full pipe
// loses the byte without harm: the bytes already waiting wake the window thread just the same.
void OnSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// The pipe has to exist before the handlers do, since OnSignal writes to it. Its non-blocking ends
// keep the handler from hanging and let DrainSignalPipe stop at an empty pipe.
bool InstallSignalPipe() {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// The offscreen platform says on every window that it cannot pass size hints
// on: true and of no use to an operator.
void FilterQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (message.contains("propagateSizeHints")) return;
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) std::abort();
}

// Our own error texts end with a period and strerror's do not: a cause
// built from either ends with exactly one.
std::string Sentence(const std::string& text) {
    if (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) return text;
    return text + ".";
}

// Reads until the empty pipe returns an error, so signals that arrive together lead to one close
// request. Bytes left behind would fire the notifier again.
void DrainSignalPipe() {
    char bytes[16];
    while (read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

// Beside the journal and the key container: one server per data directory,
// whatever runtime directory a second copy has.
std::string InstanceLockPath() { return GetDataDirectory() + "/" + SINGLE_INSTANCE_NAME; }

bool CInstanceLock::Acquire(const std::string& path) {
    Release();
    int fd = -1;
    m_nError = platform::OpenPrivateFileForWriting(path, O_RDWR | O_CREAT, fd);
    if (m_nError != 0) return false;
    platform::CUniqueFd file(fd);
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        m_nError = errno;
        return false;
    }
    m_fd = std::move(file);
    return true;
}

void CInstanceLock::Release() {
    // The file stays: removing it would let a third copy lock a new file
    // while a second still holds the old one.
    m_fd.close();
}

CHarvaneApp::CHarvaneApp(CQtShellHooks& hooks, bool windowless) : m_hooks(hooks), m_bWindowless(windowless) {}

// Defined here because unique_ptr needs the complete CMainFrame to delete it, and the header only
// declares that class.
CHarvaneApp::~CHarvaneApp() = default;

void CHarvaneApp::TellOperator(const std::string& text) {
    GetLogger().Log("%s", text.c_str());
    std::fprintf(stderr, "Harvane: %s\n", text.c_str());
    std::fflush(stderr);
}

void CHarvaneApp::ShowStartFailure(const std::string& text, const std::string& cause) {
    const std::string whole = WithCause(text, cause);
    // Windowless, the box itself goes to standard error and the log. With a
    // window they get the same text before the box waits: an operator who
    // never presses OK, or a service log, still learns why.
    if (!m_bWindowless) TellOperator(ToDisplayText(whole));
    AppMessageBox(whole, platform::MB_OK);
}

void CHarvaneApp::RemoveUnfinishedWrites() {
    const std::string config = g_configStore.Directory() + "/";
    const std::string data = GetDataDirectory() + "/";
    for (const std::string& target :
         {config + PARAMETERS_FILE_NAME, config + INSTALL_SEED_FILE_NAME,
          platform::capi::ContainerFilePath(GetDataDirectory(), CRYPTO_CONTAINER_NAME), data + REVERSAL_JOURNAL_FILE_NAME}) {
        std::vector<std::string> removed;
        platform::RemoveUnfinishedWrites(target, removed);
        for (const std::string& name : removed)
            GetLogger().Log("Removed %s, left beside %s by a write that did not finish.", name.c_str(), target.c_str());
    }
}

bool CHarvaneApp::InitInstance() {
    // Before anything is made in them, the lock file included: a folder
    // another user may change could hand them our keys and parameters.
    std::string folderProblem;
    if (!OpenProfileFolders(folderProblem)) {
        ShowStartFailure(TEXT_FOLDER_UNSAFE, folderProblem);
        return false;
    }

    const std::string lockPath = InstanceLockPath();
    if (!m_hMutex.Acquire(lockPath)) {
        // Only a lock that is held means another copy.
        const int error = m_hMutex.GetError();
        ShowStartFailure(TEXT_ONLY_ONE_INSTANCE,
                         error == EWOULDBLOCK
                             ? "Another copy of the program is running with the data directory " + GetDataDirectory() + "."
                             : "The lock file " + lockPath + " cannot be opened or locked: " +
                                   GetSystemErrorText(static_cast<std::uint32_t>(error)));
        return false;
    }
    // Only now, with no other copy writing beside us.
    RemoveUnfinishedWrites();

    // A folder that another user owns or may write in, or one the day's file
    // cannot be written in, is as unusable as one that cannot be made.
    const bool made = mkdir(LOG_FOLDER_NAME, 0700) == 0 || errno == EEXIST;
    const int folderError = made ? CheckLogFolder(LOG_FOLDER_NAME, std::time(nullptr)) : errno;
    if (!made || folderError != 0)
        ShowStartFailure(TEXT_NO_LOG_DIRECTORY,
                         Sentence("The folder " + std::string(LOG_FOLDER_NAME) + " in the working directory cannot be used: " +
                                  GetSystemErrorText(static_cast<std::uint32_t>(folderError))));

    // Before anything can post: a journal that cannot be read or rewritten
    // would lose its reversals or post them again at every start.
    std::string journalProblem;
    if (!g_reversalJournal.Open(journalProblem)) {
        ShowStartFailure(TEXT_JOURNAL_FAILED, journalProblem);
        return false;
    }

    if (!g_configStore.LoadConfiguration()) {
        ShowStartFailure(TEXT_PARAMETERS_REFUSED,
                         "The stored parameters in " + g_configStore.Directory() + "/" + PARAMETERS_FILE_NAME +
                             " cannot be read: " + GetSystemErrorText(g_configStore.GetLastErrorInfo().m_dwCode) +
                             " They must be the server user's own file: remove it and set the parameters again.");
        return false;
    }

    if (!g_configStore.LoadInstallSeed()) {
        const CErrorInfo error = g_configStore.GetLastErrorInfo();
        ShowStartFailure("Failed ->" + error.GetErrorText(),
                         "The installation seed in " + g_configStore.Directory() + "/" + INSTALL_SEED_FILE_NAME +
                             " cannot be read or made: " + GetSystemErrorText(error.m_dwCode));
        return false;
    }

    if (!g_crypto.Initialize()) {
        const std::string why = g_crypto.GetStartFailureText();
        // A file at fault (its mode, its owner) comes with the command that
        // mends it.
        std::string cause = g_crypto.GetStartFailureBoxText();
        g_crypto.Shutdown();
        if (cause.empty()) {
            cause = Sentence("The crypto service could not start: " + why);
            // The form of the secrets file only where a key setting is at
            // fault, not for a key container that cannot be opened.
            if (why.find("key setting") != std::string::npos)
                cause += "\nThe key settings belong in " + g_configStore.Directory() + "/" +
                         CRYPTO_SETTINGS_FILE_NAME + ", mode 0600, one a line: " + CRYPTO_SETTING_LOGIN_MATERIAL +
                         "=hex " + CRYPTO_SETTING_INSTALL_MATERIAL + "=hex " + CRYPTO_SETTING_EVEN_ADDEND +
                         "=0-255 " + CRYPTO_SETTING_ODD_ADDEND +
                         "=0-255, with the values the point-of-sale clients use (see \"From a fresh machine to a "
                         "serving server\" in the README).";
        }
        ShowStartFailure(TEXT_CRYPTO_FAILED, cause);
        return false;
    }
    if (!g_sspi.Initialize()) {
        g_sspi.Release();
        ShowStartFailure(TEXT_SSPI_FAILED,
                         "The TLS library could not start or load the system's trust store (SSL_CERT_FILE, "
                         "SSL_CERT_DIR).");
        return false;
    }

    m_pMainFrame = std::make_unique<CMainFrame>(&m_hooks);
    // Only a running loop is ended: an exit asked for outside it would make
    // every later wait of the window thread return at once.
    m_pMainFrame->SetClosedHandler([this] {
        if (m_bRunning) QCoreApplication::exit(0);
    });
    CTVKView* view = m_pMainFrame->View();
    view->SetStartHandler([this](CTVKView::StartOutcome outcome) { OnStarted(outcome); });
    view->OnInitialUpdate(&m_hooks);
    m_pMainFrame->show();

    GetLogger().Log("Server Startup %s", PRODUCT_TEXT);
    GetLogger().Log("%s", " ** STANDARD PRODUCT **");
    if (m_bCloseRequested) RequestClose();
    return true;
}

int CHarvaneApp::Run() {
    if (m_pMainFrame && m_pMainFrame->HasClosed()) return 0;
    m_bRunning = true;
    const int result = QApplication::exec();
    m_bRunning = false;
    return result;
}

void CHarvaneApp::RequestClose() {
    if (m_pMainFrame) m_pMainFrame->CloseWhenIdle();
}

void CHarvaneApp::OnCloseSignal() {
    GetLogger().Log("%s", "Close requested by a signal.");
    m_bCloseRequested = true;
    // Quit mode comes before the close, so a box or wait that is open now ends, and the close's
    // own question needs no user.
    m_hooks.BeginQuit();
    RequestClose();
}

// With a window, the program stays up after a failed start. Windowless, it sets exit status 2 and
// closes, unless a signal has already asked for the close: then the status stays 0.
void CHarvaneApp::OnStarted(CTVKView::StartOutcome outcome) {
    // Nobody can reach a Setup menu without a window: say what to do, and end.
    if (!m_bWindowless || outcome == CTVKView::StartOutcome::Running || m_bCloseRequested) return;
    switch (outcome) {
        case CTVKView::StartOutcome::NoConfiguration:
            TellOperator(std::string("Nothing was started: the parameters are not set. ") + kSettingsHelp);
            break;
        case CTVKView::StartOutcome::ListenerFailed:
            TellOperator("Nothing was started: the client port " + IntToStr(CLIENT_PORT) +
                         " could not be opened (is another program using it?).");
            break;
        default: TellOperator("Nothing was started: the interfaces could not start; the log says why."); break;
    }
    m_nExitCode = EXIT_NOTHING_SERVED;
    RequestClose();
}

int CHarvaneApp::ExitInstance() {
    // The frame's close has stopped the interfaces (or its view does now);
    // posts still on the wire get their bound before what they use goes.
    m_pMainFrame.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EXIT_THREAD_WAIT_MS);
    const auto running = [] {
        return CConcordInterface::GetRunningSenders() + platform::CTcpServer::GetRunningConnectionThreads();
    };
    while (running() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (CConcordInterface::GetRunningSenders() > 0 || platform::CTcpServer::GetRunningConnectionThreads() > 0)
        GetLogger().Log("At exit, %d processor posts and %d client sessions were still running.",
                        CConcordInterface::GetRunningSenders(), platform::CTcpServer::GetRunningConnectionThreads());
    g_sspi.Release();
    g_crypto.Shutdown();
    m_hMutex.Release();
    CloseProfileFolders();
    GetLogger().Log("%s", TEXT_SERVER_SHUTDOWN);
    return m_nExitCode;
}

int RunHarvane(int argc, char** argv) {
    const bool display = HasDisplay();
    // Has to come before QApplication is constructed, which is when Qt chooses its platform.
    if (!display) qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(FilterQtMessages);
    const bool windowless = !display || qgetenv("QT_QPA_PLATFORM") == "offscreen";
    QApplication application(argc, argv);
    QApplication::setApplicationName("Harvane");
    // The frame may be hidden in the notification area, and boxes may close before it is shown;
    // neither may end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // Never freed: a detached sender thread may still post while the
    // process ends.
    static CQtShellHooks* hooks =
        new CQtShellHooks(windowless ? CQtShellHooks::Mode::Windowless : CQtShellHooks::Mode::Window);
    platform::InstallShellHooks(hooks);

    CHarvaneApp app(*hooks, windowless);
    // Declared after app, so it is destroyed first and its handler cannot run on a dead app.
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (InstallSignalPipe()) {
        signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [&app] {
            DrainSignalPipe();
            app.OnCloseSignal();
        });
    }
    const bool started = app.InitInstance();
    if (started) app.Run();
    int code = app.ExitInstance();
    // A failed start overrides what ExitInstance returned: 1 here, otherwise 2 when a windowless
    // run served nothing, or 0.
    if (!started) code = EXIT_START_FAILED;
    platform::InstallShellHooks(nullptr);
    return code;
}
