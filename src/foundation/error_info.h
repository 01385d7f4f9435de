#pragma once
// The error record that failing operations keep, and the readable texts of
// error codes.

#include <cstdint>
#include <string>

class CErrorInfo {
public:
    CErrorInfo() = default;
    CErrorInfo(std::uint32_t code, const std::string& text) : m_dwCode(code), m_strText(text) {}

    std::string GetErrorText() const { return m_strText; }

    std::uint32_t m_dwCode = 0;
    std::string m_strText;
};

// A record for an HTTP-client or system error code, its text followed by
// "[" + context + "]"; the context names the operation that failed.
CErrorInfo MakeErrorInfo(std::uint32_t code, const std::string& context);

// The readable text of a system or program error code; empty when none.
std::string GetSystemErrorText(std::uint32_t code);
