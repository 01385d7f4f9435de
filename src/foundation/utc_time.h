#pragma once
// A UTC date and time held as a file time, with the text forms in which the
// foundation writes and reads dates, and the difference of two such times.

#include <cstdint>
#include <string>

#include "platform/system_time.h"

class CUtcTimeSpan {
public:
    explicit CUtcTimeSpan(std::int64_t span = 0) : m_nSpan(span) {}
    virtual ~CUtcTimeSpan() = default;
    CUtcTimeSpan(const CUtcTimeSpan&) = default;
    CUtcTimeSpan& operator=(const CUtcTimeSpan&) = default;

    bool SetSpan(std::int64_t span);
    std::int64_t GetTotalMinutes() const;

    std::int64_t m_nSpan;  // 100-ns units; negative when the first time was the earlier
};

class CUtcTime {
public:
    CUtcTime();  // now
    CUtcTime(int year, int month, int day, int hour, int minute, int second, int milliseconds);
    virtual ~CUtcTime() = default;
    CUtcTime(const CUtcTime&) = default;
    CUtcTime& operator=(const CUtcTime&) = default;

    // Always true. Fields that form no calendar date and time leave the value
    // at 0 (1 January 1601), which no validity check accepts.
    bool SetFromFields(int year, int month, int day, int hour, int minute, int second, int milliseconds);
    bool operator<(const CUtcTime& other) const;
    CUtcTimeSpan Subtract(const CUtcTime& other) const;
    bool IsValid() const;

    std::string FormatCompact() const;   // "20210305070809"
    // The compact form at fixed positions; the value becomes the parsed date
    // (0 when it is none) and the result says whether it is a valid one.
    bool ParseCompact(const std::string& text);
    std::string FormatPacked() const;    // "2021:3:5:7:8:9:250"
    // The packed form; a text that is no calendar date leaves the value alone.
    bool ParsePacked(const std::string& text);
    std::string FormatDateTime() const;  // "3/5/2021 7:08:09"
    std::string FormatLocalDate() const;
    std::string FormatLocalWithZone() const;

    platform::FILETIME m_ft;

private:
    platform::SYSTEMTIME Fields() const;
    platform::SYSTEMTIME LocalFields() const;
};
