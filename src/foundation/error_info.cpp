/*
 * Builds error records by choosing the text source from the code's range: codes in the internet
 * range get the HTTP client's text, others the system's.
 */
#include "foundation/error_info.h"

#include <new>

#include "platform/error_texts.h"

CErrorInfo MakeErrorInfo(std::uint32_t code, const std::string& context) {
    const std::string suffix = "[" + context + "]";
    if (code >= platform::ERROR_INTERNET_FIRST && code <= platform::ERROR_INTERNET_LAST) {
        std::string responseInfo;
        if (code == platform::ERROR_INTERNET_EXTENDED_ERROR) {
            try {
                responseInfo = platform::GetLastResponseInfo();
            } catch (const std::bad_alloc&) {
                // The record carries the range's first code here, not the one passed in, so
                // callers comparing codes see a different value.
                return CErrorInfo(platform::ERROR_INTERNET_FIRST,
                                  "Unable To Allocate Memory to Return Error!" + suffix);
            }
        }
        return CErrorInfo(code, platform::InternetErrorText(code) + responseInfo + suffix);
    }
    return CErrorInfo(code, GetSystemErrorText(code) + suffix);
}

std::string GetSystemErrorText(std::uint32_t code) { return platform::SystemErrorText(code); }
