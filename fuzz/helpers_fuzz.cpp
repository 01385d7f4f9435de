// The small text helpers that client and processor bytes pass through: the
// amount and quantity rules, the amount formats, the hex converters, the
// token splitter and the substring helpers, each against its stated rule.
//
// The first byte chooses the helper; the rest is its text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/crypto_service.h"
#include "foundation/helpers.h"
#include "fuzz_support.h"
#include "server/request.h"

namespace {

// An empty text counts as all digits, so a caller that needs at least one must test for that
// itself.
bool AllDigits(const std::string& text) { return text.find_first_not_of("0123456789") == std::string::npos; }

void Amounts(const std::string& text) {
    const bool amount = IsValidAmount(text);
    const bool quantity = IsValidQuantity(text);
    for (const bool valid : {amount, quantity}) {
        if (!valid) continue;
        FuzzCheck(text.find_first_not_of("0123456789.-") == std::string::npos && text.find('.') == text.rfind('.'),
                  "a valid amount or quantity holds digits, '-' and one '.'", text);
    }
    if (amount) {
        FuzzCheck(text.size() >= 3 && text.size() <= 9 && text[text.size() - 3] == '.', "an amount has two decimals",
                  text);
        // For 12.34 this must give 1234, which FormatAmount turns back into 12.34. An amount such
        // as .50 is left out of that round trip, because a formatted amount has at least four
        // characters.
        const std::string cents = CRequest::NormalizeAmount(text);
        FuzzCheck(AllDigits(cents), "a valid amount normalises to digits", cents);
        // What the client sent comes back in the reply as it was, when it had
        // a whole part and no sign.
        if (text.find('-') == std::string::npos && text[0] != '.')
            FuzzCheck(FormatAmount(cents) == text, "the reply's amount is the one sent", FormatAmount(cents));
    }
    if (quantity)
        FuzzCheck(text.size() >= 4 && text.size() <= 7 && text[text.size() - 4] == '.',
                  "a quantity has three decimals", text);
    const std::string formatted = FormatAmount(text);
    // Holds for whatever the input is, valid or not, even for an empty text. The size test also
    // keeps the index in range.
    FuzzCheck(formatted.size() >= 4 && formatted[formatted.size() - 3] == '.', "a formatted amount has two decimals",
              formatted);
    if (!text.empty() && AllDigits(text)) {
        std::string padded = text;
        // Whole cents need three digits to fill the form 0.00: the text 5 is padded to 005, which
        // is what its formatted amount must normalise to.
        if (padded.size() < 3) padded.insert(0, 3 - padded.size(), '0');
        FuzzCheck(CRequest::NormalizeAmount(formatted) == padded, "formatting whole cents keeps every digit",
                  formatted);
    }
}

void Hex(const std::string& text) {
    const CHexConverter hex;
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const std::string encoded = hex.BytesToHex(static_cast<int>(bytes.size()), bytes.data());
    FuzzCheck(encoded.size() == 2 * bytes.size() && IsUpperHex(encoded), "bytes become upper-case hex pairs", encoded);
    // One byte more than needed, so that data() points at real storage even when there is nothing
    // to decode.
    std::vector<std::uint8_t> decoded(encoded.size() / 2 + 1);
    // Starts at a value no size can equal, so a converter that leaves the count unset fails the
    // check.
    int count = -1;
    FuzzCheck(TranslateHexStringToByteArray(&count, decoded.data(), encoded.c_str()) &&
                  count == static_cast<int>(bytes.size()) &&
                  std::equal(bytes.begin(), bytes.end(), decoded.begin()),
              "hex of bytes reads back as the bytes", encoded);
    // Any text: an odd length is refused, an even one gives half as many bytes.
    std::vector<std::uint8_t> out(text.size() / 2 + 1);
    // The converter takes a C string and stops at the first NUL, so the expected length is
    // measured on the same part.
    const std::string cText = text.substr(0, text.find('\0'));
    const bool even = TranslateHexStringToByteArray(&count, out.data(), cText.c_str());
    FuzzCheck(even == (cText.size() % 2 == 0) && count == (even ? static_cast<int>(cText.size() / 2) : 0),
              "a hex text gives half its length in bytes", cText);
    // The results are not compared; this runs the pair converter on arbitrary bytes, including
    // NULs and characters that are not hex. An odd last byte is left out.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) hex.HexPairToByte(text[i], text[i + 1]);
}

void Tokens(const std::string& rest) {
    if (rest.empty()) return;
    const char separator = rest[0];
    const std::string text = rest.substr(1);
    CTokenMap tokens;
    const bool split = SplitToMap(separator, text, tokens);
    FuzzCheck(split == !text.empty(), "only an empty text gives no tokens", text);
    if (!split) return;
    // The tokens joined again are the text; an empty last one is not stored.
    const std::size_t separators = static_cast<std::size_t>(std::count(text.begin(), text.end(), separator));
    std::string joined;
    // Tokens are numbered from 1. With ',' as separator, a,b, has two separators, so tokens 1 to 3
    // are joined; the third is not stored and must read as empty.
    for (std::size_t n = 1; n <= separators + 1; ++n) {
        if (n > 1) joined += separator;
        joined += GetToken(tokens, static_cast<int>(n));
    }
    FuzzCheck(joined == text, "the tokens joined are the text", joined);
    // a,b gives 1 + 1 = 2 tokens and a,b, gives 2 + 0 = 2.
    FuzzCheck(tokens.size() == separators + (text.back() == separator ? 0 : 1), "one token per field but an empty last",
              text);
}

void Substrings(const std::string& rest) {
    if (rest.size() < 2) return;
    // The cast makes the range -128 to 127 whatever the platform's plain char is, so negative
    // starts and counts are reached too.
    const int start = static_cast<signed char>(rest[0]);
    const int count = static_cast<signed char>(rest[1]);
    const std::string text = rest.substr(2);
    const std::size_t from = start < 0 ? 0 : static_cast<std::size_t>(start);
    const std::string mid = SafeMid(text, start, count);
    // A negative start moves to 0 without shortening the count: start -2 and count 3 on abcdef
    // give abc. Testing from first matters, because substr throws when it lies beyond the end.
    const std::string expected =
        count <= 0 || from >= text.size() ? std::string() : text.substr(from, static_cast<std::size_t>(count));
    FuzzCheck(mid == expected, "SafeMid is the part of the text inside it", mid);
    FuzzCheck(MidFrom(text, start) == (from >= text.size() ? std::string() : text.substr(from)),
              "MidFrom is the rest of the text from inside it", text);
}

void Envelope(const std::string& rest) {
    // The same body goes through both modes, and it must come out unchanged in each: the flag
    // alters only the mode character, and encrypting is not part of building the frame.
    for (const bool encrypted : {false, true}) {
        const std::string frame = BuildEnvelope(rest, encrypted);
        FuzzCheck(frame.size() == rest.size() + 6 && frame.compare(0, 5, std::string("\x1C") + (encrypted ? "2" : "0") +
                                                                           "00\x02") == 0 &&
                      frame.compare(5, rest.size(), rest) == 0 && frame.back() == '\x03',
                  "a frame is its marks around the body", frame);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Keeps the default leak check after each input, since the helpers here run directly on the
    // fuzzer's thread and no input ends a thread.
    FuzzInitialize(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A return of -1 tells libFuzzer to keep the input out of the corpus. The test for zero also
    // guards the read of data[0].
    if (size == 0 || size > 4096) return -1;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // A first byte of 0x07 gives 7 % 5 = 2, the token splitter. Changing the divisor or the order
    // of the cases changes which helper each saved input reaches.
    switch (data[0] % 5) {
        case 0: Amounts(rest); break;
        case 1: Hex(rest); break;
        case 2: Tokens(rest); break;
        case 3: Substrings(rest); break;
        default: Envelope(rest); break;
    }
    return 0;
}
