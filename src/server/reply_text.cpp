/*
 * Reads tagged text into a name-to-value map, and strips or masks text that holds control bytes or
 * card data. MaskSecretFields works on a copy: CutKeyMaterial goes over it first, then each listed
 * key is searched for and MaskValue covers its value in place. No function here keeps state
 * between calls.
 */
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

void MaskValue(std::string& text, std::size_t from, std::size_t to, const char* key) {
    const std::string value = text.substr(from, to - from);
    // Starts fully covered and copies back only what may show, so a key without a branch below
    // stays all X.
    std::string masked(value.size(), 'X');
    if (std::strcmp(key, KEY_TRACK2) == 0) {
        const std::size_t equals = value.find('=');
        if (equals == std::string::npos) {
            const std::size_t keep = value.size() < 4 ? value.size() : 4;
            masked.replace(value.size() - keep, keep, value, value.size() - keep, keep);
        } else {
            // Keeps up to four characters before the first '=': 12345678=9912 becomes
            // XXXX5678=XXXX.
            const std::size_t keepFrom = equals < 4 ? 0 : equals - 4;
            masked.replace(keepFrom, equals - keepFrom, value, keepFrom, equals - keepFrom);
            for (std::size_t i = equals; i < value.size(); ++i)
                if (value[i] == '=') masked[i] = '=';
        }
    } else if (std::strcmp(key, KEY_ACCT_NO) == 0) {
        const std::size_t keep = value.size() < 4 ? value.size() : 4;
        masked.replace(value.size() - keep, keep, value, value.size() - keep, keep);
    }
    text.replace(from, to - from, masked);
}

}  // namespace

std::string MaskSecretFields(const std::string& text) {
    std::string out = text;
    CutKeyMaterial(out);
    for (const char* key : {KEY_TRACK2, KEY_ACCT_NO, KEY_EXP_DATE, KEY_CVV_DATA, KEY_PIN_BLOCK, KEY_DERVD_KEY,
                            KEY_FLEET_PIN_BLOCK, KEY_FLEET_DERVD_KEY}) {
        const std::string marker = std::string(key) + "=";
        // The mask is as long as the value, so positions stay valid while the search moves on. The
        // match is plain text, so a longer name ending in the key is masked too.
        for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + marker.size())) {
            const std::size_t from = at + marker.size();
            std::size_t to = out.find(kFieldSeparator, from);
            // The last field has no separator after it and runs to the end of the text.
            if (to == std::string::npos) to = out.size();
            MaskValue(out, from, to, key);
        }
    }
    return out;
}
