#pragma once
// Readable texts for the error codes this program produces, in place of the
// system's and the HTTP library's message tables.

#include <cstdint>
#include <string>

namespace platform {

// HTTP-client error codes in the WinINet numbering the program reports.
inline constexpr std::uint32_t ERROR_INTERNET_FIRST = 12000;
inline constexpr std::uint32_t ERROR_INTERNET_LAST = 12174;
inline constexpr std::uint32_t ERROR_INTERNET_OUT_OF_HANDLES = 12001;
inline constexpr std::uint32_t ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr std::uint32_t ERROR_INTERNET_EXTENDED_ERROR = 12003;
inline constexpr std::uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr std::uint32_t ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr std::uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr std::uint32_t ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr std::uint32_t ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr std::uint32_t ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr std::uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr std::uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr std::uint32_t ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr std::uint32_t ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr std::uint32_t ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr std::uint32_t ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr std::uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr std::uint32_t ERROR_INTERNET_SECURE_CHANNEL_ERROR = 12157;
inline constexpr std::uint32_t ERROR_INTERNET_SECURITY_ERROR = 12175;

// Windows error codes that the CryptoAPI-compatible layer reports.
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t NTE_BAD_UID = 0x80090001u;
inline constexpr std::uint32_t NTE_BAD_HASH = 0x80090002u;
inline constexpr std::uint32_t NTE_BAD_KEY = 0x80090003u;
inline constexpr std::uint32_t NTE_BAD_LEN = 0x80090004u;
inline constexpr std::uint32_t NTE_BAD_DATA = 0x80090005u;
inline constexpr std::uint32_t NTE_BAD_VER = 0x80090007u;
inline constexpr std::uint32_t NTE_BAD_ALGID = 0x80090008u;
inline constexpr std::uint32_t NTE_BAD_FLAGS = 0x80090009u;
inline constexpr std::uint32_t NTE_BAD_TYPE = 0x8009000Au;
inline constexpr std::uint32_t NTE_BAD_KEY_STATE = 0x8009000Bu;
inline constexpr std::uint32_t NTE_BAD_HASH_STATE = 0x8009000Cu;
inline constexpr std::uint32_t NTE_NO_KEY = 0x8009000Du;
inline constexpr std::uint32_t NTE_NO_MEMORY = 0x8009000Eu;
inline constexpr std::uint32_t NTE_EXISTS = 0x8009000Fu;
inline constexpr std::uint32_t NTE_BAD_PUBLIC_KEY = 0x80090015u;
inline constexpr std::uint32_t NTE_BAD_KEYSET = 0x80090016u;
inline constexpr std::uint32_t NTE_PROVIDER_DLL_FAIL = 0x8009001Du;
inline constexpr std::uint32_t NTE_BAD_KEYSET_PARAM = 0x8009001Fu;
inline constexpr std::uint32_t NTE_FAIL = 0x80090020u;

// The crypto service's start: its key settings file and what is in it.
inline constexpr std::uint32_t ERROR_KEY_SETTINGS_UNREADABLE = 10110;
inline constexpr std::uint32_t ERROR_KEY_SETTING_INVALID = 10111;
inline constexpr std::uint32_t ERROR_KEY_MATERIAL_TOO_LONG = 10112;

// The checks of the files and folders the server writes or trusts.
inline constexpr std::uint32_t ERROR_FILE_NOT_OURS = 10120;
inline constexpr std::uint32_t ERROR_FILE_NOT_PRIVATE = 10121;
inline constexpr std::uint32_t ERROR_NOT_A_REGULAR_FILE = 10122;
inline constexpr std::uint32_t ERROR_FOLDER_NOT_OURS = 10123;
inline constexpr std::uint32_t ERROR_FOLDER_NOT_PRIVATE = 10124;

// Our text for a code of the tables above; empty when the code is not in them.
std::string LookupProgramErrorText(std::uint32_t code);

// The text for a code of the HTTP-client range, empty when it has none.
std::string InternetErrorText(std::uint32_t code);

// Program codes first, then the C library's text for a system error number;
// empty when neither knows the code.
std::string SystemErrorText(std::uint32_t code);

// The processor's textual reason that goes with ERROR_INTERNET_EXTENDED_ERROR,
// kept per thread by the HTTP layer as the last response information of its call.
void SetLastResponseInfo(const std::string& info);
std::string GetLastResponseInfo();

}  // namespace platform
