/*
 * Maps result codes to the fixed texts or field names that error replies are built from.
 * LookupErrorText is the way in: it searches a constant table that the first call builds and later
 * calls share, and it reports by its return value whether the code has a row. Nothing changes the
 * table after it is built, so threads can look codes up at the same time without a lock.
 */
#include "server/result_codes.h"

#include <map>

namespace {

// One table for the fixed texts and the field names, so a code has one text.
// Never freed: a session or sender thread still running while the process
// ends may still be answering with it.
const std::map<int, const char*>& ErrorTexts() {
    // The language runs this initialiser once, even when several threads make the first call
    // together. Were a code listed twice, the map would keep the first row and silently ignore the
    // second.
    static const auto* texts = new std::map<int, const char*>{
        {RESULT_INVALID_COMMAND_FORMAT, "Invalid Command Format."},
        {RESULT_TIMEOUT, "Timeout on Response"},
        {RESULT_USER_ABORT, "User Abort."},
        {RESULT_UNPARSABLE_RESPONSE, "Unable To Parse Concord Response."},
        {RESULT_WEAK_ENCRYPTION, "Weak Encryption Request NOT supported."},
        {RESULT_CLEAR_TEXT_REQUEST, "Clear Text Request NOT supported."},
        {RESULT_OLD_CLIENT, "Old Client NOT Supported"},
        {RESULT_BAD_ENVELOPE, "Unrecognized Request Format."},
        {RESULT_BAD_KEY_OR_PAYLOAD, "Error occured while decrypting request."},
        {RESULT_CHECK_DIGIT, "Invalid Check Digit. Check Acct Number."},
        {RESULT_MERCHANT_ID_MISSING, "Merchant ID Missing."},
        {RESULT_TSTREAM_MISSING, "TStream Type Missing."},
        {RESULT_INVOICE_MISSING, "Invoice Number Missing."},
        {RESULT_MICR_MISSING, "Data MUST BE MICR (Magnetic or Manual)."},
        {RESULT_THREAD_FAILED, "Internal Server Error - Auth Thread Failed to Start Retry Trans/Restart Quorlan!"},
        {RESULT_REF_NO_MISSING, "Reference Number Missing."},
        {RESULT_SHUTTING_DOWN, "Quorlan is Being Requested to ShutDown Restart Quorlan!"},
        {RESULT_UNDEFINED, ERROR_TEXT_UNDEFINED},
        {RESULT_FIELD_TRAN_TYPE, "Transaction Type"},
        {RESULT_FIELD_ACCOUNT, "Account Number"},
        {RESULT_FIELD_EXP_DATE, "Expiration Date"},
        {RESULT_FIELD_AUTH_CODE, "Auth Code"},
        {RESULT_FIELD_AUTH_AMOUNT, "Auth Amount"},
        {RESULT_FIELD_CASH_BACK, "Cash Back Amount"},
        {RESULT_FIELD_GRATUITY, "Gratuity Amount"},
        {RESULT_FIELD_PURCHASE, "Purchase Amount"},
        {RESULT_FIELD_MAG_STRIPE, "Mag Stripe"},
        {RESULT_FIELD_PIN_BLOCK, "Pin Block"},
        {RESULT_FIELD_DERVD_KEY, "DervdKey"},
        {RESULT_FIELD_STATE_CODE, "State Code"},
        {RESULT_FIELD_ROUTING, "Routing #"},
        {RESULT_FIELD_TRAN_CODE, "Invalid TranCode."},
        {RESULT_FIELD_TSTREAM, "TStream Type."},
        {RESULT_FIELD_MICR, "MICR Input Type"},
        {RESULT_FIELD_SEQUENCE, "Sequence Number"},
        {RESULT_FIELD_CARD_TYPE, "Card Type"},
        {RESULT_FIELD_VOUCHER, "Voucher No"},
        {RESULT_FIELD_TAX, "Tax Amount"},
        {RESULT_BAD_ITEM_CODE, "Item Code"},
        {RESULT_BAD_ITEM_QUANTITY, "Item Quantity"},
        {RESULT_BAD_ITEM_UNIT_COST, "Unit Cost"},
    };
    return *texts;
}

}  // namespace

// The text comes back bare: 4006 gives "Old Client NOT Supported", while 100204 gives just
// "Account Number", to which the caller adds the prefix. A number inside the field range need not
// have a row: 100202 passes IsFieldErrorCode but returns false here.
bool LookupErrorText(int code, std::string& text) {
    const auto& texts = ErrorTexts();
    const auto it = texts.find(code);
    // On a miss the caller's string keeps its old content, so the return value must be checked
    // before the text is used.
    if (it == texts.end()) return false;
    text = it->second;
    return true;
}
