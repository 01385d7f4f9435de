/*
 * Sorts a card number into a card type, runs the mod-10 check on it, and copies the client's line
 * items into the record. The two card checks are static and touch no record; ParseCredit calls
 * them one after the other on the bare account, once a track has been cut at its '='. The line
 * items are checked earlier, before the tender is parsed, and a bad one leaves its reason in
 * m_nResultCode.
 */
#include <string>

#include "foundation/helpers.h"
#include "foundation/shared_constants.h"
#include "server/request.h"
#include "server/result_codes.h"

namespace {

// The number formed by the leading digits among the first `count`
// characters; 0 when the first of them is no digit.
long long LeadingNumber(const std::string& text, size_t count) { return LeadingValue(Left(text, count)); }

bool InRange(long long value, long long low, long long high) { return value >= low && value <= high; }

}  // namespace

// The first digit picks the branch, then length and leading digits must both fit. Whatever fits
// nowhere ends as CARD_OTHER, which ParseCredit accepts without a mod-10 check.
std::string CRequest::CardTypeFromPan(const std::string& account) {
    if (account.empty()) return CARD_OTHER;
    const size_t length = account.size();
    switch (account[0]) {
        case '4':
            if (length == 13 || length == 16 || length == 19) return CARD_VISA;
            break;
        case '5':
            if (length == 16) return CARD_MC;
            break;
        case '2':
            // Both ends of a range belong to it: 222100 and 272099 match, 272100 does not.
            if (length == 16 && InRange(LeadingNumber(account, 6), 222100, 272099)) return CARD_MC;
            break;
        case '3': {
            const long long first2 = LeadingNumber(account, 2);
            if (length == 15 && (first2 == 34 || first2 == 37)) return CARD_AMEX;
            if (length == 14 && first2 == 36) return CARD_DCVR;
            if (length == 16) {
                const long long first4 = LeadingNumber(account, 4);
                if (InRange(first4, 3000, 3099) || InRange(first4, 3528, 3589) || InRange(first4, 3800, 3999))
                    return CARD_DCVR;
            }
            break;
        }
        case '6':
            if (length >= 16 && length <= 19) {
                const long long first6 = LeadingNumber(account, 6);
                if (InRange(first6, 601100, 601199) || InRange(first6, 622126, 622925) ||
                    InRange(first6, 624000, 626999) || InRange(first6, 628200, 628899) ||
                    InRange(first6, 640000, 659999))
                    return CARD_DCVR;
            }
            break;
        default:
            break;
    }
    return CARD_OTHER;
}

// Works from the right, doubling every second character. For "59" the 9 counts as it is, the 5
// doubles to 10 and folds to 1 + 0, and the sum of 10 passes.
bool CRequest::CheckDigitValid(const std::string& account) {
    // An empty text would add up to 0 and pass.
    if (account.empty()) return false;
    // Every character counts, a blank or a letter too (its code less '0'),
    // so a number with separators passes only by chance of its sum.
    long long sum = 0;
    size_t position = 0;
    for (auto it = account.rbegin(); it != account.rend(); ++it, ++position) {
        long long value = static_cast<long long>(static_cast<unsigned char>(*it)) - '0';
        if (position % 2 == 1) value *= 2;
        if (value >= 10) value = value / 10 + value % 10;
        sum += value;
    }
    return sum % 10 == 0;
}

// Stops at the first bad item; items stored before it stay in m_items, the bad one included.
bool CRequest::ValidateLineItems(const CPayloadMap& fields) {
    for (int n = 0; n < LINE_ITEM_COUNT; ++n) {
        const auto code = fields.find(KEY_LINE_ITEMS[n][0]);
        if (code == fields.end()) continue;  // quantity and cost of an absent item are not looked at
        CLineItem& item = m_items[static_cast<size_t>(n)];
        item.m_strItemCode = code->second;
        if (item.m_strItemCode.size() != 3) {
            m_nResultCode = RESULT_BAD_ITEM_CODE;
            return false;
        }
        const auto quantity = fields.find(KEY_LINE_ITEMS[n][1]);
        const auto unitCost = fields.find(KEY_LINE_ITEMS[n][2]);
        // With an item code present, a missing quantity or cost is judged as an empty text by the
        // same rule as one that was sent.
        item.m_strQuantity = quantity == fields.end() ? std::string() : quantity->second;
        item.m_strUnitCost = unitCost == fields.end() ? std::string() : unitCost->second;
        if (!IsValidQuantity(item.m_strQuantity)) {
            m_nResultCode = RESULT_BAD_ITEM_QUANTITY;
            return false;
        }
        if (!IsValidQuantity(item.m_strUnitCost)) {
            m_nResultCode = RESULT_BAD_ITEM_UNIT_COST;
            return false;
        }
    }
    return true;
}
