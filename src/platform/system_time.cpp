/*
 * Converts between 64-bit tick counts and calendar fields by way of whole days. A tick count
 * splits into days and a rest within the day; the days pass through a pair of inverse routines
 * that count from 1970, so kDaysTo1970 is added or subtracted around each call. The clock reading
 * and the local-time shift work on the same ticks, with the C library supplying the current time
 * and the zone rules. No state is kept here.
 */
#include "platform/system_time.h"

#include <ctime>

namespace platform {
namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMs = 10000;
constexpr std::int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// Days from 1 January 1601 to 1 January 1970.
constexpr std::int64_t kDaysTo1970 = 134774;

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// Days since 1 January 1970 of a proleptic Gregorian date (Hinnant's method).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years run from March here, so a leap day is the last day of its year and shifts no later
    // month. January and February belong to the year before: 29 February 2000 becomes year 1999,
    // day 365 counted from 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before that month: 0, 31, 61, 92
    // and so on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 from 1 January 1970 to 1 March of year 0, where a 400-year era of 146097 days
    // begins.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing. On an era's last day, 146096, plain division would
    // give year 400; the corrected 145999 / 365 gives 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

bool SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME& ft) {
    // The month must pass before the next check, which uses it as a table index. wDayOfWeek is
    // neither checked nor used.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12) return false;
    if (st.wDay < 1 || st.wDay > DaysInMonth(st.wYear, st.wMonth)) return false;
    if (st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999) return false;
    const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDaysTo1970;
    const std::int64_t ticks = days * kTicksPerDay +
                               (st.wHour * 3600 + st.wMinute * 60 + st.wSecond) * kTicksPerSecond +
                               st.wMilliseconds * kTicksPerMs;
    ft = MakeFileTime(static_cast<std::uint64_t>(ticks));
    return true;
}

bool FileTimeToSystemTime(const FILETIME& ft, SYSTEMTIME& st) {
    const std::uint64_t value = FileTimeValue(ft);
    // Past this check the ticks are not negative, so the divisions and remainders below cannot be
    // either. The largest value falls in 30828, a year that SystemTimeToFileTime refuses.
    if (value > 0x7FFFFFFFFFFFFFFFull) return false;
    const auto ticks = static_cast<std::int64_t>(value);
    const std::int64_t days = ticks / kTicksPerDay;
    const std::int64_t rest = ticks % kTicksPerDay;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days - kDaysTo1970, year, month, day);
    st.wYear = static_cast<std::uint16_t>(year);
    st.wMonth = static_cast<std::uint16_t>(month);
    st.wDay = static_cast<std::uint16_t>(day);
    // Sunday is 0: 1 January 1970 is day 134774, and 134775 % 7 is 4, a Thursday.
    st.wDayOfWeek = static_cast<std::uint16_t>((days + 1) % 7);  // 1 January 1601 was a Monday
    const std::int64_t seconds = rest / kTicksPerSecond;
    st.wHour = static_cast<std::uint16_t>(seconds / 3600);
    st.wMinute = static_cast<std::uint16_t>(seconds / 60 % 60);
    st.wSecond = static_cast<std::uint16_t>(seconds % 60);
    st.wMilliseconds = static_cast<std::uint16_t>(rest % kTicksPerSecond / kTicksPerMs);
    return true;
}

void GetSystemTime(SYSTEMTIME& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t ticks = (static_cast<std::int64_t>(now.tv_sec) + kDaysTo1970 * 86400) * kTicksPerSecond +
                               now.tv_nsec / 100;
    FileTimeToSystemTime(MakeFileTime(static_cast<std::uint64_t>(ticks)), st);
}

bool FileTimeToLocalFileTime(const FILETIME& utc, FILETIME& local) {
    const auto ticks = static_cast<std::int64_t>(FileTimeValue(utc));
    if (ticks < 0) return false;
    // Whole seconds are enough to look up the zone's offset; the fraction stays in `ticks`, to
    // which the offset is added.
    const std::int64_t unixSeconds = ticks / kTicksPerSecond - kDaysTo1970 * 86400;
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm fields{};
    if (::localtime_r(&seconds, &fields) == nullptr) return false;
    const std::int64_t shifted = ticks + static_cast<std::int64_t>(fields.tm_gmtoff) * kTicksPerSecond;
    // Early 1601 in a zone west of UTC would fall before the first representable instant.
    if (shifted < 0) return false;
    local = MakeFileTime(static_cast<std::uint64_t>(shifted));
    return true;
}

CZoneState GetTimeZoneInformation(CTimeZoneInformation& info) {
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    ::localtime_r(&now, &fields);
    // ::timezone is seconds west of UTC in standard time, the sign Windows
    // uses for its bias.
    info.Bias = static_cast<int>(::timezone / 60);
    info.StandardName = ::tzname[0] != nullptr ? ::tzname[0] : "";
    info.DaylightName = ::tzname[1] != nullptr ? ::tzname[1] : "";
    info.StandardBias = 0;
    // Added to Bias in summer: a zone with Bias 300 is then 240 minutes behind UTC.
    info.DaylightBias = ::daylight ? -60 : 0;
    // `daylight` tells whether the zone has daylight rules, tm_isdst whether they apply at this
    // moment.
    if (!::daylight) return CZoneState::Unknown;
    return fields.tm_isdst > 0 ? CZoneState::Daylight : CZoneState::Standard;
}

}  // namespace platform
