#pragma once
// Windows file times and calendar fields, and the conversions between them,
// UTC and the machine's local time.

#include <cstdint>
#include <string>

namespace platform {

// 100-nanosecond intervals since 1 January 1601 UTC, in two halves.
struct FILETIME {
    std::uint32_t dwLowDateTime = 0;
    std::uint32_t dwHighDateTime = 0;
};

struct SYSTEMTIME {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;
    std::uint16_t wDayOfWeek = 0;
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;
};

inline std::uint64_t FileTimeValue(const FILETIME& ft) {
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME MakeFileTime(std::uint64_t value) {
    return FILETIME{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

// False, leaving `ft` alone, when the fields are no calendar date and time
// in the years 1601 to 30827.
bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft);
// False for values beyond the signed 64-bit range. Fills the day of the week.
bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st);
void GetSystemTime(SYSTEMTIME& st);
// The local time of a UTC file time under the machine's zone rules for that
// instant; false when the zone cannot be applied.
bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local);

enum class CZoneState { Unknown, Standard, Daylight };

struct CTimeZoneInformation {
    int Bias = 0;  // minutes to add to local standard time to get UTC
    std::string StandardName;
    std::string DaylightName;
    int StandardBias = 0;
    int DaylightBias = 0;
};

// The zone's names and biases and whether daylight time is in force now;
// Unknown for a zone without daylight time.
CZoneState GetTimeZoneInformation(CTimeZoneInformation& info);

}  // namespace platform
