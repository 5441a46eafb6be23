// Calendar arithmetic of Time: conversions between local fields and seconds
// since 1970, clamping, shifting and comparing.
//
// The conversions use the full Gregorian leap-year rule throughout, so they
// are exact from 1970 on (not only up to 2099).

#include "Base/Time.h"

#include "TimeInternal.h"

namespace Public {
namespace Base {

namespace {

// Days of the year before the first of each month, and month lengths, for a
// common year.
const int32_t monthdays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const int32_t mday[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Floor division, so moments before 1970 still land on a whole day.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Leap days in the years [1970, year).
int64_t leapDaysSince1970(int64_t year) {
    const int64_t y = year - 1;
    const int64_t before = floorDiv(y, 4) - floorDiv(y, 100) + floorDiv(y, 400);
    const int64_t before1970 = 1969 / 4 - 1969 / 100 + 1969 / 400;
    return before - before1970;
}

// Days since 1970-01-01 of a valid date (month 1..12, day within the month).
int64_t daysOfDate(int64_t year, int32_t month, int32_t day) {
    int64_t days = (year - 1970) * 365 + leapDaysSince1970(year);
    days += monthdays[month - 1];
    if (month > 2 && isLeapYear(year)) ++days;
    return days + day - 1;
}

int32_t weekdayOfDays(int64_t days) {
    // 1970-01-01 was a Thursday.
    int64_t w = (days + 4) % 7;
    if (w < 0) w += 7;
    return static_cast<int32_t>(w);
}

void clampFields(SystemTime& t) {
    if (t.year < 1970) t.year = 1970;
    if (t.month < 1) t.month = 1;
    if (t.month > 12) t.month = 12;

    if (t.day < 1) t.day = 1;
    if (t.month == 2) {
        if (t.day > 28 && !(t.day == 29 && isLeapYear(t.year))) t.day = 28;
    } else if (t.day > mday[t.month - 1]) {
        t.day = mday[t.month - 1];
    }

    // 24:00:00 is the end of the day and stays as it is.
    if (!(t.hour == 24 && t.minute == 0 && t.second == 0)) {
        if (t.hour < 0) t.hour = 0;
        if (t.hour > 23) t.hour = 23;
        if (t.minute < 0) t.minute = 0;
        if (t.minute > 59) t.minute = 59;
        if (t.second < 0) t.second = 0;
        if (t.second > 59) t.second = 59;
    }

    if (t.zone < -1440) t.zone = -1440;
    if (t.zone > 1440) t.zone = 1440;
}

}  // namespace

void utc_to_time(unsigned long secs, SystemTime& t) {
    // Unsigned sum: wraps instead of overflowing for absurd inputs.
    uint64_t shifted = static_cast<uint64_t>(secs) + static_cast<uint64_t>(static_cast<int64_t>(t.zone) * 60);
    if (t.isdst != 0) shifted += 3600;
    const int64_t s = static_cast<int64_t>(shifted);

    const int64_t days = floorDiv(s, 86400);
    const int64_t inDay = s - days * 86400;

    // Estimate the year from the mean Gregorian year (146097 days in 400
    // years), then correct by a step or two.
    int64_t year = 1970 + floorDiv(days * 400, 146097);
    int64_t start = daysOfDate(year, 1, 1);
    while (start > days) start = daysOfDate(--year, 1, 1);
    while (daysOfDate(year + 1, 1, 1) <= days) start = daysOfDate(++year, 1, 1);
    int64_t yday = days - start;
    const bool leap = isLeapYear(year);
    int32_t month = 1;
    int32_t day;
    if (leap && yday == 59) {
        month = 2;
        day = 29;
    } else {
        if (leap && yday > 59) --yday;
        while (month < 12 && monthdays[month] <= yday) ++month;
        day = static_cast<int32_t>(yday - monthdays[month - 1] + 1);
    }

    t.year = static_cast<int32_t>(year);
    t.month = month;
    t.day = day;
    t.hour = static_cast<int32_t>(inDay / 3600);
    t.minute = static_cast<int32_t>(inDay % 3600 / 60);
    t.second = static_cast<int32_t>(inDay % 60);
    t.wday = weekdayOfDays(days);
}

uint64_t time_to_utc(const SystemTime& in) {
    SystemTime t = in;
    clampFields(t);
    int64_t v = daysOfDate(t.year, t.month, t.day) * 86400 + static_cast<int64_t>(t.hour) * 3600 +
                static_cast<int64_t>(t.minute) * 60 + t.second;
    if (t.isdst != 0) v = v > 3599 ? v - 3600 : 0;
    return static_cast<uint64_t>(v - static_cast<int64_t>(t.zone) * 60);
}

void normalize_time(SystemTime& t) {
    clampFields(t);
    t.wday = weekdayOfDays(daysOfDate(t.year, t.month, t.day));
}

Time::Time() : SystemTime() {}

Time::Time(const SystemTime& st) : SystemTime(st) {}

Time::Time(int y, int mon, int d, int h, int min, int sec) : SystemTime() {
    year = y;
    month = mon;
    day = d;
    hour = h;
    minute = min;
    second = sec;
    TimeInternal::systemZone(zone, isdst);
    zoneDisplay = TimeZoneDisplay_Default;
    normalize_time(*this);
}

Time::Time(unsigned long secs) : SystemTime() {
    TimeInternal::systemZone(zone, isdst);
    zoneDisplay = TimeZoneDisplay_Default;
    breakTime(secs);
}

uint64_t Time::makeTime() const { return time_to_utc(*this); }

uint64_t Time::makeMSTime() const { return makeTime() * 1000 + static_cast<uint64_t>(static_cast<int64_t>(millisecond)); }

void Time::breakTime(unsigned long secs) {
    utc_to_time(secs, *this);
    normalize_time(*this);
}

void Time::breakMSTime(unsigned long ms) {
    millisecond = static_cast<int32_t>(ms % 1000);
    breakTime(ms / 1000);
}

Time Time::operator+(int64_t s) const {
    Time result;
    result.breakTime(makeTime() + static_cast<uint64_t>(s));
    return result;
}

Time Time::operator-(int64_t s) const {
    Time result;
    result.breakTime(makeTime() - static_cast<uint64_t>(s));
    return result;
}

Time& Time::operator+=(int64_t s) {
    utc_to_time(makeTime() + static_cast<uint64_t>(s), *this);
    normalize_time(*this);
    return *this;
}

Time& Time::operator-=(int64_t s) {
    utc_to_time(makeTime() - static_cast<uint64_t>(s), *this);
    normalize_time(*this);
    return *this;
}

int64_t Time::operator-(const Time& other) const { return static_cast<int64_t>(makeTime() - other.makeTime()); }

bool Time::operator==(const Time& other) const {
    return second == other.second && minute == other.minute && hour == other.hour && day == other.day &&
           month == other.month && year == other.year;
}

bool Time::operator!=(const Time& other) const { return !(*this == other); }

bool Time::operator<(const Time& other) const {
    if (year != other.year) return year < other.year;
    if (month != other.month) return month < other.month;
    if (day != other.day) return day < other.day;
    if (hour != other.hour) return hour < other.hour;
    if (minute != other.minute) return minute < other.minute;
    return second < other.second;
}

bool Time::operator>(const Time& other) const { return other < *this; }

bool Time::operator<=(const Time& other) const { return !(other < *this); }

bool Time::operator>=(const Time& other) const { return !(*this < other); }

}  // namespace Base
}  // namespace Public
