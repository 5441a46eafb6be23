#ifndef __QKBASE_TIME_H__
#define __QKBASE_TIME_H__

#include "Base/Defs.h"

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// How a zone is meant to be shown; carried along, read by nothing here.
enum TimeZoneDisplay : int32_t {
    TimeZoneDisplay_Default = 0,
};

// A calendar time in the zone it names. The fields always describe local
// time: local = UTC + zone minutes (+ one hour when isdst is set).
struct SystemTime {
    int32_t year;         // full year; 1970 is the smallest the conversions accept
    int32_t month;        // 1 = January ... 12 = December
    int32_t day;          // 1 .. length of the month
    int32_t wday;         // 0 = Sunday ... 6; computed, never trusted on input
    int32_t hour;         // 0 .. 23; 24 only as 24:00:00, the end of the day
    int32_t minute;       // 0 .. 59
    int32_t second;       // 0 .. 59 (no leap seconds)
    int32_t zone;         // minutes east of UTC (UTC+8 is 480), -1440 .. 1440
    int32_t millisecond;  // 0 .. 999
    int32_t isdst;        // non-zero: fields are one hour ahead of standard time
    TimeZoneDisplay zoneDisplay;
};

// Fills year..second and wday of t with the local time of secs seconds since
// 1970-01-01 00:00:00 UTC, using t's own zone and isdst. millisecond, zone,
// isdst and zoneDisplay are left alone.
BASE_API void utc_to_time(unsigned long secs, SystemTime& t);

// Seconds since 1970-01-01 00:00:00 UTC of the local time in t, after the
// clamps of normalize_time (applied to a copy).
BASE_API uint64_t time_to_utc(const SystemTime& t);

// Clamps out-of-range fields into a valid date and time (year >= 1970, a bad
// day of month becomes the last day, 24:00:00 is kept) and recomputes wday.
BASE_API void normalize_time(SystemTime& t);

// One run of a time pattern: the repeated letter and where it starts.
struct TimeFmtInfo {
    std::string text;  // the run's letters
    uint64_t pos;      // index of the run's first letter in the pattern
};

// Appends one TimeFmtInfo per run of pattern letters ("yMdHhmsSWAtEeLlZz"),
// in pattern order.
BASE_API void parseTimeFmtStr(const std::vector<char>& pattern, std::vector<std::shared_ptr<TimeFmtInfo>>& runs);

// A calendar value plus the process clocks. Plain value type: copy freely,
// do not share a changing object between threads.
class BASE_API Time : public SystemTime {
public:
    // Every field 0, zone 0, no daylight flag; nothing normalised.
    Time();
    // Copies the record as it is, without clamping.
    Time(const SystemTime& st);
    // Local time in the system zone; out-of-range fields are clamped.
    Time(int year, int month, int day, int hour, int minute, int second);
    // The moment secs (seconds since 1970 UTC) in the system zone.
    explicit Time(unsigned long secs);

    // Seconds since 1970 UTC of the fields; with the milliseconds added.
    uint64_t makeTime() const;
    uint64_t makeMSTime() const;

    // Sets the fields to the moment secs (resp. ms) in this object's zone;
    // zone and isdst stay; breakTime keeps millisecond as well.
    void breakTime(unsigned long secs);
    void breakMSTime(unsigned long ms);

    // The moment shifted by s seconds, expressed in UTC (zone 0).
    Time operator+(int64_t s) const;
    Time operator-(int64_t s) const;
    // Shift in place, keeping this object's zone, isdst and millisecond.
    Time& operator+=(int64_t s);
    Time& operator-=(int64_t s);
    // Difference of the two moments in seconds.
    int64_t operator-(const Time& other) const;

    // Compare the displayed date and time only: zone, isdst, millisecond and
    // wday are ignored.
    bool operator==(const Time& other) const;
    bool operator!=(const Time& other) const;
    bool operator<(const Time& other) const;
    bool operator>(const Time& other) const;
    bool operator<=(const Time& other) const;
    bool operator>=(const Time& other) const;

    // Renders the fields by a pattern. Runs of y M d H h m s S W A t E e L l
    // Z z are fields (yyyy year, MM month, dd day, HH hour, hh hour mod 12,
    // mm minute, ss second, SSS millisecond, t AM/PM, EEE/eeee weekday name,
    // LLL/llll month name, Z/ZZ/ZZZ and zzz zone); other characters are
    // copied. There is no quoting.
    std::string format(const std::string& pattern) const;

    // Reads text laid out by pattern (the language of format) into this
    // object, then normalises. Every field is reset first, except zone.
    // Fields sit at their pattern positions, moved only by the variable-width
    // fields (t, eeee, llll, zone). Returns false when the text does not
    // match: a field holds no number or trailing junk, a name or AM/PM word
    // is unknown, or a literal character differs. The fields are filled as
    // far as they could be read either way. Text after the pattern's end is
    // allowed.
    bool parse(const std::string& text, const std::string& pattern);

    // The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
    static std::string getUtcTimeString();

    // Monotonic milliseconds from an arbitrary base, 10 ms steps; never goes
    // backwards and ignores changes of the wall clock.
    static uint64_t getCurrentMilliSecond();
    // Wall-clock microseconds since 1970.
    static int64_t getCurrentMicroSecond();
    static struct timeval getSystemTime();
    static int64_t getSystemTimeMicroSencond();
    // Now, in the system zone, with milliseconds.
    static Time getCurrentTime();

    // Sets the system clock to t (at most 2037-01-01 00:00:00) and copies it
    // into the hardware clock. With a non-zero tolerance nothing happens when
    // the clock is already within tolerance seconds of t.
    static void setCurrentTime(const Time& t, int tolerance);
};

}  // namespace Base
}  // namespace Public

#endif
