#pragma once
// The result codes that the server writes into its replies, with the fixed
// texts the client programs know them by: every code has its home here.

#include <string>

// Greetings, acknowledgements and processor replies.
inline constexpr int RESULT_OK = 0;

// A new record's code, before anything has judged the request.
inline constexpr int RESULT_INITIAL = 1000;

// Request and entry outcomes.
inline constexpr int RESULT_INVALID_COMMAND_FORMAT = 1003;  // also what a passed parse leaves
inline constexpr int RESULT_TIMEOUT = 1007;
inline constexpr int RESULT_USER_ABORT = 1010;
inline constexpr int RESULT_UNPARSABLE_RESPONSE = 4001;
inline constexpr int RESULT_COMMUNICATION_ERROR = 4003;  // its text is the record's error text
inline constexpr int RESULT_WEAK_ENCRYPTION = 4004;      // envelope mode 'E'
inline constexpr int RESULT_CLEAR_TEXT_REQUEST = 4005;   // envelope mode '0'
inline constexpr int RESULT_OLD_CLIENT = 4006;           // envelope mode '1'
inline constexpr int RESULT_BAD_ENVELOPE = 4010;
inline constexpr int RESULT_BAD_KEY_OR_PAYLOAD = 4011;
inline constexpr int RESULT_CHECK_DIGIT = 4017;
inline constexpr int RESULT_MERCHANT_ID_MISSING = 4018;
inline constexpr int RESULT_TSTREAM_MISSING = 4019;
inline constexpr int RESULT_ENCRYPT_FAILED = 4020;
inline constexpr int RESULT_INVOICE_MISSING = 4022;
inline constexpr int RESULT_MICR_MISSING = 4023;
inline constexpr int RESULT_THREAD_FAILED = 4024;
inline constexpr int RESULT_REF_NO_MISSING = 4025;
inline constexpr int RESULT_SHUTTING_DOWN = 4027;
inline constexpr int RESULT_UNDEFINED = 8888;

// Invalid fields; the reply names the field.
inline constexpr int RESULT_FIELD_FIRST = 100201;
inline constexpr int RESULT_FIELD_TRAN_TYPE = 100201;
inline constexpr int RESULT_FIELD_ACCOUNT = 100204;
inline constexpr int RESULT_FIELD_EXP_DATE = 100205;
inline constexpr int RESULT_FIELD_AUTH_CODE = 100206;
inline constexpr int RESULT_FIELD_AUTH_AMOUNT = 100208;
inline constexpr int RESULT_FIELD_CASH_BACK = 100209;
inline constexpr int RESULT_FIELD_GRATUITY = 100210;
inline constexpr int RESULT_FIELD_PURCHASE = 100211;
inline constexpr int RESULT_FIELD_MAG_STRIPE = 100212;
inline constexpr int RESULT_FIELD_PIN_BLOCK = 100213;
inline constexpr int RESULT_FIELD_DERVD_KEY = 100214;
inline constexpr int RESULT_FIELD_STATE_CODE = 100215;
inline constexpr int RESULT_FIELD_ROUTING = 100218;
inline constexpr int RESULT_FIELD_TRAN_CODE = 100219;
inline constexpr int RESULT_FIELD_TSTREAM = 100221;
inline constexpr int RESULT_FIELD_MICR = 100224;
inline constexpr int RESULT_FIELD_SEQUENCE = 100226;
inline constexpr int RESULT_FIELD_CARD_TYPE = 100228;
inline constexpr int RESULT_FIELD_VOUCHER = 100229;
inline constexpr int RESULT_FIELD_TAX = 100230;
// The fields of a line item.
inline constexpr int RESULT_BAD_ITEM_CODE = 100239;
inline constexpr int RESULT_BAD_ITEM_QUANTITY = 100240;
inline constexpr int RESULT_BAD_ITEM_UNIT_COST = 100241;
inline constexpr int RESULT_FIELD_LAST = 100241;

// Login and connection results, and the version reply.
inline constexpr int RESULT_LOGIN_VERIFIED = 2000;
inline constexpr int RESULT_LOGIN_FAILED = 2002;
inline constexpr int RESULT_GOING_OFFLINE = 2003;
inline constexpr int RESULT_DISCONNECTING = 2004;
inline constexpr int RESULT_MAX_CONNECTIONS = 2006;
inline constexpr int RESULT_PASSWORD_FAILED = 2009;
inline constexpr int RESULT_CHALLENGE_FAILED = 2010;
inline constexpr int RESULT_UPGRADE_REQUIRED = 2020;
inline constexpr int RESULT_SERVER_VERSION = 500000;

// Status letters that CCmdResponse turns into its status words.
inline constexpr char STATUS_APPROVED[] = "A";
inline constexpr char STATUS_DECLINED[] = "D";
inline constexpr char STATUS_SUCCESS[] = "S";
inline constexpr char STATUS_ERROR[] = "E";

// Who answered.
inline constexpr char ORIGIN_SERVER[] = "Server";
inline constexpr char ORIGIN_PROCESSOR[] = "Processor";

// Every error reply's text ends with the processor's name, run on without a
// separator; field errors get the prefix in front.
inline constexpr char ERROR_TEXT_PROCESSOR_NAME[] = "FDMS Concord";
inline constexpr char ERROR_TEXT_FIELD_PREFIX[] = "Invalid Field - ";
inline constexpr char ERROR_TEXT_UNDEFINED[] = "Error to be defined.";

// Texts of the documents that other parts build directly; they get neither
// the processor's name nor the prefix.
inline constexpr char TEXT_GREETING[] = "CONNECTED to TVK_IP! -- Password ?";
inline constexpr char TEXT_QUEUED_FORMAT[] = "Queued:%03d:%03d";
inline constexpr char TEXT_LOGIN_VERIFIED[] = "Login Verified.";
inline constexpr char TEXT_LOGIN_FAILED[] = "Login Failed! -- Disconnecting.";
inline constexpr char TEXT_GOING_OFFLINE[] = "System going off line - please try again later...";
inline constexpr char TEXT_DISCONNECTING[] = "****Disconnecting****";
inline constexpr char TEXT_MAX_CONNECTIONS[] = "REFUSED - Max Connections (Failed)";
inline constexpr char TEXT_PASSWORD_FAILED[] = "Password Failed!(Client/Server) -- Disconnecting.";
inline constexpr char TEXT_CHALLENGE_FAILED[] = "Password Failed!(Challenge/Response) -- Disconnecting.";
inline constexpr char TEXT_UPGRADE_REQUIRED[] =
    "Requires TVKClientX Upgrade to 3.xx or Above. - Failed! -- Disconnecting.";
inline constexpr char TEXT_ENCRYPT_FAILED[] = "Internal Server Error! Could Not Encrypt Response CALL PROVIDER.";
inline constexpr char TEXT_SERVER_VERSION[] = "VT 5.10";

// The error reply's text for a code before the processor's name and the
// prefix are added: the fixed text, or for a field error the field's name.
// False for a code that has no text of its own (answered as 8888) and for
// 4003, whose text is the record's communication error text.
bool LookupErrorText(int code, std::string& text);

// A field error: the reply puts the prefix in front of its text.
inline bool IsFieldErrorCode(int code) { return code >= RESULT_FIELD_FIRST && code <= RESULT_FIELD_LAST; }
