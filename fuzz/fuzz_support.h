#pragma once
// What the fuzz targets share: one process arranged as the server's test
// programs arrange theirs (own network, temporary directories, secrets,
// parameters, the crypto service started), a point-of-sale session key
// wrapped for the server's exchange key, and the checks that hold for every
// input beyond "no crash".

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// In an input, these stand for what the fuzzer cannot know: the key block and
// the challenge answer of this run (the server's key pair and challenge are
// made afresh by every run).
inline const std::string FUZZ_KEY_BLOCK_MARK = "\x11*\x12";
inline const std::string FUZZ_ANSWER_MARK = "\x1E*\x1F";

// For LLVMFuzzerInitialize: arranges the process, which then works in a
// temporary directory of its own, and makes the paths among the fuzzer's
// arguments absolute (and crash files go to the directory it was started
// in), so that they still name what the caller meant.
//
// A target whose inputs end threads (a session, a post) checks for leaks at
// exit only: right after an input the ended thread may still be giving back
// the crypto library's per-thread state, which a check then would take for
// a leak. A leak that grows with the inputs is still reported at exit.
enum class LeakCheck { PerInput, AtExit };
void FuzzInitialize(int* argc, char*** argv, LeakCheck leaks = LeakCheck::PerInput);

// The fuzzer's time-out alarm (SIGALRM) interrupts the blocking call of
// whichever thread it lands on. Threads made while a shield stands block it,
// so only the fuzzer's own thread, waiting for them, ever takes it.
class CAlarmShield {
public:
    CAlarmShield();
    ~CAlarmShield();
    CAlarmShield(const CAlarmShield&) = delete;
    CAlarmShield& operator=(const CAlarmShield&) = delete;

private:
    sigset_t m_previous;
};

// Runs the work on a shielded thread and waits for it.
void RunShielded(const std::function<void()>& work);

struct CFuzzProcess {
    bool privateNetwork = false;
    std::vector<std::uint8_t> sessionKey;  // RC4, 16 bytes, fixed
    std::string keyBlockHex;               // its SIMPLEBLOB for the server's key, in hex

    // Arranged once, at the first call (from LLVMFuzzerInitialize, before any thread).
    static CFuzzProcess& Get();

    // Every mark of the key block replaced by the real one.
    std::string WithKeyBlock(std::string text) const;
    // trace 0x1C "200" 0x02 hex(RC4(payload)) 0x11 key block 0x12, as the clients send it.
    std::string SealedRequest(const std::string& trace, const std::string& payload) const;
    std::string DecryptHex(const std::string& hex) const;

private:
    CFuzzProcess();
};

// Reports the broken property with the text that shows it and aborts, so the
// fuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* what, const std::string& detail);
inline void FuzzCheck(bool ok, const char* what, const std::string& detail = std::string()) {
    if (!ok) FuzzFail(what, detail);
}

// Every mark in the text replaced, left to right.
void ReplaceAll(std::string& text, const std::string& mark, const std::string& with);

// The input as text, as the session hands a request on: up to the first NUL.
std::string AsCText(const std::uint8_t* data, std::size_t size);

// A request text as the session hands it on, from an input whose first byte
// chooses how the rest is used:
//   even  the request text as the session cuts it from the wire; "\x11*\x12"
//         stands for this run's key block
//   odd   trace 0x1C payload: the payload is sealed with the session key
//         into a well-formed envelope, so mutations reach the parse
// False for an input that no session would hand on (one holding a 0x03,
// which ends a request, or longer than a request can be).
bool RequestTextFromInput(const std::uint8_t* data, std::size_t size, std::string& text);

bool IsUpperHex(const std::string& text);

// A reply to a client is exactly one frame: 0x1C, '0' or '2', "00", 0x02, a
// body without 0x03, 0x03. Returns the document: the body, decrypted
// with the session key for an encrypted frame; an RStream document with one
// status element.
std::string CheckReplyFrame(const std::string& frame);
void CheckReplyDocument(const std::string& document);

// Every card field in a text that may reach the log shows at most its last
// four characters (a track also its '='); everything else of it is 'X'.
void CheckCardFieldsMasked(const std::string& text, const char* where);
class CRequest;
// The reply document does not show the record's card number (unless the
// client or the processor sent the same digits in a field the reply echoes).
void CheckAccountNotShown(const CRequest& request, const std::string& document);

// This run's key block is not in the text.
void CheckNoKeyBlock(const std::string& text, const char* where);

// The line the session logs for a reply it sends, as it reaches the file.
std::string LoggedReply(const std::string& frame);
void CheckLoggedReplyHoldsNoKeyBlock(const std::string& frame);

// The processor document holds the client's values escaped: its tags nest
// and close in order, so no client text became markup.
void CheckTagsNest(const std::string& document, const char* where);

// The approval the processor stand-ins answer with: every reply element.
std::string ApprovalAnswer();
