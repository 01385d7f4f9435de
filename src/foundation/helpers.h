#pragma once
// Small shared helpers: amounts, the client frame, text splitting, and the
// window-side message box and wait.

#include <map>
#include <string>
#include <vector>

#include "platform/event.h"

// Amount as the client sends it: two decimals, at most 9 characters.
bool IsValidAmount(const std::string& text);
// Quantity or unit cost of a line item: three decimals, 4 to 7 characters.
bool IsValidQuantity(const std::string& text);
// Whole cents as text to the two-decimal form ("1250" -> "12.50").
std::string FormatAmount(const std::string& cents);

// The client frame's bytes, both ways. A frame is the client's trace, the
// separator, the mode character and two more, the body start, the body and
// the message end; inside a body the separator also splits the key=value
// fields. A request carries its session key between the key-block bytes; the
// login exchange carries challenge data between the challenge bytes.
inline constexpr char kFieldSeparator = '\x1C';
inline constexpr char kBodyStart = '\x02';
inline constexpr char kMessageEnd = '\x03';
inline constexpr char kKeyBlockStart = '\x11';
inline constexpr char kKeyBlockEnd = '\x12';
inline constexpr char kChallengeStart = '\x1E';
inline constexpr char kChallengeEnd = '\x1F';

// One server-to-client frame: 0x1C, '2' or '0', "00", 0x02, body, 0x03.
std::string BuildEnvelope(const std::string& body, bool encrypted);

std::string IntToStr(int value);

using CTokenMap = std::map<int, std::string>;
// Tokens numbered from 1; an empty last token is not stored. False for an
// empty text.
bool SplitToMap(char separator, const std::string& text, CTokenMap& tokens);
std::string GetToken(const CTokenMap& tokens, int n);
std::string SafeMid(const std::string& text, int start, int count);
std::string MidFrom(const std::string& text, int start);
// The first or last `count` characters; the whole text when it is shorter.
std::string Left(const std::string& text, size_t count);
std::string Right(const std::string& text, size_t count);

// '0' to '9' only, whatever the locale: no other byte is a digit.
bool IsDigit(char c);
// The number the leading decimal digits make, 0 when the text does not start
// with one; no sign, no blanks, no point: reading stops at the first other
// character. Saturates at LLONG_MAX rather than wrapping.
long long LeadingValue(const std::string& text);

// The value stored under a key (a payload field, a reply element), or null
// when the map does not hold it.
const std::string* Find(const std::map<std::string, std::string>& values, const std::string& key);

class CStateFlag {
public:
    virtual ~CStateFlag() = default;
    bool m_bState = false;
};

// Modal message box through the shell; without a shell it is logged and
// answers the headless default. Returns the button pressed.
int AppMessageBox(const std::string& text, unsigned type = 0, unsigned helpId = 0);

// A box's own text first, then a blank line and what caused it (which file or
// setting, the system's error), so the operator reads the fix where the box
// is; an empty cause leaves the text alone.
std::string WithCause(const std::string& text, const std::string& cause);

// The window thread's wait for one of the events while the window keeps
// working: the index of the event, or -1 when the application quits.
int WaitWithMessageLoop(const std::vector<platform::CEvent*>& events);
