// ctest-labels: threaded
// Calendar conversions against the C library, clamping, arithmetic and
// comparison, the millisecond clock with an injected tick source, the zone
// cache, and setting the clock through the seam (never for real).

#include "Base/Time.h"
#include "Base/TimeSeam.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

// Sets raw fields without normalising, so tests can pass values out of range. wday, millisecond
// and zoneDisplay stay zero.
SystemTime record(int year, int month, int day, int hour, int minute, int second, int zone = 0, int isdst = 0) {
    SystemTime t = SystemTime();
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.zone = zone;
    t.isdst = isdst;
    return t;
}

// The C library's answer for the same seconds, used as the reference in the conversion tests.
struct tm utcFields(int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    struct tm out;
    gmtime_r(&t, &out);
    return out;
}

// Takes the base record, so it accepts a Time as well. millisecond and zoneDisplay are left out,
// and tests that care about them check them separately.
std::string describe(const SystemTime& t) {
    char text[96];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d wday %d zone %d dst %d", t.year, t.month, t.day, t.hour,
             t.minute, t.second, t.wday, t.zone, t.isdst);
    return text;
}

// ---- injected sources ----

std::atomic<uint32_t> gFakeTick{0};
// One tick stands for 10 ms of the millisecond clock. FakeSources neither installs this source nor
// resets gFakeTick, so a test sets both itself.
uint32_t fakeTick() { return gFakeTick.load(); }

struct FakeWall {
    int64_t sec = 1700000000;
    int64_t usec = 0;
    // Positive to the west, the opposite sign to a Time's zone: 330 here gives zone -330.
    int minutesWest = 0;
    int dst = 0;
    bool fail = false;
};
FakeWall gWall;
int fakeWallClock(struct timeval* tv, struct timezone* tz) {
    // A failing call leaves both structures unwritten, as callers must expect from a failed clock
    // query.
    if (gWall.fail) {
        errno = EFAULT;
        return -1;
    }
    tv->tv_sec = static_cast<time_t>(gWall.sec);
    tv->tv_usec = static_cast<suseconds_t>(gWall.usec);
    // As with gettimeofday, a caller that does not want the zone passes null.
    if (tz != nullptr) {
        tz->tz_minuteswest = gWall.minutesWest;
        tz->tz_dsttime = gWall.dst;
    }
    return 0;
}

struct SetCall {
    int64_t sec;
    int64_t usec;
};
std::vector<SetCall> gSetCalls;
// Returned by fakeSetter. A nonzero value also makes it set errno to EPERM, the code the warning
// is expected to carry.
int gSetResult = 0;
int fakeSetter(const struct timeval* tv) {
    // Recorded before the result is decided, so an attempt that fails is still counted.
    gSetCalls.push_back({static_cast<int64_t>(tv->tv_sec), static_cast<int64_t>(tv->tv_usec)});
    if (gSetResult != 0) errno = EPERM;
    return gSetResult;
}

std::vector<std::string> gCommands;
// A wait status, not an exit code: the exit code sits one byte up, so exit status 1 is 256.
int gCommandStatus = 0;
int fakeRunner(const std::string& command) {
    gCommands.push_back(command);
    return gCommandStatus;
}

// Pairs of message and code, in the order in which they were reported.
std::vector<std::pair<std::string, int>> gWarnings;
void fakeSink(const std::string& what, int code) { gWarnings.emplace_back(what, code); }

// Installs fakes for the duration of a test and restores the real sources.
class FakeSources {
public:
    // The recorded state is global and outlasts a test, so it is cleared before the fakes go in.
    // Tests change gWall after constructing this object, since the constructor overwrites it.
    FakeSources() {
        gWall = FakeWall();
        gSetCalls.clear();
        gCommands.clear();
        gWarnings.clear();
        gSetResult = 0;
        gCommandStatus = 0;
        TimeSeam::setWallClockSource(&fakeWallClock);
        TimeSeam::setClockSetter(&fakeSetter);
        TimeSeam::setCommandRunner(&fakeRunner);
        TimeSeam::setWarningSink(&fakeSink);
    }
    // As a destructor this also runs when an ASSERT leaves the test early. The tick source is
    // restored too, although the constructor does not set it, so tests that inject ticks need no
    // cleanup of their own.
    ~FakeSources() {
        TimeSeam::setTickSource(nullptr);
        TimeSeam::setWallClockSource(nullptr);
        TimeSeam::setWarningSink(nullptr);
        // The clock setter and command runner stay fake: no test may ever
        // reach the real ones.
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Conversions against gmtime_r / timegm

TEST(TimeConversion, UtcToTimeMatchesGmtimeForRandomSecondsAndZones) {
    std::mt19937_64 rng(20240501);
    std::uniform_int_distribution<int64_t> secsDist(0, 4102444799LL);  // up to 2099-12-31 23:59:59
    std::uniform_int_distribution<int> zoneDist(-1440, 1440);
    // The loop gives up after five failures, so a broken conversion does not print a million
    // messages.
    int failures = 0;
    for (int i = 0; i < 1000000 && failures < 5; ++i) {
        // The first eight values are evenly spaced and hit both ends of the range exactly: i = 0
        // gives 0 and i = 7 gives 4102444799.
        const int64_t secs = i < 8 ? (i * 4102444799LL / 7) : secsDist(rng);
        // Every fourth case uses UTC and every third has daylight saving, so the two settings meet
        // in all four combinations.
        const int zone = (i % 4 == 0) ? 0 : zoneDist(rng);
        const int dst = (i % 3 == 0) ? 1 : 0;
        // Daylight saving adds an hour on top of the zone: zone 480 with the flag set shifts by
        // 28800 + 3600 = 32400 seconds.
        const int64_t local = secs + zone * 60 + dst * 3600;
        if (local < 0) continue;  // before 1970: not representable

        SystemTime t = record(0, 0, 0, 0, 0, 0, zone, dst);
        // A marker value: the conversion has to leave the millisecond alone.
        t.millisecond = 777;
        // The zone and daylight flag are inputs taken from the record, which is why it is filled
        // in before the call.
        utc_to_time(static_cast<unsigned long>(secs), t);
        const struct tm want = utcFields(local);
        const bool same = t.year == want.tm_year + 1900 && t.month == want.tm_mon + 1 && t.day == want.tm_mday &&
                          t.hour == want.tm_hour && t.minute == want.tm_min && t.second == want.tm_sec &&
                          t.wday == want.tm_wday && t.zone == zone && t.isdst == dst && t.millisecond == 777;
        // Back again: exact except for the first local hour under daylight
        // saving, which counts as local second 0.
        const int64_t expectedBack = (dst && local < 3600) ? -zone * 60 : secs;
        const bool back = static_cast<int64_t>(time_to_utc(t)) == expectedBack;
        if (!same || !back) {
            ++failures;
            ADD_FAILURE() << "secs " << secs << " zone " << zone << " dst " << dst << ": got " << describe(t)
                          << ", back " << static_cast<int64_t>(time_to_utc(t));
        }
    }
}

TEST(TimeConversion, TimeToUtcMatchesTimegmForRandomFields) {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> yearDist(1970, 2099), monthDist(1, 12), dayDist(1, 31), hourDist(0, 23),
        minDist(0, 59), zoneDist(-1440, 1440);
    for (int i = 0; i < 200000; ++i) {
        struct tm in = {};
        in.tm_year = yearDist(rng) - 1900;
        in.tm_mon = monthDist(rng) - 1;
        in.tm_mday = dayDist(rng);
        in.tm_hour = hourDist(rng);
        in.tm_min = minDist(rng);
        in.tm_sec = minDist(rng);
        // timegm rewrites its argument into a real date, so it works on a copy and the original
        // day stays available for the check below.
        struct tm check = in;
        const int64_t utc = timegm(&check);
        // timegm rolls April 31 over to May 1, whereas time_to_utc clamps it to April 30, so the
        // two can only be compared on dates that exist.
        if (check.tm_mday != in.tm_mday) continue;  // not a real date (e.g. April 31)
        const int zone = zoneDist(rng);
        SystemTime t = record(in.tm_year + 1900, in.tm_mon + 1, in.tm_mday, in.tm_hour, in.tm_min, in.tm_sec, zone);
        // The cast matters for the first hours of 1970 in an eastern zone, where the UTC value is
        // negative.
        const int64_t got = static_cast<int64_t>(time_to_utc(t));
        ASSERT_EQ(got, utc - zone * 60) << describe(t);
        // record leaves wday at 0; normalising is what fills in the weekday compared next.
        normalize_time(t);
        ASSERT_EQ(t.wday, check.tm_wday) << describe(t);
    }
}

TEST(TimeConversion, FixedPoints) {
    SystemTime t = record(0, 0, 0, 0, 0, 0);
    utc_to_time(0, t);
    EXPECT_EQ(describe(t), "1970-01-01 00:00:00 wday 4 zone 0 dst 0");

    utc_to_time(951782400UL, t);  // 2000-02-29 00:00:00 UTC
    EXPECT_EQ(describe(t), "2000-02-29 00:00:00 wday 2 zone 0 dst 0");

    // This is 2^31, one more than a signed 32-bit count can hold.
    EXPECT_EQ(time_to_utc(record(2038, 1, 19, 3, 14, 8)), 2147483648ULL);
    EXPECT_EQ(time_to_utc(record(1970, 1, 1, 8, 0, 0, 480)), 0U);
    // 09:00 less eight hours for the zone and one for daylight saving is midnight UTC.
    EXPECT_EQ(time_to_utc(record(1970, 1, 1, 9, 0, 0, 480, 1)), 0U);
    // Under daylight saving, the first local hour counts as local second 0.
    EXPECT_EQ(time_to_utc(record(1970, 1, 1, 0, 30, 0, 0, 1)), 0U);
    // The local part counts as 0, and removing a zone of -60 minutes adds 3600.
    EXPECT_EQ(time_to_utc(record(1970, 1, 1, 0, 30, 0, -60, 1)), 3600U);
    // time_to_utc clamps a copy and leaves its argument alone.
    const SystemTime odd = record(2024, 2, 31, 25, 0, 0);
    // The result is ignored on purpose; what counts is that the argument keeps its impossible date
    // and hour.
    time_to_utc(odd);
    EXPECT_EQ(odd.day, 31);
    EXPECT_EQ(odd.hour, 25);
}

TEST(TimeConversion, BeyondTwentyNinetyNineKeepsTheFullLeapRule) {
    // Outside the supported range the conversions stay exact Gregorian.
    for (int64_t secs : {4107542400LL /* 2100-03-01 */, 4102444800LL, 13569465600LL /* 2400-01-01 */,
                         253402300799LL /* 9999-12-31 23:59:59 */}) {
        // All these moments lie after February 2100. With a plain rule of one leap year in four,
        // the first of them would read as February 29 instead of March 1.
        SystemTime t = record(0, 0, 0, 0, 0, 0);
        utc_to_time(static_cast<unsigned long>(secs), t);
        const struct tm want = utcFields(secs);
        EXPECT_EQ(t.year, want.tm_year + 1900);
        EXPECT_EQ(t.month, want.tm_mon + 1);
        EXPECT_EQ(t.day, want.tm_mday);
        EXPECT_EQ(t.wday, want.tm_wday);
        EXPECT_EQ(static_cast<int64_t>(time_to_utc(t)), secs);
    }
    // 2100 is no leap year: February 29 clamps to the 28th.
    SystemTime t = record(2100, 2, 29, 0, 0, 0);
    // 2100 is divisible by 100 but not by 400. 2000 is divisible by 400 and keeps its February 29
    // in the table below.
    normalize_time(t);
    EXPECT_EQ(t.day, 28);
}

// ---------------------------------------------------------------------------
// Clamping

TEST(TimeNormalise, ClampTable) {
    // Fields are clamped one by one and wday follows from the result. 1969-12-31 becomes
    // 1970-12-31, as only the year was out of range. In a leap year February 29 is kept, but 30
    // and 31 fall to 28. Hour 24 is accepted only with minute and second both zero; 24:00:01
    // becomes 23:00:01.
    struct Case {
        SystemTime in;
        const char* want;
    } cases[] = {
        {record(2023, 2, 29, 10, 0, 0), "2023-02-28 10:00:00 wday 2 zone 0 dst 0"},
        {record(2024, 2, 29, 10, 0, 0), "2024-02-29 10:00:00 wday 4 zone 0 dst 0"},
        {record(2024, 2, 30, 10, 0, 0), "2024-02-28 10:00:00 wday 3 zone 0 dst 0"},
        {record(2024, 2, 31, 10, 0, 0), "2024-02-28 10:00:00 wday 3 zone 0 dst 0"},
        {record(2000, 2, 29, 0, 0, 0), "2000-02-29 00:00:00 wday 2 zone 0 dst 0"},
        {record(2024, 4, 31, 0, 0, 0), "2024-04-30 00:00:00 wday 2 zone 0 dst 0"},
        {record(2024, 12, 32, 0, 0, 0), "2024-12-31 00:00:00 wday 2 zone 0 dst 0"},
        {record(1969, 12, 31, 0, 0, 0), "1970-12-31 00:00:00 wday 4 zone 0 dst 0"},
        {record(2024, 0, 0, 0, 0, 0), "2024-01-01 00:00:00 wday 1 zone 0 dst 0"},
        {record(2024, 13, 5, 0, 0, 0), "2024-12-05 00:00:00 wday 4 zone 0 dst 0"},
        {record(2024, 3, 5, 24, 0, 0), "2024-03-05 24:00:00 wday 2 zone 0 dst 0"},
        {record(2024, 3, 5, 24, 0, 1), "2024-03-05 23:00:01 wday 2 zone 0 dst 0"},
        {record(2024, 3, 5, 24, 1, 0), "2024-03-05 23:01:00 wday 2 zone 0 dst 0"},
        {record(2024, 3, 5, -1, 60, -5), "2024-03-05 00:59:00 wday 2 zone 0 dst 0"},
        {record(2024, 3, 5, 0, 0, 0, 2000), "2024-03-05 00:00:00 wday 2 zone 1440 dst 0"},
        {record(2024, 3, 5, 0, 0, 0, -2000), "2024-03-05 00:00:00 wday 2 zone -1440 dst 0"},
    };
    for (const Case& c : cases) {
        SystemTime t = c.in;
        t.wday = 6;  // never trusted
        t.millisecond = 5000;  // never clamped
        normalize_time(t);
        EXPECT_EQ(describe(t), c.want) << describe(c.in);
        EXPECT_EQ(t.millisecond, 5000);
    }
}

TEST(TimeNormalise, EndOfDayCountsAsNextMidnight) {
    const Time endOfDay(SystemTime(record(2024, 3, 5, 24, 0, 0)));
    const Time nextDay(SystemTime(record(2024, 3, 6, 0, 0, 0)));
    // 24 hours counted from the start of March 5 come to the same second as hour 0 of March 6.
    EXPECT_EQ(endOfDay.makeTime(), nextDay.makeTime());
    // The conversion does not rewrite the time: it still shows 24:00.
    EXPECT_EQ(endOfDay.hour, 24);
}

TEST(TimeNormalise, CalendarConstructorUsesSystemZoneAndClamps) {
    FakeSources fakes;
    // Set before the first Time is built, because the zone is cached once it has been read.
    gWall.minutesWest = -480;  // UTC+8
    const Time t(2023, 2, 29, 10, 0, 0);
    EXPECT_EQ(describe(t), "2023-02-28 10:00:00 wday 2 zone 480 dst 0");
    EXPECT_EQ(t.millisecond, 0);
    EXPECT_EQ(t.zoneDisplay, 0);
    // 10:00 in UTC+8 is 02:00 UTC, on the clamped day.
    EXPECT_EQ(t.makeTime(), time_to_utc(record(2023, 2, 28, 2, 0, 0)));

    // The constructor from seconds applies the system zone as well, so second 0 shows as 08:00.
    const Time fromSeconds(0UL);
    EXPECT_EQ(describe(fromSeconds), "1970-01-01 08:00:00 wday 4 zone 480 dst 0");
}

// ---------------------------------------------------------------------------
// Construction, arithmetic and comparison

TEST(TimeValue, DefaultAndRecordConstructors) {
    // The default value is plain zeros and not a calendar date: month and day are 0 until
    // something fills them in.
    const Time zero;
    EXPECT_EQ(describe(zero), "0000-00-00 00:00:00 wday 0 zone 0 dst 0");
    EXPECT_EQ(zero.millisecond, 0);

    // Out of range in day, hour, minute, second and zone, so any clamping by the constructor would
    // change the description.
    SystemTime raw = record(2024, 2, 31, 25, 61, 61, 3000, 7);
    raw.millisecond = 1234;
    raw.wday = 9;
    raw.zoneDisplay = static_cast<TimeZoneDisplay>(3);
    const Time copy(raw);  // copied as it is
    EXPECT_EQ(describe(copy), describe(raw));
    EXPECT_EQ(copy.millisecond, 1234);
    EXPECT_EQ(copy.zoneDisplay, 3);
}

TEST(TimeValue, MakeAndBreakMilliseconds) {
    Time t;
    // 1500 ms split into second 1 and millisecond 500; makeMSTime puts them together again as 1 *
    // 1000 + 500.
    t.breakMSTime(1500);
    EXPECT_EQ(describe(t), "1970-01-01 00:00:01 wday 4 zone 0 dst 0");
    EXPECT_EQ(t.millisecond, 500);
    EXPECT_EQ(t.makeMSTime(), 1500U);

    Time east(SystemTime(record(2024, 3, 5, 8, 0, 0, 480)));
    east.millisecond = 42;
    const uint64_t secs = east.makeTime();
    // breakTime uses the zone already in the object, so one hour more in UTC shows as 09:00 and
    // not as 01:00.
    east.breakTime(static_cast<unsigned long>(secs + 3600));
    EXPECT_EQ(describe(east), "2024-03-05 09:00:00 wday 2 zone 480 dst 0");
    EXPECT_EQ(east.millisecond, 42);
}

TEST(TimeValue, ShiftOperators) {
    SystemTime base = record(2024, 3, 5, 8, 0, 0, 480);
    base.millisecond = 250;
    Time t(base);
    // Sets wday to 2. Without it the comparison after adding 0 would set a computed weekday
    // against a zero.
    normalize_time(t);

    const Time same = t + 0;  // same moment, shown in UTC
    EXPECT_EQ(describe(same), "2024-03-05 00:00:00 wday 2 zone 0 dst 0");
    EXPECT_EQ(same.millisecond, 0);
    EXPECT_EQ(same.makeTime(), t.makeTime());

    // No February 29 lies between these two dates, so 365 days lead to the same day of the next
    // year.
    const Time later = t + 86400 * 365;
    EXPECT_EQ(describe(later), "2025-03-05 00:00:00 wday 3 zone 0 dst 0");
    const Time earlier = t - 3600;
    EXPECT_EQ(describe(earlier), "2024-03-04 23:00:00 wday 1 zone 0 dst 0");

    Time moving = t;
    // Unlike +, which returns a UTC time with no milliseconds, += keeps the zone and the
    // millisecond.
    moving += 0;
    EXPECT_EQ(describe(moving), describe(t));
    EXPECT_EQ(moving.millisecond, 250);
    // 08:00 plus 16 hours is midnight, and 61 seconds more give 00:01:01.
    moving += 16 * 3600 + 61;  // across midnight, still in its own zone
    EXPECT_EQ(describe(moving), "2024-03-06 00:01:01 wday 3 zone 480 dst 0");
    EXPECT_EQ(moving.millisecond, 250);
    // Taking off 61 seconds returns to March 6 at midnight, and six days before that is February
    // 29 in a leap year.
    moving -= 61 + 86400 * 6;
    EXPECT_EQ(describe(moving), "2024-02-29 00:00:00 wday 4 zone 480 dst 0");

    // The difference is signed seconds, left minus right: from February 29 at 00:00 to March 5 at
    // 08:00 is five days and eight hours.
    EXPECT_EQ(moving - t, -(8 * 3600) - 86400 * 5);
    EXPECT_EQ(t - moving, (8 * 3600) + 86400 * 5);
    // The same moment in two zones: difference 0.
    EXPECT_EQ(t - same, 0);
}

TEST(TimeValue, ComparisonUsesDisplayedFieldsOnly) {
    // a is 00:00 UTC and b, with its zone and daylight hour removed, is 12:00 UTC. They still
    // compare equal because both show 08:00, so a zero difference and == are separate questions.
    Time a(SystemTime(record(2024, 3, 5, 8, 0, 0, 480)));
    Time b(SystemTime(record(2024, 3, 5, 8, 0, 0, -300, 1)));
    a.millisecond = 1;
    b.millisecond = 999;
    b.wday = 5;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(a >= b);
    EXPECT_FALSE(a > b);

    // Field order decides, earlier fields first, as signed numbers.
    const Time order[] = {
        Time(SystemTime(record(2023, 12, 31, 23, 59, 59))), Time(SystemTime(record(2024, 1, 1, 0, 0, 0))),
        Time(SystemTime(record(2024, 1, 1, 0, 0, 1))),      Time(SystemTime(record(2024, 1, 1, 0, 1, -5))),
        Time(SystemTime(record(2024, 1, 1, 1, 0, 0))),      Time(SystemTime(record(2024, 1, 2, 0, 0, 0))),
        Time(SystemTime(record(2024, 2, 1, 0, 0, 0))),
    };
    // The records above are not normalised: the one with second -5 keeps it and still sorts after
    // 00:00:01, since its minute is larger and is compared first.
    const size_t n = sizeof(order) / sizeof(order[0]);
    // Each pair is tried in both directions, and each element against itself, so the five
    // operators must also agree with one another.
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            EXPECT_EQ(order[i] < order[j], i < j) << i << " " << j;
            EXPECT_EQ(order[i] > order[j], i > j) << i << " " << j;
            EXPECT_EQ(order[i] <= order[j], i <= j) << i << " " << j;
            EXPECT_EQ(order[i] >= order[j], i >= j) << i << " " << j;
            EXPECT_EQ(order[i] == order[j], i == j) << i << " " << j;
        }
    }
}

// ---------------------------------------------------------------------------
// Millisecond clock

TEST(TimeClock, RealClockStartsHighAndNeverDecreases) {
    uint64_t previous = Time::getCurrentMilliSecond();
    // 2147483647 ticks of 10 ms each, the largest signed 32-bit number times ten.
    EXPECT_GE(previous, 21474836470ULL);
    for (int i = 0; i < 100000; ++i) {
        const uint64_t now = Time::getCurrentMilliSecond();
        ASSERT_GE(now, previous);
        // The clock advances in ticks of 10 ms, so its readings are multiples of 10.
        ASSERT_EQ(now % 10, 0U);
        previous = now;
    }
}

TEST(TimeClock, InjectedTicksWidenAcrossTheWrap) {
    FakeSources fakes;
    // Sixteen ticks before the 32-bit counter wraps.
    gFakeTick = 0xFFFFFFF0u;
    TimeSeam::setTickSource(&fakeTick);
    const uint64_t start = Time::getCurrentMilliSecond();
    EXPECT_EQ(Time::getCurrentMilliSecond(), start);  // same tick, same reading

    // The steps must run in this order, because widening depends on the readings before. Tick 0 is
    // 16 ticks after the start, hence 160 ms. Returning to 0xFFFFFFF0 is a full turn of 2^32
    // ticks, and 0x0000000A is 26 ticks further, past a second wrap.
    struct Step {
        uint32_t tick;
        uint64_t sinceStartMs;
    } steps[] = {
        {0xFFFFFFF1u, 10},  {0xFFFFFFF1u, 10},   {0xFFFFFFFEu, 140}, {0xFFFFFFFFu, 150},
        {0x00000000u, 160}, {0x00000005u, 210},  {0x00000005u, 210}, {0x7FFFFFFFu, 10 * (0x7FFFFFFFULL + 16)},
        {0xFFFFFFF0u, 10 * 0x100000000ULL},       {0x0000000Au, 10 * (0x100000000ULL + 26)},
    };
    for (const Step& s : steps) {
        gFakeTick = s.tick;
        // Measured from the first reading, so the test does not depend on the value at which the
        // clock stood when the fake ticks began.
        EXPECT_EQ(Time::getCurrentMilliSecond() - start, s.sinceStartMs) << std::hex << s.tick;
    }
}

TEST(TimeClock, ConcurrentReadersNeverSeeTheClockStepBack) {
    FakeSources fakes;
    // Every read of the source moves it on a little, and it wraps midway.
    static std::atomic<uint64_t> reads{0};
    struct Source {
        // Four reads share a tick, and the cast drops the upper bits. Starting at 0xFFFF0000 the
        // counter wraps after 0x10000 ticks, or 262144 reads.
        static uint32_t next() { return static_cast<uint32_t>(0xFFFF0000u + reads.fetch_add(1) / 4); }
    };
    TimeSeam::setTickSource(&Source::next);
    std::atomic<int> backwards{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&backwards] {
            // Each thread compares a reading only with its own previous one, because readings
            // taken by different threads have no fixed order.
            uint64_t previous = Time::getCurrentMilliSecond();
            for (int i = 0; i < 100000; ++i) {
                const uint64_t now = Time::getCurrentMilliSecond();
                if (now < previous) backwards.fetch_add(1);
                previous = now;
            }
        });
    }
    // All readers must finish before the count is checked, and before the FakeSources destructor
    // changes the tick source.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(backwards.load(), 0);
    // 800k reads / 4 = 200k ticks from 0xFFFF0000: the wrap was crossed.
    EXPECT_GT(reads.load() / 4, 0x10000u);
}

TEST(TimeClock, AfterReturningToTheRealSourceTheClockStillOnlyMovesForward) {
    FakeSources fakes;
    gFakeTick = 0xFFFFFFFEu;
    TimeSeam::setTickSource(&fakeTick);
    // The clock stands two ticks short of the wrap here, and the real counter may hold any other
    // value, so the return must not pull the reading back.
    const uint64_t fake = Time::getCurrentMilliSecond();
    TimeSeam::setTickSource(nullptr);
    EXPECT_GE(Time::getCurrentMilliSecond(), fake);
}

// ---------------------------------------------------------------------------
// Wall clock and zone cache

TEST(TimeWallClock, RealReadingsAgree) {
    // Two names for the same microsecond clock: reading one of them between two calls of the other
    // shows that they agree.
    const int64_t a = Time::getSystemTimeMicroSencond();
    const int64_t b = Time::getCurrentMicroSecond();
    const int64_t c = Time::getSystemTimeMicroSencond();
    EXPECT_LE(a, b);
    EXPECT_LE(b, c);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // Two seconds of slack allow for a second boundary, or a short delay, between the two
    // readings.
    EXPECT_LE(std::llabs(b / 1000000 - now), 2);
    const struct timeval tv = Time::getSystemTime();
    EXPECT_LE(std::llabs(static_cast<int64_t>(tv.tv_sec) - now), 2);

    // The current Time denotes now, whatever the system zone is.
    const Time current = Time::getCurrentTime();
    EXPECT_LE(std::llabs(static_cast<int64_t>(current.makeTime()) - static_cast<int64_t>(time(nullptr))), 2);
}

TEST(TimeWallClock, InjectedReadings) {
    FakeSources fakes;
    gWall.sec = 1709625600;  // 2024-03-05 08:00:00 UTC
    // One microsecond short of 124 ms, so a millisecond of 123 below shows that the fraction is
    // cut off and not rounded.
    gWall.usec = 123999;
    gWall.minutesWest = 330;  // UTC-5:30
    EXPECT_EQ(Time::getCurrentMicroSecond(), 1709625600123999LL);
    EXPECT_EQ(Time::getSystemTimeMicroSencond(), 1709625600123999LL);
    EXPECT_EQ(Time::getSystemTime().tv_usec, 123999);

    const Time now = Time::getCurrentTime();
    // 08:00 UTC less five and a half hours is 02:30.
    EXPECT_EQ(describe(now), "2024-03-05 02:30:00 wday 2 zone -330 dst 0");
    EXPECT_EQ(now.millisecond, 123);
    EXPECT_EQ(now.makeTime(), 1709625600U);
}

TEST(TimeWallClock, ZoneIsCachedForOneSecondOfTheMillisecondClock) {
    FakeSources fakes;
    gFakeTick = 1000;
    TimeSeam::setTickSource(&fakeTick);
    gWall.minutesWest = -480;
    gWall.dst = 1;
    // This first read fills the cache at tick 1000, and the one second of validity runs from here.
    EXPECT_EQ(Time::getCurrentTime().zone, 480);
    EXPECT_EQ(Time::getCurrentTime().isdst, 1);

    gWall.minutesWest = 60;
    gWall.dst = 0;
    gFakeTick = 1099;  // 990 ms later: still cached
    EXPECT_EQ(Time::getCurrentTime().zone, 480);
    gFakeTick = 1101;  // 1010 ms after the refresh
    const Time t = Time::getCurrentTime();
    EXPECT_EQ(t.zone, -60);
    EXPECT_EQ(t.isdst, 0);

    // A failed query keeps the cached zone.
    gWall.fail = true;
    // 1990 ms after the last refresh, so the cache has expired and a query is really attempted.
    gFakeTick = 1300;
    const Time kept(2024, 1, 1, 0, 0, 0);
    EXPECT_EQ(kept.zone, -60);
}

// ---------------------------------------------------------------------------
// Setting the clock, only through the seam

TEST(TimeSetClock, ClampsTolerancesAndRunsHwclock) {
    FakeSources fakes;
    gWall.sec = 1709625600;  // 2024-03-05 08:00:00 UTC
    gWall.minutesWest = -480;

    // 2040 is clamped to 2037-01-01 00:00:00 in the zone of the first call.
    Time far(SystemTime(record(2040, 6, 1, 12, 0, 0, 0)));
    // A fraction on the requested time shows that the limit replaces the whole value: the clock is
    // set with 0 microseconds.
    far.millisecond = 500;
    // This has to be the first setCurrentTime call in the process, because the limit takes the
    // zone in force at that call. Tolerance 0 makes sure the clock is set.
    Time::setCurrentTime(far, 0);
    ASSERT_EQ(gSetCalls.size(), 1U);
    EXPECT_EQ(gSetCalls[0].sec, static_cast<int64_t>(time_to_utc(record(2037, 1, 1, 0, 0, 0, 480))));
    EXPECT_EQ(gSetCalls[0].usec, 0);
    ASSERT_EQ(gCommands.size(), 1U);
    EXPECT_EQ(gCommands[0], "hwclock -w");
    EXPECT_TRUE(gWarnings.empty());

    // The limit keeps the zone it was built with.
    gWall.minutesWest = 0;
    TimeSeam::setWallClockSource(&fakeWallClock);
    Time::setCurrentTime(far, 0);
    ASSERT_EQ(gSetCalls.size(), 2U);
    EXPECT_EQ(gSetCalls[1].sec, gSetCalls[0].sec);

    // Within the tolerance nothing happens; beyond it the clock is set.
    Time near = Time::getCurrentTime() + 3;
    Time::setCurrentTime(near, 5);
    // Three seconds behind: the tolerance applies in both directions.
    Time::setCurrentTime(Time::getCurrentTime() - 3, 5);
    EXPECT_EQ(gSetCalls.size(), 2U);
    // When the clock is not set, hwclock is not run either.
    EXPECT_EQ(gCommands.size(), 2U);

    Time ahead = Time::getCurrentTime() + 10;
    // Adding seconds clears the millisecond, so it is set afterwards. It reaches the setter as
    // 250000 microseconds.
    ahead.millisecond = 250;
    Time::setCurrentTime(ahead, 5);
    ASSERT_EQ(gSetCalls.size(), 3U);
    EXPECT_EQ(gSetCalls[2].sec, 1709625610);
    EXPECT_EQ(gSetCalls[2].usec, 250000);
    EXPECT_EQ(gCommands.size(), 3U);

    // Tolerance 0 always sets, even to the current time.
    Time::setCurrentTime(Time::getCurrentTime(), 0);
    EXPECT_EQ(gSetCalls.size(), 4U);
    EXPECT_EQ(gCommands.size(), 4U);
}

TEST(TimeSetClock, FailuresAreWarnedAbout) {
    FakeSources fakes;
    // fakeSetter now fails with EPERM, and both steps fail in the same call, which shows that each
    // gets its own warning.
    gSetResult = -1;
    gCommandStatus = 256;  // exit status 1
    Time::setCurrentTime(Time(SystemTime(record(2024, 3, 5, 8, 0, 0))), 0);
    ASSERT_EQ(gWarnings.size(), 2U);
    EXPECT_EQ(gWarnings[0].first, "set system time failed");
    EXPECT_EQ(gWarnings[0].second, EPERM);
    EXPECT_EQ(gWarnings[1].first, "hwclock -w failed");
    // The raw status is passed on as it came and not reduced to the exit code.
    EXPECT_EQ(gWarnings[1].second, 256);
    // hwclock still runs after a failed settimeofday.
    EXPECT_EQ(gCommands.size(), 1U);
}
