#include "foundation/helpers.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "foundation/logger.h"
#include "platform/shell_hooks.h"

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

namespace {

// The shared part of the amount and quantity rules: only digits, '.' and '-',
// one '.' only, and that '.' exactly `decimals` places before the end.
bool HasDecimalForm(const std::string& text, size_t decimals) {
    // The size test must come first, since the index is unsigned and would wrap for a short text.
    // For "1.50" with 2 decimals the point is expected at index 1.
    if (text.size() < decimals + 1 || text[text.size() - decimals - 1] != '.') return false;
    if (std::count(text.begin(), text.end(), '.') != 1) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return IsDigit(c) || c == '.' || c == '-'; });
}

void RemoveAll(std::string& text, char c) { text.erase(std::remove(text.begin(), text.end(), c), text.end()); }

}  // namespace

// The shortest form is ".50"; a text with a minus sign may have 8 characters at most, one without
// it 9.
bool IsValidAmount(const std::string& text) {
    if (text.size() < 3 || text.size() > 9) return false;
    if (text.find('-') != std::string::npos && text.size() > 8) return false;
    return HasDecimalForm(text, 2);
}

bool IsValidQuantity(const std::string& text) {
    if (text.size() < 4 || text.size() > 7) return false;
    return HasDecimalForm(text, 3);
}

// A text without a point is taken as cents: "1234" gives "12.34" and "5C" gives "-0.05", as a 'C'
// or '-' anywhere makes the result negative. With a point the text is in whole units: "12.5" is
// padded to "12.50". An empty text gives "0.00".
std::string FormatAmount(const std::string& cents) {
    std::string text = cents;
    RemoveAll(text, ' ');
    bool negative = false;
    if (text.find('C') != std::string::npos) {
        RemoveAll(text, 'C');
        negative = true;
    }
    if (text.find('-') != std::string::npos) {
        RemoveAll(text, '-');
        negative = true;
    }
    RemoveAll(text, '+');
    const size_t point = text.find('.');
    if (point != std::string::npos) {
        // Exactly two characters behind the first point: pad, or cut without rounding.
        const size_t wanted = point + 3;
        if (text.size() < wanted) text.append(wanted - text.size(), '0');
        else text.resize(wanted);
    }
    RemoveAll(text, '.');
    // At least three characters are needed so that a digit stands before the point inserted next.
    if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
    text.insert(text.size() - 2, 1, '.');
    if (negative) text.insert(0, 1, '-');
    return text;
}

// The flag only tells the receiver whether the body is encrypted; the body is copied as given, so
// a caller must encrypt it beforehand.
std::string BuildEnvelope(const std::string& body, bool encrypted) {
    std::string frame;
    frame.reserve(body.size() + 6);
    frame += kFieldSeparator;
    frame += encrypted ? '2' : '0';
    frame += "00";
    frame += kBodyStart;
    frame += body;
    frame += kMessageEnd;
    return frame;
}

std::string IntToStr(int value) { return std::to_string(value); }

// Tokens are numbered from 1. With ',' as separator, "a,,b" gives 1 "a", 2 "" and 3 "b", but "a,"
// gives only token 1, as an empty last token is not stored. GetToken returns an empty string for
// both cases.
bool SplitToMap(char separator, const std::string& text, CTokenMap& tokens) {
    tokens.clear();
    if (text.empty()) return false;
    std::string current;
    int number = 1;
    for (char c : text) {
        if (c == separator) {
            tokens[number++] = current;
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) tokens[number] = current;
    return true;
}

std::string GetToken(const CTokenMap& tokens, int n) {
    const auto it = tokens.find(n);
    return it == tokens.end() ? std::string() : it->second;
}

// A negative start becomes 0 without shortening the count. The range check is needed because
// substr throws for a start beyond the end.
std::string SafeMid(const std::string& text, int start, int count) {
    if (start < 0) start = 0;
    if (count <= 0 || static_cast<size_t>(start) >= text.size()) return std::string();
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

std::string MidFrom(const std::string& text, int start) {
    if (start < 0) start = 0;
    if (static_cast<size_t>(start) >= text.size()) return std::string();
    return text.substr(static_cast<size_t>(start));
}

std::string Left(const std::string& text, size_t count) { return text.substr(0, count); }

std::string Right(const std::string& text, size_t count) {
    return text.size() <= count ? text : text.substr(text.size() - count);
}

long long LeadingValue(const std::string& text) {
    long long value = 0;
    for (const char c : text) {
        if (!IsDigit(c)) break;
        const int digit = c - '0';
        // Tested before the multiplication, as signed overflow is undefined; a number too large
        // gives LLONG_MAX. "12ab" gives 12, and a text with no leading digit, such as "-5", gives
        // 0.
        if (value > (LLONG_MAX - digit) / 10) return LLONG_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// The pointer refers to the map's own entry, so it must not be used after that entry is erased or
// the map is gone.
const std::string* Find(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
}

int AppMessageBox(const std::string& text, unsigned type, unsigned helpId) {
    if (platform::IShellHooks* hooks = platform::GetShellHooks()) return hooks->MessageBox(text, type, helpId);
    const int answer = platform::HeadlessMessageBoxAnswer(type);
    GetLogger().Log("Message box (no window, answered %d): %s", answer, text.c_str());
    return answer;
}

std::string WithCause(const std::string& text, const std::string& cause) {
    if (cause.empty()) return text;
    return text + "\n\n" + cause;
}

// Without hooks this blocks with no time limit until an event ends the wait.
int WaitWithMessageLoop(const std::vector<platform::CEvent*>& events) {
    if (platform::IShellHooks* hooks = platform::GetShellHooks()) return hooks->WaitWithMessageLoop(events);
    return platform::CEvent::WaitAny(events, platform::kInfinite);
}
