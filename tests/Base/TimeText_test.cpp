// Time as text: patterns against C-locale strftime, the documented
// renderings, parsing with its fixed widths and shifts, round trips and
// mismatches, and the UTC stamp against date(1).

#include "Base/Time.h"
#include "Base/TimeSeam.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

// Builds the record field by field and lets normalize_time clamp it and work out wday, which the
// weekday patterns need. Fields left out stay zero, so isdst is 0 and the zone defaults to UTC.
Time makeTime(int year, int month, int day, int hour, int minute, int second, int ms = 0, int zone = 0) {
    SystemTime st = SystemTime();
    st.year = year;
    st.month = month;
    st.day = day;
    st.hour = hour;
    st.minute = minute;
    st.second = second;
    st.millisecond = ms;
    st.zone = zone;
    Time t(st);
    normalize_time(t);
    return t;
}

// A Time at secs in the given zone, with the matching broken-down tm.
Time timeAt(int64_t secs, int zone, int ms, struct tm* fields) {
    // The result and *fields describe the same local moment by two routes, breakTime and gmtime_r,
    // so a test can format both and compare.
    Time t;
    t.zone = zone;
    t.millisecond = ms;
    // The zone has to be set before this call, because breakTime converts into the zone the object
    // already holds. It leaves the millisecond as it was.
    t.breakTime(static_cast<unsigned long>(secs));
    // The zone counts minutes east of UTC. Shifting the seconds first makes gmtime_r return local
    // fields: zone 480 adds 28800 seconds, so midnight UTC becomes 08:00.
    const time_t local = static_cast<time_t>(secs + zone * 60);
    gmtime_r(&local, fields);
    // gmtime_r reports an offset of 0, and strftime takes %z from this field. With zone -330 it
    // becomes -19800, which prints as -0530.
    fields->tm_gmtoff = zone * 60;
    return t;
}

// strftime returns the length without the terminator, or 0 when the text does not fit in the
// buffer, and the string is built from exactly that many characters.
std::string cFormat(const char* fmt, const struct tm& fields) {
    char out[256];
    const size_t n = strftime(out, sizeof(out), fmt, &fields);
    return std::string(out, n);
}

// Puts the fields into one line, so that a single comparison covers them all and a failure shows
// the whole time. zoneDisplay is not part of the text.
std::string describe(const Time& t) {
    char text[128];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d wday %d zone %d dst %d", t.year, t.month, t.day,
             t.hour, t.minute, t.second, t.millisecond, t.wday, t.zone, t.isdst);
    return text;
}

// strptime returns the first character it did not read, so requiring the terminator there rejects
// trailing text as well as a mismatch. A bad stamp records a failure but does not stop the caller.
// timegm then reads the fields as UTC.
int64_t isoSeconds(const std::string& text) {
    struct tm fields = {};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &fields);
    EXPECT_TRUE(end != nullptr && *end == '\0') << text;
    return static_cast<int64_t>(timegm(&fields));
}

// The clock source is a plain function pointer and cannot carry state, so its time lives here. It
// is read on each call, so a test may change it while the source is installed.
int64_t gFixedSeconds = 0;
int fixedWallClock(struct timeval* tv, struct timezone* tz) {
    tv->tv_sec = static_cast<time_t>(gFixedSeconds);
    // The largest possible fraction: a stamp that rounded instead of truncating would show the
    // next second.
    tv->tv_usec = 999999;
    if (tz != nullptr) {
        // This field counts minutes west, so -480 means UTC+8. If the zone leaked into the stamp,
        // 12:34:56 would read 20:34:56.
        tz->tz_minuteswest = -480;
        tz->tz_dsttime = 0;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pattern runs

TEST(TimeTextRuns, SplitsMaximalRunsOfPatternLetters) {
    // Each expected run is its letters and its offset in the pattern. In "EEEE, eeZzz t" the comma
    // and space occupy 4 and 5, so ee starts at 6. Z and zz are separate runs because case counts.
    struct Case {
        std::string pattern;
        std::vector<std::pair<std::string, uint64_t>> runs;
    } cases[] = {
        {"yyyyMMdd", {{"yyyy", 0}, {"MM", 4}, {"dd", 6}}},
        {"HH:mm", {{"HH", 0}, {"mm", 3}}},
        {"yyyy-MM-dd HH:mm:ss.SSS", {{"yyyy", 0}, {"MM", 5}, {"dd", 8}, {"HH", 11}, {"mm", 14}, {"ss", 17}, {"SSS", 20}}},
        {"EEEE, eeZzz t", {{"EEEE", 0}, {"ee", 6}, {"Z", 8}, {"zz", 9}, {"t", 12}}},
        {"WAhH", {{"W", 0}, {"A", 1}, {"h", 2}, {"H", 3}}},
        {"a T, 123/_", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<TimeFmtInfo>> runs;
        runs.push_back(std::make_shared<TimeFmtInfo>(TimeFmtInfo{"keep", 99}));  // appended to, not cleared
        parseTimeFmtStr(std::vector<char>(c.pattern.begin(), c.pattern.end()), runs);
        // The extra one is the entry put in beforehand. This must be an ASSERT, since the loop
        // below indexes up to runs[c.runs.size()].
        ASSERT_EQ(runs.size(), c.runs.size() + 1) << c.pattern;
        EXPECT_EQ(runs[0]->text, "keep");
        for (size_t i = 0; i < c.runs.size(); ++i) {
            EXPECT_EQ(runs[i + 1]->text, c.runs[i].first) << c.pattern;
            EXPECT_EQ(runs[i + 1]->pos, c.runs[i].second) << c.pattern;
        }
    }
}

// ---------------------------------------------------------------------------
// format

TEST(TimeTextFormat, MatchesCLocaleStrftime) {
    // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int64_t> secsDist(0, 4102444799LL);
    std::uniform_int_distribution<int> zoneDist(-1440, 1440), msDist(0, 999);
    // The two patterns name the same fields in the same order: LLL and %b are the short month, W
    // and %w the weekday number, t and %p the half of the day. A change to one needs the matching
    // change to the other.
    const std::string pattern = "yyyy-MM-dd HH:mm:ss EEE eeee LLL llll W t ZZZ";
    const char* const cPattern = "%Y-%m-%d %H:%M:%S %a %A %b %B %w %p %z";
    for (int i = 0; i < 200000; ++i) {
        const int zone = zoneDist(rng);
        // A zone of -1440 takes a whole day off, so seconds below 86400 could give a local time
        // before 1970.
        const int64_t secs = std::max<int64_t>(secsDist(rng), 1440 * 60);
        struct tm fields;
        const Time t = timeAt(secs, zone, msDist(rng), &fields);
        ASSERT_EQ(t.format(pattern), cFormat(cPattern, fields)) << secs << " zone " << zone;
        // yy shows the year less 2000 while %y shows the year modulo 100, so they agree only
        // within this century's range: 1999 gives "-1" against "99". An eastern zone can also
        // carry the last day into 2100.
        if (t.year >= 2000 && t.year <= 2099) {
            ASSERT_EQ(t.format("yy"), cFormat("%y", fields));
        }
        // strftime has no field for milliseconds, so SSS is checked against printf padding
        // instead.
        char ms[8];
        snprintf(ms, sizeof(ms), "%03d", t.millisecond);
        ASSERT_EQ(t.format("SSS"), ms);
    }
}

// For number letters the run length is the minimum width: W gives 2 and WW gives 02. Up to three
// y's show the year less 2000, with zeros put before a minus sign, so 1999 under yyy is "0-1".
// Name letters count only in the lengths EEE, eeee, LLL and llll; other lengths are copied
// through. Z and ZZ drop the minutes, so -330 shows as -5.
TEST(TimeTextFormat, DocumentedRenderings) {
    // Single-digit month, day and time fields make missing or extra padding visible. The date is a
    // Tuesday, hence W gives 2.
    const Time t = makeTime(2024, 3, 5, 7, 8, 9, 45);
    const Time newYear = makeTime(2024, 1, 2, 0, 0, 0);
    const Time december = makeTime(2023, 12, 24, 0, 0, 0);
    const Time y2005 = makeTime(2005, 6, 7, 0, 0, 0);
    const Time y1999 = makeTime(1999, 6, 7, 0, 0, 0);
    struct Case {
        Time time;
        const char* pattern;
        const char* want;
    } cases[] = {
        {t, "yyyy-MM-dd HH:mm:ss.SSS", "2024-03-05 07:08:09.045"},
        {t, "yyyy-MM-dd_HHmmss", "2024-03-05_070809"},
        {t, "yy/M/d", "24/3/5"},
        {t, "y yy yyy yyyyy", "24 24 024 02024"},
        {t, "MMM SSSS S", "003 0045 45"},
        {t, "W WW A AA", "2 02 0 00"},
        {y2005, "y yy", "5 05"},
        {y1999, "yy", "-1"},
        {y1999, "yyy", "0-1"},
        {makeTime(2024, 1, 1, 12, 30, 0), "hh:mm t", "00:30 PM"},
        {makeTime(2024, 1, 1, 0, 30, 0), "hh:mm t", "00:30 AM"},
        {makeTime(2024, 1, 1, 13, 5, 0), "hh:mm t", "01:05 PM"},
        {makeTime(2024, 1, 1, 13, 5, 0), "h ttt", "1 PM"},
        {newYear, "EEE, d LLL yyyy", "Tue, 2 Jan 2024"},
        {newYear, "eeee", "Tuesday"},
        {december, "llll", "December"},
        {newYear, "EEEE ee E LL L l lllll eeeee", "EEEE ee E LL L l lllll eeeee"},
        {t, "", ""},
        {t, "a T, 123/_", "a T, 123/_"},
        {makeTime(2024, 1, 1, 0, 0, 0, 0, 480), "Z ZZ ZZZ ZZZZ zzz z zz", "+8 +08 +0800 +0800 +08:00 +8 +08"},
        {makeTime(2024, 1, 1, 0, 0, 0, 0, -330), "Z ZZ ZZZ ZZZZ zzz", "-5 -05 -0530 -0530 -05:30"},
        {makeTime(2024, 1, 1, 0, 0, 0, 0, 0), "Z ZZ ZZZ ZZZZ zzz", "+0 +00 +0000 +0000 +00:00"},
        {makeTime(2024, 1, 1, 0, 0, 0, 0, 1440), "ZZZ zzzz", "+2400 +24:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.time.format(c.pattern), c.want) << c.pattern;
}

TEST(TimeTextFormat, UnnormalisedFieldsStillRender) {
    SystemTime st = SystemTime();
    st.month = -1;  // month names wrap into 0..11
    st.wday = -1;   // weekday names reduce the unsigned value mod 7
    st.hour = -3;   // compared unsigned: PM
    st.day = -7;
    // This constructor copies the record without clamping, so the odd values really reach format.
    // makeTime above would have normalised them away.
    Time t(st);
    EXPECT_EQ(t.format("LLL"), "Nov");
    // The width of the conversion matters: 2^32 - 1 is 3 mod 7 and would give Wed.
    EXPECT_EQ(t.format("EEE"), "Mon");  // 2^64 - 1 = 1 mod 7
    EXPECT_EQ(t.format("t"), "PM");
    EXPECT_EQ(t.format("ddd"), "0-7");
}

// ---------------------------------------------------------------------------
// parse

TEST(TimeTextParse, DocumentedReadings) {
    // Numbers beyond a field's range wrap here and are not clamped: month 13 reads as 1 and day 40
    // as 8. Zone minutes wrap too, so +0875 gives 8 * 60 + 15 = 495, but that row counts as a
    // mismatch.
    struct Case {
        const char* text;
        // A number run reads as many characters as it has letters. Names and the single Z may be
        // longer or shorter than their run, and later fields shift by the difference: September is
        // 9 characters for the 4 of llll, so yyyy is read 5 further on, while May moves it 1 back.
        const char* pattern;
        const char* want;  // fields after normalisation; zone starts at 60
        // What parse returns. False does not mean that nothing was stored: "2024/03/05" fails only
        // on its separators and still fills in the date.
        bool matches;
    } cases[] = {
        {"2024-03-05 07:08:09.000", "yyyy-MM-dd HH:mm:ss.SSS", "2024-03-05 07:08:09.000 wday 2 zone 60 dst 0", true},
        {"2024-03-05 07:08:09.045 and more", "yyyy-MM-dd HH:mm:ss.SSS", "2024-03-05 07:08:09.045 wday 2 zone 60 dst 0", true},
        {"24-3-5", "yy-M-d", "2024-03-05 00:00:00.000 wday 2 zone 60 dst 0", true},
        {"-1", "yy", "1999-01-01 00:00:00.000 wday 5 zone 60 dst 0", true},
        // Fixed widths: the month reads "3-" and the day lies past the end.
        {"2024-3-5", "yyyy-MM-dd", "2024-03-01 00:00:00.000 wday 5 zone 60 dst 0", false},
        {"2024/03/05", "yyyy-MM-dd", "2024-03-05 00:00:00.000 wday 2 zone 60 dst 0", false},
        {"2024-0x-05", "yyyy-MM-dd", "2024-01-05 00:00:00.000 wday 5 zone 60 dst 0", false},
        {"2024", "yyyy-MM-dd HH:mm:ss", "2024-01-01 00:00:00.000 wday 1 zone 60 dst 0", false},
        {"", "yyyy-MM-dd", "1970-01-01 00:00:00.000 wday 4 zone 60 dst 0", false},
        {"", "", "1970-01-01 00:00:00.000 wday 4 zone 60 dst 0", true},
        {"anything", "", "1970-01-01 00:00:00.000 wday 4 zone 60 dst 0", true},
        {"2024-13-40", "yyyy-MM-dd", "2024-01-08 00:00:00.000 wday 1 zone 60 dst 0", true},
        // 12-hour dial: 12 is hour 0, PM adds 12.
        {"05:30 pm", "hh:mm t", "1970-01-01 17:30:00.000 wday 4 zone 60 dst 0", true},
        {"12:30 PM", "hh:mm t", "1970-01-01 12:30:00.000 wday 4 zone 60 dst 0", true},
        {"12:30 AM", "hh:mm t", "1970-01-01 00:30:00.000 wday 4 zone 60 dst 0", true},
        {"00:30 PM", "hh:mm t", "1970-01-01 12:30:00.000 wday 4 zone 60 dst 0", true},
        {"11:59 am", "hh:mm t", "1970-01-01 11:59:00.000 wday 4 zone 60 dst 0", true},
        {"05:30 xx", "hh:mm t", "1970-01-01 05:30:00.000 wday 4 zone 60 dst 0", false},
        {"05:30", "hh:mm t", "1970-01-01 05:30:00.000 wday 4 zone 60 dst 0", false},
        {"PM 05:30", "t hh:mm", "1970-01-01 17:30:00.000 wday 4 zone 60 dst 0", true},
        {"14:30 PM", "HH:mm t", "1970-01-01 14:30:00.000 wday 4 zone 60 dst 0", true},
        // Names move the fields after them.
        {"Tuesday 2024", "eeee yyyy", "2024-01-01 00:00:00.000 wday 1 zone 60 dst 0", true},
        {"Tusday 2024", "eeee yyyy", "1970-01-01 00:00:00.000 wday 4 zone 60 dst 0", false},
        {"tue, 05 MAR 2024", "EEE, dd LLL yyyy", "2024-03-05 00:00:00.000 wday 2 zone 60 dst 0", true},
        {"Tux, 05 Mar 2024", "EEE, dd LLL yyyy", "2024-03-05 00:00:00.000 wday 2 zone 60 dst 0", false},
        {"5 September 2024 10", "d llll yyyy HH", "2024-09-05 10:00:00.000 wday 4 zone 60 dst 0", true},
        {"5 May 2024 10", "d llll yyyy HH", "2024-05-05 10:00:00.000 wday 0 zone 60 dst 0", true},
        {"EEEE 2024", "EEEE yyyy", "2024-01-01 00:00:00.000 wday 1 zone 60 dst 0", true},
        {"ABCD 2024", "EEEE yyyy", "2024-01-01 00:00:00.000 wday 1 zone 60 dst 0", false},
        // Zones.
        {"2024-03-05 08:00 +0800", "yyyy-MM-dd HH:mm ZZZZ", "2024-03-05 08:00:00.000 wday 2 zone 480 dst 0", true},
        {"2024-03-05 08:00 -0530", "yyyy-MM-dd HH:mm ZZZZ", "2024-03-05 08:00:00.000 wday 2 zone -330 dst 0", true},
        {"2024-03-05 08:00 +0800", "yyyy-MM-dd HH:mm ZZZ", "2024-03-05 08:00:00.000 wday 2 zone 480 dst 0", true},
        {"2024-03-05 08:00 +08:00", "yyyy-MM-dd HH:mm zzzzz", "2024-03-05 08:00:00.000 wday 2 zone 480 dst 0", true},
        {"2024-03-05 08:00 -03:30 x", "yyyy-MM-dd HH:mm zzz x", "2024-03-05 08:00:00.000 wday 2 zone -210 dst 0", true},
        {"+8 2024", "Z yyyy", "2024-01-01 00:00:00.000 wday 1 zone 480 dst 0", true},
        {"+12 2024", "Z yyyy", "2024-01-01 00:00:00.000 wday 1 zone 720 dst 0", true},
        {"2024 -5", "yyyy Z", "2024-01-01 00:00:00.000 wday 1 zone -300 dst 0", true},
        {"2024 +08", "yyyy ZZ", "2024-01-01 00:00:00.000 wday 1 zone 480 dst 0", true},
        {"+0800 2024", "ZZZ yyyy", "2024-01-01 00:00:00.000 wday 1 zone 480 dst 0", true},
        {"2024 0800", "yyyy ZZZ", "2024-01-01 00:00:00.000 wday 1 zone 480 dst 0", true},
        {"2024 +08x0", "yyyy ZZZ", "2024-01-01 00:00:00.000 wday 1 zone 8 dst 0", false},
        {"2024 +0875", "yyyy ZZZ", "2024-01-01 00:00:00.000 wday 1 zone 495 dst 0", false},
        {"2024 +1300", "yyyy ZZZ", "2024-01-01 00:00:00.000 wday 1 zone 0 dst 0", false},
        {"2024 +", "yyyy ZZZ", "2024-01-01 00:00:00.000 wday 1 zone 0 dst 0", false},
    };
    for (const Case& c : cases) {
        // No field starts at the value a reset would give it, so anything parse forgets to clear
        // shows up in the description.
        Time t = makeTime(2001, 2, 3, 4, 5, 6, 7, 60);
        // A stale weekday, since 2001-02-03 was a Saturday. The expected texts need parse to work
        // it out afresh.
        t.wday = 3;
        EXPECT_EQ(t.parse(c.text, c.pattern), c.matches) << c.text << " / " << c.pattern;
        EXPECT_EQ(describe(t), c.want) << c.text << " / " << c.pattern;
    }
}

TEST(TimeTextParse, ResetKeepsZoneAndFlattensDaylightFlag) {
    Time t = makeTime(2001, 2, 3, 4, 5, 6, 7, -120);
    // Neither 0 nor 1, so the expected "dst 1" shows that the flag is reduced and not merely kept.
    t.isdst = 5;
    EXPECT_TRUE(t.parse("2024", "yyyy"));
    EXPECT_EQ(describe(t), "2024-01-01 00:00:00.000 wday 1 zone -120 dst 1");
    t.isdst = 0;
    EXPECT_TRUE(t.parse("2024", "yyyy"));
    EXPECT_EQ(t.isdst, 0);
}

TEST(TimeTextParse, RoundTripsOwnOutput) {
    // The flags tell which parts of a time the pattern loses, so that the test can choose inputs
    // that survive or adjust what it expects back.
    struct Pattern {
        const char* text;
        bool wholeHourZone;  // Z and ZZ carry no minutes
        bool hasSeconds;
        bool hasMilliseconds;
        // Years before 2000 turn negative under yy, and 1989 would give "-11", which no longer
        // fits the two characters the parser reads.
        bool fromYear2000;  // yy
    } patterns[] = {
        {"yyyy-MM-dd HH:mm:ss.SSS ZZZ", false, true, true, false},
        {"eeee, dd llll yyyy hh:mm:ss t zzz", false, true, false, false},
        {"EEE LLL dd HH:mm:ss yyyy ZZ", true, true, false, false},
        {"yyyyMMddHHmmssSSSZ", true, true, true, false},
        {"Z yyyy-MM-dd hh.mm.ss t", true, true, false, false},
        {"yy-MM-dd HH:mm", false, false, false, true},
        {"yyyy-MM-dd_HHmmss", false, true, false, false},
    };
    std::mt19937_64 rng(1234);
    // Twelve hours are kept free at both ends, because the zones below reach 720 minutes either
    // way and the local date must stay within 1970 to 2099.
    std::uniform_int_distribution<int64_t> secsDist(12 * 3600, 4102444799LL - 12 * 3600);
    // 48 quarters of an hour are 720 minutes. The readings above accept +12 but reject +1300, so
    // wider zones would not come back.
    std::uniform_int_distribution<int> quarterDist(-48, 48), hourDist(-12, 12), msDist(0, 999);
    for (const Pattern& p : patterns) {
        for (int i = 0; i < 20000; ++i) {
            // With Z or ZZ a zone of 330 would print as +5 and come back as 300, hence whole hours
            // for those patterns.
            const int zone = p.wholeHourZone ? hourDist(rng) * 60 : quarterDist(rng) * 15;
            int64_t secs = secsDist(rng);
            // 946684800 is 2000-01-01 00:00:00 UTC, and the extra 43200 keeps the local year at
            // 2000 or later even in zone -720. Since secs is at least 43200, one addition is
            // enough to pass the limit.
            if (p.fromYear2000 && secs < 946684800 + 43200) secs += 946684800;
            struct tm unused;
            const Time t = timeAt(secs, zone, msDist(rng), &unused);
            const std::string text = t.format(p.text);
            Time back;
            back.zone = zone;  // patterns without a zone keep it
            ASSERT_TRUE(back.parse(text, p.text)) << text << " / " << p.text;
            Time want = t;
            // parse sets fields that are absent from the text to zero, so the expected time must
            // lose them as well.
            if (!p.hasSeconds) want.second = 0;
            if (!p.hasMilliseconds) want.millisecond = 0;
            ASSERT_EQ(describe(back), describe(want)) << text << " / " << p.text;
        }
    }
}

TEST(TimeTextParse, ReadsCLibraryOutput) {
    // strftime's 12-hour clock runs 12, 1 .. 11; the parser reads it back.
    std::mt19937_64 rng(5);
    // The margin of 12 hours matches the widest zone drawn below and keeps local years within 1970
    // to 2099.
    std::uniform_int_distribution<int64_t> secsDist(12 * 3600, 4102444799LL - 12 * 3600);
    std::uniform_int_distribution<int> quarterDist(-48, 48);
    for (int i = 0; i < 100000; ++i) {
        const int zone = quarterDist(rng) * 15;
        struct tm fields;
        const Time want = timeAt(secsDist(rng), zone, 0, &fields);
        Time a;
        // a starts in zone 0, so the right zone can only have come from the %z text.
        ASSERT_TRUE(a.parse(cFormat("%a, %d %b %Y %H:%M:%S %z", fields), "EEE, dd LLL yyyy HH:mm:ss ZZZ"));
        ASSERT_EQ(describe(a), describe(want));
        Time b;
        // The second pattern has no zone, so it is set in advance and has to survive the parse.
        b.zone = zone;
        const std::string text = cFormat("%A %B %d %Y %I:%M:%S %p", fields);
        ASSERT_TRUE(b.parse(text, "eeee llll dd yyyy hh:mm:ss t")) << text;
        ASSERT_EQ(describe(b), describe(want)) << text;
    }
}

// ---------------------------------------------------------------------------
// UTC stamp

TEST(TimeTextUtc, AgreesWithDate) {
    // One stamp is taken before and one after the command, so date's answer has to lie between
    // them whatever second it ran in.
    const std::string before = Time::getUtcTimeString();
    int status = -1;
    std::string date = TestSupport::runCommand("LC_ALL=C date -u +%FT%TZ", &status);
    const std::string after = Time::getUtcTimeString();
    ASSERT_EQ(status, 0);
    while (!date.empty() && (date.back() == '\n' || date.back() == '\r')) date.pop_back();
    // The form 2024-05-01T12:34:56Z has exactly 20 characters.
    ASSERT_EQ(before.size(), 20U) << before;
    const int64_t a = isoSeconds(before), d = isoSeconds(date), b = isoSeconds(after);
    EXPECT_LE(a, d);
    EXPECT_LE(d, b);
    EXPECT_LE(d - a, std::max<int64_t>(1, b - a));
}

TEST(TimeTextUtc, IgnoresZoneAndTruncatesToSeconds) {
    gFixedSeconds = 1714566896;  // 2024-05-01 12:34:56 UTC
    TimeSeam::setWallClockSource(&fixedWallClock);
    EXPECT_EQ(Time::getUtcTimeString(), "2024-05-01T12:34:56Z");
    // The last second of 2099. Applying the source's UTC+8 would move the stamp into 2100.
    gFixedSeconds = 4102444799LL;
    EXPECT_EQ(Time::getUtcTimeString(), "2099-12-31T23:59:59Z");
    // The source outlives the test, so it is put back here; otherwise later tests in this process
    // would read a clock stuck in 2099.
    TimeSeam::setWallClockSource(nullptr);
}
