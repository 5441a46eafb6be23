// ctest-labels: threaded
#include "Base/Log.h"
#include "Base/LogSeam.h"
#include "Base/Process.h"
#include "Base/Time.h"

#include "Eventually.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Public::Base::Log;
using Public::Base::LogPrintInfo;
using Public::Base::LOG_Level;
using Public::Base::LOG_Level_DEBUG;
using Public::Base::LOG_Level_FATAL;
using Public::Base::LOG_Level_INFO;
using Public::Base::LOG_Level_WARN;
using Public::Base::Process;
using Public::Base::Time;
using TestSupport::TempDir;
using TestSupport::readFile;
using TestSupport::writeFile;
namespace LogSeam = Public::Base::LogSeam;

namespace {

// Runs a real Log in a temporary folder and checks the names, contents and modes of the files it
// leaves. The fixture installs two fake clocks before a Log exists, start creates and initialises
// it, and print hands it entries that its writer puts on disk in the background. Tests therefore
// poll for the expected state instead of reading at once. Moving gNowSeconds changes file names
// and hours, while gMilliSeconds brings on the periodic cleanup check. The Log has to be stopped
// before the clocks are restored.
const uint64_t kRotateSize = 0xFFFFF;

// The file-name form, checked with libc's regular expressions.
bool isLogFileName(const std::string& name)
{
    regex_t re;
    // Only the number of digits is checked, not whether the date exists. The sequence needs at
    // least two digits, so _00_ passes and _0_ does not.
    if (regcomp(&re, "^logFile_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_[0-9]{2,}_[0-9]+\\.log$", REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    bool matched = regexec(&re, name.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return matched;
}

// Atomic because the test thread sets the clocks while the writer thread reads them through the
// functions below.
std::atomic<uint64_t> gNowSeconds{0};
// Independent of gNowSeconds, so a test can change the hour without making the cleanup due.
std::atomic<uint64_t> gMilliSeconds{0};

Time fakeNow()
{
    Time now(static_cast<unsigned long>(gNowSeconds.load()));
    // Keeps the fake time on a whole second, so it changes only when a test moves it.
    now.millisecond = 0;
    return now;
}

uint64_t fakeMilliSecond()
{
    return gMilliSeconds.load();
}

// Needed where file ages matter: the file system stamps status changes with the real clock, and a
// test cannot set that stamp.
uint64_t realSeconds()
{
    return static_cast<uint64_t>(::time(nullptr));
}

// The writer polls about once a second; everything here waits for a state
// with a generous deadline instead of for a fixed time.
bool waitFor(const std::function<bool()>& condition)
{
    return TestSupport::eventually(condition, TestSupport::kHangMs, 10);
}

bool exists(const std::string& path)
{
    // lstat looks at the entry itself, so a symbolic link counts as existing even if its target is
    // gone.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Names of the folder's entries that look like log files, sorted.
std::vector<std::string> logFiles(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that is not there yet gives an empty list, so callers can poll before the writer
    // has created it.
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, 8, "logFile_") == 0) names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. The fields are zero-padded, so sorting by name also sorts by time
    // and then by sequence.
    std::sort(names.begin(), names.end());
    return names;
}

// "logFile_<local time of seconds>_<NN>_<pid>.log", built with libc.
std::string expectedName(uint64_t seconds, int sequence)
{
    Time t(static_cast<unsigned long>(seconds));
    char name[128];
    // The process id is the test's own, because the Log runs inside it. In UTC, 1714979289 with
    // sequence 0 gives logFile_2024-05-06_070809_00_<pid>.log.
    snprintf(name, sizeof(name), "logFile_%04d-%02d-%02d_%02d%02d%02d_%02d_%d.log", t.year, t.month, t.day, t.hour,
             t.minute, t.second, sequence, static_cast<int>(getpid()));
    return name;
}

std::shared_ptr<LogPrintInfo> entry(LOG_Level level, const std::string& timeText, const std::string& printText)
{
    std::shared_ptr<LogPrintInfo> info = std::make_shared<LogPrintInfo>();
    info->level = level;
    info->timeText = timeText;
    info->printText = printText;
    return info;
}

// The time must stay the same as the one print passes in, or every content check fails.
std::string line(const std::string& printText)
{
    return "2024-05-06 07:08:09.123 " + printText + "\r\n";
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gNowSeconds = realSeconds();
        gMilliSeconds = 1000000;
        LogSeam::setCurrentTimeSource(&fakeNow);
        LogSeam::setMilliSecondSource(&fakeMilliSecond);
        folder = dir.path() + "/log";
    }

    void TearDown() override
    {
        log.reset();  // stops the writer before the clocks go back
        LogSeam::setCurrentTimeSource(nullptr);
        LogSeam::setMilliSecondSource(nullptr);
    }

    // A failed ASSERT in here leaves only this helper; the calling test goes on.
    void start(LOG_Level level = LOG_Level_DEBUG)
    {
        log.reset(new Log);
        ASSERT_TRUE(log->init("test", dir.path(), level, "log"));
    }

    void print(const std::string& printText, LOG_Level level = LOG_Level_INFO)
    {
        log->print(entry(level, "2024-05-06 07:08:09.123", printText));
    }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    bool hasContent(const std::string& name, const std::string& content) const
    {
        // Compares the whole content, so a half-written file simply means another round of
        // polling.
        return exists(path(name)) && readFile(path(name)) == content;
    }

    // Declared before log and so destroyed after it: the folder outlives the Log that writes
    // there.
    TempDir dir;
    std::string folder;
    std::unique_ptr<Log> log;
};

TEST_F(LogFileTest, NamesFilesAndWritesLinesByteExact)
{
    gNowSeconds = 1714979289;  // 2024-05-06 07:08:09 UTC
    start(LOG_Level_INFO);
    EXPECT_EQ(log->getLogPath(), dir.path() + "/log");

    // A text that already ends in LF or CR is written as it is; others get CR LF. The lone "\n"
    // still gets one.
    struct Case {
        std::string printText;
        std::string written;
    } cases[] = {
        {"INFO - ready  [Semaphore.cpp:148]", line("INFO - ready  [Semaphore.cpp:148]")},
        {"ends in LF\n", "2024-05-06 07:08:09.123 ends in LF\n"},
        {"ends in CR\r", "2024-05-06 07:08:09.123 ends in CR\r"},
        {"\n", line("\n")},  // too short to count as already ended
        {"", line("")},
        {"UTF-8 \xe4\xb8\xad\xe6\x96\x87 stays", line("UTF-8 \xe4\xb8\xad\xe6\x96\x87 stays")},
    };
    std::string expected;
    for (const Case& c : cases) {
        print(c.printText);
        expected += c.written;
    }
    // Left out of expected. The WARN line printed after it shows that the writer has moved past
    // this entry, so a DEBUG line let through would keep the content from ever matching.
    print("DEBUG - above the writer's level", LOG_Level_DEBUG);
    print("WARN - at or below it passes", LOG_Level_WARN);
    expected += line("WARN - at or below it passes");

    std::string name = expectedName(1714979289, 0);
    ASSERT_TRUE(waitFor([&] { return hasContent(name, expected); })) << readFile(path(name));
    std::vector<std::string> files = logFiles(folder);
    // Comparing the whole list also rules out a second file.
    ASSERT_EQ(files, std::vector<std::string>{name});
    EXPECT_TRUE(isLogFileName(name)) << name;
    EXPECT_FALSE(isLogFileName("logFile_2024-05-06_070809_0_1.log"));

    log->uninit();
    EXPECT_EQ(readFile(path(name)), expected);  // a written file stays
}

TEST_F(LogFileTest, NothingIsWrittenBeforeInit)
{
    // Without init there is no path, and both print and uninit must still be callable.
    Log idle;
    idle.print(entry(LOG_Level_FATAL, "t", "x"));
    EXPECT_EQ(idle.getLogPath(), "");
    EXPECT_TRUE(idle.uninit());
}

TEST_F(LogFileTest, FoldersAndFilesAreNotWorldWritable)
{
    // With no umask, the modes the Log asks for show up unchanged; a usual 022 would hide a
    // request for 0777 or 0666. The umask belongs to the whole process, so it has to be put back.
    mode_t saved = ::umask(0);
    log.reset(new Log);
    log->init("test", dir.path() + "/a/b", LOG_Level_DEBUG, "log");
    folder = dir.path() + "/a/b/log";
    print("x");
    // Kept in a variable and asserted later, so that the umask is restored even when the wait
    // fails. It must stay 0 until the writer thread has created the file.
    bool written = waitFor([&] { return logFiles(folder).size() == 1 && !readFile(path(logFiles(folder)[0])).empty(); });
    ::umask(saved);
    ASSERT_TRUE(written);

    for (const std::string& p : {dir.path() + "/a", dir.path() + "/a/b", folder}) {
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        // 07777 drops the file type but keeps the set-id and sticky bits, so those must be clear
        // as well.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    }
    struct stat st;
    ASSERT_EQ(::stat(path(logFiles(folder)[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LogFileTest, SymbolicLinkAtTheFileNameIsNotFollowed)
{
    gNowSeconds = 1714979289;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::string victim = dir.file("victim");
    writeFile(victim, "precious");
    std::string name = expectedName(1714979289, 0);
    // The fixed clock makes the name predictable, which lets the link sit exactly where the Log
    // will try to create its file.
    ASSERT_EQ(::symlink(victim.c_str(), path(name).c_str()), 0);

    start();
    print("must not land in the victim");
    // Nothing is expected to happen, so there is no state to poll for and a fixed wait is used.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a few attempts
    log->uninit();

    EXPECT_EQ(readFile(victim), "precious");
    struct stat st;
    // lstat checks the link itself: it must be neither replaced by a regular file nor followed.
    ASSERT_EQ(::lstat(path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(LogFileTest, SizeRotationNumbersFilesWithinTheHour)
{
    gNowSeconds = 1714979289;
    start();
    const std::string big(100000, 'a');
    const size_t perLine = line(big).size();
    const int lines = 25;
    for (int i = 0; i < lines; ++i) print(big);

    // A file is closed once it holds more than 0xFFFFF bytes: 11 lines each.
    const size_t perFile = (kRotateSize / perLine + 1) * perLine;
    // The clock stands still, so the three names differ only in their sequence number.
    std::vector<std::string> names = {expectedName(1714979289, 0), expectedName(1714979289, 1),
                                      expectedName(1714979289, 2)};
    // The 25 lines split into 11, 11 and 3, so the last file is complete at 2500650 - 2200572 =
    // 300078 bytes.
    ASSERT_TRUE(waitFor([&] {
        return exists(path(names[2])) && TestSupport::readFile(path(names[2])).size() == lines * perLine - 2 * perFile;
    }));
    EXPECT_EQ(logFiles(folder), names);
    std::string all;
    for (const std::string& name : names) all += readFile(path(name));
    EXPECT_EQ(readFile(path(names[0])).size(), perFile);
    EXPECT_EQ(readFile(path(names[1])).size(), perFile);
    std::string expected;
    for (int i = 0; i < lines; ++i) expected += line(big);
    // Joined in order, the files give back the input: no line is lost, repeated or swapped at a
    // rotation.
    EXPECT_EQ(all, expected);
}

TEST_F(LogFileTest, HourChangeStartsANewFileAndDropsAnEmptyOne)
{
    const uint64_t hourStart = 1714978800;  // 2024-05-06 07:00:00 UTC
    const uint64_t t0 = hourStart + 1289;
    gNowSeconds = t0;
    start();
    const std::string first = expectedName(t0, 0);
    // The file is opened without any entry. It has to be there before the clock moves, or the Log
    // could start directly in the later hour.
    ASSERT_TRUE(waitFor([&] { return exists(path(first)); }));

    // The hour is checked before each wait, so the next file appears within
    // two passes; the first one, still empty, goes.
    gNowSeconds = t0 + 3600;
    // The sequence starts again at 0 in the new hour.
    const std::string second = expectedName(t0 + 3600, 0);
    ASSERT_TRUE(waitFor([&] { return exists(path(second)) && !exists(path(first)); }));
    print("two");
    ASSERT_TRUE(waitFor([&] { return hasContent(second, line("two")); }));

    // Within the hour nothing rotates; at the next one a written file stays.
    gNowSeconds = hourStart + 7199;  // the last second of the second file's hour
    print("more");
    ASSERT_TRUE(waitFor([&] { return hasContent(second, line("two") + line("more")); }));
    // One second later, but a new clock hour. The second file was opened at hourStart + 4889, only
    // 2311 seconds before, so it is the hour that counts and not the file's age.
    gNowSeconds = hourStart + 7200;
    const std::string third = expectedName(hourStart + 7200, 0);
    ASSERT_TRUE(waitFor([&] { return exists(path(third)); }));
    EXPECT_EQ(logFiles(folder), (std::vector<std::string>{second, third}));
    EXPECT_EQ(readFile(path(second)), line("two") + line("more"));

    log->uninit();  // the current file is empty: removed at the end too
    EXPECT_EQ(logFiles(folder), std::vector<std::string>{second});
}

TEST_F(LogFileTest, DailyCleanupRemovesOnlyOwnOldOrEmptyFiles)
{
    // The real time from SetUp, because the files below get real status-change times.
    const uint64_t t0 = gNowSeconds;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    // The name says 2020, but the file is created now. Its age comes from the status change, so
    // the first pass keeps it.
    const std::string oldOwn = "logFile_2020-01-01_000000_00_1.log";
    const std::string emptyOwn = "logFile_2020-01-01_000000_01_1.log";
    writeFile(path(oldOwn), "x");
    writeFile(path(emptyOwn), "");
    // Each name misses the pattern in its own way, by prefix, extension, number of fields or
    // folder. Most are empty, so they would be removed at once if taken for the Log's own.
    const std::vector<std::pair<std::string, std::string>> foreign = {
        {"notes.txt", "keep"},          {"empty.txt", ""},
        {"logFile_a_b.log", ""},        {"logFile_2020-01-01_000000_00_1.txt", ""},
        {"xlogFile_1_2_3.log", ""},     {"sub/logFile_2020-01-01_000000_02_1.log", ""},
    };
    for (const auto& f : foreign) writeFile(path(f.first), f.second);
    auto foreignIntact = [&] {
        for (const auto& f : foreign) {
            if (!exists(path(f.first)) || readFile(path(f.first)) != f.second) return false;
        }
        return true;
    };

    // The first pass cleans before opening: only the empty file of ours goes.
    start();
    const std::string current = expectedName(t0, 0);
    ASSERT_TRUE(waitFor([&] { return exists(path(current)); }));
    // No wait is needed: cleaning comes before opening, and the current file is already there.
    EXPECT_FALSE(exists(path(emptyOwn)));
    EXPECT_TRUE(exists(path(oldOwn)));
    EXPECT_TRUE(foreignIntact());

    // 31 days later, but the 5-second check has not come round yet: the
    // hour change opens a new file and removes the empty current one, and
    // nothing else happens.
    const uint64_t t1 = t0 + 31 * 86400;
    // 31 days are 2678400 seconds, past the limit of 30 days, while gMilliSeconds stays put so
    // that the cleanup is not yet due.
    gNowSeconds = t1;
    const std::string later = expectedName(t1, 0);
    ASSERT_TRUE(waitFor([&] { return exists(path(later)) && !exists(path(current)); }));
    EXPECT_TRUE(exists(path(oldOwn)));

    // The check comes: oldOwn's status change is now more than 30 days ago.
    // The new current file is empty, yet it is being written: spared.
    gMilliSeconds += 5001;
    ASSERT_TRUE(waitFor([&] { return !exists(path(oldOwn)); }));
    EXPECT_TRUE(exists(path(later)));
    EXPECT_TRUE(foreignIntact());

    // Had the file been unlinked while open, this line would go to a file without a name and the
    // wait below would fail.
    print("still here");
    ASSERT_TRUE(waitFor([&] { return hasContent(later, line("still here")); }));
}

TEST_F(LogFileTest, KeepsTheNewestTenThousandOwnFiles)
{
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const int preexisting = 10005;
    std::vector<std::string> keys;
    for (int i = 0; i < preexisting; ++i) {
        char name[64];
        // 7919 and 10005 share no factor, so each number from 0 to 10004 turns up once, in mixed
        // order. Creation order thus differs from name order.
        snprintf(name, sizeof(name), "logFile_2020-01-01_000000_%05d_1.log", (i * 7919) % preexisting);
        writeFile(path(name), "x");
        struct stat st;
        ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
        // Status-change time first, then path. Creating the files may take more than a second, so
        // the stamps are read back instead of assumed equal.
        keys.push_back(std::to_string(st.st_ctime) + "_" + path(name));
    }
    for (const char* name : {"a.txt", "b.bin", "c.log"}) writeFile(path(name), "foreign");
    std::sort(keys.begin(), keys.end());

    gNowSeconds = realSeconds() + 100;  // the new file is the newest
    start();
    // 10005 + the new one: the six smallest keys go, foreign files don't count.
    std::set<std::string> victims;
    // The time holds only digits, so cutting after the first underscore gives back the path.
    for (int i = 0; i < 6; ++i) victims.insert(keys[i].substr(keys[i].find('_') + 1));
    ASSERT_TRUE(waitFor([&] { return logFiles(folder).size() == 10000; })) << logFiles(folder).size();
    for (const std::string& key : keys) {
        std::string p = key.substr(key.find('_') + 1);
        EXPECT_EQ(exists(p), victims.count(p) == 0) << p;
    }
    EXPECT_TRUE(exists(path(expectedName(gNowSeconds, 0))));
    for (const char* name : {"a.txt", "b.bin", "c.log"}) EXPECT_EQ(readFile(path(name)), "foreign");
}

TEST_F(LogFileTest, QueueKeepsTheNewestTenThousandEntries)
{
    // A plain file where the folder should be: nothing can be opened, so
    // entries pile up until it goes.
    writeFile(folder, "blocker");
    gNowSeconds = 1714979289;
    start();
    for (int i = 0; i < 10005; ++i) print("entry " + std::to_string(i));
    // Gives the writer time for failed attempts, which must not use up entries, before the folder
    // can be created.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(::unlink(folder.c_str()), 0);

    std::string expected;
    // 10005 entries against a limit of 10000: entries 0 to 4, the oldest, are dropped.
    for (int i = 5; i < 10005; ++i) expected += line("entry " + std::to_string(i));
    const std::string name = expectedName(1714979289, 0);
    // Waits for at least the expected size, so a file that grows too long ends the wait and the
    // comparison below shows the difference.
    ASSERT_TRUE(waitFor([&] { return exists(path(name)) && readFile(path(name)).size() >= expected.size(); }));
    EXPECT_EQ(readFile(path(name)), expected);
}

}  // namespace
