#pragma once
// The only way code below the desktop shell reaches the window: the shell
// installs an implementation at start-up. Without one (tests, the command-line
// form) message boxes answer a default and view messages go nowhere.

#include <string>
#include <vector>

#include "platform/event.h"

namespace platform {

// Message-box styles and buttons, with the Windows values the callers pass and get back.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONSTOP = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_TYPEMASK = 0xF;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// The traffic view's messages; zero parameters each.
inline constexpr unsigned WM_APP = 0x8000;
inline constexpr unsigned WM_START_INTERFACES = 0x8001;
inline constexpr unsigned WM_UPDATE_STATUS = 0x8002;
inline constexpr unsigned WM_STOP_INTERFACES = 0x8003;
inline constexpr unsigned WM_AUTH_REQUEST_SENT = 0x8004;
inline constexpr unsigned WM_AUTH_RESPONSE_RECEIVED = 0x8005;
inline constexpr unsigned WM_SHOW_OFFLINE = 0x8006;

class IShellHooks {
public:
    virtual ~IShellHooks() = default;
    // Modal; returns the button pressed.
    virtual int MessageBox(const std::string& text, unsigned type, unsigned helpId) = 0;
    // Waits for any of the events while the window keeps dispatching; the index
    // of the event, or -1 when the application is quitting.
    virtual int WaitWithMessageLoop(const std::vector<CEvent*>& events) = 0;
    // Posts a message to the traffic view's window, from any thread.
    virtual void PostViewMessage(unsigned message) = 0;
    // Shows the operator a box that nobody has to answer, from any thread;
    // the caller goes on at once.
    virtual void ShowNotice(const std::string& text) { (void)text; }
};

// Installed by the shell before any worker starts; nullptr removes it.
void InstallShellHooks(IShellHooks* hooks);
IShellHooks* GetShellHooks();

// What a message box answers when no shell is installed. A negative value
// (the initial one) answers by style: OK for MB_OK, Cancel for MB_OKCANCEL,
// No for MB_YESNO, so nothing unattended ever loops on "Retry?".
void SetHeadlessMessageBoxAnswer(int answer);
int HeadlessMessageBoxAnswer(unsigned type);

// Sends a view message through the installed shell, or drops it.
void PostViewMessage(unsigned message);
// Shows a notice through the installed shell, or drops it.
void ShowNotice(const std::string& text);

}  // namespace platform
