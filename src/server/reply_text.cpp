#include "server/reply_text.h"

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
        if (b >= 0x1A && b <= 0x7F) kept += c;
    }
    return kept;
}

std::string MaskAccountNumber(const std::string& account) {
    if (account.size() <= 4) return account;
    return std::string(account.size() - 4, 'X') + account.substr(account.size() - 4);
}

std::string MaskExpDate(const std::string& expDate) { return std::string(expDate.size(), 'X'); }
