// The date-time value classes: their text forms, parsing, validity range,
// differences and the local-time forms under fixed time zones.

#include "foundation/utc_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// The fields run year, month, day, hour, minute, second, millisecond, in the order the constructor
// takes them.
struct CFormatCase {
    int fields[7];
    const char* compact;
    const char* packed;
    const char* dateTime;
};

// The compact form pads to 14 digits and drops the milliseconds; the packed form pads nothing and
// keeps them. The date-time form pads only minutes and seconds. The years 2010 and 2115 are the
// ends of the valid range.
const CFormatCase kFormatCases[] = {
    {{2021, 3, 5, 7, 8, 9, 250}, "20210305070809", "2021:3:5:7:8:9:250", "3/5/2021 7:08:09"},
    {{2010, 1, 1, 0, 0, 0, 0}, "20100101000000", "2010:1:1:0:0:0:0", "1/1/2010 0:00:00"},
    {{2115, 12, 31, 23, 59, 59, 999}, "21151231235959", "2115:12:31:23:59:59:999", "12/31/2115 23:59:59"},
    {{2024, 2, 29, 12, 30, 5, 1}, "20240229123005", "2024:2:29:12:30:5:1", "2/29/2024 12:30:05"},
};

// Taking the array by reference fixes its length at seven, so a shorter one does not compile.
CUtcTime Make(const int (&f)[7]) { return CUtcTime(f[0], f[1], f[2], f[3], f[4], f[5], f[6]); }

struct CParseCase {
    const char* text;
    bool result;
    const char* valueAfter;  // packed form of the value afterwards
};

// The value held before each parse, so that "left alone" can be seen.
const CUtcTime kBefore(2020, 1, 1, 0, 0, 0, 0);

// There are two kinds of failure. A real date outside 2010 to 2115 is stored although the result
// is false, while fields that form no date reset the value to 1601:1:1 instead of keeping the one
// held before. Missing trailing fields count as 0, so "2021030507" is seven o'clock sharp.
const CParseCase kCompactCases[] = {
    {"20210305070809", true, "2021:3:5:7:8:9:0"},
    {"20210305070809 and more", true, "2021:3:5:7:8:9:0"},
    {"2021030507", true, "2021:3:5:7:0:0:0"},
    {"2021 3 5 7 8 9", true, "2021:3:5:7:8:9:0"},  // C-style reading skips blanks
    {"20090101000000", false, "2009:1:1:0:0:0:0"},  // before 2010
    {"21160101000000", false, "2116:1:1:0:0:0:0"},  // after 2115
    {"20210230000000", false, "1601:1:1:0:0:0:0"},  // no 30 February
    {"20210305240000", false, "1601:1:1:0:0:0:0"},  // no hour 24
    {"2021ab05070809", false, "1601:1:1:0:0:0:0"},  // month reads as 0
    {"", false, "1601:1:1:0:0:0:0"},
};

// Unlike the compact form, text that is no date leaves the previous value untouched. An
// out-of-range date is still stored with a false result. 1000 milliseconds are refused, not
// carried into the next second.
const CParseCase kPackedCases[] = {
    {"2021:3:5:7:8:9:250", true, "2021:3:5:7:8:9:250"},
    {"2021:3:5", true, "2021:3:5:0:0:0:0"},
    {"2009:12:31:23:59:59:999", false, "2009:12:31:23:59:59:999"},  // a date, but out of range
    {"2021:2:30:0:0:0:0", false, "2020:1:1:0:0:0:0"},
    {"2021:3:5:7:8:9:1000", false, "2020:1:1:0:0:0:0"},
    {"2021:13:1:0:0:0:0", false, "2020:1:1:0:0:0:0"},
    {"", false, "2020:1:1:0:0:0:0"},
};

// Runs a body with TZ set to a fixed zone, restoring the previous one after.
class CZone {
public:
    // The old value is copied into a string because setenv may invalidate the pointer from getenv.
    // tzset then makes the C library pick up the new zone.
    explicit CZone(const char* tz) {
        const char* old = std::getenv("TZ");
        m_hadOld = old != nullptr;
        if (m_hadOld) m_old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~CZone() {
        if (m_hadOld) {
            ::setenv("TZ", m_old.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Tells a TZ that was not set from one set to an empty string, so the destructor can unset it
    // again.
    bool m_hadOld = false;
    std::string m_old;
};

}  // namespace

// Each text is read back into a value that starts as another date, so a parse that changed nothing
// would be noticed. The compact form loses the milliseconds, and at 10000 units of 100 ns each,
// 250 ms leave a difference of 2500000.
TEST(UtcTimeTest, FormatsEveryFormAndReadsItsOwnFormsBack) {
    for (const CFormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.packed);
        const CUtcTime time = Make(c.fields);
        EXPECT_TRUE(time.IsValid());
        EXPECT_EQ(time.FormatCompact(), c.compact);
        EXPECT_EQ(time.FormatPacked(), c.packed);
        EXPECT_EQ(time.FormatDateTime(), c.dateTime);

        CUtcTime packed(kBefore);
        EXPECT_TRUE(packed.ParsePacked(c.packed));
        EXPECT_EQ(packed.Subtract(time).m_nSpan, 0);

        CUtcTime compact(kBefore);
        EXPECT_TRUE(compact.ParseCompact(c.compact));
        // The compact form has no milliseconds.
        EXPECT_EQ(time.Subtract(compact).m_nSpan, c.fields[6] * 10000LL);
    }
}

TEST(UtcTimeTest, ParseCompactReadsFixedPositionsAndChecksTheRange) {
    for (const CParseCase& c : kCompactCases) {
        SCOPED_TRACE(c.text);
        CUtcTime time(kBefore);
        EXPECT_EQ(time.ParseCompact(c.text), c.result);
        // Checked after failed parses as well, since what a failure leaves behind is part of the
        // rule.
        EXPECT_EQ(time.FormatPacked(), c.valueAfter);
    }
}

TEST(UtcTimeTest, ParsePackedTakesOnlyCalendarDates) {
    for (const CParseCase& c : kPackedCases) {
        SCOPED_TRACE(c.text);
        CUtcTime time(kBefore);
        EXPECT_EQ(time.ParsePacked(c.text), c.result);
        EXPECT_EQ(time.FormatPacked(), c.valueAfter);
    }
}

// The year 2021 + 65536 would turn into 2021 again if cut to 16 bits, so it has to be refused
// before any narrowing. The same goes for a negative month.
TEST(UtcTimeTest, FieldsThatAreNoDateLeaveAValueThatIsNotValid) {
    const CUtcTime time(2021, 2, 29, 0, 0, 0, 0);
    EXPECT_FALSE(time.IsValid());
    EXPECT_EQ(time.FormatPacked(), "1601:1:1:0:0:0:0");
    EXPECT_FALSE(CUtcTime(2021, -1, 1, 0, 0, 0, 0).IsValid());
    EXPECT_FALSE(CUtcTime(2021 + 65536, 1, 1, 0, 0, 0, 0).IsValid());
}

// Spans count units of 100 ns, 600000000 to the minute, so 90 s is 900000000 and one whole minute.
// The ten-minute span exceeds 32 bits.
TEST(UtcTimeTest, DifferencesAndOrder) {
    const CUtcTime start(2021, 3, 5, 7, 8, 9, 0);
    struct Case {
        CUtcTime later;
        std::int64_t span;
        std::int64_t minutes;
    };
    const Case cases[] = {
        {CUtcTime(2021, 3, 5, 7, 9, 39, 0), 900000000, 1},      // 90 s
        {CUtcTime(2021, 3, 5, 7, 6, 39, 0), -900000000, -1},    // -90 s
        {CUtcTime(2021, 3, 5, 7, 18, 9, 0), 6000000000, 10},    // past a carry between the halves
        {CUtcTime(2021, 3, 6, 7, 8, 9, 0), 864000000000, 1440}, // one day
        {CUtcTime(2021, 3, 5, 7, 8, 9, 0), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.span);
        const CUtcTimeSpan span = c.later.Subtract(start);
        EXPECT_EQ(span.m_nSpan, c.span);
        EXPECT_EQ(span.GetTotalMinutes(), c.minutes);
        // The order must agree with the sign of the span; for equal times both comparisons are
        // false.
        EXPECT_EQ(start < c.later, c.span > 0);
        EXPECT_EQ(c.later < start, c.span < 0);
    }
    EXPECT_FALSE(start < start);
}

// Rounding down would give -1 for -599999999 and -3 for -1200000001; truncation gives 0 and -2.
TEST(UtcTimeTest, SpanMinutesTruncateTowardZero) {
    CUtcTimeSpan span(0);
    const std::int64_t cases[][2] = {{599999999, 0}, {600000000, 1}, {-599999999, 0}, {-1200000001, -2}};
    for (const auto& c : cases) {
        EXPECT_TRUE(span.SetSpan(c[0]));
        EXPECT_EQ(span.GetTotalMinutes(), c[1]) << c[0];
    }
}

// The clock is read before and after, and the value must lie between the two. std::time gives
// whole seconds, so the lower bound starts its second at 0 ms and the upper one ends at 999 ms.
TEST(UtcTimeTest, NowIsTheCurrentUtcTime) {
    const std::time_t before = std::time(nullptr);
    const CUtcTime now;
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(now.IsValid());
    std::tm fields{};
    ::gmtime_r(&before, &fields);
    const CUtcTime low(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                       fields.tm_sec, 0);
    ::gmtime_r(&after, &fields);
    const CUtcTime high(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                        fields.tm_sec, 999);
    EXPECT_FALSE(now < low);
    EXPECT_FALSE(high < now);
}

// In a TZ string a positive number means west of UTC, hence JST-9 for nine hours ahead. 20:00 UTC
// is then 5:00 on the next day. For the daylight zone, 4:30 UTC on 1 July is 0:30 local time at -4
// h, but with the winter offset it would still be 30 June.
TEST(UtcTimeTest, LocalFormsFollowTheZoneRulesOfTheInstant) {
    struct Case {
        const char* tz;
        CUtcTime time;
        const char* localDate;
        const char* withZone;  // nullptr: the zone has daylight time, its name depends on today
    };
    const Case cases[] = {
        {"JST-9", CUtcTime(2021, 3, 5, 7, 8, 9, 0), "3/5/2021", "3/5/2021 16:08:09 JST (-9)"},
        {"JST-9", CUtcTime(2021, 3, 5, 20, 0, 0, 0), "3/6/2021", "3/6/2021 5:00:00 JST (-9)"},
        {"UTC0", CUtcTime(2021, 3, 5, 7, 8, 9, 0), "3/5/2021", "3/5/2021 7:08:09 UTC (0)"},
        {"EST5EDT,M3.2.0,M11.1.0", CUtcTime(2021, 1, 15, 3, 30, 0, 0), "1/14/2021", nullptr},  // EST, -5 h
        {"EST5EDT,M3.2.0,M11.1.0", CUtcTime(2021, 7, 1, 3, 30, 0, 0), "6/30/2021", nullptr},   // EDT, -4 h
        {"EST5EDT,M3.2.0,M11.1.0", CUtcTime(2021, 7, 1, 4, 30, 0, 0), "7/1/2021", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.time.FormatPacked());
        // Lives for one pass of the loop, so the zone is in force during formatting and restored
        // before the next case.
        CZone zone(c.tz);
        EXPECT_EQ(c.time.FormatLocalDate(), c.localDate);
        if (c.withZone != nullptr) {
            EXPECT_EQ(c.time.FormatLocalWithZone(), c.withZone);
        } else {
            const std::string text = c.time.FormatLocalWithZone();
            // A search limited to position 0 tests whether the text starts with the date.
            EXPECT_EQ(text.rfind(c.localDate, 0), 0u) << text;
            // Base bias in either season: five hours behind shows (5).
            EXPECT_EQ(text.substr(text.size() - 4), " (5)") << text;
        }
    }
}
