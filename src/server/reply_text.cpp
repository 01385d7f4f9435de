#include "server/reply_text.h"

#include <cstring>

#include "foundation/helpers.h"
#include "foundation/logger.h"
#include "foundation/shared_constants.h"

// Goes through the text once, byte by byte, and stores leaves only: <A><B>1</B><C>2</C></A> gives
// B=1 and C=2, nothing for A. A repeated name keeps its last value, and entity references stay
// undecoded.
bool ParseFlatXml(const std::string& text, CElementMap& out, bool clearFirst) {
    if (clearFirst) out.clear();
    std::string name;
    std::string value;
    bool inName = false;   // between '<' and '>'
    bool inValue = false;  // after a start tag's '>'
    bool afterLt = false;  // the byte before was '<'
    for (const char c : text) {
        if (afterLt) {
            afterLt = false;
            if (c == '/') {
                // An end tag: text read since the last start tag belongs to a
                // leaf; an element with children stored nothing of its own.
                if (inValue) out[name] = value;
                // With both flags off, the rest of the end tag, its name and '>', is passed over
                // until the next '<'.
                if (inName || inValue) {
                    name.clear();
                    value.clear();
                    inName = false;
                    inValue = false;
                }
                continue;
            }
            if (inValue) {
                // A start tag after text: what was read was no leaf's text.
                name.clear();
                value.clear();
                inValue = false;
                inName = true;
            }
        }
        if (c == '<') {
            // Inside a value this may be a child's start or the end tag, so name and value are
            // kept until the next byte decides.
            if (!inValue) inName = true;
            afterLt = true;
        } else if (c == '>' && inName) {
            inName = false;
            inValue = true;
        } else if (inName) {
            name += c;
        } else if (inValue) {
            value += c;
        }
    }
    return true;
}

std::string StripControlChars(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Tabs, line breaks and the bytes of non-ASCII UTF-8 characters fall outside this range
        // and are dropped with nothing in their place.
        if (b >= 0x1A && b <= 0x7F) kept += c;
    }
    return kept;
}

std::string MaskAccountNumber(const std::string& account) {
    // Four characters or fewer come back unmasked; 1234567890 becomes XXXXXX7890.
    if (account.size() <= 4) return account;
    return std::string(account.size() - 4, 'X') + account.substr(account.size() - 4);
}

std::string MaskExpDate(const std::string& expDate) { return std::string(expDate.size(), 'X'); }

namespace {

// An account number as the card rules read one: 12 to 19 digits and nothing
// else. Only such a value keeps its last four in the log.
bool LooksLikeAccount(const std::string& text) {
    if (text.size() < 12 || text.size() > 19) return false;
    for (const char c : text)
        if (!IsDigit(c)) return false;
    return true;
}

// Masks the value that starts at `from` through the field's end. A field
// that had a run cut out of it keeps nothing: its value is not the one the
// card rules read, so its last four could be any four of it.
void MaskValue(std::string& field, std::size_t from, const char* key, bool runCut) {
    const std::string value = field.substr(from);
    std::string masked(value.size(), 'X');
    if (!runCut && std::strcmp(key, KEY_TRACK2) == 0) {
        // The account is the part before the first '='.
        const std::size_t equals = value.find('=');
        const std::size_t accountEnd = equals == std::string::npos ? value.size() : equals;
        if (LooksLikeAccount(value.substr(0, accountEnd))) {
            masked.replace(accountEnd - 4, 4, value, accountEnd - 4, 4);
            for (std::size_t i = accountEnd; i < value.size(); ++i)
                if (value[i] == '=') masked[i] = '=';
        }
    } else if (!runCut && std::strcmp(key, KEY_ACCT_NO) == 0 && LooksLikeAccount(value)) {
        masked.replace(value.size() - 4, 4, value, value.size() - 4, 4);
    }
    field.replace(from, std::string::npos, masked);
}

}  // namespace

namespace {

constexpr const char* kProtectedKeys[] = {KEY_TRACK2,    KEY_ACCT_NO,   KEY_EXP_DATE,        KEY_CVV_DATA,
                                          KEY_PIN_BLOCK, KEY_DERVD_KEY, KEY_FLEET_PIN_BLOCK, KEY_FLEET_DERVD_KEY};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the value of a key written at `at` starts: the key in any letter
// case, any blanks, then '='. npos when no such key stands there.
std::size_t ValueAfterKey(const std::string& field, std::size_t at, const char* key) {
    std::size_t i = at;
    for (const char* k = key; *k != '\0'; ++k, ++i)
        if (i >= field.size() || Lower(field[i]) != Lower(*k)) return std::string::npos;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    return i < field.size() && field[i] == '=' ? i + 1 : std::string::npos;
}

// One field of the text: its runs cut (one left open ends with the field),
// then every protected key in it masked through the field's end.
void MaskField(std::string& field) {
    const std::size_t before = field.size();
    CutKeyMaterial(field);
    const bool runCut = field.size() != before;
    for (const char* key : kProtectedKeys) {
        for (std::size_t at = 0; at < field.size(); ++at) {
            const std::size_t from = ValueAfterKey(field, at, key);
            if (from == std::string::npos) continue;
            MaskValue(field, from, key, runCut);
            at = from;
        }
    }
}

bool IsKeptMark(char c) {
    return c == kBodyStart || c == kMessageEnd || c == kFieldSeparator || c == kKeyBlockStart || c == kKeyBlockEnd ||
           c == kChallengeStart || c == kChallengeEnd;
}

// Bytes from 0x80 up too: a reader that splits lines the Unicode way breaks
// them at NEL, U+2028, U+2029 and the C1 controls.
bool IsEscaped(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return (b < 0x20 || b >= 0x7F) && !IsKeptMark(c);
}

// The braces close the escape: its last digit never joins the text after it
// (a 0x0A before "cctNo=" must not read "AcctNo=", nor a digit run go on).
void AppendEscaped(std::string& out, char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const unsigned char b = static_cast<unsigned char>(c);
    out += "\\x{";
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
    out += '}';
}

// The document's own layout between two tags: line ends, indentation, and
// the frame's marks before and after the document.
bool IsLayoutOnly(const std::string& text, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (text[i] != '\r' && text[i] != '\n' && text[i] != '\t' && !IsKeptMark(text[i])) return false;
    return true;
}

}  // namespace

std::string MaskSecretFields(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(kFieldSeparator, start);
        std::string field = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        MaskField(field);
        out += field;
        if (end == std::string::npos) break;
        out += kFieldSeparator;
        start = end + 1;
    }
    return out;
}

std::string EscapeControlBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (IsEscaped(c)) AppendEscaped(out, c);
        else out += c;
    }
    return out;
}

std::string EscapeControlBytesInDocument(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // A tag runs from '<' to '>'; the text between two tags is kept
        // as it is only when it is nothing but the document's own layout.
        const bool tag = text[at] == '<';
        std::size_t end = tag ? text.find('>', at) : text.find('<', at);
        end = end == std::string::npos ? text.size() : end + (tag ? 1 : 0);
        if (!tag && IsLayoutOnly(text, at, end)) {
            out.append(text, at, end - at);
        } else {
            for (std::size_t i = at; i < end; ++i) {
                if (IsEscaped(text[i])) AppendEscaped(out, text[i]);
                else out += text[i];
            }
        }
        at = end;
    }
    return out;
}
