#pragma once
// The application: one copy at a time, the log folder, the configuration,
// the installation seed, the crypto service and the TLS credentials, then the
// main window, whose view starts the interfaces; at exit, everything start-up
// took is released in order.

#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "shell/qt_shell_hooks.h"
#include "shell/tvk_view.h"

class CMainFrame;

inline constexpr char SINGLE_INSTANCE_NAME[] = "HarvaneTCPIP";
inline constexpr char LOG_FOLDER_NAME[] = "VORNIC_LOGS";
inline constexpr char PRODUCT_TEXT[] = "Quorlan VT 5.10";
inline constexpr char TEXT_ONLY_ONE_INSTANCE[] = "Only one instance of Harvane TCPIP may be run at a time!";
inline constexpr char TEXT_NO_LOG_DIRECTORY[] = "Unable to create Log Directory - logging disabled!";
inline constexpr char TEXT_FOLDER_UNSAFE[] = "A folder of the program's files is not safe to use; nothing was started.";
inline constexpr char TEXT_PARAMETERS_REFUSED[] = "The stored parameters cannot be used; nothing was started.";
inline constexpr char TEXT_JOURNAL_FAILED[] = "The pending reversal journal cannot be used; nothing was started.";
inline constexpr char TEXT_CRYPTO_FAILED[] =
    "Could Not Start Crypto API \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";
inline constexpr char TEXT_SSPI_FAILED[] =
    "Could Not Start SSPI \r\nEnsure that 128 bit encryption is installed.- FATAL Error!!";
inline constexpr char TEXT_SERVER_SHUTDOWN[] = "Server Shutdown . . .";
// How long the exit waits for posts still on the wire and sessions still
// ending, before the process tears down what they use.
inline constexpr int EXIT_THREAD_WAIT_MS = 25000;

// Exit statuses.
inline constexpr int EXIT_NORMAL = 0;
inline constexpr int EXIT_START_FAILED = 1;
inline constexpr int EXIT_NOTHING_SERVED = 2;

// The single-instance lock: an advisory lock on a file of that name in the
// data directory (InstanceLockPath). The kernel drops it with the process, so
// a crash leaves nothing stale; a copy that did not get it never touches it.
// Closing the descriptor lets go of the lock.
class CInstanceLock {
public:
    bool Acquire(const std::string& path);
    void Release();
    // Why the last Acquire failed: EWOULDBLOCK when another copy holds the
    // lock, else the error of opening or locking the file.
    int GetError() const { return m_nError; }

private:
    platform::CUniqueFd m_fd;
    int m_nError = 0;
};

std::string InstanceLockPath();

class CHarvaneApp {
public:
    CHarvaneApp(CQtShellHooks& hooks, bool windowless);
    ~CHarvaneApp();

    // False at the first failure, after its message; ExitInstance still runs.
    bool InitInstance();
    // Runs the message loop until the main window has closed.
    int Run();
    // Releases what start-up took; returns the exit status.
    int ExitInstance();

    // SIGINT or SIGTERM: close as File > Exit does, every question answered Yes.
    void OnCloseSignal();

    CMainFrame* MainFrame() const { return m_pMainFrame.get(); }

private:
    void OnStarted(CTVKView::StartOutcome outcome);
    void RequestClose();
    void TellOperator(const std::string& text);
    // The temporary files of atomic writes a kill cut short, beside their
    // targets in the configuration and data folders.
    void RemoveUnfinishedWrites();
    // A start-up failure's box: its own text first, the cause below it. The
    // start-up checks use this one form.
    void ShowStartFailure(const std::string& text, const std::string& cause);

    CQtShellHooks& m_hooks;
    const bool m_bWindowless;
    CInstanceLock m_hMutex;
    std::unique_ptr<CMainFrame> m_pMainFrame;
    bool m_bCloseRequested = false;
    bool m_bRunning = false;
    int m_nExitCode = EXIT_NORMAL;
};

// The program: a window where there is a display, windowless otherwise.
int RunHarvane(int argc, char** argv);
