#pragma once
// What the reversal worker and processor link tests share: the process set-up
// (private network, working directory with the log folder, configuration
// directory, the trust store the product reads), a TLS processor stand-in on
// port 443, a shell that records the traffic notifications, log windows and
// table helpers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config_store.h"
#include "foundation/files.h"
#include "foundation/interface_stop.h"
#include "foundation/logger.h"
#include "platform/http_session.h"
#include "platform/shell_hooks.h"
#include "server/concord_interface.h"
#include "server/request.h"
#include "server/reversal_journal.h"
#include "server/reverse_worker.h"
#include "server/transaction_table.h"
#include "support/log_window.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/test_processor.h"
#include "support/wait.h"

namespace linktest {

// Arranged before main and before any thread.
inline const CServerTestProcess& g_process = CServerTestProcess::Get();

// Parameters 1 (host), 2 (store), 3 (key) and 6 (skip the start-up check).
inline void SetSettings(const std::string& host, bool skipSystemCheck) {
    WriteFileText(g_process.root + "/config/" + PARAMETERS_FILE_NAME,
                  "2;8;" + host + ";Store1;Key1;Y;pw;" + (skipSystemCheck ? "Y" : "N") + ";Y;Partner;");
    g_configStore.LoadConfiguration();
}


inline int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// A shell that records the view messages; its wait is the plain one unless a
// test replaces it.
class CRecordingShell : public platform::IShellHooks {
public:
    using Waiter = std::function<int(const std::vector<platform::CEvent*>&)>;

    int MessageBox(const std::string& text, unsigned type, unsigned) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_boxes.push_back(text);
        return platform::HeadlessMessageBoxAnswer(type);
    }
    int WaitWithMessageLoop(const std::vector<platform::CEvent*>& events) override {
        Waiter waiter;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            waiter = m_waiter;
        }
        if (waiter) return waiter(events);
        return platform::CEvent::WaitAny(events, platform::kInfinite);
    }
    void PostViewMessage(unsigned message) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_messages.push_back(message);
    }

    void SetWaiter(Waiter waiter) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_waiter = std::move(waiter);
    }
    std::vector<unsigned> Messages() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_messages;
    }

private:
    mutable std::mutex m_lock;
    Waiter m_waiter;
    std::vector<unsigned> m_messages;
    std::vector<std::string> m_boxes;
};

// No journal of an earlier case: its reversals would be taken up again.
inline void ForgetJournal() {
    g_reversalJournal.Close();
    std::filesystem::remove(CReversalJournal::GetPath());
    CReversalClock::Reset();
}

inline void EmptyTable(CTransactionTable& table) {
    CRequestList entries;
    table.Snapshot(entries);
    for (const CRequest& entry : entries) table.RemoveById(entry.m_nEntryId);
}

inline CRequestList SnapshotOf(CTransactionTable& table) {
    CRequestList entries;
    table.Snapshot(entries);
    return entries;
}

// The entry with this id, or a record with entry id 0 when it is gone.
inline CRequest EntryById(int id) {
    CRequestList entries;
    g_transactionTable.SnapshotByIds({static_cast<std::uint32_t>(id)}, entries);
    return entries.empty() ? CRequest() : entries.front();
}

// Waits until the worker has made this many whole passes from now, so what
// it would do with the table as it stands has been done; the pass under way
// may have begun before.
inline bool WaitForWorkerPasses(const CReverseWorker& worker, int passes) {
    const std::uint64_t from = worker.GetPassCount();
    return WaitUntil([&] { return worker.GetPassCount() >= from + static_cast<std::uint64_t>(passes) + 1; }, 10000);
}

// A credit sale as a session queues it, from the given client.
inline CRequest QueuedSale(const std::string& requester, const std::string& purchase = "1000") {
    CRequest sale;
    sale.m_nKind = KIND_CREDIT_SALE;
    sale.m_strTranCode = "CreditSale";
    sale.m_nMode = RM_SECURE;
    sale.m_nState = RS_QUEUED;
    sale.m_strRequester = requester;
    sale.m_strUserTraceData = "trace-" + requester;
    sale.m_strAccount = "4111111111111111";
    sale.m_strExpDate = "1230";
    sale.m_strCardDataXml = "<AccountNumber>4111111111111111</AccountNumber>";
    sale.m_strPurchase = purchase;
    sale.m_strTotalAmount = purchase;
    sale.m_strInvoiceNo = "INV42";
    sale.m_strMerchantID = "M1";
    sale.m_strTerminalID = "07";
    return sale;
}

// Answer bodies of the processor.
inline constexpr char kSystemCheckOk[] = "<Response><ResponseCode>0</ResponseCode></Response>";
inline constexpr char kApproval[] =
    "<Response><ResponseCode>0</ResponseCode><ResultMessage>APPROVED</ResultMessage>"
    "<ApprovalNumber>123456</ApprovalNumber><TransactionID>T789</TransactionID></Response>";
inline constexpr char kDecline[] =
    "<Response><ResponseCode>5</ResponseCode><ResultMessage>DECLINED</ResultMessage>"
    "<TransactionID>T790</TransactionID></Response>";

inline CProcessorAnswer Answer(const std::string& body, int status = 200) {
    CProcessorAnswer answer;
    answer.status = status;
    answer.reason = status == 200 ? "OK" : "Internal Server Error";
    answer.body = body;
    return answer;
}

inline CProcessorAnswer NoAnswer() {
    CProcessorAnswer answer;
    answer.noAnswer = true;
    return answer;
}

// The process-wide state every case starts from and leaves behind: empty
// tables, no shell, the stop event clear, the session closed.
class CLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::filesystem::create_directories(g_process.root + "/pki");
        s_pki = std::make_unique<CTestPki>(g_process.root + "/pki");
        std::filesystem::copy_file(s_pki->CaFile(), g_process.trustedCaFile,
                                   std::filesystem::copy_options::overwrite_existing);
        s_localhost = s_pki->IssueServer("localhost", {"localhost", "127.0.0.1"});
    }
    static void TearDownTestSuite() { s_pki.reset(); }

    void SetUp() override {
        if (!g_process.privateNetwork) GTEST_SKIP() << "no private network namespace: " << g_process.reason;
        EmptyTable(g_transactionTable);
        EmptyTable(g_reversalQueue);
        ForgetJournal();
        g_interfaceStopEvent.Reset();
        SetSettings("localhost", true);
        platform::InstallShellHooks(&m_shell);
    }

    void TearDown() override {
        m_link.reset();
        if (m_processor) m_processor->Stop();
        // Nothing of a post may outlive the case.
        EXPECT_TRUE(WaitUntil([] { return CConcordInterface::GetRunningSenders() == 0; }, 30000));
        platform::InstallShellHooks(nullptr);
        g_hInternet.Close();
        g_interfaceStopEvent.Reset();
        EmptyTable(g_transactionTable);
        EmptyTable(g_reversalQueue);
        ForgetJournal();
    }

    CTestProcessor& StartProcessor() {
        m_processor = std::make_unique<CTestProcessor>(s_localhost);
        std::string error;
        EXPECT_TRUE(m_processor->Start(error)) << error;
        return *m_processor;
    }

    CConcordInterface& Link() {
        if (!m_link) m_link = std::make_unique<CConcordInterface>();
        return *m_link;
    }

    static inline std::unique_ptr<CTestPki> s_pki;
    static inline CTestCertificate s_localhost;
    CRecordingShell m_shell;
    std::unique_ptr<CTestProcessor> m_processor;
    std::unique_ptr<CConcordInterface> m_link;
};

}  // namespace linktest
