// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// The scheduled re-listing of a bucket: when it runs (local time, daylight
// saving, missed intervals, settings out of range, a new index) and what it
// does to the index and the used size, over the in-memory S3 store with an
// injected clock. Local times are checked against Python's zoneinfo.
#include "PeriodicScheduler.h"
#include "PluginPaths.h"
#include "S3CacheManager.h"
#include "S3Storage.h"
#include "S3UploadManager.h"
#include "StoragePluginInterface.h"
#include "UploadList.h"
#include "s3/S3FakeClient.h"

#include "Base/File.h"
#include "HeldUploadsEnvironment.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::LogCapture;
using TestSupport::runCommand;
using TestSupport::runPython;
using TestSupport::shellQuote;
using TestSupport::writeFile;

namespace {

const char kBucket[] = "archive";
const char kUrl[] = "https://key:secret@127.0.0.1:9000/archive";
const uint64_t kTotal = 1ULL << 30;
const int64_t kSecond = 1000000000LL;
const int64_t kMinute = 60 * kSecond;
const int64_t kDay = 24 * 3600 * kSecond;

std::atomic<int64_t> gNow{0};
int64_t testClock() { return gNow.load(); }

// The plug-in folder, and uploads held until a tick of the queue, which no
// test here makes: a closed file stays queued while a listing runs.
::testing::Environment* const gHeldUploads =
    ::testing::AddGlobalTestEnvironment(new TestSupport::HeldUploadsEnvironment);

class RelistEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A zone with daylight saving; every local time below is Berlin's.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        PeriodicScheduler::setClockForTest(&testClock);
    }
    void TearDown() override { PeriodicScheduler::setClockForTest(nullptr); }
    static void writeSettings(const std::string& json) { writeFile("qkplugin_config/storage_config.json", json); }
};

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RelistEnvironment);

// Berlin wall-clock times ("2024-03-31 02:30") as nanoseconds since the
// epoch, by Python's zoneinfo (for a time skipped by the clock change it
// takes the offset before the change, as fold=0 does).
std::map<std::string, int64_t> berlin(const std::vector<std::string>& times)
{
    const std::string out = runPython(
        "import sys, datetime, zoneinfo\n"
        "z = zoneinfo.ZoneInfo('Europe/Berlin')\n"
        "for a in sys.argv[1:]:\n"
        "    t = datetime.datetime.strptime(a, '%Y-%m-%d %H:%M').replace(tzinfo=z)\n"
        "    print(int(t.timestamp()))\n",
        times);
    std::istringstream in(out);
    std::map<std::string, int64_t> result;
    for (const std::string& time : times) {
        int64_t seconds = 0;
        in >> seconds;
        result[time] = seconds * kSecond;
    }
    EXPECT_TRUE(in) << out;
    return result;
}

int64_t berlinAt(const std::string& time) { return berlin({time})[time]; }

// Steps the clock in 10-second ticks from `from` to `to` and returns the
// ticks at which a pass ran.
std::vector<int64_t> tickThrough(PeriodicScheduler& scheduler, int64_t from, int64_t to)
{
    std::vector<int64_t> passes;
    for (int64_t now = from; now < to; now += 10 * kSecond) {
        scheduler.runIfDue(now, [&] {
            passes.push_back(now);
            return true;
        });
    }
    return passes;
}

}  // namespace

// ---------------------------------------------------------------- schedule

TEST(RelistSchedule, FirstRunIsTodayOrOneIntervalLater)
{
    struct Case {
        const char* created;
        int days, hour, minute;
        const char* expected;
    };
    const Case cases[] = {
        // Created after the time of day: the first pass is one interval on.
        {"2024-05-14 10:00", 7, 9, 30, "2024-05-21 09:30"},
        // Before it: today.
        {"2024-05-14 09:00", 7, 9, 30, "2024-05-14 09:30"},
        // Exactly at it counts as after.
        {"2024-05-14 09:30", 7, 9, 30, "2024-05-21 09:30"},
        {"2024-05-14 10:00", 1, 0, 0, "2024-05-15 00:00"},
        // Over a month's end.
        {"2024-01-31 10:00", 1, 9, 30, "2024-02-01 09:30"},
        // Over the changes to and from summer time the wall-clock time stays.
        {"2024-03-28 10:00", 7, 9, 30, "2024-04-04 09:30"},
        {"2024-10-26 10:00", 1, 9, 30, "2024-10-27 09:30"},
        {"2024-10-24 10:00", 7, 9, 30, "2024-10-31 09:30"},
        // A time the spring change skips lands on the same instant Python
        // gives it (02:30 at the winter offset, i.e. 03:30 summer time).
        {"2024-03-30 03:00", 1, 2, 30, "2024-03-31 02:30"},
    };
    std::vector<std::string> times;
    for (const Case& c : cases) {
        times.push_back(c.created);
        times.push_back(c.expected);
    }
    const std::map<std::string, int64_t> at = berlin(times);
    for (const Case& c : cases) {
        PeriodicScheduler scheduler(c.days, c.hour, c.minute, at.at(c.created));
        EXPECT_EQ(scheduler.nextRunTime(), at.at(c.expected)) << c.created << " -> " << c.expected;
    }
}

TEST(RelistSchedule, DaylightSavingDaysHaveOnePassAtTheWallClockTime)
{
    // Daily at 09:30 and at 02:30 (inside the hour skipped in spring and
    // the hour repeated in autumn), ticking every 10 s through both weeks.
    for (const int hour : {9, 2}) {
        const std::string hh = hour == 9 ? "09" : "02";
        for (const char* month : {"03", "10"}) {
            const std::string m = month;
            // Six days around the change (the last Sunday of the month).
            const int firstDay = m == "03" ? 26 : 23;
            std::vector<std::string> days;
            for (int d = firstDay; d <= firstDay + 5; ++d) days.push_back("2024-" + m + "-" + std::to_string(d));
            std::vector<std::string> times;
            for (const std::string& day : days) times.push_back(day + " " + hh + ":30");
            times.push_back(days.front() + " 12:00");
            times.push_back(days.back() + " 12:00");
            const std::map<std::string, int64_t> at = berlin(times);

            PeriodicScheduler scheduler(1, hour, 30, at.at(days.front() + " 12:00"));
            const std::vector<int64_t> passes =
                tickThrough(scheduler, at.at(days.front() + " 12:00"), at.at(days.back() + " 12:00"));
            ASSERT_EQ(passes.size(), days.size() - 1) << hh << " " << m;
            for (size_t i = 0; i < passes.size(); ++i) {
                const int64_t expected = at.at(days[i + 1] + " " + hh + ":30");
                // On the first tick at or after the time.
                EXPECT_GE(passes[i], expected) << days[i + 1] << " " << hh;
                EXPECT_LT(passes[i], expected + 10 * kSecond) << days[i + 1] << " " << hh;
            }
        }
    }
}

TEST(RelistSchedule, MissedIntervalsGiveOnePassAndKeepTheTimeOfDay)
{
    const std::map<std::string, int64_t> at =
        berlin({"2024-05-14 10:00", "2024-06-30 12:00", "2024-07-02 09:30", "2024-07-09 09:30"});
    PeriodicScheduler scheduler(7, 9, 30, at.at("2024-05-14 10:00"));

    // The host slept through six intervals (05-21 .. 06-25).
    int passes = 0;
    EXPECT_TRUE(scheduler.runIfDue(at.at("2024-06-30 12:00"), [&] { return ++passes, true; }));
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(scheduler.nextRunTime(), at.at("2024-07-02 09:30"));
    EXPECT_FALSE(scheduler.runIfDue(at.at("2024-06-30 12:00") + 10 * kSecond, [&] { return ++passes, true; }));
    EXPECT_EQ(passes, 1);

    // A failed pass advances the schedule all the same.
    EXPECT_TRUE(scheduler.runIfDue(at.at("2024-07-02 09:30"), [&] { return ++passes, false; }));
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(scheduler.nextRunTime(), at.at("2024-07-09 09:30"));
}

TEST(RelistSchedule, RequestedPassRunsAtOnceAndIsRetriedUntilItCompletes)
{
    const std::map<std::string, int64_t> at = berlin({"2024-05-14 10:00", "2024-05-21 09:30"});
    const int64_t start = at.at("2024-05-14 10:00");
    PeriodicScheduler scheduler(7, 9, 30, start);
    EXPECT_FALSE(scheduler.runIfDue(start, [] { return true; }));

    scheduler.requestRun();
    int passes = 0;
    bool succeed = false;
    auto pass = [&] { return ++passes, succeed; };
    EXPECT_TRUE(scheduler.runIfDue(start + 10 * kSecond, pass));
    EXPECT_EQ(passes, 1);
    // Failed: not again on every tick, but after the retry delay.
    EXPECT_FALSE(scheduler.runIfDue(start + 20 * kSecond, pass));
    EXPECT_FALSE(scheduler.runIfDue(start + 60 * kSecond, pass));
    succeed = true;
    EXPECT_TRUE(scheduler.runIfDue(start + 70 * kSecond, pass));
    EXPECT_EQ(passes, 2);
    EXPECT_FALSE(scheduler.runRequested());
    EXPECT_FALSE(scheduler.runIfDue(start + 200 * kSecond, pass));
    // The regular schedule did not move.
    EXPECT_EQ(scheduler.nextRunTime(), at.at("2024-05-21 09:30"));
}

// ------------------------------------------------------- storage re-listing

struct Row {
    std::string key;
    uint64_t size;
};

class Relist : public ::testing::Test {
protected:
    void SetUp() override
    {
        RelistEnvironment::writeSettings("{\"logLevel\":6}");
        File::removeDirectory(GetCacheDir());
        UploadList::forgetForTest();
        gNow = berlinAt("2024-05-14 10:00");
        fake = std::make_shared<S3FakeClient>();
        fake->createBucket(kBucket);
    }
    void TearDown() override { release(); }

    void create()
    {
        storage = new S3Storage(kUrl, kBucket, kTotal, fake);
        ASSERT_EQ(storage->isAvailable(), 1);
        ASSERT_TRUE(storage->relistSchedule());
    }
    void release()
    {
        if (storage) storage->releaseRef();
        storage = nullptr;
    }

    // Two timer calls: the first call after the timer starts is skipped,
    // and the storage's own timer may have made it already.
    void tick()
    {
        storage->onPoolTimer(0);
        storage->onPoolTimer(0);
    }

    // Moves the clock to the next scheduled pass and ticks.
    void passNow()
    {
        gNow = storage->relistSchedule()->nextRunTime();
        tick();
    }

    void put(const std::string& url, const std::string& data)
    {
        int code = -1;
        nx_spl::IODevice* device = storage->open(url.c_str(), nx_spl::io::WriteAccess, &code);
        ASSERT_NE(device, nullptr) << url;
        ASSERT_EQ(device->write(data.data(), static_cast<uint32_t>(data.size()), &code), data.size());
        EXPECT_EQ(device->releaseRef(), 0);
    }

    // The index as the sqlite3 program reads it: "key|size|deleted" lines.
    static std::string rows()
    {
        return TestSupport::sqliteQuery(GetCacheFile("archive_cache.db"),
                                        "SELECT key, size, deleted FROM objects ORDER BY key");
    }

    // ListObjectsV2 requests since the last clearRequests.
    int listings()
    {
        int n = 0;
        for (const S3FakeClient::Request& request : fake->requests()) n += request.op == S3Op::ListObjectsV2 ? 1 : 0;
        return n;
    }

    std::shared_ptr<S3FakeClient> fake;
    S3Storage* storage = nullptr;
};

TEST_F(Relist, NewIndexIsListedOnTheFirstPassAndAnOldOneWaitsForTheSchedule)
{
    fake->putObject(kBucket, "cam1/a.mkv", std::string(100, 'a'));
    fake->putObject(kBucket, "cam1/b.mkv", std::string(250, 'b'));
    create();
    const int64_t next = storage->relistSchedule()->nextRunTime();
    EXPECT_EQ(storage->usedBytes(), 0u);

    LogCapture logs;
    tick();
    EXPECT_EQ(rows(), "cam1/a.mkv|100|0\ncam1/b.mkv|250|0\n");
    EXPECT_EQ(storage->usedBytes(), 350u);
    EXPECT_EQ(storage->relistSchedule()->nextRunTime(), next);
    EXPECT_EQ(logs.count("S3Storage::onPoolTimer start get bucket objs"), 1);
    EXPECT_EQ(logs.count("S3Storage::onPoolTimer usageSize:0.00GB(350) totalSize:1.00GB(1073741824) "
                         "freeSize:1.00GB(1073741474) "),
              1);

    // The same cache folder again: the index is not new, nothing is listed
    // before the schedule says so.
    release();
    fake->putObject(kBucket, "cam1/c.mkv", std::string(50, 'c'));
    fake->clearRequests();
    create();
    EXPECT_EQ(storage->usedBytes(), 350u);
    tick();
    gNow = gNow + kDay;
    storage->onPoolTimer(0);
    EXPECT_EQ(listings(), 0);
    EXPECT_EQ(storage->usedBytes(), 350u);

    // 2024-05-21 09:30, seven days on.
    passNow();
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(storage->usedBytes(), 400u);
    EXPECT_EQ(storage->relistSchedule()->nextRunTime(), berlinAt("2024-05-28 00:00"));
}

TEST_F(Relist, ListingReplacesRowsButKeepsQueuedAndRemovedStateOfThisStorage)
{
    fake->putObject(kBucket, "a/gone.bin", std::string(100, 'g'));
    fake->putObject(kBucket, "a/stays.bin", std::string(200, 's'));
    fake->putObject(kBucket, "del/x.bin", std::string(50, 'x'));
    create();
    tick();
    ASSERT_EQ(rows(), "a/gone.bin|100|0\na/stays.bin|200|0\ndel/x.bin|50|0\n");

    // Removed here; the store still lists it (a listing that lags behind).
    int code = -1;
    storage->removeFile("/del/x.bin", &code);
    ASSERT_EQ(code, 0);
    fake->putObject(kBucket, "del/x.bin", std::string(50, 'x'));
    // Gone from the store by other means.
    fake->deleteObject(kBucket, "a/gone.bin");
    // New in the store, the index backup among them.
    fake->putObject(kBucket, "new/n1.bin", std::string(300, 'n'));
    fake->putObject(kBucket, "db_backup/archive_cache.db", std::string(10, 'd'));
    // Written here and still waiting for its upload.
    put("/q/queued.bin", std::string(400, 'q'));
    ASSERT_FALSE(fake->hasObject(kBucket, "q/queued.bin"));

    LogCapture logs;
    passNow();
    EXPECT_EQ(rows(), "a/stays.bin|200|0\ndb_backup/archive_cache.db|10|0\nnew/n1.bin|300|0\nq/queued.bin|400|0\n");
    EXPECT_EQ(storage->usedBytes(), 910u);
    EXPECT_EQ(storage->getFreeSpace(nullptr), kTotal - 910);
    EXPECT_EQ(logs.count("S3Storage::onPoolTimer usageSize:0.00GB(910) totalSize:1.00GB(1073741824) "
                         "freeSize:1.00GB(1073740914) "),
              1);
}

TEST_F(Relist, ThousandKeysAPageAndARowWrittenDuringThePassStays)
{
    create();
    tick();
    for (int i = 0; i < 2500; ++i) fake->putObject(kBucket, "cam/" + std::to_string(10000 + i) + ".mkv", "xy");
    fake->clearRequests();
    fake->setDelay(S3Op::ListObjectsV2, std::chrono::milliseconds(300));

    gNow = storage->relistSchedule()->nextRunTime();
    std::thread pass([this] { tick(); });
    // While the first page is on its way: a file is closed, and its upload
    // finishes before the pass looks at the queue again (no list entry).
    while (listings() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    put("/w/during.bin", std::string(1000, 'w'));
    UploadList::remove(S3UploadManager::uploadListPath(kBucket), S3UploadManager::cachePathOf("/w/during.bin"));
    pass.join();
    fake->setDelay(S3Op::ListObjectsV2, std::chrono::milliseconds(0));

    EXPECT_EQ(listings(), 3);
    EXPECT_EQ(TestSupport::sqliteQuery(GetCacheFile("archive_cache.db"),
                                       "SELECT count(*), sum(size) FROM objects WHERE deleted = 0"),
              "2501|6000\n");
    EXPECT_EQ(storage->usedBytes(), 6000u);
}

TEST_F(Relist, FailedPageChangesNothingAndTheScheduleMovesOn)
{
    fake->putObject(kBucket, "old.bin", std::string(70, 'o'));
    create();
    tick();
    ASSERT_EQ(rows(), "old.bin|70|0\n");
    for (int i = 0; i < 1500; ++i) fake->putObject(kBucket, "k/" + std::to_string(i), "z");
    S3FakeClient::Fault fault;
    fault.op = S3Op::ListObjectsV2;
    fault.onCall = fake->callCount(S3Op::ListObjectsV2) + 2;  // the second page
    fake->addFault(fault);

    LogCapture logs;
    const int64_t due = storage->relistSchedule()->nextRunTime();
    passNow();
    EXPECT_EQ(logs.count("S3Storage::getDirSize err[InternalError]:injected failure"), 1);
    EXPECT_EQ(logs.count("S3Storage::onPoolTimer start get bucket objs"), 1);
    EXPECT_EQ(rows(), "old.bin|70|0\n");
    EXPECT_EQ(storage->usedBytes(), 70u);
    EXPECT_EQ(storage->relistSchedule()->nextRunTime(), due + 7 * kDay);
}

TEST_F(Relist, SettingsGiveTheScheduleAndOutOfRangeValuesTheDefaults)
{
    struct Case {
        const char* settings;
        int days, hour, minute;
    };
    const Case cases[] = {
        {"{\"archive\":{\"hour\":9,\"minute\":30}}", 7, 9, 30},
        {"{\"hour\":25,\"minute\":75,\"interval_days\":-1}", 7, 0, 0},
        {"{\"hour\":6,\"archive\":{\"hour\":0,\"interval_days\":2}}", 2, 6, 0},
        {"not json", 7, 0, 0},
    };
    for (const Case& c : cases) {
        RelistEnvironment::writeSettings(c.settings);
        create();
        const std::shared_ptr<PeriodicScheduler> schedule = storage->relistSchedule();
        EXPECT_EQ(schedule->intervalDays(), c.days) << c.settings;
        EXPECT_EQ(schedule->hour(), c.hour) << c.settings;
        EXPECT_EQ(schedule->minute(), c.minute) << c.settings;
        release();
    }
    RelistEnvironment::writeSettings("{\"archive\":{\"hour\":9,\"minute\":30}}");
    create();
    EXPECT_EQ(storage->relistSchedule()->nextRunTime(), berlinAt("2024-05-21 09:30"));
}

TEST(RelistIndex, RowsWrittenWhileTrackingSurviveTheNextRefreshOnly)
{
    TestSupport::TempDir dir;
    S3CacheManager index(dir.path() + "/t_cache.db", std::shared_ptr<S3Client>(), "t");
    ASSERT_TRUE(index.isOpen());
    ASSERT_TRUE(index.updateCache({{"old", 1}, {"gone", 2}}));

    index.trackWrites(true);
    ASSERT_TRUE(index.updateCache({{"during", 30}, {"removed", 40}}));
    ASSERT_TRUE(index.markDeleted("removed"));
    std::vector<ObjectInfo> written;
    ASSERT_TRUE(index.refreshCache({{"old", 5}, {"removed", 40}, {"new", 7}}, written));
    std::map<std::string, uint64_t> present;
    for (const ObjectInfo& object : index.getAllObjects(false)) present[object.key] = object.size;
    // The listing's rows, the tracked row with its own size; a tracked key
    // removed afterwards stays out like any removed key.
    EXPECT_EQ(present, (std::map<std::string, uint64_t>{{"during", 30}, {"new", 7}, {"old", 5}}));
    uint64_t sum = 0;
    for (const ObjectInfo& object : written) sum += object.size;
    EXPECT_EQ(sum, 42u);
    uint64_t indexed = 0;
    ASSERT_TRUE(index.presentSize(indexed));
    EXPECT_EQ(indexed, 42u);

    // The refresh ended the tracking; so does trackWrites(false).
    ASSERT_TRUE(index.updateCache({{"later", 9}}));
    index.trackWrites(true);
    ASSERT_TRUE(index.updateCache({{"dropped", 9}}));
    index.trackWrites(false);
    ASSERT_TRUE(index.refreshCache({{"old", 5}}, written));
    ASSERT_EQ(index.getAllObjects(true).size(), 1u);
    EXPECT_EQ(written.size(), 1u);
}
