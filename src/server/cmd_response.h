#pragma once
// The status part of every reply to a client: who answered, the six-digit
// result code, the status word, a text and the client's own trace text.
// Point-of-sale programs parse these lines byte for byte: CRLF line ends,
// TAB indentation, values as given (no escaping, no trimming).

#include <string>

class CCmdResponse {
public:
    CCmdResponse();
    virtual ~CCmdResponse();

    // The whole RStream document holding only the CmdResponse element.
    std::string BuildDocument(int code, const std::string& status, const std::string& text,
                              const std::string& trace);
    // The CmdResponse element alone, for a longer reply.
    std::string BuildFragment(int code, const std::string& status, const std::string& text,
                              const std::string& trace);

    // "A" Approved, "D" Declined, "S" Success; any other text is an error.
    static std::string StatusWord(const std::string& status);

    std::string m_strOrigin;
    std::string m_strCode;
    std::string m_strStatus;
    std::string m_strText;
    std::string m_strTrace;

private:
    void Fill(int code, const std::string& status, const std::string& text, const std::string& trace);
    std::string Fragment() const;
};

// The first two and the last line of every client reply document.
inline constexpr char RSTREAM_HEAD[] = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";
inline constexpr char RSTREAM_TAIL[] = "</RStream>\r\n";
