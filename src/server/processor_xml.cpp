/*
 * Writes the XML that surrounds a processor request: the opening tag with the store's identifier
 * and key, the element for the transaction kind, and the matching end tags. CConcordEnvelope keeps
 * this as a head and a tail, and the body goes between them. The settings come from g_configStore
 * at each Build, while the free functions hold no state.
 */
#include "server/processor_xml.h"

#include "foundation/config_store.h"
#include "foundation/param_settings.h"
#include "server/request.h"

std::string XmlEscape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once and the output is not scanned again, so an added
        // ampersand is not escaped twice. Text that is already escaped does change: &lt; becomes
        // &amp;lt;.
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped += c; break;
        }
    }
    return escaped;
}

std::string XmlElement(const std::string& name, const std::string& value) {
    if (value.empty()) return std::string();
    // Only the value is escaped; the name must already be a valid element name.
    return "<" + name + ">" + XmlEscape(value) + "</" + name + ">";
}

std::string RequestOpeningText(const std::string& storeId, const std::string& storeKey) {
    // The values stand inside double quotes, so an unescaped quote in a setting would end the
    // attribute early.
    return "<Request StoreID=\"" + XmlEscape(storeId) + "\" StoreKey=\"" + XmlEscape(storeKey) +
           "\" ApplicationID=\"" + APPLICATION_ID + "\">";
}

const char* KindElementName(int kind) {
    switch (kind) {
        case KIND_CREDIT_RETURN: return XML_CREDIT_CARD_CREDIT;
        case KIND_CREDIT_VOID_SALE:
        case KIND_CREDIT_VOID_RETURN: return XML_VOID_TRANSACTION;
        case KIND_CREDIT_VOICE_AUTH: return XML_CREDIT_CARD_VOICE_AUTHORIZE;
        case KIND_CREDIT_AUTH_ONLY:
        case KIND_CREDIT_PRE_AUTH: return XML_CREDIT_CARD_AUTHORIZE;
        case KIND_CREDIT_SETTLE: return XML_CREDIT_CARD_SETTLE;
        case KIND_CREDIT_CAPTURE: return XML_CREDIT_CARD_CAPTURE;
        case KIND_DEBIT_SALE: return XML_DEBIT_CARD_CHARGE;
        case KIND_DEBIT_RETURN: return XML_DEBIT_CARD_CREDIT;
        case KIND_DEBIT_PRE_AUTH: return XML_DEBIT_CARD_AUTHORIZE;
        case KIND_DEBIT_CAPTURE: return XML_DEBIT_CARD_CAPTURE;
        case KIND_BATCH_SUMMARY:
        case KIND_BATCH_CLOSE: return XML_GET_PROCESSOR_TOTALS;
        case KIND_EBT_FOODSTAMP_SALE: return XML_FOOD_STAMP_CHARGE;
        case KIND_EBT_FOODSTAMP_RETURN: return XML_FOOD_STAMP_CREDIT;
        case KIND_EBT_CASH_SALE: return XML_CASH_BENEFIT_CHARGE;
        case KIND_EBT_FOODSTAMP_VOUCHER: return XML_FOOD_STAMP_VOUCHER;
        case KIND_EBT_FOODSTAMP_BALANCE:
        case KIND_EBT_CASH_BALANCE: return XML_BENEFITS_BALANCE_INQUIRY;
        case KIND_CHECK_PERSONAL:
        case KIND_CHECK_COMPANY: return XML_STAR_CHEK;
        case KIND_REVERSAL: return XML_TIME_OUT_REVERSAL;
        default: return XML_CREDIT_CARD_CHARGE;  // kind 1 and every unlisted value
    }
}

CConcordEnvelope::CConcordEnvelope(int kind) { Build(kind); }

void CConcordEnvelope::Build(int kind) {
    // One copy of the settings, so identifier and key come from the same load.
    const CParamMap params = g_configStore.GetParamSettings().GetParamMap();
    const std::string name = KindElementName(kind);
    // Head and tail use the same name, so the tags match. For KIND_REVERSAL the head ends in
    // <TimeOutReversal> and the tail is </TimeOutReversal></Request>.
    m_strHead = RequestOpeningText(params.GetValue(PARAM_STORE_ID), params.GetValue(PARAM_STORE_KEY)) + "<" + name + ">";
    m_strTail = "</" + name + "></Request>";
}
