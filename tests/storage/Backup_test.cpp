// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// The index's hourly backup (local file and bucket copy) and its restore when
// the database cannot be opened. Damaged and stale files are made, and the
// results checked, with SQLite through python3 and the sqlite3 program.
#include "S3CacheManager.h"
#include "s3/S3FakeClient.h"

#include "Base/PrintLog.h"
#include "Eventually.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::readFile;
using TestSupport::runCommand;
using TestSupport::runPython;
using TestSupport::shellQuote;
using TestSupport::writeFile;

namespace {

const char kBucket[] = "archive";
const char kCloudKey[] = "db_backup/archive_cache.db.backup";

bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}


std::string integrity(const std::string& db)
{
    int status = 0;  // a damaged file makes sqlite3 fail: the text tells
    return TestSupport::sqliteQuery(db, "PRAGMA integrity_check;", true, &status);
}

std::string rowsOf(const std::string& db)
{
    return TestSupport::sqliteQuery(db, "SELECT key||'|'||deleted||'|'||size FROM objects ORDER BY key;");
}

// Database files made and damaged with python3's sqlite3 module.
const char kPython[] = R"PY(
import os, shutil, sqlite3, sys

SCHEMA = "CREATE TABLE IF NOT EXISTS objects (key TEXT PRIMARY KEY,deleted INTEGER DEFAULT 0,size INTEGER)"
INDEX = "CREATE INDEX IF NOT EXISTS idx_deleted_key ON objects(deleted, key)"

def make(path, keys):
    # A complete index file in WAL mode, as the index writes it, with nothing
    # left in a log.
    c = sqlite3.connect(path)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute(SCHEMA)
    c.execute(INDEX)
    c.executemany("INSERT OR REPLACE INTO objects (key, size, deleted) VALUES (?, ?, 0)",
                  [(k, len(k)) for k in keys])
    c.commit()
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    c.close()
    for side in ("-wal", "-shm"):
        if os.path.exists(path + side):
            os.remove(path + side)

def stale_wal(path, scratch):
    # A write-ahead log left by a crash: committed frames (rows "stale/N")
    # never copied into their database.
    c = sqlite3.connect(scratch)
    c.execute("PRAGMA journal_mode=WAL")
    c.execute(SCHEMA)
    c.executemany("INSERT INTO objects (key, size, deleted) VALUES (?, 1, 0)",
                  [("old/%d" % i,) for i in range(40)])
    c.commit()
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    c.executemany("INSERT INTO objects (key, size, deleted) VALUES (?, 2, 0)",
                  [("stale/%d" % i,) for i in range(20)])
    c.commit()
    shutil.copyfile(scratch + "-wal", path + "-wal")
    c.close()

mode = sys.argv[1]
if mode == "make":
    make(sys.argv[2], sys.argv[3:])
elif mode == "stale":
    stale_wal(sys.argv[2], sys.argv[3])
print("ok")
)PY";

void python(const std::vector<std::string>& args)
{
    ASSERT_EQ(runPython(kPython, args), "ok\n");
}

// Overwrites the file's header: SQLite no longer takes it for a database.
void damage(const std::string& path)
{
    std::string bytes = readFile(path);
    ASSERT_GE(bytes.size(), 16u) << path;
    bytes.replace(0, 16, "no database here");
    writeFile(path, bytes);
}

// Another process with a read lock on a database file, as a second
// connection to it holds one: SQLite then leaves the file's write-ahead log
// in place when a connection closes.
class LockHolder {
public:
    LockHolder(const std::string& db, const std::string& marker)
    {
        static const char program[] =
            "import fcntl, os, sys\n"
            "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
            "fcntl.lockf(fd, fcntl.LOCK_SH, 510, 0x40000002, 0)\n"
            "open(sys.argv[2], 'w').close()\n"
            "sys.stdin.read()\n";
        pipe_ = ::popen(("python3 -c " + shellQuote(program) + " " + shellQuote(db) + " " + shellQuote(marker)).c_str(),
                        "w");
        struct stat info;
        locked_ = pipe_ && TestSupport::eventually([&] { return ::stat(marker.c_str(), &info) == 0; },
                                                   TestSupport::kHangMs, 20);
    }
    ~LockHolder()
    {
        if (pipe_) ::pclose(pipe_);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool locked() const { return locked_; }

private:
    FILE* pipe_ = nullptr;
    bool locked_ = false;
};

// Collects log entries (level and message) from the moment it is made. The
// state is shared with the hook, which the console thread may still run after
// removal.
class LevelLog {
public:
    typedef std::pair<LOG_Level, std::string> Entry;

    LevelLog()
    {
        std::shared_ptr<State> state = state_;
        setlogprinter(this, [state](const std::shared_ptr<LogPrintInfo>& info) {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->entries.push_back({info->level, info->message});
            state->changed.notify_all();
        });
    }
    ~LevelLog() { cleanlogprinter(this); }
    LevelLog(const LevelLog&) = delete;
    LevelLog& operator=(const LevelLog&) = delete;

    // Waits until the messages were logged in this order (others may come
    // between them), each at its level. A message ending in "*" matches every
    // message that begins with the rest.
    ::testing::AssertionResult waitForSequence(const std::vector<Entry>& expected,
                                               std::chrono::milliseconds timeout = std::chrono::milliseconds(TestSupport::kHangMs))
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        const bool found = state_->changed.wait_for(lock, timeout, [&] {
            size_t next = 0;
            for (const Entry& entry : state_->entries)
                if (next < expected.size() && matches(entry, expected[next])) ++next;
            return next == expected.size();
        });
        if (found) return ::testing::AssertionSuccess();
        std::ostringstream seen;
        for (const Entry& entry : state_->entries) seen << "\n  " << entry.first << " " << entry.second;
        return ::testing::AssertionFailure() << "logged:" << seen.str();
    }

    // Waits for the marker, so every message logged before it has been seen.
    // Others may follow the marker before this thread looks.
    int count(const Entry& wanted)
    {
        const std::string marker = "level log marker " + std::to_string(++markers_);
        loginfo("%s", marker);
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&] {
            return std::any_of(state_->entries.begin(), state_->entries.end(),
                               [&](const Entry& entry) { return entry.second == marker; });
        });
        int n = 0;
        for (const Entry& entry : state_->entries) n += matches(entry, wanted) ? 1 : 0;
        return n;
    }

private:
    static bool matches(const Entry& entry, const Entry& pattern)
    {
        if (entry.first != pattern.first) return false;
        const std::string& text = pattern.second;
        if (!text.empty() && text.back() == '*') return entry.second.compare(0, text.size() - 1, text, 0, text.size() - 1) == 0;
        return entry.second == text;
    }

    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Entry> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    int markers_ = 0;
};

// Polls until done() holds; false only when it hangs.
bool waitUntil(const std::function<bool()>& done)
{
    return TestSupport::eventually(done, TestSupport::kHangMs, 20);
}

class BackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        client = std::make_shared<S3FakeClient>();
        client->createBucket(kBucket);
    }

    std::unique_ptr<S3CacheManager> open(std::shared_ptr<S3Client> with, std::chrono::milliseconds interval)
    {
        S3CacheManagerOptions options;
        options.backupInterval = interval;
        return std::unique_ptr<S3CacheManager>(new S3CacheManager(dbPath, with, kBucket, options));
    }

    TestSupport::TempDir dir;
    std::string dbPath = dir.file("archive_cache.db");
    std::string backupPath = dbPath + ".backup";
    std::string tempCloud = dbPath + ".temp_cloud";
    std::shared_ptr<S3FakeClient> client;
};

}  // namespace

TEST_F(BackupTest, IndexUpForLessThanAnIntervalIsNotBackedUp)
{
    {
        auto index = open(client, std::chrono::hours(1));
        ASSERT_TRUE(index->isOpen());
        ASSERT_TRUE(index->updateCache({{"a.mkv", 1}}));
    }
    EXPECT_FALSE(exists(backupPath));
    EXPECT_EQ(client->callCount(S3Op::PutObject), 0);
}

TEST_F(BackupTest, NewDatabaseIsFreshAndAnOpenedOneIsNot)
{
    EXPECT_TRUE(open(nullptr, std::chrono::hours(1))->isFreshIndex());
    EXPECT_FALSE(open(nullptr, std::chrono::hours(1))->isFreshIndex());
    writeFile(dir.file("empty_cache.db"), "");
    S3CacheManager empty(dir.file("empty_cache.db"), nullptr, kBucket);
    EXPECT_TRUE(empty.isOpen());
    EXPECT_TRUE(empty.isFreshIndex());
}

// A backup every second: the local file and the bucket copy are both complete
// databases with the index's rows, a failed upload is retried by the next
// backup, and both copies restore the index later.
TEST_F(BackupTest, BackupWritesLocalFileAndBucketCopyThatRestoreTheIndex)
{
    const std::string rows = "cam/1.mkv|0|100\ncam/2.mkv|1|200\n";
    {
        LevelLog log;
        client->failNext(S3Op::PutObject, 503, "SlowDown");
        auto index = open(client, std::chrono::seconds(1));
        ASSERT_TRUE(index->isOpen());
        ASSERT_TRUE(index->updateCache({{"cam/1.mkv", 100}, {"cam/2.mkv", 200}}));
        ASSERT_TRUE(index->markDeleted("cam/2.mkv"));
        EXPECT_TRUE(log.waitForSequence({{LOG_Level_INFO, "Local backup completed: " + backupPath},
                                         {LOG_Level_ERROR, "Upload failed...*"},
                                         {LOG_Level_ERROR, "Failed to upload cloud backup"},
                                         {LOG_Level_INFO, "Local backup completed: " + backupPath},
                                         {LOG_Level_INFO, std::string("Cloud backup uploaded: ") + kCloudKey}}));
    }
    EXPECT_EQ(integrity(backupPath), "ok\n");
    EXPECT_EQ(rowsOf(backupPath), rows);
    ASSERT_TRUE(client->hasObject(kBucket, kCloudKey));
    EXPECT_TRUE(client->objectData(kBucket, kCloudKey) == readFile(backupPath));
    EXPECT_FALSE(exists(backupPath + ".tmp"));

    // The database is damaged: the local backup takes its place.
    damage(dbPath);
    {
        LevelLog log;
        auto index = open(client, std::chrono::hours(1));
        EXPECT_TRUE(index->isOpen());
        EXPECT_TRUE(index->isFreshIndex());
        EXPECT_TRUE(log.waitForSequence({{LOG_Level_INFO, "Restored from local backup: " + backupPath},
                                         {LOG_Level_INFO, "Database restored and opened successfully."}}));
        EXPECT_EQ(index->listObjects("cam/", "/", false).objects.size(), 1u);
    }
    EXPECT_EQ(rowsOf(dbPath), rows);

    // Both are damaged: the bucket copy takes the place of both.
    damage(dbPath);
    damage(backupPath);
    {
        LevelLog log;
        auto index = open(client, std::chrono::hours(1));
        EXPECT_TRUE(index->isOpen());
        EXPECT_TRUE(log.waitForSequence({{LOG_Level_ERROR, "Local backup file is corrupted: " + backupPath},
                                         {LOG_Level_INFO, std::string("Restored from cloud backup: ") + kCloudKey}}));
        EXPECT_EQ(index->getAllObjects(true).size(), 2u);
    }
    EXPECT_EQ(rowsOf(dbPath), rows);
    EXPECT_EQ(integrity(dbPath), "ok\n");
}

// The index lock is not held while the backup is sent: a write during a slow
// upload completes before the upload does. Destroying the index waits for
// the upload in progress.
TEST_F(BackupTest, WritesProceedDuringTheUploadAndDestructionWaitsForIt)
{
    client->setDelay(S3Op::PutObject, std::chrono::milliseconds(3000));
    auto index = open(client, std::chrono::seconds(1));
    ASSERT_TRUE(index->updateCache({{"a.mkv", 1}}));
    ASSERT_TRUE(waitUntil([&] { return client->callCount(S3Op::PutObject) >= 1; }));

    EXPECT_TRUE(index->updateCache({{"b.mkv", 2}}));
    EXPECT_TRUE(index->markDeleted("a.mkv"));
    EXPECT_EQ(index->listObjects("", "/", false).objects.size(), 1u);
    EXPECT_FALSE(client->hasObject(kBucket, kCloudKey)) << "the write waited for the upload";

    index.reset();
    ASSERT_TRUE(client->hasObject(kBucket, kCloudKey));
    EXPECT_EQ(client->callCount(S3Op::PutObject), 1);
    // What was sent is the local backup, taken before the writes above.
    EXPECT_TRUE(client->objectData(kBucket, kCloudKey) == readFile(backupPath));
    EXPECT_EQ(rowsOf(backupPath), "a.mkv|0|1\n");
}

// A backup that cannot be written leaves the previous local backup and the
// bucket copy as they were; nothing is uploaded.
TEST_F(BackupTest, FailedBackupKeepsThePreviousGeneration)
{
    {
        LevelLog log;
        auto index = open(client, std::chrono::seconds(1));
        ASSERT_TRUE(index->updateCache({{"first.mkv", 1}}));
        ASSERT_TRUE(log.waitForSequence({{LOG_Level_INFO, std::string("Cloud backup uploaded: ") + kCloudKey}}));
    }
    const int uploads = client->callCount(S3Op::PutObject);
    const std::string local = readFile(backupPath);
    const std::string cloud = client->objectData(kBucket, kCloudKey);
    ASSERT_TRUE(local == cloud);

    // The temporary file's name is taken by a folder that cannot be removed:
    // every later backup fails before its copy is complete.
    const std::string blocker = backupPath + ".tmp";
    ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
    writeFile(blocker + "/keep", "x");

    LevelLog log;
    auto index = open(client, std::chrono::seconds(1));
    ASSERT_TRUE(index->updateCache({{"second.mkv", 2}}));
    ASSERT_TRUE(waitUntil([&] {
        return log.count({LOG_Level_ERROR, "Cannot open backup database: *"}) +
                   log.count({LOG_Level_ERROR, "Failed to init backup: *"}) +
                   log.count({LOG_Level_ERROR, "Backup step failed: *"}) >= 2;
    }));
    index.reset();

    EXPECT_EQ(client->callCount(S3Op::PutObject), uploads);
    EXPECT_TRUE(readFile(backupPath) == local);
    EXPECT_TRUE(client->objectData(kBucket, kCloudKey) == cloud);
    EXPECT_EQ(rowsOf(backupPath), "first.mkv|0|1\n");
    EXPECT_EQ(log.count({LOG_Level_INFO, "Local backup completed: *"}), 0);
}

namespace {

enum class Copy { None, Good, Damaged };

struct RestoreCase {
    const char* name;
    bool withClient;
    Copy local;
    Copy cloud;
    bool staleWal;
    const char* restoredFrom;  // "local", "cloud" or nullptr (index unavailable)
    std::vector<LevelLog::Entry> log;
};

const char kLocalRows[] = "local/1.mkv|0|11\nlocal/2.mkv|0|11\n";
const char kCloudRows[] = "cloud/1.mkv|0|11\n";

}  // namespace

TEST_F(BackupTest, RestoreAtOpen)
{
    const std::string b = backupPath;
    const std::string key = kCloudKey;
    const std::vector<RestoreCase> cases = {
        {"no backup, no client", false, Copy::None, Copy::None, false, nullptr,
         {{LOG_Level_INFO, "Local backup file not found: " + b},
          {LOG_Level_ERROR, "No valid backup found, database remains unavailable."}}},
        {"good local backup comes first", true, Copy::Good, Copy::Good, false, "local",
         {{LOG_Level_INFO, "Restored from local backup: " + b},
          {LOG_Level_INFO, "Database restored and opened successfully."}}},
        {"damaged local backup, no client", false, Copy::Damaged, Copy::None, false, nullptr,
         {{LOG_Level_ERROR, "Local backup file is corrupted: " + b},
          {LOG_Level_ERROR, "No valid backup found, database remains unavailable."}}},
        {"damaged local backup, good bucket copy", true, Copy::Damaged, Copy::Good, false, "cloud",
         {{LOG_Level_ERROR, "Local backup file is corrupted: " + b},
          {LOG_Level_INFO, "Restored from cloud backup: " + key},
          {LOG_Level_INFO, "Database restored and opened successfully."}}},
        {"no local backup, good bucket copy", true, Copy::None, Copy::Good, false, "cloud",
         {{LOG_Level_INFO, "Local backup file not found: " + b},
          {LOG_Level_INFO, "Restored from cloud backup: " + key}}},
        {"damaged local backup, damaged bucket copy", true, Copy::Damaged, Copy::Damaged, false, nullptr,
         {{LOG_Level_ERROR, "Local backup file is corrupted: " + b},
          {LOG_Level_ERROR, "Cloud backup file is corrupted"},
          {LOG_Level_ERROR, "No valid backup found, database remains unavailable."}}},
        {"damaged local backup, no bucket copy", true, Copy::Damaged, Copy::None, false, nullptr,
         {{LOG_Level_ERROR, "Download failed...*"},
          {LOG_Level_ERROR, "Failed to download cloud backup"},
          {LOG_Level_ERROR, "No valid backup found, database remains unavailable."}}},
        {"stale log beside the database, good local backup", false, Copy::Good, Copy::None, true, "local",
         {{LOG_Level_INFO, "Restored from local backup: " + b}}},
        {"stale log beside the database, good bucket copy", true, Copy::None, Copy::Good, true, "cloud",
         {{LOG_Level_INFO, "Restored from cloud backup: " + key}}},
    };

    // The files every case draws on.
    const std::string goodLocal = dir.file("good_local.db");
    const std::string goodCloud = dir.file("good_cloud.db");
    const std::string damagedCopy = dir.file("damaged.db");
    const std::string staleSource = dir.file("stale.db");
    python({"make", goodLocal, "local/1.mkv", "local/2.mkv"});
    python({"make", goodCloud, "cloud/1.mkv"});
    python({"make", damagedCopy, "current/1.mkv"});
    damage(damagedCopy);
    python({"stale", staleSource, dir.file("scratch.db")});
    ASSERT_EQ(integrity(goodLocal), "ok\n");
    ASSERT_NE(integrity(damagedCopy), "ok\n");
    const std::string damagedBytes = readFile(damagedCopy);
    const std::string staleWal = readFile(staleSource + "-wal");
    ASSERT_FALSE(staleWal.empty());

    for (const RestoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path : {dbPath, dbPath + "-wal", dbPath + "-shm", backupPath, tempCloud})
            ::unlink(path.c_str());
        auto fake = std::make_shared<S3FakeClient>();
        fake->createBucket(kBucket);

        // The database, once a good index, is damaged. A crash may have left
        // its log behind, which another connection keeps from being removed.
        writeFile(dbPath, damagedBytes);
        std::unique_ptr<LockHolder> holder;
        if (c.staleWal) {
            writeFile(dbPath + "-wal", staleWal);
            const std::string marker = dir.file("locked_" + std::to_string(&c - &cases[0]));
            holder.reset(new LockHolder(dbPath, marker));
            ASSERT_TRUE(holder->locked());
        }
        const std::string damagedDb = readFile(dbPath);
        if (c.local != Copy::None) writeFile(backupPath, c.local == Copy::Good ? readFile(goodLocal) : damagedBytes);
        if (c.cloud != Copy::None)
            fake->putObject(kBucket, kCloudKey, c.cloud == Copy::Good ? readFile(goodCloud) : damagedBytes);
        const std::string localBefore = readFile(backupPath);

        LevelLog log;
        {
            std::shared_ptr<S3Client> with;
            if (c.withClient) with = fake;
            auto index = open(with, std::chrono::hours(1));
            EXPECT_EQ(index->isOpen(), c.restoredFrom != nullptr);
            EXPECT_TRUE(log.waitForSequence(c.log));
            EXPECT_EQ(fake->callCount(S3Op::GetObject),
                      c.withClient && (c.restoredFrom == nullptr || std::string(c.restoredFrom) == "cloud") ? 1 : 0);
            if (c.restoredFrom) {
                EXPECT_TRUE(index->isFreshIndex());
                EXPECT_EQ(index->getAllObjects(false).size(), std::string(c.restoredFrom) == "local" ? 2u : 1u);
                // Right after the restore, all three hold the same bytes.
                const std::string source =
                    std::string(c.restoredFrom) == "local" ? localBefore : fake->objectData(kBucket, kCloudKey);
                EXPECT_TRUE(readFile(dbPath) == source);
                EXPECT_TRUE(readFile(backupPath) == source);
            }
        }
        EXPECT_FALSE(exists(tempCloud));
        EXPECT_FALSE(exists(tempCloud + "-wal"));

        if (!c.restoredFrom) {
            EXPECT_TRUE(readFile(dbPath) == damagedDb) << "the database file was changed";
            continue;
        }
        EXPECT_EQ(integrity(dbPath), "ok\n");
        EXPECT_EQ(rowsOf(dbPath), std::string(c.restoredFrom) == "local" ? kLocalRows : kCloudRows);
    }
}
