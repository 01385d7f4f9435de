#pragma once
// A point-of-sale test client of our own: connects to the listener, reads
// the greeting, answers the challenge with the login key made from the
// test's key material, hands over its session key as a SIMPLEBLOB for the
// server's public key, sends encrypted requests and decrypts the replies.
// Written apart from the server's crypto code (over capi_client), so the two
// check each other.

#include <cstdint>
#include <string>
#include <vector>

// One frame from the server: 0x1C, mode, "00", 0x02, body, 0x03.
struct CPosFrame {
    char mode = 0;      // '0' clear, '2' encrypted
    std::string body;   // as sent (hex for an encrypted one)
    std::string text;   // the clear document (decrypted for an encrypted frame)

    // The value of the first <element>, or "" when absent.
    std::string Field(const std::string& element) const;
    int Code() const;  // TVKXReturnCode
    std::string Status() const { return Field("CmdStatus"); }
    std::string Text() const { return Field("TextResponse"); }
};

// The deployment secrets the server and its clients share.
struct CPosSecrets {
    std::string loginMaterialHex;
    std::string installMaterialHex;
    int evenAddend = 0;
    int oddAddend = 0;
    // The "Secrets" file's text for the server.
    std::string FileText() const;
    // Shifted material, MD5: the 16 bytes are the RC4 login key.
    std::vector<std::uint8_t> LoginKey() const;
};

class CPosClient {
public:
    explicit CPosClient(const CPosSecrets& secrets);
    ~CPosClient();
    CPosClient(const CPosClient&) = delete;
    CPosClient& operator=(const CPosClient&) = delete;

    // Before the login: the session key is 3DES, as some clients' is,
    // instead of RC4.
    void UseTripleDesSessionKey() { m_bTripleDes = true; }

    bool Connect(std::uint16_t port, std::string& error);
    void Close();
    // Stops sending; the server sees the peer close.
    void ShutdownBoth();
    // Stops sending only: what the server still sends can be read.
    void EndSending();

    bool SendRaw(const std::string& bytes);
    // The next frame within the time-out; false on time-out or close.
    bool ReadFrame(CPosFrame& frame, int timeoutMs = 10000);
    // True when the server closes the connection within the time-out.
    bool WaitForClose(int timeoutMs);

    // The greeting: keeps the public key text and the challenge.
    bool ReadGreeting(CPosFrame& greeting, int timeoutMs = 10000);
    const std::string& PublicKeyText() const { return m_publicKeyText; }
    const std::vector<std::uint8_t>& Challenge() const { return m_challenge; }

    // The challenge encrypted with the login key, as 32 upper-case hex digits.
    std::string ChallengeAnswerHex() const;
    // The session key's SIMPLEBLOB for the server's public key, in hex; made
    // once per client.
    const std::string& KeyBlockHex();
    // What the server's proof must be: the key block encrypted with the login key.
    std::string ExpectedProofHex();
    // 0x1E answer 0x1F 0x11 key block 0x12 password 0x03.
    std::string LoginReply(const std::string& password);

    // Greeting, login reply, result; true when the result is 2000 with the
    // right proof.
    bool Login(const std::string& password, CPosFrame* result = nullptr);

    // trace 0x1C "200" 0x02 payload-hex 0x11 key block 0x12 0x03.
    std::string EncryptedRequest(const std::string& trace, const std::string& payload);
    // trace 0x1C "A00" 0x02 0x03: cancels this client's queued entries.
    static std::string AbortRequest(const std::string& trace);
    // With the session key (RC4 from the start of its stream, or 3DES).
    std::string DecryptBody(const std::string& hex) const;

private:
    CPosSecrets m_secrets;
    int m_socket = -1;
    std::string m_pending;
    std::string m_publicKeyText;
    std::vector<std::uint8_t> m_challenge;
    std::vector<std::uint8_t> m_sessionKey;
    std::string m_keyBlockHex;
    bool m_bTripleDes = false;
};
