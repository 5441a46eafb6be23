// ctest-labels: threaded
#include "Base/AppVersion.h"
#include "Base/PrintLog.h"
#include "Base/Version.h"

#include "LogEntries.h"
#include "TestSupport.h"
#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

// Expected results for one text. Numbers are aligned on the right: the last one in the text is the
// build, the one before it the OEM, and parts without a number read 0, so "2.1" has OEM 2 and
// build 1. With five numbers, as in "9.1.2.3.4", the leading 9 shows up only in the simple string.
struct ParseCase {
    const char* text;
    int major, minor, oem, build;
    // The revision pieces joined again with '-', whatever separated them in the text: "1.0-r5_t1"
    // is expected to give "r5-t1".
    const char* revision;
    const char* simple;
    // False in the rows whose revision holds a b or t token, even behind an r token as in "r5-t1".
    // The pieces "rc1" and "beta" are not such tokens and leave it true.
    bool official;
};

TEST(Version, ParsesNumbersAlignedOnTheRight)
{
    const ParseCase cases[] = {
        {"1.2.3.4-r100", 1, 2, 3, 4, "r100", "1.2.3.4", true},
        {"V_1.0.2 beta", 0, 1, 0, 2, "beta", "1.0.2", true},
        {"2.1", 0, 0, 2, 1, "", "2.1", true},
        {"9.1.2.3.4", 1, 2, 3, 4, "", "9.1.2.3.4", true},
        {"1.2.3.4-b2", 1, 2, 3, 4, "b2", "1.2.3.4", false},
        {"1.0-R5 r6", 0, 0, 1, 0, "R5-r6", "1.0", true},
        {"1.0-r5_t1", 0, 0, 1, 0, "r5-t1", "1.0", false},
        {"1.0-rc1", 0, 0, 1, 0, "rc1", "1.0", true},
        // Pieces before the first one holding a '.' are dropped; empty
        // pieces are left out.
        {"app 1..2--rc1__x", 0, 0, 1, 2, "rc1-x", "1.2", true},
        {"build-7-1.2", 0, 0, 1, 2, "", "1.2", true},
        // Number pieces read their leading integer, else 0.
        {"3beta.R7", 0, 0, 3, 0, "", "3.0", true},
        {"99999999999.1", 0, 0, 0, 1, "", "0.1", true},
        // '-' separates before '.' splits: "1." holds the numbers, "2" is revision.
        {"-1.-2", 0, 0, 0, 1, "2", "1", true},
        {"+7.x", 0, 0, 7, 0, "", "7.0", true},
        {" 1.2 ", 0, 0, 1, 2, "", "1.2", true},
        // No '.': no numbers and no revision.
        {"release", 0, 0, 0, 0, "", "", true},
        {"r100", 0, 0, 0, 0, "", "", true},
        {"", 0, 0, 0, 0, "", "", true},
    };
    for (const ParseCase& c : cases) {
        // The const matters: the non-const accessors extend a short number list, so reading
        // Major() from a non-const "2.1" would put zeros in front and spoil the toSimpleString()
        // check below.
        const Version v(c.text);
        EXPECT_EQ(v.Major(), c.major) << c.text;
        EXPECT_EQ(v.Minor(), c.minor) << c.text;
        EXPECT_EQ(v.OEM(), c.oem) << c.text;
        EXPECT_EQ(v.Build(), c.build) << c.text;
        EXPECT_EQ(v.Revision(), c.revision) << c.text;
        EXPECT_EQ(v.toSimpleString(), c.simple) << c.text;
        EXPECT_EQ(v.isOfficia(), c.official) << c.text;
        EXPECT_EQ(v.toString(), c.text) << "a parsed version prints its text unchanged";
    }
}

TEST(Version, MaskZeroesExistingParts)
{
    struct Case {
        const char* text;
        // Bits of the parts to clear. 31 sets the five low bits, which clears four numbers and the
        // revision. A fifth number lies outside the mask, so "9.1.2.3.4" becomes "9.0.0.0.0".
        int mask;
        const char* simple;
        const char* revision;
    };
    const Case cases[] = {
        {"1.2.3.4-r5", 0, "1.2.3.4", "r5"},
        {"1.2.3.4-r5", Version::Mask_Build, "1.2.3.0", "r5"},
        {"1.2.3.4-r5", Version::Mask_OEM, "1.2.0.4", "r5"},
        {"1.2.3.4-r5", Version::Mask_Minor, "1.0.3.4", "r5"},
        {"1.2.3.4-r5", Version::Mask_Major | Version::Mask_Revision, "0.2.3.4", ""},
        {"1.2.3.4-r5", 31, "0.0.0.0", ""},
        // Only numbers that exist are touched: the count stays.
        {"2.1", Version::Mask_Major | Version::Mask_Minor, "2.1", ""},
        {"2.1-b3", Version::Mask_Build | Version::Mask_Revision, "2.0", ""},
        {"9.1.2.3.4", 31, "9.0.0.0.0", ""},
    };
    for (const Case& c : cases) {
        const Version v(c.text, c.mask);
        EXPECT_EQ(v.toSimpleString(), c.simple) << c.text << " mask " << c.mask;
        EXPECT_EQ(v.Revision(), c.revision) << c.text << " mask " << c.mask;
        // Masking changes the numbers and the revision but not the kept text, so a masked version
        // still prints what it was parsed from.
        EXPECT_EQ(v.toString(), c.text) << c.text << " mask " << c.mask;
    }
}

// Each row: a < b, a == b or a > b, checked through all six operators in
// both directions.
TEST(Version, OrderingTable)
{
    struct Case {
        const char* a;
        // Negative, zero or positive for a below, equal to or above b, so one value gives the
        // expected result of six operators.
        int sign;
        const char* b;
    };
    // Taken together, the revision rows rank the letters from low to high as x or '#', t, a, b, c
    // or o, r. The letter decides before the number, so c1 beats b9. Tokens are compared in turn,
    // and the shorter list is filled up with r0: "1.0-r1-b2" is below "1.0-r1" because b2 meets r0
    // in the second place.
    const Case cases[] = {
        // Numbers aligned on the right.
        {"2.1", 0, "0.0.2.1"},
        {"2.1", -1, "1.2.1"},
        {"1.2.3.4", -1, "1.2.3.5"},
        {"1.2.3.10", 1, "1.2.3.9"},
        {"1.10.0.0", 1, "1.9.99.99"},
        {"9.1.2.3.4", 1, "1.2.3.4"},
        {"9.1.2.3.4", 0, "0.9.1.2.3.4"},
        {"0.0", 0, "0.0.0.0"},
        // Revision tokens: a missing one counts as r0.
        {"1.2.3.4", -1, "1.2.3.4-r1"},
        {"1.2.3.4", 1, "1.2.3.4-b9"},
        {"1.2.3.4", 0, "1.2.3.4-r0"},
        {"1.2.3.4-a5", 1, "1.2.3.4-t9"},
        {"1.2.3.4-b1", 1, "1.2.3.4-a9"},
        {"1.2.3.4-c1", 1, "1.2.3.4-b9"},
        {"1.2.3.4-c3", 0, "1.2.3.4-o3"},
        {"1.2.3.4-o9", -1, "1.2.3.4-r1"},
        {"1.2.3.4-x1", -1, "1.2.3.4-t1"},
        {"1.2.3.4-x1", 0, "1.2.3.4-#1"},
        {"1.2.3.4-R5", 0, "1.2.3.4-r5"},
        {"1.2.3.4-B5", 0, "1.2.3.4-b5"},
        {"1.2.3.4-b10", 1, "1.2.3.4-b9"},
        {"1.0-r1-b2", -1, "1.0-r1"},
        {"1.0-r1-b2", 1, "1.0-r1-a9"},
        {"1.0-b2-r9", -1, "1.0-r1-b2"},
        // Numbers decide before revisions.
        {"1.2.3.5-t1", 1, "1.2.3.4-r99"},
        // Pieces that are not tokens take no part.
        {"V_1.0.2 beta", 0, "1.0.2"},
        {"1.0.2-beta", 0, "1.0.2-r0"},
        {"1.0-rc1", 0, "1.0"},
        {"1.0-100", 0, "1.0"},
        {"1.0-r", 0, "1.0"},
        {"1.0-build-b1", -1, "1.0"},
        // Texts without numbers are all zeros.
        {"release", 0, "0.0"},
        {"release", -1, "0.0.0.1"},
    };
    for (const Case& c : cases) {
        const Version a(c.a), b(c.b);
        EXPECT_EQ(a < b, c.sign < 0) << c.a << " < " << c.b;
        EXPECT_EQ(a <= b, c.sign <= 0) << c.a << " <= " << c.b;
        EXPECT_EQ(a > b, c.sign > 0) << c.a << " > " << c.b;
        EXPECT_EQ(a >= b, c.sign >= 0) << c.a << " >= " << c.b;
        EXPECT_EQ(a == b, c.sign == 0) << c.a << " == " << c.b;
        EXPECT_EQ(a != b, c.sign != 0) << c.a << " != " << c.b;
        // The swapped calls must mirror the ones above, which catches an operator that treats a
        // shorter left side differently from a shorter right side.
        EXPECT_EQ(b < a, c.sign > 0) << c.b << " < " << c.a;
        EXPECT_EQ(b > a, c.sign < 0) << c.b << " > " << c.a;
        EXPECT_EQ(b == a, c.sign == 0) << c.b << " == " << c.a;
    }
    EXPECT_TRUE(Version() == Version("release"));
    // Equality looks at numbers and revision tokens, not at how the version was made: one side is
    // built from values, the other is parsed, and the letter case differs.
    EXPECT_TRUE(Version(1, 2, 3, 4, "r5") == Version("1.2.3.4-R5"));
    EXPECT_TRUE(Version(0, 0, 2, 1) == Version("2.1"));
}

// For plain dotted numbers with the same count of parts, the order is the
// one GNU sort -V gives.
TEST(Version, NumericOrderMatchesSortV)
{
    // The fixed seed makes a run repeatable, so a failing position can be reproduced.
    std::mt19937 random(20240307);
    // Pairs such as 9 and 10 or 99 and 100 tell numeric order from text order. The last value is
    // the largest a 32-bit int holds.
    const int pool[] = {0, 1, 2, 9, 10, 11, 99, 100, 101, 255, 256, 1000, 65535, 65536, 2147483647};
    // Starts at 2 because a text without a '.' yields no numbers. Going up to 6 covers versions
    // longer than the four named parts.
    for (int count = 2; count <= 6; ++count) {
        std::vector<std::string> texts;
        for (int i = 0; i < 200; ++i) {
            std::string text;
            for (int part = 0; part < count; ++part) {
                // Mostly small numbers so that many versions share leading parts.
                const int value = (random() % 3 == 0) ? pool[random() % (sizeof(pool) / sizeof(pool[0]))]
                                                       : static_cast<int>(random() % 4);
                text += (part ? "." : "") + std::to_string(value);
            }
            texts.push_back(text);
        }

        TestSupport::TempDir dir;
        std::string input;
        for (const std::string& t : texts) input += t + "\n";
        TestSupport::writeFile(dir.file("versions"), input);
        // Starts as a failure value, so the assertion below passes only if a zero status is really
        // reported.
        int status = -1;
        // The C locale keeps the reference order independent of the locale settings of the machine
        // running the test.
        const std::string sorted =
            TestSupport::runCommand("LC_ALL=C sort -V " + TestSupport::shellQuote(dir.file("versions")), &status);
        ASSERT_EQ(status, 0);

        std::vector<std::string> expected;
        for (size_t start = 0; start < sorted.size();) {
            // sort ends its last line with a newline too, so start lands exactly on sorted.size()
            // after the last line and the loop stops. An added empty line would show up in the
            // size check below.
            const size_t end = sorted.find('\n', start);
            expected.push_back(sorted.substr(start, end - start));
            start = end + 1;
        }
        ASSERT_EQ(expected.size(), texts.size());

        std::vector<Version> versions;
        for (const std::string& t : texts) versions.push_back(Version(t));
        // std::sort may reorder equal elements, but that cannot disturb the comparison: versions
        // that are equal here have the same text, so swapping them changes nothing visible.
        std::sort(versions.begin(), versions.end());
        for (size_t i = 0; i < versions.size(); ++i) {
            EXPECT_EQ(versions[i].toString(), expected[i]) << "position " << i << ", " << count << " parts";
            if (i > 0) {
                // Distinct texts (no leading zeros) are distinct versions.
                const bool same = expected[i] == expected[i - 1];
                // Neighbours in the sorted list are the closest pairs, so this checks that
                // equality holds exactly for repeated texts and that the order is strict
                // everywhere else.
                EXPECT_EQ(versions[i - 1] == versions[i], same) << expected[i - 1] << " vs " << expected[i];
                EXPECT_EQ(versions[i - 1] < versions[i], !same) << expected[i - 1] << " vs " << expected[i];
            }
        }
    }
}

TEST(Version, TextForms)
{
    EXPECT_EQ(Version(1, 2, 3, 4, "r5").toString(), "1.2.3.4-r5");
    EXPECT_EQ(Version(1, 2, 3, 4, "").toString(), "1.2.3.4");
    EXPECT_EQ(Version(1, 2, 3, 4, "r5").toSimpleString(), "1.2.3.4");
    EXPECT_EQ(Version(-1, 0, 20, 300, "b1-r2").toString(), "-1.0.20.300-b1-r2");
    EXPECT_EQ(Version(1, 2, 3, 4, "").Major(), 1);

    Version empty;
    // Reading through a const reference selects the const overloads, which report 0 for a missing
    // number without adding it.
    const Version& constEmpty = empty;
    EXPECT_EQ(empty.toString(), "");
    EXPECT_EQ(empty.toSimpleString(), "");
    EXPECT_EQ(constEmpty.Major(), 0);
    EXPECT_EQ(constEmpty.toSimpleString(), "") << "const accessors do not grow the numbers";
    // Called for its side effect: the non-const accessor has to return a reference to a real
    // number, and the major is the fourth from the right, so the list grows to four zeros.
    empty.Major();
    EXPECT_EQ(empty.toSimpleString(), "0.0.0.0");
    EXPECT_EQ(empty.toString(), "0.0.0.0");

    Version revisionOnly;
    // With no numbers present the '-' in front of the revision is still printed, while the simple
    // string stays empty.
    revisionOnly.Revision() = "r1";
    EXPECT_EQ(revisionOnly.toString(), "-r1");
    EXPECT_EQ(revisionOnly.toSimpleString(), "");

    Version grown;
    // The build is the last number, so one element is enough. Minor() below needs the third from
    // the right, so zeros are added in front and 7 stays the build, giving 5.0.7.
    grown.Build() = 7;
    EXPECT_EQ(grown.toString(), "7");
    grown.Minor() = 5;
    EXPECT_EQ(grown.toString(), "5.0.7");

    // A parsed version keeps its text whatever happens to its numbers.
    Version parsed("1.2.3.4-r100");
    parsed.Major() = 8;
    parsed.Revision() = "b1";
    EXPECT_EQ(parsed.toString(), "1.2.3.4-r100");
    EXPECT_EQ(parsed.toSimpleString(), "8.2.3.4");
    // Follows the assigned revision "b1", not the "r100" still present in the kept text. The
    // comparison on the next line likewise uses the changed major, 8.
    EXPECT_FALSE(parsed.isOfficia());
    EXPECT_TRUE(parsed > Version("7.9.9.9"));

    // Clearing has to drop the kept text as well as the numbers and the revision, or toString()
    // would go on printing the old text.
    parsed.clear();
    EXPECT_EQ(parsed.toString(), "");
    EXPECT_EQ(parsed.Revision(), "");
    EXPECT_TRUE(parsed == Version());
}

TEST(Version, CopiesAreIndependent)
{
    Version original("1.2.3.4-r100");
    Version copy(original);
    copy.Build() = 9;
    copy.Revision() = "b1";
    EXPECT_EQ(original.Build(), 4);
    EXPECT_EQ(original.Revision(), "r100");

    Version assigned;
    assigned = original;
    assigned.Major() = 0;
    EXPECT_EQ(original.Major(), 1);
    EXPECT_EQ(assigned.toString(), "1.2.3.4-r100");
    EXPECT_TRUE(assigned < original);

    // Self-assignment must not empty the object before copying from it; the changed major 0 has to
    // survive.
    assigned = assigned;
    EXPECT_EQ(assigned.toSimpleString(), "0.2.3.4");

    AppVersion app("app", 1, 2, 3, 4, "r1", "2024-01-02");
    // Copies only the Version part of the AppVersion, so the name and the date are left behind.
    Version base(app);
    EXPECT_EQ(base.toString(), "1.2.3.4-r1");
}

// Rank lookups start from several threads at once.
TEST(Version, ConcurrentComparisons)
{
    std::vector<std::thread> threads;
    // One counter per thread, allocated before the threads start. Each thread writes only its own
    // element, so no lock is needed and the vector is never resized while in use.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it, and wrong by reference
        // because it outlives the join below.
        threads.emplace_back([t, &wrong] {
            const Version a("1.0-b2"), b("1.0-a9"), c("1.0-t1");
            for (int i = 0; i < 200; ++i) {
                if (!(a > b && b > c && c < a)) ++wrong[t];
            }
        });
    }
    // Joining makes the threads' writes visible here, so the counters may be read without further
    // synchronisation.
    for (std::thread& thread : threads) thread.join();
    for (int count : wrong) EXPECT_EQ(count, 0);
}

const std::string kStars(49, '*');

void expectBanner(const std::vector<std::shared_ptr<LogPrintInfo>>& entries, const std::string& middle)
{
    // A failed ASSERT leaves only this helper, not the calling test, which is why the caller
    // checks the size again before indexing entries.
    ASSERT_EQ(entries.size(), 3u);
    const std::string messages[] = {kStars, middle, kStars};
    for (int i = 0; i < 3; ++i) {
        const LogPrintInfo& info = *entries[i];
        EXPECT_EQ(info.level, LOG_Level_INFO);
        EXPECT_EQ(info.levelName, "INFO");
        EXPECT_EQ(info.fileName, "Version.cpp");
        EXPECT_EQ(info.funcName, "print");
        // The expected lines are 431, 432 and 433. The same numbers are written out in the console
        // text of the banner test, so both places must change together.
        EXPECT_EQ(info.line, 431 + i);
        EXPECT_EQ(info.message, messages[i]);
        EXPECT_EQ(info.printText, "INFO - " + messages[i] + "  [Version.cpp:" + std::to_string(431 + i) + "]");
    }
}

TEST(AppVersion, BannerIsThreeInfoLines)
{
    // Has to exist before the first print() so that the banner's entries reach it.
    TestSupport::LogEntries collector;
    // The coloured form, as on a terminal.
    setlogconsolestyle(LogConsoleStyle_Colour);
    TestSupport::StdStreamCapture capture(stdout);

    AppVersion("QKBase", 1, 2, 3, 4, "r5", "2024-03-07").print();
    // Kept in a variable because the time texts are needed later to build the expected console
    // output. The next drain must return only the second banner's three entries.
    auto entries = collector.drain();
    expectBanner(entries, "QKBase Version:1.2.3.4-r5 Built in 2024/03/07");

    // Without a date argument the date is zero and prints as 0/00/00: month and day are padded to
    // two digits, the year is not.
    AppVersion("S3 Storage", "V_2.10.0.17 build").print();
    expectBanner(collector.drain(), "S3 Storage Version:V_2.10.0.17 build Built in 0/00/00");

    const std::string output = capture.finish();
    setlogconsolestyle(LogConsoleStyle_Auto);
    // The console shows the same three lines, each ended by CR LF.
    ASSERT_GE(entries.size(), 3u);
    const std::string pid = std::to_string(getpid());
    // The escape sequences switch to green on black and back. The reset comes after CR LF, so it
    // opens the next console line instead of closing its own.
    const std::string expected = "\33[32;40m" + entries[0]->timeText + " [" + pid + "] INFO - " + kStars +
                                 "  [Version.cpp:431]\r\n\33[0m" + "\33[32;40m" + entries[1]->timeText + " [" + pid +
                                 "] INFO - QKBase Version:1.2.3.4-r5 Built in 2024/03/07  [Version.cpp:432]\r\n\33[0m" +
                                 "\33[32;40m" + entries[2]->timeText + " [" + pid + "] INFO - " + kStars +
                                 "  [Version.cpp:433]\r\n\33[0m";
    // Only the beginning is compared because the capture also holds the second banner. If the
    // output is too short, substr returns what there is and the check fails.
    EXPECT_EQ(output.substr(0, expected.size()), expected);
}

TEST(AppVersion, BuildDateForms)
{
    struct Case {
        const char* date;
        int year, month, day;
    };
    // "Mar  7 2024" is the form of the compiler's __DATE__, which pads the day with a space. A
    // date that is incomplete or out of range gives zero for all three fields: "2024-13-01" does
    // not keep its year.
    const Case cases[] = {
        {"2024-03-07", 2024, 3, 7},  {"2024/3/7", 2024, 3, 7},  {"2023.12.31", 2023, 12, 31},
        {"Mar  7 2024", 2024, 3, 7}, {"Dec 25 1999", 1999, 12, 25}, {" 2024-03-07\r\n", 2024, 3, 7},
        {"", 0, 0, 0},               {"yesterday", 0, 0, 0},   {"2024-13-01", 0, 0, 0},
        {"24-03-07", 0, 0, 0},       {"2024-03", 0, 0, 0},     {"Mar 7", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const AppVersion app("app", 1, 0, 0, 0, "", c.date);
        EXPECT_EQ(app.date.year, c.year) << c.date;
        EXPECT_EQ(app.date.month, c.month) << c.date;
        EXPECT_EQ(app.date.day, c.day) << c.date;
        EXPECT_EQ(app.date.hour, 0) << c.date;
        EXPECT_EQ(app.name, "app");
        EXPECT_EQ(app.toString(), "1.0.0.0");
    }
    const AppVersion parsed("tool", "1.2-b3");
    EXPECT_EQ(parsed.toString(), "1.2-b3");
    // "1.2" is aligned on the right, so 1 is the OEM and 2 the build.
    EXPECT_EQ(parsed.OEM(), 1);
    EXPECT_EQ(parsed.date.year, 0);
    EXPECT_FALSE(parsed.isOfficia());
}

}  // namespace
