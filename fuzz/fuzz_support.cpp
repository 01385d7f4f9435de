/*
 * Sets up the one process the fuzz targets run in and holds the checks that turn a broken rule
 * into an abort. FuzzInitialize rewrites the arguments first and then constructs the CFuzzProcess
 * singleton, whose session key and key block the request and reply helpers share. On the way in,
 * RequestTextFromInput turns raw bytes into a request, either as they stand or sealed with that
 * key. On the way out, CheckReplyFrame undoes the same cipher and checks the document, while the
 * masking checks look at text meant for the log. A failed check ends in FuzzFail, which does not
 * return.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/crypto_service.h"
#include "foundation/logger.h"
#include "server/client_session.h"
#include "server/cmd_response.h"
#include "server/request.h"
#include "support/capi_client.h"
#include "support/server_process.h"

// The search resumes behind the inserted text, so a replacement that contains the mark is not
// replaced again. The mark must not be empty: an empty one is found at every position, and the
// loop would not end.
void ReplaceAll(std::string& text, const std::string& mark, const std::string& with) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
}

namespace {

constexpr std::uint32_t kCalgRc4 = 0x6801;

// Control bytes as \xNN, so a report shows the frame as it was.
std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            out += escaped;
        }
    }
    return out;
}

// Tests the half-open range from..to, clipped to the text, so an empty range counts as masked. '='
// passes at any position, which lets a track's separator through.
bool AllMasked(const std::string& text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < text.size(); ++i)
        if (text[i] != 'X' && text[i] != '=') return false;
    return true;
}

// A card field's value as the masks must leave it.
bool ValueMasked(const std::string& key, const std::string& value) {
    // The size test comes first because size() - 4 would wrap around for a shorter value. Of a
    // 16-character value, the first 12 must be masked.
    if (key == "AcctNo") return value.size() <= 4 || AllMasked(value, 0, value.size() - 4);
    if (key == "Track2") {
        const std::size_t equals = value.find('=');
        if (equals == std::string::npos) return value.size() <= 4 || AllMasked(value, 0, value.size() - 4);
        // With a separator, the clear characters are the four before it: for
        // XXXXXXXXXXXX1234=XXXX, equals is 16, so positions 0 to 11 and everything from 16 on must
        // be masked.
        return (equals <= 4 || AllMasked(value, 0, equals - 4)) && AllMasked(value, equals, value.size());
    }
    return AllMasked(value, 0, value.size());
}

const char* const kCardKeys[] = {"Track2", "AcctNo", "ExpDate", "CVVData"};

}  // namespace

CFuzzProcess::CFuzzProcess() {
    CServerTestProcess& process = CServerTestProcess::Get();
    privateNetwork = process.privateNetwork;
    // Nothing is logged to disk: every input would grow the day's file.
    ::rmdir((process.root + "/VORNIC_LOGS").c_str());
    process.WriteParameters("localhost", false, "");
    if (!process.StartCrypto()) {
        std::fprintf(stderr, "the crypto service does not start\n");
        std::abort();
    }
    sessionKey.assign(16, 0);
    // Gives 0x30, 0x37, 0x3E and so on up to 0x99 for i = 15. A fixed key means a saved input
    // seals to the same ciphertext in the next run; only the key block differs.
    for (std::size_t i = 0; i < sessionKey.size(); ++i) sessionKey[i] = static_cast<std::uint8_t>(0x30 + 7 * i);
    const CPosCryptoClient client = CPosCryptoClient::FromPublicKeyText(g_crypto.GetPublicKeyText());
    keyBlockHex = ToHex(client.MakeSimpleBlob(kCalgRc4, sessionKey));
}

CFuzzProcess& CFuzzProcess::Get() {
    static CFuzzProcess* process = new CFuzzProcess;
    return *process;
}

std::string CFuzzProcess::WithKeyBlock(std::string text) const {
    ReplaceAll(text, FUZZ_KEY_BLOCK_MARK, "\x11" + keyBlockHex + "\x12");
    return text;
}

std::string CFuzzProcess::SealedRequest(const std::string& trace, const std::string& payload) const {
    const std::string cipher = ToHex(Rc4(sessionKey, std::vector<std::uint8_t>(payload.begin(), payload.end())));
    // The literal is split after \x1C because a hex escape takes in all hex digits that follow it,
    // and would swallow the "200".
    return trace + "\x1C" "200\x02" + cipher + "\x11" + keyBlockHex + "\x12";
}

std::string CFuzzProcess::DecryptHex(const std::string& hex) const {
    // RC4 is its own inverse, so the call that seals a payload also opens it. The key stream
    // starts anew with each call, so the hex must be a whole message, not a later piece of one.
    const std::vector<std::uint8_t> plain = Rc4(sessionKey, FromHex(hex));
    return std::string(plain.begin(), plain.end());
}

CAlarmShield::CAlarmShield() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // Changes the mask of the calling thread only and keeps the earlier one. A new thread inherits
    // its creator's mask, which is how threads made from now on block the signal too.
    pthread_sigmask(SIG_BLOCK, &alarm, &m_previous);
}

// Restores the saved mask instead of unblocking SIGALRM, so an inner shield that ends leaves an
// outer one in force. It must run on the thread that built the shield.
CAlarmShield::~CAlarmShield() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }

void RunShielded(const std::function<void()>& work) {
    std::thread worker;
    {
        // Covers only the creation of the worker. The shield is gone before the join, so the
        // waiting caller can still take the alarm when the work hangs.
        const CAlarmShield shield;
        worker = std::thread(work);
    }
    worker.join();
}

void FuzzInitialize(int* argc, char*** argv, LeakCheck leaks) {
    char here[4096];
    // Read before CFuzzProcess::Get() below, after which the working directory is another one and
    // relative paths would have lost their base.
    const std::string start = ::getcwd(here, sizeof here) != nullptr ? here : ".";
    auto absolute = [&start](const std::string& path) { return path.empty() || path[0] == '/' ? path : start + "/" + path; };
    // Kept for the life of the process: the fuzzer reads them later.
    static std::vector<std::string>* args = new std::vector<std::string>;
    bool artifactPrefix = false;
    bool leakFlag = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        const std::size_t equals = arg.find('=');
        if (i == 0) {
        } else if (arg[0] != '-') {
            arg = absolute(arg);
        } else if (equals != std::string::npos) {
            const std::string flag = arg.substr(0, equals + 1);
            for (const char* pathFlag : {"-dict=", "-artifact_prefix=", "-exact_artifact_path=", "-features_dir=",
                                         "-merge_control_file=", "-seed_inputs="}) {
                // Started in /work, -dict=words.txt becomes -dict=/work/words.txt; an empty or
                // already absolute path stays as it is.
                if (flag == pathFlag) arg = flag + absolute(arg.substr(equals + 1));
            }
            artifactPrefix = artifactPrefix || flag == "-artifact_prefix=" || flag == "-exact_artifact_path=";
            leakFlag = leakFlag || flag == "-detect_leaks=";
        }
        args->push_back(arg);
    }
    if (!artifactPrefix) args->push_back("-artifact_prefix=" + start + "/");
    if (!leakFlag && leaks == LeakCheck::AtExit) args->push_back("-detect_leaks=0");
    static std::vector<char*>* pointers = new std::vector<char*>;
    // The pointers are taken only after the last push_back, since growing args may move its
    // strings and leave earlier pointers dangling. The closing null is not counted in argc.
    for (std::string& arg : *args) pointers->push_back(arg.data());
    pointers->push_back(nullptr);
    *argc = static_cast<int>(args->size());
    *argv = pointers->data();
    // The log thread is made here.
    const CAlarmShield shield;
    CFuzzProcess::Get();
}

void FuzzFail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n==== check failed: %s\n%s\n", what, Printable(detail).c_str());
    std::fflush(stderr);
    std::abort();
}

std::string AsCText(const std::uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    return std::string(text, strnlen(text, size));
}

bool RequestTextFromInput(const std::uint8_t* data, std::size_t size, std::string& text) {
    if (size == 0 || size > SESSION_MAX_MESSAGE) return false;
    const CFuzzProcess& process = CFuzzProcess::Get();
    const std::string rest = AsCText(data + 1, size - 1);
    // Tested before sealing, so an odd input with a 0x03 in its payload is refused too, although
    // the hex would have hidden it.
    if (rest.find('\x03') != std::string::npos) return false;
    if (data[0] % 2 == 0) {
        text = process.WithKeyBlock(rest);
        return true;
    }
    const std::size_t separator = rest.find('\x1C');
    if (separator == std::string::npos) return false;
    // Only the first 0x1C divides the input. From T1 0x1C A=1 0x1C B=2 the trace is T1, and the
    // payload keeps its own 0x1C between A=1 and B=2.
    text = process.SealedRequest(rest.substr(0, separator), rest.substr(separator + 1));
    return true;
}

bool IsUpperHex(const std::string& text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return text.size() % 2 == 0;
}

void CheckReplyDocument(const std::string& document) {
    FuzzCheck(document.rfind(RSTREAM_HEAD, 0) == 0, "a reply document starts with the RStream head", document);
    // sizeof counts the closing NUL, hence the - 1 below. The size test keeps that subtraction
    // from wrapping on a short document.
    FuzzCheck(document.size() >= sizeof RSTREAM_TAIL &&
                  document.compare(document.size() - (sizeof RSTREAM_TAIL - 1), std::string::npos, RSTREAM_TAIL) == 0,
              "a reply document ends with the RStream tail", document);
    const std::size_t status = document.find("\t<CmdResponse>\r\n");
    FuzzCheck(status != std::string::npos, "a reply document holds its status element", document);
    const std::size_t code = document.find("<TVKXReturnCode>", status);
    // The opening tag is 16 characters long, so 22 steps over it and a six-character code; the 17
    // characters of the closing tag must begin exactly there.
    FuzzCheck(code != std::string::npos && document.compare(code + 22, 17, "</TVKXReturnCode>") == 0,
              "the return code has six characters", document);
}

std::string CheckReplyFrame(const std::string& frame) {
    FuzzCheck(frame.size() >= 6, "a reply frame has its six framing bytes", frame);
    FuzzCheck(frame[0] == '\x1C' && (frame[1] == '0' || frame[1] == '2') && frame.compare(2, 2, "00") == 0 &&
                  frame[4] == '\x02' && frame.back() == '\x03',
              "a reply frame starts 0x1C mode \"00\" 0x02 and ends 0x03", frame);
    const std::string body = frame.substr(5, frame.size() - 6);
    // The client's trace comes back as it was sent, separators and all; only
    // the 0x03 ends a frame.
    FuzzCheck(body.find('\x03') == std::string::npos, "a reply is one frame: no 0x03 inside its body", frame);
    std::string document = body;
    if (frame[1] == '2') {
        FuzzCheck(!body.empty() && IsUpperHex(body), "an encrypted reply body is upper-case hex", frame);
        document = CFuzzProcess::Get().DecryptHex(body);
    }
    CheckReplyDocument(document);
    return document;
}

void CheckAccountNotShown(const CRequest& request, const std::string& document) {
    // Card numbers only: digits, so that no match can run across markup.
    const std::string& account = request.m_strAccount;
    if (account.size() < 12 || account.find_first_not_of("0123456789") != std::string::npos) return;
    // Fields the reply echoes as they came may hold the same digits.
    for (const std::string* echoed :
         {&request.m_strUserTraceData, &request.m_strMerchantID, &request.m_strTerminalID, &request.m_strOperatorID,
          &request.m_strMemo, &request.m_strInvoiceNo, &request.m_strRefNo, &request.m_strAuthCode,
          &request.m_strVoucherNo, &request.m_strApprovalNumber, &request.m_strTransactionID,
          &request.m_strCVVResult, &request.m_strAVSResult, &request.m_strBalance, &request.m_strResultMessage,
          &request.m_strBatchMessage, &request.m_strNetBatchTotal})
        if (echoed->find(account) != std::string::npos) return;
    FuzzCheck(document.find(account) == std::string::npos, "a reply shows the account number masked only",
              "account " + account + " in: " + document);
}

void CheckNoKeyBlock(const std::string& text, const char* where) {
    FuzzCheck(text.find(CFuzzProcess::Get().keyBlockHex) == std::string::npos, where,
              "the session's key block is in: " + text);
}

void CheckCardFieldsMasked(const std::string& text, const char* where) {
    for (const char* key : kCardKeys) {
        const std::string marker = std::string(key) + "=";
        for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) {
            const std::size_t from = at + marker.size();
            std::size_t to = text.find('\x1C', from);
            // A field with no 0x1C behind it runs to the end of the text, so any words that follow
            // count as its value and must be masked as well.
            if (to == std::string::npos) to = text.size();
            FuzzCheck(ValueMasked(key, text.substr(from, to - from)), where,
                      std::string("unmasked ") + key + " in: " + text);
        }
    }
}

std::string LoggedReply(const std::string& frame) {
    // Card fields are masked first, then MaskLogLine changes the whole line in place. Keep this in
    // step with the session's own line, or the check tests text that is not what gets logged.
    std::string line = "[" + CClientSession::MaskCardFields(frame) + "] sent to 127.0.0.1:0005";
    MaskLogLine(line);
    return line;
}

void CheckLoggedReplyHoldsNoKeyBlock(const std::string& frame) {
    const std::string& block = CFuzzProcess::Get().keyBlockHex;
    const std::string logged = LoggedReply(frame);
    if (logged.find(block) == std::string::npos) return;
    FuzzFail("a reply as the log shows it holds no key block", logged);
}

// Keeps a stack of open names. For the tags a x="1", b/ and /a, the first pushes a without its
// attribute, the second is skipped as self-closing, and the third pops a, leaving the stack empty
// as required.
void CheckTagsNest(const std::string& document, const char* where) {
    std::vector<std::string> open;
    for (std::size_t at = document.find('<'); at != std::string::npos; at = document.find('<', at + 1)) {
        const std::size_t end = document.find('>', at);
        FuzzCheck(end != std::string::npos, where, "a tag without its end: " + document);
        const std::string tag = document.substr(at + 1, end - at - 1);
        FuzzCheck(!tag.empty() && tag.find('<') == std::string::npos, where, "a broken tag: " + document);
        if (tag[0] == '/') {
            FuzzCheck(!open.empty() && open.back() == tag.substr(1), where, "tags out of order: " + document);
            open.pop_back();
        } else if (tag[0] != '?' && tag.back() != '/') {
            open.push_back(tag.substr(0, tag.find(' ')));
        }
        at = end;
    }
    FuzzCheck(open.empty(), where, "a tag left open: " + document);
}

std::string ApprovalAnswer() {
    return "<Response><ResponseCode>0</ResponseCode><ResultMessage>APPROVED</ResultMessage>"
           "<TransactionID>000123456789</TransactionID><ApprovalNumber>654321</ApprovalNumber>"
           "<AVSResponseCode>Y</AVSResponseCode><CVVResponseCode>M</CVVResponseCode>"
           "<FoodStampBalanceAmount>12.34</FoodStampBalanceAmount>"
           "<CashBenefitBalanceAmount>56.78</CashBenefitBalanceAmount>"
           "<ProcessedAmount>1000.00</ProcessedAmount></Response>";
}
