/*
 * Keeps a moment as one FILETIME, a count of 100-nanosecond steps, and converts it to calendar
 * fields whenever it is checked or printed. Comparison and subtraction use the 64-bit count
 * directly. A zero FILETIME stands for a date that could not be converted; it lies in 1601 and so
 * fails IsValid. The day of the week is set to 0 in all fields handed out and plays no part.
 */
#include "foundation/utc_time.h"

#include <cstdlib>

#include "foundation/format_text.h"
#include "foundation/helpers.h"

using platform::FILETIME;
using platform::SYSTEMTIME;

namespace {

// Casts fields outside the 16-bit range to a value the conversion refuses,
// instead of letting them wrap into a valid one.
std::uint16_t Field(int value) { return value < 0 || value > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(value); }

// Returns false when the fields form no real date. The range check in Field matters for a year
// such as 67560, which would wrap to 2024 in 16 bits but becomes 65535 instead.
bool MakeFileTime(int year, int month, int day, int hour, int minute, int second, int milliseconds, FILETIME& ft) {
    SYSTEMTIME st;
    st.wYear = Field(year);
    st.wMonth = Field(month);
    st.wDay = Field(day);
    st.wHour = Field(hour);
    st.wMinute = Field(minute);
    st.wSecond = Field(second);
    st.wMilliseconds = Field(milliseconds);
    st.wDayOfWeek = 0;
    return platform::SystemTimeToFileTime(st, ft);
}

// C-style reading: leading digits, none give 0.
int ReadNumber(const std::string& text) { return std::atoi(text.c_str()); }

}  // namespace

bool CUtcTimeSpan::SetSpan(std::int64_t span) {
    m_nSpan = span;
    return true;
}

// A minute is 600,000,000 steps of 100 nanoseconds. Division drops the remainder towards zero, so
// 90 seconds give 1 and minus 90 seconds give -1.
std::int64_t CUtcTimeSpan::GetTotalMinutes() const { return m_nSpan / 600000000; }

CUtcTime::CUtcTime() {
    SYSTEMTIME now;
    platform::GetSystemTime(now);
    now.wDayOfWeek = 0;
    platform::SystemTimeToFileTime(now, m_ft);
}

CUtcTime::CUtcTime(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
    SetFromFields(year, month, day, hour, minute, second, milliseconds);
}

bool CUtcTime::SetFromFields(int year, int month, int day, int hour, int minute, int second, int milliseconds) {
    FILETIME ft;
    // Refused fields leave the zero time, and the result is still true. Callers learn of a bad
    // date through IsValid.
    if (!MakeFileTime(year, month, day, hour, minute, second, milliseconds, ft)) ft = FILETIME{};
    m_ft = ft;
    return true;
}

bool CUtcTime::operator<(const CUtcTime& other) const {
    return platform::FileTimeValue(m_ft) < platform::FileTimeValue(other.m_ft);
}

// Negative when other is later: one second the wrong way round wraps to 2^64 - 10,000,000, which
// reads as -10,000,000.
CUtcTimeSpan CUtcTime::Subtract(const CUtcTime& other) const {
    // Unsigned subtraction borrows across the halves; the result read as signed.
    const std::uint64_t difference = platform::FileTimeValue(m_ft) - platform::FileTimeValue(other.m_ft);
    return CUtcTimeSpan(static_cast<std::int64_t>(difference));
}

SYSTEMTIME CUtcTime::Fields() const {
    SYSTEMTIME st;
    platform::FileTimeToSystemTime(m_ft, st);
    st.wDayOfWeek = 0;
    return st;
}

// Narrower than what converts: a real date before 2010 or after 2115 is refused too, which also
// catches the zero time.
bool CUtcTime::IsValid() const {
    SYSTEMTIME st;
    if (!platform::FileTimeToSystemTime(m_ft, st)) return false;
    return st.wYear >= 2010 && st.wYear <= 2115 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= 31 && st.wHour <= 24 && st.wMinute <= 59 && st.wSecond <= 59 && st.wMilliseconds <= 999;
}

// Fixed widths make the text sort in time order, as in 20240131123005. Milliseconds are lost.
std::string CUtcTime::FormatCompact() const {
    const SYSTEMTIME st = Fields();
    return FormatText("%04d%02d%02d%02d%02d%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

// Reads by position: 20240131123005 gives 2024, 1, 31, 12, 30 and 5, with 0 milliseconds. A
// refused date overwrites the old value with zero, while a real one outside the range of IsValid
// is stored and still returns false.
bool CUtcTime::ParseCompact(const std::string& text) {
    const int year = ReadNumber(SafeMid(text, 0, 4));
    const int month = ReadNumber(SafeMid(text, 4, 2));
    const int day = ReadNumber(SafeMid(text, 6, 2));
    const int hour = ReadNumber(SafeMid(text, 8, 2));
    const int minute = ReadNumber(SafeMid(text, 10, 2));
    const int second = ReadNumber(SafeMid(text, 12, 2));
    FILETIME ft;
    const bool isDate = MakeFileTime(year, month, day, hour, minute, second, 0, ft);
    m_ft = isDate ? ft : FILETIME{};
    return isDate && IsValid();
}

// Keeps the milliseconds and pads nothing, as in 2024:1:31:12:30:5:250, so ParsePacked can restore
// the exact value.
std::string CUtcTime::FormatPacked() const {
    const SYSTEMTIME st = Fields();
    return FormatText("%d:%d:%d:%d:%d:%d:%d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                      st.wMilliseconds);
}

bool CUtcTime::ParsePacked(const std::string& text) {
    CTokenMap tokens;
    SplitToMap(':', text, tokens);
    int fields[7];
    // Tokens are numbered from 1, the array from 0.
    for (int i = 0; i < 7; ++i) fields[i] = ReadNumber(GetToken(tokens, i + 1));
    FILETIME ft;
    // Unlike ParseCompact, a refused date leaves the old value in place.
    if (!MakeFileTime(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], ft)) return false;
    m_ft = ft;
    return IsValid();
}

std::string CUtcTime::FormatDateTime() const {
    const SYSTEMTIME st = Fields();
    return FormatText("%d/%d/%d %d:%02d:%02d", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute, st.wSecond);
}

SYSTEMTIME CUtcTime::LocalFields() const {
    FILETIME local;
    // Falls back to the UTC time when the conversion fails, so there is always something to show.
    if (!platform::FileTimeToLocalFileTime(m_ft, local)) local = m_ft;
    SYSTEMTIME st;
    platform::FileTimeToSystemTime(local, st);
    st.wDayOfWeek = 0;
    return st;
}

std::string CUtcTime::FormatLocalDate() const {
    const SYSTEMTIME st = LocalFields();
    return FormatText("%d/%d/%d", st.wMonth, st.wDay, st.wYear);
}

std::string CUtcTime::FormatLocalWithZone() const {
    const SYSTEMTIME st = LocalFields();
    platform::CTimeZoneInformation zone;
    // The call is not given m_ft, so the zone name follows the state at the time of the call and
    // not that of the stored moment.
    const platform::CZoneState state = platform::GetTimeZoneInformation(zone);
    // The zone's base bias in every state: a zone without daylight time is
    // shown with its real offset, not with the standard-time adjustment (0).
    const std::string& name = state == platform::CZoneState::Daylight ? zone.DaylightName : zone.StandardName;
    // Bias is in minutes and whole division drops part hours: 300 shows as 5, and 210 as 3.
    return FormatText("%d/%d/%d %d:%02d:%02d %s (%d)", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute, st.wSecond,
                      name.c_str(), zone.Bias / 60);
}
