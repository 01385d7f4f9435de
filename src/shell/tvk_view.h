#pragma once
// The traffic view: a one-column list of what went to the processor and what
// came back, and the owner of the three interfaces of the transaction server
// (reversal worker, processor link, client listener), which it starts and
// stops in order and whose counts it shows in the main window's title.

#include <QTimer>
#include <QTreeWidget>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "server/client_server.h"
#include "server/concord_interface.h"
#include "server/reverse_worker.h"

class CQtShellHooks;

inline constexpr char TEXT_CONFIGURATION_NOT_SET[] = "Configuration not Set! - Use Setup | Merchant Parameters";
inline constexpr char TEXT_CONFIGURATION_PROBLEM[] =
    "Problem reading Configuration File - Use Setup | Merchant Parameters";
inline constexpr char TEXT_CLIENTS_IN_PROCESS[] =
    "There are Client connections in Process.\rAre you SURE you want to do this?\r\r";
inline constexpr char TEXT_LISTENER_FAILED[] = "Failed to start TCP/IP Server!";
inline constexpr char TRAFFIC_REQUEST_SENT[] = "Sending Auth Request to Concord.";
inline constexpr char TRAFFIC_RESPONSE_RECEIVED[] = "Auth Response Received from Concord.";
inline constexpr int STATUS_TIMER_MS = 500;
// The list is trimmed to this many rows once it passes twice as many.
inline constexpr int TRAFFIC_KEEP_ROWS = 25;
inline constexpr int TRAFFIC_MAX_ROWS = 50;

// True when the current settings are usable; shows its own message when not.
bool CheckConfiguration();

class CTVKView : public QTreeWidget {
public:
    // How the last start ended, for a caller that has nobody to show a
    // window to.
    enum class StartOutcome { NotStarted, Running, NoConfiguration, ReversalWorkerFailed, LinkDeclined, ListenerFailed };

    explicit CTVKView(QWidget* parent = nullptr);
    // Stops whatever still runs: listener, processor link, reversal worker.
    ~CTVKView() override;

    // The column, the published receiver of the view messages, and the
    // posted start of the interfaces.
    void OnInitialUpdate(CQtShellHooks* hooks);

    int StartInterfaces();
    void StopInterfaces();
    void UpdateStatusTitle();
    void AddTrafficLine(const std::string& text);
    void OnSetup();

    // A message as the window procedure handles it; WM_STOP_INTERFACES
    // answers 1 when the operator kept the clients and nothing was stopped.
    int WindowProc(unsigned message);

    // A start or stop is under way (its waits keep the window working, so a
    // close can arrive meanwhile); `idle` runs each time one ends.
    bool IsBusy() const { return m_nBusy > 0; }
    void SetIdleHandler(std::function<void()> idle) { m_onIdle = std::move(idle); }
    void SetStartHandler(std::function<void(StartOutcome)> started) { m_onStarted = std::move(started); }
    StartOutcome LastStartOutcome() const { return m_lastOutcome; }

    CClientServer* Server() const { return m_pServer.get(); }
    const CReverseWorker& ReverseWorker() const { return m_reverseWorker; }
    const CConcordInterface& Concord() const { return m_concord; }
    bool StatusTimerRunning() const { return m_statusTimer.isActive(); }

protected:
    bool event(QEvent* e) override;

private:
    class CBusy;
    void ShowOffline();
    void FinishStart(StartOutcome outcome);

    std::unique_ptr<CClientServer> m_pServer;
    CReverseWorker m_reverseWorker;
    CConcordInterface m_concord;
    QTimer m_statusTimer;
    CQtShellHooks* m_pHooks = nullptr;
    int m_nBusy = 0;
    StartOutcome m_lastOutcome = StartOutcome::NotStarted;
    std::function<void()> m_onIdle;
    std::function<void(StartOutcome)> m_onStarted;
};

// "[%m/%d/%y %H:%M:%S] " in local time, and the text.
std::string FormatTrafficLine(const std::string& text, std::time_t when = std::time(nullptr));
// The running title: partner name, open requests, client sockets, time.
std::string FormatStatusTitle(const std::string& partner, int requests, int sockets, const std::string& time);
std::string FormatOfflineTitle(const std::string& partner);
