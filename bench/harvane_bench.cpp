// The load benchmark: the transaction server at a store's scale, in a
// network of its own (loopback only), against the TLS processor stand-in and
// point-of-sale test clients. The server runs in a child process, so its CPU
// time, memory and threads are its own; everything else runs here. Prints
// each figure beside its reference and ends by itself.
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto_service.h"
#include "foundation/files.h"
#include "server/client_server.h"
#include "server/reversal_entry.h"
#include "server/reversal_journal.h"
#include "support/capi_client.h"
#include "support/pos_client.h"
#include "support/server_process.h"
#include "support/test_host.h"
#include "support/test_pki.h"
#include "support/temp_dir.h"
#include "support/test_processor.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

// The server child writes this password into its parameters and the clients log in with it, so
// both sides of the fork must see the same value.
constexpr char kPassword[] = "Till-Pass";
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::uint32_t kCalgRc4 = 0x6801;
// Sale() puts this one-byte separator between a request's fields; the last field has none after
// it.
const std::string FS = "\x1C";

double Seconds(Clock::duration d) { return duration<double>(d).count(); }

// Builds a request in which the invoice number is the one thing that varies. SlowProcessor relies
// on this number coming back as the ReferenceNumber of a reversal, so it must be unique within a
// run there.
std::string Sale(const std::string& invoice) {
    return "TStream=Transaction" + FS + "TranType=Credit" + FS + "TranCode=Sale" + FS + "MerchantID=M100" + FS +
           "InvoiceNo=" + invoice + FS + "RefNo=REF1" + FS + "AcctNo=4111111111111111" + FS + "ExpDate=1225" + FS +
           "Purchase=10.00";
}

// The body is a fixed approval; the delay alone separates the prompt processor (0) from the slow
// one (25000 ms).
CProcessorAnswer Approval(int delayMs) {
    CProcessorAnswer answer;
    answer.body =
        "<?xml version=\"1.0\"?>\r\n<EFSNetResponse><CreditCardChargeResponse><ResponseCode>0</ResponseCode>"
        "<ResultMessage>APPROVED</ResultMessage><ApprovalNumber>A77</ApprovalNumber><TransactionID>TX1"
        "</TransactionID></CreditCardChargeResponse></EFSNetResponse>\r\n";
    answer.delayBeforeHeadersMs = delayMs;
    return answer;
}

// ---- the server child --------------------------------------------------------

// One sale's crypto on the server: the request decrypted and the reply
// encrypted with the client's session key, each importing the key block (one
// RSA private-key operation each).
double MeasureCryptoPath() {
    const CPosCryptoClient client = CPosCryptoClient::FromPublicKeyText(g_crypto.GetPublicKeyText());
    std::vector<std::uint8_t> sessionKey(16);
    RAND_bytes(sessionKey.data(), static_cast<int>(sessionKey.size()));
    const std::vector<std::uint8_t> blob = client.MakeSimpleBlob(kCalgRc4, sessionKey);
    const std::string payload = Sale("CRYPTO1");
    const std::string cipher = ToHex(Rc4(sessionKey, std::vector<std::uint8_t>(payload.begin(), payload.end())));
    const std::string reply(900, 'r');
    const auto blobLength = static_cast<std::uint32_t>(blob.size());
    // A round counts only when both directions succeed and the decrypted text equals the payload.
    // One failure makes the whole measurement 0, which the report then shows as a ratio of 0.
    int sales = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(3)) {
        std::string text, hex;
        if (!g_crypto.DecryptWithSessionKey(blob.data(), blobLength, cipher, text) || text != payload ||
            !g_crypto.EncryptWithSessionKey(blob.data(), blobLength, hex, reply)) {
            return 0;
        }
        ++sales;
    }
    // The clock is read again because the last round may end after the three seconds; dividing by
    // a fixed 3 would overstate the rate.
    return sales / Seconds(Clock::now() - start);
}

// The child's whole life. It sends one report line to the parent, "ready" with the crypto rate or
// "failed", then waits until the parent closes the command pipe. It leaves through _exit, so
// destructors, exit handlers and stdio buffers copied from the parent by the fork do not run a
// second time here. The death signal set first ends it if the parent dies without closing down.
[[noreturn]] void RunServer(int reportFd, int commandFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    CServerTestProcess& process = CServerTestProcess::Get();
    process.WriteParameters("localhost", true, kPassword);
    std::string report = "failed\n";
    CTestHost host;
    // The crypto path is measured before the host starts, so the server's own work takes no CPU
    // time from it. If the crypto does not start, the report stays the plain "failed" set above.
    if (process.StartCrypto()) {
        const double rate = MeasureCryptoPath();
        std::string error;
        if (host.Start(error)) {
            report = "ready " + std::to_string(rate) + "\n";
        } else {
            report = "failed " + error + "\n";
        }
    }
    [[maybe_unused]] ssize_t ignored = ::write(reportFd, report.data(), report.size());
    char byte;
    // No byte is ever sent on this pipe: read returns 0 once the parent's end is closed, by Stop()
    // or by the parent's exit. Only an interrupted read is repeated.
    while (::read(commandFd, &byte, 1) < 0 && errno == EINTR) {
    }
    host.Stop();
    ::_exit(0);
}

// What /proc tells of the server process.
struct CServerSample {
    // User and system time together since the process began, so a figure for a period is the
    // difference of two samples.
    double cpuSeconds = 0;
    long rssKb = 0;
    int threads = 0;
};

// Takes CPU time from stat, and memory and threads from status. A process that is gone gives no
// text, and the fields stay 0.
CServerSample Sample(pid_t pid) {
    CServerSample sample;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so
    // splitting at blanks works only after the last closing one.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos) {
        // Skipping the parenthesis and the blank after it makes values[0] field 3, so field n is
        // values[n - 3]: 14 is values[11] and 15 is values[12]. Both count clock ticks; at 100
        // ticks a second, 150 and 50 make 2.0 seconds.
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> values;
        for (std::string field; fields >> field;) values.push_back(field);
        // After the name: state is field 3; utime and stime are 14 and 15.
        if (values.size() > 13) {
            const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
            sample.cpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
        }
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The offsets 6 and 8 are the lengths of the labels. The conversion skips the blanks after
        // them and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) sample.rssKb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) sample.threads = std::atoi(line.c_str() + 8);
    }
    return sample;
}

class CServerChild {
public:
    // Forks the server and blocks until its report arrives, which includes the three seconds of
    // the crypto measurement. cryptoRate is set only on success; otherwise error tells what
    // failed.
    bool Start(std::string& error, double& cryptoRate) {
        int report[2], command[2];
        // Close-on-exec keeps these descriptors out of programs started later, such as the openssl
        // run by popen. A copy of the command pipe's write end there would delay the end-of-file
        // the server waits for.
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(command, O_CLOEXEC) != 0) {
            error = "pipe";
            return false;
        }
        m_pid = ::fork();
        if (m_pid < 0) {
            error = "fork";
            return false;
        }
        // The child goes no further than this block, because RunServer does not return. It closes
        // its copy of the command pipe's write end first; with that copy open it would never see
        // the end of the pipe.
        if (m_pid == 0) {
            ::close(report[0]);
            ::close(command[1]);
            RunServer(report[1], command[0]);
        }
        ::close(report[1]);
        ::close(command[0]);
        // Stored before the report is read, so Stop() can end and reap the child after a failed
        // start too.
        m_command = command[1];
        char buffer[512] = {};
        // The child writes its report with a single write, so one read takes it. The byte left out
        // of the count keeps the buffer terminated. A child that dies without reporting gives 0
        // bytes, and so an empty line that is not "ready".
        const ssize_t n = ::read(report[0], buffer, sizeof buffer - 1);
        ::close(report[0]);
        const std::string line = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        if (line.rfind("ready ", 0) != 0) {
            error = "the server did not start: " + line;
            return false;
        }
        cryptoRate = std::atof(line.c_str() + 6);
        return true;
    }
    // The pipe must be closed before the wait: the server ends only at its end-of-file, and
    // waiting first would block for good. Resetting both members lets the destructor call this
    // again after main has.
    void Stop() {
        if (m_command >= 0) ::close(m_command);
        m_command = -1;
        if (m_pid > 0) ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    ~CServerChild() { Stop(); }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_command = -1;
};

// ---- reference figures ---------------------------------------------------------

// RSA-1024 private-key operations per second as `openssl speed` measures them here.
double OpensslRsa1024SignRate() {
    // Gives 0 when openssl cannot be run or prints no matching line, and ReportCrypto then has no
    // reference to divide by.
    FILE* pipe = ::popen("openssl speed -seconds 3 rsa1024 2>/dev/null", "r");
    if (pipe == nullptr) return 0;
    double rate = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "rsa 1024 bits 0.000041s 0.000003s  24390.2 333333.3"
        unsigned bits = 0;
        // The sample line above fills sign with 0.000041, verify with 0.000003 and signs with
        // 24390.2, which is the rate wanted. Headings and other lines do not yield four values and
        // are passed over.
        double sign = 0, verify = 0, signs = 0;
        if (std::sscanf(line, "rsa %u bits %lfs %lfs %lf", &bits, &sign, &verify, &signs) == 4 && bits == 1024)
            rate = signs;
    }
    ::pclose(pipe);
    return rate;
}

// ---- clients ------------------------------------------------------------------

std::unique_ptr<CPosClient> LoggedIn() {
    // A failed connect and a failed login both end in a null pointer, which callers must test
    // before using the client.
    auto client = std::make_unique<CPosClient>(CServerTestProcess::Secrets());
    std::string error;
    if (!client->Connect(CLIENT_PORT, error) || !client->Login(kPassword)) return nullptr;
    return client;
}

// A failed login keeps its place as a null entry, so the result has exactly count entries and
// index c belongs to lane c.
std::vector<std::unique_ptr<CPosClient>> LoggedInClients(int count) {
    std::vector<std::unique_ptr<CPosClient>> clients;
    for (int c = 0; c < count; ++c) clients.push_back(LoggedIn());
    return clients;
}

// Takes the values by copy, since it sorts them. The index is p times the count, rounded down and
// held to the last element: of 9 values the 0.50 percentile is values[4], the middle one, and of
// 200 the 0.99 percentile is values[198].
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

struct CLoopResult {
    int clients = 0;
    double requestsPerSecond = 0;
    // Latencies in seconds, from just before the request is built to the arrival of the reply.
    double p50 = 0, p99 = 0, max = 0;
    double cpuMsPerSale = 0;
    int sales = 0;
    // Counts lanes that could not log in, exchanges that broke off, and replies that did not come
    // from the processor. The last kind is also among the sales, so the two counts can overlap.
    int failures = 0;
};

// Every client sends a sale, waits for its reply, and sends the next.
CLoopResult ClosedLoop(pid_t server, int clients, int seconds) {
    CLoopResult result;
    result.clients = clients;
    // Logged in one after the other: the loop measures sales, not a burst
    // of connects (that is a figure of its own).
    std::vector<std::unique_ptr<CPosClient>> pos = LoggedInClients(clients);
    std::vector<std::thread> threads;
    std::mutex lock;
    std::vector<double> latencies;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // Holds the threads back until the baseline sample is taken, so creating them stays outside
    // the measured time.
    std::latch go(1);
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            CPosClient* client = pos[static_cast<std::size_t>(c)].get();
            go.wait();
            if (client == nullptr) {
                ++failures;
                return;
            }
            std::vector<double> mine;
            // The flag is read only between sales, so a sale already sent still gets its reply and
            // is counted.
            for (int sale = 0; !stop.load(); ++sale) {
                const auto sent = Clock::now();
                CPosFrame ack, reply;
                const std::string invoice = "L" + std::to_string(c) + "S" + std::to_string(sale);
                // The server answers a request with two frames, first the acknowledgement and then
                // the reply. A break at any step ends this lane, because its stream can no longer
                // be matched to its sales.
                if (!client->SendRaw(client->EncryptedRequest("LANE-" + std::to_string(c), Sale(invoice))) ||
                    !client->ReadFrame(ack) || !client->ReadFrame(reply, 30000)) {
                    ++failures;
                    break;
                }
                // A wrong reply is counted as a failure, but the exchange was completed, so its
                // latency is kept and the lane goes on.
                if (reply.mode != '2' || reply.Field("ResponseOrigin") != "Processor") ++failures;
                mine.push_back(Seconds(Clock::now() - sent));
            }
            // Latencies are gathered per thread and merged once at the end, so the lanes do not
            // compete for the lock while they are measured.
            std::lock_guard<std::mutex> hold(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    const CServerSample before = Sample(server);
    const auto start = Clock::now();
    go.count_down();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& thread : threads) thread.join();
    // Taken after the joins, because the sales in flight at the stop are counted too: 1,040 sales
    // in 10 s plus 0.4 s of finishing are 100 a second, not 104.
    const double elapsed = Seconds(Clock::now() - start);
    const CServerSample after = Sample(server);
    result.sales = static_cast<int>(latencies.size());
    result.failures = failures.load();
    result.requestsPerSecond = result.sales / elapsed;
    result.p50 = Percentile(latencies, 0.50);
    result.p99 = Percentile(latencies, 0.99);
    result.max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    // CPU seconds become milliseconds per sale: 1.0 s more over 500 sales is 2 ms. Without a sale
    // the figure stays 0 instead of dividing by zero.
    if (result.sales > 0) result.cpuMsPerSale = (after.cpuSeconds - before.cpuSeconds) * 1000.0 / result.sales;
    return result;
}

struct CIdleResult {
    int sessions = 0;
    // CPU seconds per second of real time, so 1.0 is one core fully used and a server busy on
    // several cores can exceed it.
    double coreShare = 0;
    long rssKb = 0;
};

// The clients live in a local vector, so their sessions stay open and silent through the whole
// measurement and end when the function returns.
CIdleResult IdleSessions(pid_t server, int count, int seconds) {
    CIdleResult result;
    const std::vector<std::unique_ptr<CPosClient>> clients = LoggedInClients(count);
    // Null entries are left out, so the result shows how many sessions were really open, which may
    // be fewer than asked for.
    for (const auto& client : clients) result.sessions += client ? 1 : 0;
    // Lets the work of the logins die down before the baseline, so it is not charged to the idle
    // period.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const CServerSample before = Sample(server);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const CServerSample after = Sample(server);
    result.coreShare = (after.cpuSeconds - before.cpuSeconds) / Seconds(Clock::now() - start);
    result.rssKb = after.rssKb;
    return result;
}

// Every client connects at the same instant; how long until the last greeting.
struct CBurstResult {
    int greeted = 0;
    double lastGreeting = 0;
};

CBurstResult ConnectBurst(int count) {
    CBurstResult result;
    // One place for each client thread and one for this thread, which therefore passes only when
    // every client object is built and its thread is ready.
    std::latch ready(count + 1);
    // The -1 marks a client that was not greeted. Each thread writes only its own element, so no
    // lock is needed, and the joins come before the reading.
    std::vector<double> times(static_cast<std::size_t>(count), -1);
    std::vector<std::thread> threads;
    Clock::time_point start;
    std::atomic<bool> started{false};
    for (int c = 0; c < count; ++c) {
        threads.emplace_back([&, c] {
            CPosClient client(CServerTestProcess::Secrets());
            // The latch gathers the threads, but the flag releases them. start is written after
            // the latch opens, so a thread that went on at once could read it before it is set;
            // the store to started comes after that write and makes it visible.
            ready.arrive_and_wait();
            while (!started.load()) std::this_thread::yield();
            std::string error;
            CPosFrame greeting;
            if (client.Connect(CLIENT_PORT, error) && client.ReadGreeting(greeting, 30000))
                times[static_cast<std::size_t>(c)] = Seconds(Clock::now() - start);
        });
    }
    ready.arrive_and_wait();
    start = Clock::now();
    started = true;
    for (auto& thread : threads) thread.join();
    for (const double t : times) {
        // Clients without a greeting are left out of both the count and the maximum, so
        // lastGreeting means little unless greeted is read with it.
        if (t < 0) continue;
        ++result.greeted;
        result.lastGreeting = std::max(result.lastGreeting, t);
    }
    return result;
}

struct CSlowResult {
    int sales = 0;
    int replies = 0;
    int timeoutReplies = 0;
    // The highest of the samples taken every 100 ms over the whole run, whereas waitingRssMb is a
    // single reading at the end of the quiet period.
    double peakRssMb = 0;
    double waitingRssMb = 0;
    int peakThreads = 0;
    double waitingCoreShare = 0;
    // Every sale falls into exactly one of these three, so they add up to sales.
    int withThreeReversals = 0, withFewer = 0, withMore = 0;
    // Counts sales and reversals alike: 2,000 sales with three reversals each make 8,000.
    int posts = 0;
    double seconds = 0;
};

// `connections` clients with `perClient` sales each, all at once, against a
// processor that answers only after 25 s: every sale times out, is reversed,
// and each reversal times out in turn until its attempts are used up.
CSlowResult SlowProcessor(pid_t server, CTestProcessor& processor, int connections, int perClient) {
    CSlowResult result;
    result.sales = connections * perClient;
    processor.SetDefaultAnswer(Approval(25000));
    const std::size_t postsBefore = processor.RequestCount();

    std::atomic<bool> sampling{true};
    std::atomic<long> peakRss{0};
    std::atomic<int> peakThreads{0};
    // This thread alone updates the two peaks, so reading and then storing them loses nothing.
    // They are atomic because the main thread reads them.
    std::thread sampler([&] {
        while (sampling.load()) {
            const CServerSample s = Sample(server);
            peakRss = std::max(peakRss.load(), s.rssKb);
            peakThreads = std::max(peakThreads.load(), s.threads);
            std::this_thread::sleep_for(milliseconds(100));
        }
    });

    std::vector<std::unique_ptr<CPosClient>> pos = LoggedInClients(connections);
    const auto start = Clock::now();
    std::atomic<int> replies{0}, timeouts{0}, queued{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            CPosClient* client = pos[static_cast<std::size_t>(c)].get();
            if (client == nullptr) return;
            // The lane sends its sales one after another, waiting for the acknowledgement but not
            // for the reply, so they are all open at the processor together.
            for (int s = 0; s < perClient; ++s) {
                // Numbers run through all lanes without a gap: with 10 sales per client, lane 3's
                // sale 4 is W34. The tally below builds its keys from the same range.
                const std::string invoice = "W" + std::to_string(c * perClient + s);
                CPosFrame ack;
                if (!client->SendRaw(client->EncryptedRequest("LANE-" + std::to_string(c), Sale(invoice))) ||
                    !client->ReadFrame(ack)) {
                    return;
                }
                // Counts acknowledged sales. If a lane drops out, the total is never reached and
                // the main thread goes on after its limit of 30 seconds.
                ++queued;
            }
            for (int s = 0; s < perClient; ++s) {
                CPosFrame reply;
                // A lane whose reply fails to arrive stops here, and its remaining replies are
                // missing from the count.
                if (!client->ReadFrame(reply, 90000)) return;
                ++replies;
                // The time-out's reply: an error the client is told to retry.
                if (reply.Field("ResponseOrigin") != "Processor") ++timeouts;
            }
        });
    }
    // The posts are on the wire once every sale is queued and a cycle has
    // passed; the server then only waits.
    while (queued.load() < result.sales && Clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(milliseconds(50));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const CServerSample before = Sample(server);
    const auto waitStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const CServerSample after = Sample(server);
    result.waitingCoreShare = (after.cpuSeconds - before.cpuSeconds) / Seconds(Clock::now() - waitStart);
    result.waitingRssMb = static_cast<double>(after.rssKb) / 1024.0;
    // The lanes are joined only after the quiet period, as their threads spend it waiting for
    // replies. They run in this process, so they add nothing to the server's CPU time.
    for (auto& thread : threads) thread.join();
    result.replies = replies.load();
    result.timeoutReplies = timeouts.load();

    // Every sale: one post and three reversals that time out in turn.
    const std::size_t expected = postsBefore + static_cast<std::size_t>(result.sales) * 4;
    // For 2,000 sales the loop waits for 8,000 posts beyond the mark and gives up after 150
    // seconds; what is missing then shows up in the tally.
    std::size_t posted = 0;
    for (auto waited = Clock::now(); Clock::now() - waited < std::chrono::seconds(150);) {
        posted = processor.RequestCount();
        if (posted >= expected) break;
        std::this_thread::sleep_for(milliseconds(500));
    }
    // A fourth reversal would follow the third one's time-out and hold.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    // Includes the 35 seconds of watching for extra reversals, and the sampler runs through them
    // as well.
    result.seconds = Seconds(Clock::now() - start);
    sampling = false;
    sampler.join();
    result.peakRssMb = static_cast<double>(peakRss.load()) / 1024.0;
    result.peakThreads = peakThreads.load();

    // Every invoice starts at 0, so a sale that was never reversed is reported with the fewer than
    // three instead of being absent.
    std::map<std::string, int> reversals;
    for (int i = 0; i < result.sales; ++i) reversals["W" + std::to_string(i)] = 0;
    const std::vector<CReceivedRequest> requests = processor.Requests();
    for (std::size_t i = postsBefore; i < requests.size(); ++i) {
        const std::string& body = requests[i].body;
        // The sales' own posts carry no such element and are skipped here, though they count in
        // posts.
        if (body.find("<TimeOutReversal>") == std::string::npos) continue;
        const std::size_t open = body.find("<ReferenceNumber>");
        const std::size_t close = body.find("</ReferenceNumber>");
        if (open == std::string::npos || close == std::string::npos) continue;
        // 17 is the length of the opening tag. With that tag at position 0 and W34 as its text,
        // the closing tag is at 20, and the 3 characters from 17 are taken.
        const std::string reference = body.substr(open + 17, close - open - 17);
        const auto found = reversals.find(reference);
        if (found != reversals.end()) ++found->second;
    }
    result.posts = static_cast<int>(requests.size() - postsBefore);
    for (const auto& [reference, count] : reversals) {
        if (count == 3) ++result.withThreeReversals;
        if (count < 3) ++result.withFewer;
        if (count > 3) ++result.withMore;
    }
    // Puts the prompt approval back, so a part run after this one does not meet the slow
    // processor.
    processor.SetDefaultAnswer(Approval(0));
    return result;
}

// A missed target is only printed; it does not change the exit status of the program.
const char* Mark(bool met) { return met ? "met" : "NOT MET"; }

void ReportCrypto(double cryptoRate, double rsaSigns) {
    std::printf("\n== crypto path (one thread: a request decrypted and its reply encrypted) ==\n");
    // A sale takes two private-key operations, so the best possible rate is half the signing rate:
    // at 24,000 signs a second the reference is 12,000, and 11,400 sales give a ratio of 0.95.
    // Without a signing rate the ratio is 0 and the target counts as not met.
    const double reference = rsaSigns / 2;
    const double ratio = reference > 0 ? cryptoRate / reference : 0;
    std::printf("  %.0f sales/s   reference: half of openssl's %.0f RSA-1024 signs/s (before and after) = %.0f/s   "
                "ratio %.3f (target >= 0.90: %s)\n",
                cryptoRate, rsaSigns, reference, ratio, Mark(ratio >= 0.9));
}

void ReportClosedLoops(pid_t pid, int bundleCertificates) {
    std::printf("\n== closed loop, trust store of %d system certificates + the test CA ==\n", bundleCertificates);
    // The results are kept because the summary compares loops[2] with loops[0]. These indices
    // follow the order 1, 50, 200 in the loop below and must change with it.
    std::vector<CLoopResult> loops;
    for (const int clients : {1, 50, 200}) {
        loops.push_back(ClosedLoop(pid, clients, clients == 1 ? 8 : 10));
        const CLoopResult& r = loops.back();
        std::printf("  %3d clients: %6.1f req/s  latency p50 %.3f s  p99 %.3f s  max %.3f s  server CPU %.2f ms/sale  "
                    "(%d sales, %d failed)\n",
                    r.clients, r.requestsPerSecond, r.p50, r.p99, r.max, r.cpuMsPerSale, r.sales, r.failures);
        // Gives the server time to finish with the clients that have just left before the next
        // baseline is taken.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const double growth = loops[0].cpuMsPerSale > 0 ? loops[2].cpuMsPerSale / loops[0].cpuMsPerSale : 0;
    std::printf("  CPU per sale at 200 clients / at 1 client: %.2f (target <= 1.3: %s); %.2f ms (target < 3 ms: %s)\n",
                growth, Mark(growth <= 1.3), loops[2].cpuMsPerSale, Mark(loops[2].cpuMsPerSale < 3.0));
    std::printf("  p99 at 200 clients %.3f s (target < 1.2 s: %s; the quiet second is the floor)\n", loops[2].p99,
                Mark(loops[2].p99 < 1.2));
}

void ReportIdleSessions(pid_t pid) {
    std::printf("\n== 200 idle sessions ==\n");
    const CIdleResult idle = IdleSessions(pid, 200, 10);
    std::printf("  %d sessions: %.2f%% of one core (target < 1%%: %s)  server RSS %.1f MB\n", idle.sessions,
                idle.coreShare * 100, Mark(idle.coreShare < 0.01), static_cast<double>(idle.rssKb) / 1024.0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
}

void ReportConnectBurst() {
    std::printf("\n== 200 clients connecting in the same instant ==\n");
    const CBurstResult burst = ConnectBurst(200);
    // Both conditions are needed: 199 clients greeted within a second would pass on time alone,
    // since the missing one does not enter lastGreeting.
    std::printf("  %d of 200 greeted within 30 s; the last after %.3f s (target: all within 2 s: %s)\n", burst.greeted,
                burst.lastGreeting, Mark(burst.greeted == 200 && burst.lastGreeting <= 2.0));
    std::this_thread::sleep_for(std::chrono::seconds(3));
}

void ReportSlowProcessor(pid_t pid, CTestProcessor& processor) {
    std::printf("\n== 2,000 sales against a processor that answers after 25 s (about two minutes) ==\n");
    // 200 connections with 10 sales each are the 2,000 that the printed texts name, so the numbers
    // have to be changed together.
    const CSlowResult slow = SlowProcessor(pid, processor, 200, 10);
    std::printf("  %d sales, %d replies (%d of them the time-out's), %d posts in %.0f s\n", slow.sales, slow.replies,
                slow.timeoutReplies, slow.posts, slow.seconds);
    std::printf("  RSS while the 2,000 posts wait %.1f MB; peak RSS %.1f MB, when the sales' 5 s holds overlap their "
                "reversals' posts (target < 200 MB: %s)  peak threads %d\n",
                slow.waitingRssMb, slow.peakRssMb, Mark(slow.peakRssMb < 200), slow.peakThreads);
    std::printf("  CPU while waiting %.3f of one core (target < 0.1: %s)\n", slow.waitingCoreShare,
                Mark(slow.waitingCoreShare < 0.1));
    std::printf("  reversals: %d sales with exactly three, %d with fewer (lost), %d with more "
                "(target: three each, none lost: %s)\n",
                slow.withThreeReversals, slow.withFewer, slow.withMore, Mark(slow.withThreeReversals == slow.sales));
}

// ---- the journal ---------------------------------------------------------------

struct CJournalResult {
    double seconds = 0;
    std::int64_t sizeAfter = 0;
    // The largest size seen by the senders after each sale or by the worker after each pass, not
    // only the size at the end.
    std::int64_t largest = 0;
    double startMs = 0;
};

// Closes the journal first, so that only opening it on the existing file is timed. The journal is
// left open, and the caller has to close it.
double TimedStartMs() {
    g_reversalJournal.Close();
    const Clock::time_point begin = Clock::now();
    std::string problem;
    g_reversalJournal.Open(problem);
    return Seconds(Clock::now() - begin) * 1000;
}

// `sales` sales written ahead and ended by 16 senders at once, with one
// reversal live throughout and the worker's compaction pass every 150 ms; then
// the start on what is left. Without `compact`, the file is never compacted,
// as before there was compaction.
CJournalResult JournalUnderTraffic(int sales, bool compact) {
    // Each run gets a directory of its own, so it does not start on what the previous run left. It
    // is declared first and so outlives every use of the journal below.
    CTempDir dir;
    const char* before = std::getenv("XDG_DATA_HOME");
    // The text is copied because setenv may invalidate what getenv returned. Afterwards the
    // pointer serves only to tell an unset variable from an empty one.
    const std::string saved = before != nullptr ? before : "";
    ::setenv("XDG_DATA_HOME", dir.Path().c_str(), 1);
    CJournalResult result;
    g_reversalJournal.SetCompactThreshold(compact ? JOURNAL_COMPACT_DEAD_BYTES : INT64_MAX);
    CRequest sale;
    sale.m_nKind = KIND_CREDIT_SALE;
    sale.m_strTranCode = "CreditSale";
    sale.m_strPurchase = sale.m_strTotalAmount = "1000";
    sale.m_strRequester = "10.20.30.40:51234";
    sale.m_strInvoiceNo = "LIVE";
    // The id is not kept, so nothing removes this entry, and a compaction always has one reversal
    // to carry over.
    g_reversalJournal.Record(MakeReversalEntry(sale), "ConcordTimeout");

    std::atomic<bool> done{false};
    std::atomic<std::int64_t> largest{0};
    std::thread worker([&] {
        while (!done) {
            g_reversalJournal.CompactIfDue();
            largest = std::max(largest.load(), g_reversalJournal.GetFileSize());
            std::this_thread::sleep_for(milliseconds(150));
        }
    });
    constexpr int kSenders = 16;
    std::vector<std::thread> senders;
    const Clock::time_point begin = Clock::now();
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            // Each sender changes the invoice number in its own copy, so the threads share no
            // request.
            CRequest mine = sale;
            // The senders divide the numbers by stride: sender 3 takes 3, 19, 35 and so on.
            // Together they cover each number below sales once, also when the total is not a
            // multiple of 16.
            for (int i = t; i < sales; i += kSenders) {
                mine.m_strInvoiceNo = "INV" + std::to_string(i);
                const std::uint32_t id = g_reversalJournal.Record(MakeReversalEntry(mine), "ProgramEndedDuringPost",
                                                                  0, CWriteRule::MustBeOnDisk);
                // The id returned by Record ends this very entry, so a sender has no more than one
                // of its own live at a time.
                g_reversalJournal.Remove(id);
                largest = std::max(largest.load(), g_reversalJournal.GetFileSize());
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    result.seconds = Seconds(Clock::now() - begin);
    // The worker is stopped only after the last sender, and joined before the size is read, so no
    // compaction can change the file between the reading and the timed start.
    done = true;
    worker.join();
    result.sizeAfter = g_reversalJournal.GetFileSize();
    result.largest = largest;
    result.startMs = TimedStartMs();

    // The journal is closed before the environment is restored and the directory goes away, and
    // the normal threshold is put back for the next run.
    g_reversalJournal.Close();
    g_reversalJournal.SetCompactThreshold(JOURNAL_COMPACT_DEAD_BYTES);
    if (before != nullptr)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    return result;
}

void ReportJournal() {
    std::printf("\n== the journal: 100,000 sales with one reversal always live ==\n");
    // The same load runs twice, with and without compaction. Only the first run has a target; the
    // second shows what the file and the start would cost otherwise.
    const CJournalResult journal = JournalUnderTraffic(100000, true);
    std::printf("  %.1f s (%.0f sales/s); file after %.1f KB, largest %.1f KB (target: under 1 MB at this rate, not "
                "growing: %s); start on it %.1f ms\n",
                journal.seconds, 100000 / journal.seconds, journal.sizeAfter / 1024.0, journal.largest / 1024.0,
                Mark(journal.largest < 1024 * 1024), journal.startMs);
    const CJournalResult never = JournalUnderTraffic(100000, false);
    std::printf("  never compacted, the same sales leave %.1f MB, and the start on it takes %.1f ms\n",
                never.sizeAfter / (1024.0 * 1024.0), never.startMs);
}

}  // namespace

int main(int argc, char** argv) {
    // Every part by default; naming parts (journal crypto loop idle burst slow) runs only those.
    const std::vector<std::string> chosen(argv + 1, argv + argc);
    auto runs = [&chosen](const char* part) {
        return chosen.empty() || std::find(chosen.begin(), chosen.end(), part) != chosen.end();
    };
    CServerTestProcess& process = CServerTestProcess::Get();
    if (!process.privateNetwork) {
        std::fprintf(stderr, "no private network namespace: %s\n", process.reason.c_str());
        return 1;
    }
    // Thousands of sockets at once, in the server and in the stand-in.
    rlimit files{};
    // Raises the soft limit to the hard one before the fork, so the server child inherits it. If
    // the limit cannot be read or set, the run goes on with the old one.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Set before anything is printed. Line buffering lets each figure appear as soon as it is
    // ready, even when the output goes to a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Before the server child, which has a journal of its own.
    if (runs("journal")) ReportJournal();
    const double rsaSigns = runs("crypto") ? OpensslRsa1024SignRate() : 0;

    // The stand-in's certificate is verified against the system's bundle with
    // the test CA among it: a trust store of a real one's size.
    CTestPki pki(process.root);
    const std::string system = ReadFileText(kSystemBundle);
    // Must be written before the server starts. The newline between the two keeps the first line
    // of the test CA from joining the bundle's last line if that has no line end.
    WriteFileText(process.trustedCaFile, system + "\n" + ReadFileText(pki.CaFile()));
    int bundleCertificates = 0;
    // Moves on by one character after each match, so every certificate's opening line is counted
    // once; the closing lines do not contain the searched text.
    for (std::size_t at = 0; (at = system.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at)
        ++bundleCertificates;

    // Declared before the processor, so on every way out of main its destructor still ends and
    // reaps the child.
    CServerChild server;
    std::string error;
    double cryptoRate = 0;
    if (!server.Start(error, cryptoRate)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    CTestProcessor processor(pki.IssueServer("processor", {"localhost"}));
    // Leaves room for the slow part, where up to 2,000 posts are open at once.
    processor.SetBacklog(4096);
    processor.SetDefaultAnswer(Approval(0));
    if (!processor.Start(error)) {
        std::fprintf(stderr, "the processor stand-in did not start: %s\n", error.c_str());
        return 1;
    }
    const pid_t pid = server.Pid();

    // The rate is taken before and after the server's own measurement, so a
    // change in the machine's load between them evens out.
    if (runs("crypto")) ReportCrypto(cryptoRate, (rsaSigns + OpensslRsa1024SignRate()) / 2);
    // These parts run one after another against the same server process, so a memory figure can
    // include what an earlier part left behind. To see one part alone, name only that part.
    if (runs("loop")) ReportClosedLoops(pid, bundleCertificates);
    if (runs("idle")) ReportIdleSessions(pid);
    if (runs("burst")) ReportConnectBurst();
    if (runs("slow")) ReportSlowProcessor(pid, processor);

    processor.Stop();
    server.Stop();
    return 0;
}
