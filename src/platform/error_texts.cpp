/*
 * Turns numeric error codes into readable English through one fixed table that both public lookups
 * share. InternetErrorText puts a range check in front of that table, while SystemErrorText tries
 * the table first and falls back on the C library for small numbers. An empty string is the common
 * answer for "no text", so callers can test for it and nothing here throws for an unknown code.
 * Apart from the table, the one piece of state is a per-thread string that carries the last
 * response information from its setter to its getter.
 */
#include "platform/error_texts.h"

#include <cstring>
#include <map>

namespace platform {
namespace {

const std::map<std::uint32_t, const char*>& ProgramTexts() {
    // Built on first use, which C++ guarantees happens once even when threads race, and only read
    // afterwards, so lookups need no lock. The map is never freed, so a thread still running at
    // process exit can look up a text. Keys must be unique: the constructor silently keeps one
    // entry of a repeated code.
    static const auto* texts = new std::map<std::uint32_t, const char*>{
        {ERROR_INTERNET_OUT_OF_HANDLES, "No more handles could be generated at this time."},
        {ERROR_INTERNET_TIMEOUT, "The operation timed out."},
        {ERROR_INTERNET_EXTENDED_ERROR, "An extended error was returned from the server."},
        {ERROR_INTERNET_INTERNAL_ERROR, "An internal error occurred."},
        {ERROR_INTERNET_INVALID_URL, "The URL is invalid."},
        {ERROR_INTERNET_NAME_NOT_RESOLVED, "The server name or address could not be resolved."},
        {ERROR_INTERNET_INVALID_OPTION, "A request specified an invalid option value."},
        {ERROR_INTERNET_OPERATION_CANCELLED, "The operation was cancelled."},
        {ERROR_INTERNET_INCORRECT_HANDLE_TYPE, "The session is not open."},
        {ERROR_INTERNET_CANNOT_CONNECT, "A connection with the server could not be established."},
        {ERROR_INTERNET_CONNECTION_ABORTED, "The connection with the server was terminated abnormally."},
        {ERROR_INTERNET_CONNECTION_RESET, "The connection with the server was reset."},
        {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "The server certificate has expired or is not yet valid."},
        {ERROR_INTERNET_SEC_CERT_CN_INVALID, "The server certificate does not name the server's host."},
        {ERROR_INTERNET_INVALID_CA, "The server certificate was issued by an authority that is not trusted."},
        {ERROR_HTTP_INVALID_SERVER_RESPONSE, "The server response could not be parsed."},
        {ERROR_INTERNET_SECURE_CHANNEL_ERROR, "An error occurred in the secure channel support."},
        {ERROR_INTERNET_SECURITY_ERROR, "A security error occurred while checking the server's identity."},
        {ERROR_MORE_DATA, "More data is available."},
        {NTE_BAD_UID, "Bad UID."},
        {NTE_BAD_HASH, "Invalid hash."},
        {NTE_BAD_KEY, "Bad Key."},
        {NTE_BAD_LEN, "Bad Length."},
        {NTE_BAD_DATA, "Bad Data."},
        {NTE_BAD_VER, "Bad Version of provider."},
        {NTE_BAD_ALGID, "Invalid algorithm specified."},
        {NTE_BAD_FLAGS, "Invalid flags specified."},
        {NTE_BAD_TYPE, "Invalid type specified."},
        {NTE_BAD_KEY_STATE, "Key not valid for use in specified state."},
        {NTE_BAD_HASH_STATE, "Hash not valid for use in specified state."},
        {NTE_NO_KEY, "Key does not exist."},
        {NTE_NO_MEMORY, "Insufficient memory available for the operation."},
        {NTE_EXISTS, "Object already exists."},
        {NTE_BAD_PUBLIC_KEY, "Provider's public key is invalid."},
        {NTE_BAD_KEYSET, "Keyset does not exist"},
        {NTE_PROVIDER_DLL_FAIL, "Provider DLL failed to initialize correctly."},
        {NTE_BAD_KEYSET_PARAM, "The Keyset parameter is invalid."},
        {NTE_FAIL, "An internal error occurred."},
        {ERROR_KEY_SETTINGS_UNREADABLE, "The key settings file cannot be read."},
        {ERROR_KEY_SETTING_INVALID, "A key setting is missing or not valid."},
        {ERROR_KEY_MATERIAL_TOO_LONG, "A key material is longer than 100 bytes."},
        {ERROR_FILE_NOT_OURS, "The file belongs to another user."},
        {ERROR_FILE_NOT_PRIVATE, "Other users may read or change the file."},
        {ERROR_NOT_A_REGULAR_FILE, "It is not a regular file."},
        {ERROR_FOLDER_NOT_OURS, "The folder belongs to another user."},
        {ERROR_FOLDER_NOT_PRIVATE, "Other users may write in the folder."},
        // The network classes' own codes.
        {3003, "Sending on the socket failed."},
        {3005, "The socket could not be created."},
        {3006, "The connection failed or timed out."},
        {3012, "The record could not be encrypted."},
        {3102, "The close notification could not be made."},
        {3106, "The close notification could not be started."},
        {3107, "The message is too large to send in one record."},
        {9999, "No network error has occurred."},
    };
    return *texts;
}

// One string per thread, so concurrent posts cannot overwrite each other's reason; it has to be
// read on the thread that set it.
thread_local std::string t_lastResponseInfo;

}  // namespace

std::string LookupProgramErrorText(std::uint32_t code) {
    const auto& texts = ProgramTexts();
    const auto it = texts.find(code);
    // No entry of the table has an empty text, so an empty result can only mean an unlisted code.
    return it == texts.end() ? std::string() : std::string(it->second);
}

std::string InternetErrorText(std::uint32_t code) {
    // The upper bound is the security error, 12175, because it lies one past ERROR_INTERNET_LAST
    // (12174) and would otherwise lose its text. A code such as 3006 is in the table but gives an
    // empty string here.
    if (code < ERROR_INTERNET_FIRST || code > ERROR_INTERNET_SECURITY_ERROR) return std::string();
    return LookupProgramErrorText(code);
}

std::string SystemErrorText(std::uint32_t code) {
    std::string text = LookupProgramErrorText(code);
    // The table has to win for small codes too: 234 is ERROR_MORE_DATA here, whatever the C
    // library may call that number.
    if (!text.empty()) return text;
    // Only real errno values: strerror's "Unknown error N" is no text at all.
    if (code > 4095) return std::string();
    // The GNU strerror_r may return a string of its own and leave this buffer untouched, so only
    // the returned pointer is used.
    char buffer[256];
    const char* message = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    if (message == nullptr || std::strncmp(message, "Unknown error", 13) == 0) return std::string();
    return message;
}

void SetLastResponseInfo(const std::string& info) { t_lastResponseInfo = info; }

// Returns a copy and leaves the stored text in place, so it stays until this thread sets another.
std::string GetLastResponseInfo() { return t_lastResponseInfo; }

}  // namespace platform
