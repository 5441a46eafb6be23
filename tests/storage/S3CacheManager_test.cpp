// ctest-labels: threaded
// ctest-link: taliverde_storage_core
#include "S3CacheManager.h"
#include "s3/S3FakeClient.h"

#include "Base/PrintLog.h"
#include "Eventually.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace Public::Base;
using TestSupport::runCommand;
using TestSupport::shellQuote;

namespace {


// Writes behind the index's back, through another connection.
void cliWrite(const std::string& db, const std::string& sql)
{
    // The status starts at -1, so it counts as a failure unless the helper sets it to 0.
    int status = -1;
    const std::string out = TestSupport::sqliteQuery(db, sql, false, &status);
    // A fatal assertion returns from this helper alone, so the calling test is marked failed but
    // carries on with its next statement.
    ASSERT_EQ(status, 0) << out;
}

// Two uppercase digits a byte, the form SQLite's hex() gives, so both sides of a dump comparison
// match: the key "z\xFF" becomes "7AFF".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: as a signed char, 0xFF would be -1, and c >> 4 would index before
    // the start of digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One row of the objects table as a test expects it. The key is raw bytes and need not be valid
// UTF-8; several test keys hold 0xFF.
struct Row {
    std::string key;
    int deleted;
    uint64_t size;
};

// The table as the sqlite3 program sees it, one "HEXKEY|deleted|size" line a row.
std::string dumpTable(const std::string& db)
{
    // Keys go out as hex so that bytes such as 0xFF, or a bar or newline in a key, cannot upset
    // the line format. The default collation orders keys byte by byte, which expectedDump relies
    // on.
    return TestSupport::sqliteQuery(db, "SELECT hex(key)||'|'||deleted||'|'||size FROM objects ORDER BY key;");
}

// Builds the text dumpTable should return for these rows, which may be passed in any order.
// {"b.mkv", 0, 5} becomes "622E6D6B76|0|5" and a newline; no rows give an empty string.
std::string expectedDump(std::vector<Row> rows)
{
    // std::string compares bytes as unsigned values, so 0xFF sorts after all ASCII just as in
    // SQLite's ORDER BY. The rows were taken by value, so sorting leaves the caller's list alone.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    std::string out;
    for (const Row& row : rows) out += hex(row.key) + "|" + std::to_string(row.deleted) + "|" + std::to_string(row.size) + "\n";
    return out;
}

// Keeps the order of the objects, so comparing the result with a list of keys checks the order of
// a listing as well as its content.
std::vector<std::string> keysOf(const std::vector<ObjectInfo>& objects)
{
    std::vector<std::string> keys;
    for (const ObjectInfo& object : objects) keys.push_back(object.key);
    return keys;
}

// A listing-cache clock the test moves by hand. A hook may run at a chosen
// later reading, to act between the steps of a listing.
struct ManualClock {
    // Atomic because the threaded test moves it from its writers while other threads may be
    // reading the clock.
    std::atomic<int64_t> seconds{0};
    // Counts down once a reading: 2 runs the hook during the second reading from now. At 0 or
    // below nothing fires, so a hook runs once each time it is armed. It is a plain int, so arm it
    // only while a single thread uses the clock.
    int readingsUntilHook = -1;
    std::function<void()> hook;

    // The returned function keeps a pointer to this object, so the clock must outlive any index
    // that was given it.
    std::function<std::chrono::steady_clock::time_point()> source()
    {
        // The base is taken once, when the source is made. Readings then differ only by the
        // seconds the test adds, and real time spent in the test cannot age a listing.
        const auto base = std::chrono::steady_clock::now();
        return [this, base] {
            // The count has already dropped to 0 when the hook runs, so a hook that makes the
            // index read the clock again does not call itself.
            if (readingsUntilHook > 0 && --readingsUntilHook == 0) hook();
            return base + std::chrono::seconds(seconds.load());
        };
    }
};

// Collects log entries from the moment it is made. The state is shared with
// the hook, which the console thread may still be running after removal.
class LogCapture {
public:
    // Registers under its own address, the same value the destructor passes to take the hook off
    // again. The lambda holds a copy of the shared pointer and not this, so a late call still
    // finds a live mutex and list.
    LogCapture()
    {
        std::shared_ptr<State> state = state_;
        setlogprinter(this, [state](const std::shared_ptr<LogPrintInfo>& info) {
            std::lock_guard<std::mutex> guard(state->mutex);
            state->entries.push_back({info->level, info->message});
            // Wakes waitForSequence, which then scans the entries again with the new one included.
            state->changed.notify_all();
        });
    }
    ~LogCapture() { cleanlogprinter(this); }

    // Waits until the messages were logged in this order (others may come
    // between them), each at its level.
    ::testing::AssertionResult waitForSequence(const std::vector<std::pair<LOG_Level, std::string>>& expected)
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        bool found = state_->changed.wait_for(lock, std::chrono::milliseconds(TestSupport::kHangMs), [&] {
            // Each wake-up scans from the first entry, moving next on at every match. With A, B
            // expected and A, X, B logged, next goes 1, 1, 2. Taking the earliest match each time
            // finds the sequence whenever it is there. Entries are not used up, so a later call
            // can match the same ones again.
            size_t next = 0;
            for (const auto& entry : state_->entries)
                if (next < expected.size() && entry == expected[next]) ++next;
            // Checking the size before the element, two lines up, keeps expected[next] in range
            // when more entries follow the last match.
            return next == expected.size();
        });
        // wait_for returns with the lock held even after a timeout, so the entries can be read
        // below without locking again.
        if (found) return ::testing::AssertionSuccess();
        std::ostringstream seen;
        for (const auto& entry : state_->entries) seen << "\n  " << entry.first << " " << entry.second;
        return ::testing::AssertionFailure() << "logged:" << seen.str();
    }

private:
    // Entries are touched only under the mutex: the hook appends from whatever thread calls it,
    // and the waiting test reads.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<LOG_Level, std::string>> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The keys the listing tests run over, with sizes; deleted rows are marked.
const std::vector<Row> kRows = {
    {"A/upper.mkv", 0, 7},
    {"a/", 0, 0},
    {"a/b/1.mkv", 0, 1},
    {"a/b/2.mkv", 0, 2},
    {"a/c/3.mkv", 0, 3},
    {"a/x.mkv", 0, 10},
    {"a/d/gone.mkv", 1, 4},
    {"b.mkv", 0, 5},
    {"c\xFF/lower.mkv", 0, 6},
    {"p%q/1.mkv", 0, 11},
    {"pXq/2.mkv", 0, 12},
    {"p_q/3.mkv", 0, 13},
    {"w%\xFF/1.mkv", 0, 21},
    {"wX\xFF/2.mkv", 0, 22},
    {"y_\xFF/1.mkv", 0, 31},
    {"yQ\xFF/2.mkv", 0, 32},
    {"z\xFE/3.mkv", 0, 3},
    {"z\xFF", 0, 9},
    {"z\xFF/1.mkv", 0, 1},
    {"z\xFF\xFF/2.mkv", 0, 2},
    {"\xFF\xFF/top.mkv", 0, 50},
    {"big/5GiB.mkv", 0, 5368709120ULL},
};

// Gives each test its own folder, database path and clock. The database file is not made here, so
// a test can first put its own content at dbPath.
class S3CacheManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<S3CacheManager> open(S3CacheManagerOptions options = S3CacheManagerOptions())
    {
        // An index opened here runs on the manual clock unless the test supplies another, so its
        // cached listings do not age until the test moves the seconds.
        if (!options.clock) options.clock = clock.source();
        // The null client means there is no bucket behind the index;
        // WithAClientTheBucketCopyIsTriedToo is the test that passes one.
        return std::unique_ptr<S3CacheManager>(new S3CacheManager(dbPath, nullptr, "archive", options));
    }

    // Writes kRows through the index itself.
    void fill(S3CacheManager& index)
    {
        std::vector<ObjectInfo> objects;
        std::vector<std::string> deleted;
        for (const Row& row : kRows) {
            // Deleted rows are written as present first, because markDeleted changes existing rows
            // and adds none for an unknown key.
            objects.push_back({row.key, row.size});
            if (row.deleted) deleted.push_back(row.key);
        }
        ASSERT_TRUE(index.updateCache(objects));
        ASSERT_TRUE(index.markDeleted(deleted));
        // The sqlite3 program confirms the starting table, so a later mismatch comes from the
        // test's own steps. This also shows that the index's writes are visible to other
        // connections as soon as its calls return.
        ASSERT_EQ(dumpTable(dbPath), expectedDump(kRows));
    }

    TestSupport::TempDir dir;
    // Initialised from dir, so it must stay declared after it: members are built in order of
    // declaration.
    std::string dbPath = dir.file("archive_cache.db");
    ManualClock clock;
};

TEST_F(S3CacheManagerTest, NewDatabaseGetsTheSchemaInWalMode)
{
    auto index = open();
    ASSERT_TRUE(index->isOpen());
    // The filter on sql leaves out the index SQLite makes by itself for the TEXT primary key,
    // whose sql column is NULL. The text is compared exactly, so any change to the wording of the
    // schema has to be made here too.
    EXPECT_EQ(TestSupport::sqliteQuery(dbPath, "SELECT type||':'||name||':'||sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name;"),
              "index:idx_deleted_key:CREATE INDEX idx_deleted_key ON objects(deleted, key)\n"
              "table:objects:CREATE TABLE objects (key TEXT PRIMARY KEY,deleted INTEGER DEFAULT 0,size INTEGER)\n");
    // WAL mode is stored in the database file, which is why a separate connection can see it.
    EXPECT_EQ(TestSupport::sqliteQuery(dbPath, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_TRUE(index->getAllObjects(false).empty());
    EXPECT_TRUE(index->listObjects("", "/", false).objects.empty());

    // Rows survive a reopen.
    ASSERT_TRUE(index->updateCache({{"cam/1.mkv", 42}}));
    // The old index is destroyed before the new one is made. Assigning open() directly would
    // construct the second while the first still had the file open.
    index.reset();
    index = open();
    ASSERT_TRUE(index->isOpen());
    EXPECT_EQ(keysOf(index->getAllObjects(false)), std::vector<std::string>{"cam/1.mkv"});
}

// One call of listObjects with its exact result. Both lists are compared in order, so they must be
// written in byte order of the keys.
struct ListCase {
    const char* name;
    std::string prefix;
    std::string delimiter;
    bool includeDeleted;
    std::vector<std::string> objects;
    std::vector<std::string> subDirs;
};

TEST_F(S3CacheManagerTest, ListsOneFolderLevel)
{
    auto index = open();
    fill(*index);

    // The p, w and y rows would match too much if the prefix were used as a LIKE pattern: "p%"
    // would also take in pXq/ and p_q/. The 0xFF rows matter because a last byte of 0xFF cannot be
    // raised by one to form an upper bound. In the last case "/1" is first found in a/b/1.mkv at
    // offset 3, giving the sub-folder "a/b/1", while a/b/2.mkv has no "/1" and stays an object.
    const std::vector<ListCase> cases = {
        {"folder level", "a/", "/", false, {"a/", "a/x.mkv"}, {"a/b/", "a/c/"}},
        {"sub-folder", "a/b/", "/", false, {"a/b/1.mkv", "a/b/2.mkv"}, {}},
        {"only deleted rows", "a/d/", "/", false, {}, {}},
        {"deleted rows asked for", "a/", "/", true, {"a/", "a/x.mkv"}, {"a/b/", "a/c/", "a/d/"}},
        {"empty delimiter", "a/", "", false, {"a/", "a/b/1.mkv", "a/b/2.mkv", "a/c/3.mkv", "a/x.mkv"}, {}},
        {"root",
         "",
         "/",
         false,
         {"b.mkv", "z\xFF"},
         {"A/", "a/", "big/", "c\xFF/", "p%q/", "pXq/", "p_q/", "w%\xFF/", "wX\xFF/", "yQ\xFF/", "y_\xFF/", "z\xFE/",
          "z\xFF/", "z\xFF\xFF/", "\xFF\xFF/"}},
        {"no match", "nothing/", "/", false, {}, {}},
        {"case is exact", "A/", "/", false, {"A/upper.mkv"}, {}},
        {"percent is no wildcard", "p%", "/", false, {}, {"p%q/"}},
        {"underscore is no wildcard", "p_", "/", false, {}, {"p_q/"}},
        {"prefix ending in 0xFF", "z\xFF", "/", false, {"z\xFF"}, {"z\xFF/", "z\xFF\xFF/"}},
        {"range below 0xFF", "z\xFE", "/", false, {}, {"z\xFE/"}},
        {"all 0xFF prefix", "\xFF\xFF", "/", false, {}, {"\xFF\xFF/"}},
        {"percent before 0xFF", "w%\xFF", "/", false, {}, {"w%\xFF/"}},
        {"underscore before 0xFF", "y_\xFF", "/", false, {}, {"y_\xFF/"}},
        {"case before 0xFF", "C\xFF", "/", false, {}, {}},
        {"0xFF with deleted rows", "z\xFF", "", true, {"z\xFF", "z\xFF/1.mkv", "z\xFF\xFF/2.mkv"}, {}},
        {"longer delimiter", "a/", "/1", false, {"a/", "a/b/2.mkv", "a/c/3.mkv", "a/x.mkv"}, {"a/b/1"}},
    };
    // Sizes by key, so the loop below can check that each listed object carries the size of its
    // own row.
    std::map<std::string, uint64_t> sizes;
    for (const Row& row : kRows) sizes[row.key] = row.size;

    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        ListResult result = index->listObjects(c.prefix, c.delimiter, c.includeDeleted);
        EXPECT_EQ(keysOf(result.objects), c.objects);
        EXPECT_EQ(result.subDirs, c.subDirs);
        for (const ObjectInfo& object : result.objects) EXPECT_EQ(object.size, sizes[object.key]) << object.key;
    }
}

// The rows of the table in key order as the sqlite3 program reads them
// (deleted rows too when asked), and a listing folded from them the way the
// index listed before it sought past sub-folders: every row below the prefix
// read in turn.
std::vector<Row> rowsByCli(const std::string& db, bool includeDeleted)
{
    // The two columns come out separated by a bar. Hex digits contain none, so the first bar in a
    // line is where the key ends.
    const std::string out = TestSupport::sqliteQuery(
        db, std::string("SELECT hex(key), size FROM objects") + (includeDeleted ? "" : " WHERE deleted = 0") +
                " ORDER BY key;");
    std::vector<Row> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t bar = line.find('|');
        std::string key;
        // Turns each pair of digits back into one byte, so "7AFF" gives 'z' and 0xFF. An empty key
        // puts the bar at 0 and the loop does not run.
        for (size_t i = 0; i + 1 < bar; i += 2) key += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        // The deleted field is always 0 here, even when deleted rows were asked for: the query has
        // already chosen the rows, and the fold does not look at the field.
        rows.push_back({key, 0, std::stoull(line.substr(bar + 1))});
    }
    return rows;
}

// The reference result for listObjects. Output follows the order of the rows, so they must come in
// key order, as rowsByCli returns them.
ListResult foldEveryRowBelow(const std::vector<Row>& rows, const std::string& prefix, const std::string& delimiter)
{
    ListResult result;
    // Many rows can fold into one sub-folder; the set lets its name into subDirs at the first of
    // them only.
    std::set<std::string> seen;
    for (const Row& row : rows) {
        // A key shorter than the prefix compares unequal and is skipped, without any length check.
        if (row.key.compare(0, prefix.size(), prefix) != 0) continue;
        // The search starts behind the prefix, so delimiters inside the prefix do not count. For
        // prefix "a/", the key "a//b" is found at offset 2 and folds to "a//", while the key "a/"
        // itself finds nothing and is an object.
        const size_t found = delimiter.empty() ? std::string::npos : row.key.find(delimiter, prefix.size());
        if (found == std::string::npos) {
            result.objects.push_back({row.key, row.size});
        } else if (seen.insert(row.key.substr(0, found + delimiter.size())).second) {
            result.subDirs.push_back(row.key.substr(0, found + delimiter.size()));
        }
    }
    return result;
}

// A set of keys to list in many ways. The expected listings are computed from the rows, so a new
// tree needs no hand-written results.
struct Tree {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> deleted;  // marked removed after the write
    std::vector<std::string> extraPrefixes;
    // Turned off for the wide tree, whose keys would add over 1600 folder prefixes, each listed
    // eight times (two deleted modes, four delimiters).
    bool everyFolder = true;  // also list every folder of every key
};

std::vector<Tree> listingTrees()
{
    std::vector<Tree> trees;

    // The loops give 3 * 2 * 3 * 4 * 3 = 216 keys. The extra prefixes end inside a name: "hi/cam"
    // has to produce the sub-folders hi/cam0/, hi/cam1/ and hi/cam2/.
    Tree nested{"nested folders", {}, {}, {"hi/cam1/2025/0", "hi/cam", "hi"}};
    for (int cam = 0; cam < 3; ++cam)
        for (int year : {2025, 2026})
            for (int month = 1; month <= 3; ++month)
                for (int day = 1; day <= 4; ++day)
                    for (int file = 0; file < 3; ++file)
                        nested.keys.push_back("hi/cam" + std::to_string(cam) + "/" + std::to_string(year) + "/0" +
                                              std::to_string(month) + "/0" + std::to_string(day) + "/" +
                                              std::to_string(1000 + file) + "_60000.mkv");
    nested.keys.push_back("hi/cam1/info.txt");
    nested.keys.push_back("lo/cam0/2025/01/01/1.mkv");
    trees.push_back(nested);

    // Empty names between slashes are names like any other: "/", "//" and "/lead.mkv" all fold to
    // "/" at the root, and below "a/" the keys "a//", "a//b" and "a///c" fold to "a//".
    trees.push_back({"slashes at the ends",
                     {"/", "//", "/lead.mkv", "/lead/x.mkv", "a/", "a//", "a//b", "a///c", "trail/", "x/y/", "x/y/z/",
                      "x/y.mkv", "end.mkv/"},
                     {},
                     {"/", "//", "a//", "x/y/", "x/y"}});

    // The bytes '-' and '.' sort just before '/', and '0' just after it. So "a-b" and "a.b" stand
    // between "a" and "a/b", and "a0" follows directly on everything below a/. A seek past the
    // folder a/ must land on "a0" and not behind it.
    trees.push_back({"names around the delimiter",
                     {"a", "a-b", "a-b/c", "a.b", "a.b/c/d", "a/b", "a/b/c", "a/b-c", "a/b.c", "a/b0", "a0", "a0/x",
                      "a/-", "a/.", "a/0", "a\x7f/x", "a\xC3\xA9/x", "a\xFF/x", "a\xFF\xFF/y", "a\xFF", "b/\xFF/1",
                      "b/\xFF\xFF", "%/_", "_/%", "A/b"},
                     {},
                     {"a", "a-", "a/b", "a\xFF", "a\xFF/", "b/\xFF", "%", "_"}});

    // Enough files in one folder and enough sub-folders in another to go past 1000 results in a
    // single listing. The extra prefixes nest/5003/ and nest/8297/ are the second and the last
    // sub-folder; both have an odd i and so hold a deeper/ folder.
    Tree wide{"1000+ entries", {}, {}, {"many/", "nest/", "nest/5003/", "nest/8297/"}, false};
    for (int i = 0; i < 1200; ++i) wide.keys.push_back("many/" + std::to_string(100000 + i * 7) + ".mkv");
    for (int i = 0; i < 1100; ++i) {
        const std::string folder = "nest/" + std::to_string(5000 + i * 3) + "/";
        wide.keys.push_back(folder + "1.mkv");
        if (i % 2) wide.keys.push_back(folder + "deeper/2.mkv");
    }
    trees.push_back(wide);

    // Without deleted rows, r/all-gone/ must vanish as a sub-folder, and r/first-gone/ must stay
    // although its first row in key order is deleted. A seek that looked only at the first row of
    // a folder would get this wrong.
    Tree removed{"removed rows", {}, {}, {"r/all-gone/", "r/first-gone/"}};
    for (int i = 0; i < 30; ++i) {
        removed.keys.push_back("r/some/" + std::to_string(10 + i) + ".mkv");
        // Marks i = 0, 3, ... 27, ten of the thirty, beginning with the very first row of the
        // folder.
        if (i % 3 == 0) removed.deleted.push_back(removed.keys.back());
    }
    for (const char* key : {"r/all-gone/1.mkv", "r/all-gone/sub/2.mkv", "r/first-gone/0/x.mkv", "r/first-gone/1.mkv",
                            "r/first-gone/2/y.mkv", "r/last.mkv", "r/z/1.mkv"}) {
        removed.keys.push_back(key);
    }
    for (const char* key : {"r/all-gone/1.mkv", "r/all-gone/sub/2.mkv", "r/first-gone/0/x.mkv", "r/last.mkv"}) {
        removed.deleted.push_back(key);
    }
    trees.push_back(removed);
    return trees;
}

// Listings seek from sub-folder to sub-folder through the index; they must
// give exactly what reading every row below the folder gave, for every folder
// of a tree and for prefixes that end inside a name.
TEST_F(S3CacheManagerTest, SeekingListingMatchesReadingEveryRow)
{
    int treeNumber = 0;
    for (const Tree& tree : listingTrees()) {
        SCOPED_TRACE(tree.name);
        // A folder and database for each tree, so no rows carry over from the one before.
        TestSupport::TempDir treeDir;
        const std::string treeDb = treeDir.file("tree_cache.db");
        S3CacheManagerOptions options;
        options.clock = clock.source();
        S3CacheManager index(treeDb, nullptr, "archive", options);
        std::vector<ObjectInfo> objects;
        // Steps of 13 give each key of a tree a size of its own, so a size attached to the wrong
        // key shows up in the comparison.
        for (size_t i = 0; i < tree.keys.size(); ++i) objects.push_back({tree.keys[i], 1000 + i * 13 + treeNumber});
        ASSERT_TRUE(index.updateCache(objects));
        ASSERT_TRUE(index.markDeleted(tree.deleted));
        ++treeNumber;

        // A set, because many keys share folders and each prefix need be listed only once. The
        // empty prefix added next is the root.
        std::set<std::string> prefixes(tree.extraPrefixes.begin(), tree.extraPrefixes.end());
        prefixes.insert("");
        // Walks the slashes of each key and adds the part up to and including each one: "x/y/z/"
        // adds "x/", "x/y/" and "x/y/z/".
        for (const std::string& key : tree.everyFolder ? tree.keys : std::vector<std::string>())
            for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
                prefixes.insert(key.substr(0, slash + 1));

        for (bool includeDeleted : {false, true}) {
            const std::vector<Row> rows = rowsByCli(treeDb, includeDeleted);
            // Guards the reference itself: if a row were lost while reading the program's output,
            // both sides could agree for the wrong reason. The removed tree has 37 keys with 14
            // deleted, so 23 rows are expected without them.
            ASSERT_EQ(rows.size(), tree.keys.size() - (includeDeleted ? 0 : tree.deleted.size()));
            // Besides the usual slash: no folding at all, a delimiter of two bytes, and one whose
            // only byte is the highest there is, so a sub-folder name ends in 0xFF.
            for (const std::string& delimiter : {std::string("/"), std::string(""), std::string("/1"), std::string("\xFF")}) {
                for (const std::string& prefix : prefixes) {
                    SCOPED_TRACE("prefix " + hex(prefix) + " delimiter \"" + delimiter + "\"" +
                                 (includeDeleted ? " with deleted rows" : ""));
                    const ListResult expected = foldEveryRowBelow(rows, prefix, delimiter);
                    const ListResult listed = index.listObjects(prefix, delimiter, includeDeleted);
                    EXPECT_EQ(listed.subDirs, expected.subDirs);
                    // Fatal, because the loop below indexes both lists by the same i and needs
                    // them equally long.
                    ASSERT_EQ(keysOf(listed.objects), keysOf(expected.objects));
                    for (size_t i = 0; i < listed.objects.size(); ++i)
                        EXPECT_EQ(listed.objects[i].size, expected.objects[i].size) << listed.objects[i].key;
                }
            }
        }
    }
}

TEST_F(S3CacheManagerTest, TellsWhetherAFolderHasPresentObjects)
{
    auto index = open();
    fill(*index);

    // The argument is a plain byte prefix and need not end at a slash: "a/x" is true because of
    // a/x.mkv. The false rows with '_' or '%' would be true under LIKE, where "w_\xFF" matches
    // "w%\xFF", and "C\xFF" would be true if case were ignored.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"a/", true},
        {"a/x", true},
        {"a/x.mkv", true},
        {"a/x.mkv/", false},
        {"a/d/", false},  // only a deleted row below it
        {"A/", true},
        {"B", false},
        {"p%", true},
        {"p%x", false},
        {"z\xFF", true},
        {"z\xFF\xFF", true},
        {"z\xFF\xFF\xFF", false},
        {"Z\xFF", false},
        {"c\xFF", true},
        {"C\xFF", false},
        {"w%\xFF", true},
        {"w_\xFF", false},
        {"y_\xFF", true},
        {"_Q\xFF", false},
        {"%\xFF", false},
        {"\xFF", true},
        {"\xFF\xFF/top.mkv\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(index->existsObject(c.first), c.second) << hex(c.first);
}

TEST_F(S3CacheManagerTest, MarksRowsDeletedAndSumsPresentSizes)
{
    auto index = open();
    fill(*index);
    std::vector<Row> rows = kRows;
    // Keeps the expected rows in step with each markDeleted call on the index.
    auto mark = [&](const std::string& key) {
        for (Row& row : rows)
            if (row.key == key) row.deleted = 1;
    };
    // Sums in 64 bits, since big/5GiB.mkv alone, at 5368709120, is more than 32 bits can hold.
    auto sum = [](const std::vector<ObjectInfo>& objects) {
        uint64_t total = 0;
        for (const ObjectInfo& object : objects) total += object.size;
        return total;
    };

    uint64_t expected = 0;
    for (const Row& row : rows)
        if (!row.deleted) expected += row.size;
    EXPECT_EQ(sum(index->getAllObjects(false)), expected);
    EXPECT_EQ(index->getAllObjects(true).size(), kRows.size());
    EXPECT_EQ(TestSupport::sqliteQuery(dbPath, "SELECT sum(size) FROM objects WHERE deleted = 0;"), std::to_string(expected) + "\n");

    EXPECT_TRUE(index->markDeleted("a/x.mkv"));
    mark("a/x.mkv");
    EXPECT_TRUE(index->markDeleted("no/such.mkv"));  // no row: still true, nothing added
    // A list may name keys without a row; the known keys are still marked and the call still
    // returns true.
    EXPECT_TRUE(index->markDeleted(std::vector<std::string>{"big/5GiB.mkv", "z\xFF", "missing"}));
    mark("big/5GiB.mkv");
    mark("z\xFF");
    EXPECT_TRUE(index->markDeleted(std::vector<std::string>{}));
    EXPECT_EQ(dumpTable(dbPath), expectedDump(rows));

    // The sizes of the three rows just marked: a/x.mkv, big/5GiB.mkv and z\xFF.
    expected -= 10 + 5368709120ULL + 9;
    EXPECT_EQ(sum(index->getAllObjects(false)), expected);
    // Four rows are deleted by now: the three marked here and a/d/gone.mkv, which fill marked.
    EXPECT_EQ(index->getAllObjects(false).size(), kRows.size() - 4);
    EXPECT_EQ(index->getAllObjects(true).size(), kRows.size());
    EXPECT_FALSE(index->existsObject("big/"));
    EXPECT_EQ(keysOf(index->listObjects("a/", "/", false).objects), std::vector<std::string>{"a/"});

    // Writing a deleted key makes it present again with the new size.
    ASSERT_TRUE(index->updateCache({{"a/x.mkv", 77}}));
    for (Row& row : rows)
        if (row.key == "a/x.mkv") row = {"a/x.mkv", 0, 77};
    EXPECT_EQ(dumpTable(dbPath), expectedDump(rows));
    EXPECT_TRUE(index->existsObject("a/x"));
}

TEST_F(S3CacheManagerTest, RefreshReplacesTheTableLessDeletedKeys)
{
    auto index = open();
    fill(*index);  // a/d/gone.mkv is marked deleted
    ASSERT_TRUE(index->markDeleted("b.mkv"));

    const std::vector<ObjectInfo> listing = {
        {"a/d/gone.mkv", 4}, {"b.mkv", 5}, {"new/1.mkv", 100}, {"a/x.mkv", 11}, {"db_backup/archive_cache.db.backup", 8192}};
    // Starts out filled, to show that a successful refresh replaces the list and does not append
    // to it.
    std::vector<ObjectInfo> written = {{"stale", 1}};
    ASSERT_TRUE(index->refreshCache(listing, written));
    // The two keys marked deleted are left out although the listing has them. The rest keep the
    // order of the listing, which is not key order.
    EXPECT_EQ(keysOf(written), (std::vector<std::string>{"new/1.mkv", "a/x.mkv", "db_backup/archive_cache.db.backup"}));
    EXPECT_EQ(dumpTable(dbPath),
              expectedDump({{"new/1.mkv", 0, 100}, {"a/x.mkv", 0, 11}, {"db_backup/archive_cache.db.backup", 0, 8192}}));

    // The mark is gone with the row: the next listing that still has the key
    // brings it back.
    ASSERT_TRUE(index->refreshCache(listing, written));
    // The first refresh dropped the two marked rows and their marks with them, so nothing filters
    // the same listing now and all five keys are written.
    EXPECT_EQ(written.size(), listing.size());
    EXPECT_TRUE(index->existsObject("a/d/"));
    EXPECT_EQ(dumpTable(dbPath), expectedDump({{"a/d/gone.mkv", 0, 4},
                                               {"b.mkv", 0, 5},
                                               {"new/1.mkv", 0, 100},
                                               {"a/x.mkv", 0, 11},
                                               {"db_backup/archive_cache.db.backup", 0, 8192}}));

    // An empty listing counts as a real one: it clears the table and the output list, and still
    // succeeds.
    ASSERT_TRUE(index->refreshCache({}, written));
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(dumpTable(dbPath), "");
}

TEST_F(S3CacheManagerTest, RefreshKeepsRowsTheCallerStillNeeds)
{
    auto index = open();
    // Each key stands for one case of the refresh below: kept and not listed, kept and listed with
    // another size, not kept and not listed, and kept but marked deleted.
    ASSERT_TRUE(index->updateCache({{"cam/pending.mkv", 300}, {"cam/rewritten.mkv", 500}, {"cam/gone.mkv", 1},
                                    {"cam/removed.mkv", 2}}));
    ASSERT_TRUE(index->markDeleted("cam/removed.mkv"));

    std::vector<ObjectInfo> written;
    // The last argument names keys whose present rows outlive the refresh. cam/rewritten.mkv keeps
    // its own size of 500 over the listed 400, a deleted mark wins over being kept, and a kept key
    // without a row adds nothing.
    ASSERT_TRUE(index->refreshCache({{"cam/rewritten.mkv", 400}, {"cam/removed.mkv", 2}, {"cam/old.mkv", 7}}, written,
                                    {"cam/pending.mkv", "cam/rewritten.mkv", "cam/removed.mkv", "cam/unknown.mkv"}));
    // The listing's rows come first and the kept ones after them. A kept key that was also listed
    // appears once, among the kept.
    EXPECT_EQ(keysOf(written), (std::vector<std::string>{"cam/old.mkv", "cam/pending.mkv", "cam/rewritten.mkv"}));
    EXPECT_EQ(written[2].size, 500u);
    EXPECT_EQ(dumpTable(dbPath),
              expectedDump({{"cam/old.mkv", 0, 7}, {"cam/pending.mkv", 0, 300}, {"cam/rewritten.mkv", 0, 500}}));
}

// A write that fails half-way leaves the table as it was and the connection
// ready for the next write.
TEST_F(S3CacheManagerTest, FailedStatementRollsTheBatchBack)
{
    auto index = open();
    fill(*index);
    // The row must exist before the triggers do: marking a key without a row updates nothing, so
    // the update trigger would not fire.
    ASSERT_TRUE(index->updateCache({{"boom", 1}}));
    cliWrite(dbPath,
             "CREATE TRIGGER fail_insert BEFORE INSERT ON objects WHEN NEW.key = 'boom' BEGIN SELECT RAISE(ABORT, "
             "'refused'); END;"
             "CREATE TRIGGER fail_update BEFORE UPDATE ON objects WHEN NEW.key = 'boom' BEGIN SELECT RAISE(ABORT, "
             "'refused'); END;");
    std::vector<Row> rows = kRows;
    rows.push_back({"boom", 0, 1});
    const std::string before = expectedDump(rows);
    ASSERT_EQ(dumpTable(dbPath), before);

    // Stands in the output list before every case; a refresh that fails must leave it there.
    const std::vector<ObjectInfo> sentinel = {{"untouched", 3}};
    std::vector<ObjectInfo> written = sentinel;
    struct Case {
        const char* name;
        std::function<bool()> write;
    };
    // In the batches "boom" follows at least one good row, so that row has been changed by the
    // time the statement fails and has to be undone. In the last case no trigger is involved: the
    // second new/1.mkv breaks the primary key.
    const std::vector<Case> cases = {
        {"updateCache", [&] { return index->updateCache({{"new/1.mkv", 1}, {"a/x.mkv", 99}, {"boom", 2}, {"new/2.mkv", 2}}); }},
        {"markDeleted list", [&] { return index->markDeleted(std::vector<std::string>{"a/x.mkv", "boom", "b.mkv"}); }},
        {"markDeleted", [&] { return index->markDeleted("boom"); }},
        {"refreshCache with failing insert",
         [&] { return index->refreshCache({{"new/1.mkv", 1}, {"boom", 2}, {"new/2.mkv", 2}}, written); }},
        {"refreshCache with a duplicate key",
         [&] { return index->refreshCache({{"new/1.mkv", 1}, {"new/2.mkv", 2}, {"new/1.mkv", 1}}, written); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.write());
        EXPECT_EQ(dumpTable(dbPath), before);
        EXPECT_EQ(keysOf(written), keysOf(sentinel));
        // No transaction was left open.
        EXPECT_TRUE(index->updateCache({{"probe", 1}}));
        EXPECT_TRUE(index->markDeleted(std::vector<std::string>{"probe"}));
        // Removes the probe row through the other connection, so the table equals before again for
        // the next case.
        cliWrite(dbPath, "DELETE FROM objects WHERE key = 'probe';");
    }
}

// COMMIT fails while another connection reads the file in rollback-journal
// mode; the batch must be undone, reported, and not left open.
TEST_F(S3CacheManagerTest, FailedCommitIsRolledBack)
{
    sqlite3* reader = nullptr;
    // The test makes the database itself, in SQLite's default rollback-journal mode, and the index
    // later opens a file that already has its table.
    ASSERT_EQ(sqlite3_open(dbPath.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader,
                           "CREATE TABLE objects (key TEXT PRIMARY KEY,deleted INTEGER DEFAULT 0,size INTEGER);"
                           "CREATE INDEX idx_deleted_key ON objects(deleted, key);"
                           "INSERT INTO objects VALUES ('keep.mkv', 0, 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // BEGIN alone takes no lock; it is the SELECT that takes the shared lock, and the open
    // transaction holds it until COMMIT. A writer can still change rows in its own transaction,
    // but needs the file to itself to commit.
    auto holdReadLock = [&] {
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM objects;", nullptr, nullptr, nullptr), SQLITE_OK);
    };
    auto releaseReadLock = [&] { ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK); };

    // Held while the index opens, so it cannot switch the file to WAL.
    holdReadLock();
    LogCapture log;
    S3CacheManagerOptions options;
    // Each blocked commit is bound to fail, so a short wait keeps the test quick.
    options.busyTimeoutMs = 50;
    auto index = open(options);
    ASSERT_TRUE(index->isOpen());
    releaseReadLock();
    // The cases depend on this: in WAL mode a reader does not block a commit, and the writes would
    // succeed.
    ASSERT_EQ(TestSupport::sqliteQuery(dbPath, "PRAGMA journal_mode;"), "delete\n");
    const std::string before = expectedDump({{"keep.mkv", 0, 1}});

    std::vector<ObjectInfo> written = {{"untouched", 3}};
    struct Case {
        const char* name;
        std::function<bool()> write;
    };
    const std::vector<Case> cases = {
        {"updateCache", [&] { return index->updateCache({{"new.mkv", 5}, {"keep.mkv", 6}}); }},
        {"markDeleted list", [&] { return index->markDeleted(std::vector<std::string>{"keep.mkv"}); }},
        {"refreshCache", [&] { return index->refreshCache({{"other.mkv", 5}}, written); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken for the write alone. SQLite leaves a transaction open when COMMIT reports busy, so
        // the index has to roll back itself; otherwise its next write could not begin a new one.
        holdReadLock();
        EXPECT_FALSE(c.write());
        releaseReadLock();
        EXPECT_EQ(dumpTable(dbPath), before);
        EXPECT_EQ(keysOf(written), std::vector<std::string>{"untouched"});
        EXPECT_TRUE(log.waitForSequence({{LOG_Level_ERROR, "SQL error: database is locked"}}));
    }

    // With the reader gone the same writes go through.
    EXPECT_TRUE(index->updateCache({{"new.mkv", 5}}));
    EXPECT_TRUE(index->markDeleted(std::vector<std::string>{"keep.mkv"}));
    // Neither the failed new.mkv batch nor the failed refresh left a trace: keep.mkv still has
    // size 1, and other.mkv is absent.
    EXPECT_EQ(dumpTable(dbPath), expectedDump({{"keep.mkv", 1, 1}, {"new.mkv", 0, 5}}));
    sqlite3_close(reader);
}

TEST_F(S3CacheManagerTest, ListingsAreCachedForSixtySeconds)
{
    auto index = open();
    fill(*index);
    const ListResult first = index->listObjects("a/", "/", false);
    ASSERT_EQ(first.subDirs, (std::vector<std::string>{"a/b/", "a/c/"}));

    // Changed behind the index's back: only a new query can see it.
    cliWrite(dbPath, "INSERT INTO objects VALUES ('a/e/9.mkv', 0, 9);");
    // The entry was stored at second 0, so 59 is the last whole second at which it is still
    // served.
    clock.seconds = 59;
    EXPECT_EQ(index->listObjects("a/", "/", false).subDirs, first.subDirs);
    EXPECT_EQ(keysOf(index->listObjects("a/", "/", false).objects), keysOf(first.objects));
    // Another delimiter is another entry; deleted-row listings never use the cache.
    EXPECT_EQ(index->listObjects("a/", "", false).objects.size(), 6u);
    // Also queried afresh: a/b/, a/c/, the deleted a/d/ and the new a/e/.
    EXPECT_EQ(index->listObjects("a/", "/", true).subDirs.size(), 4u);
    // Neither of the two listings before this one replaced or dropped the first entry.
    EXPECT_EQ(index->listObjects("a/", "/", false).subDirs, first.subDirs);

    // At exactly sixty seconds the entry has expired. The new result is stored at 60 and in turn
    // lasts through 119, which is why the deletion below shows at 120.
    clock.seconds = 60;
    EXPECT_EQ(index->listObjects("a/", "/", false).subDirs, (std::vector<std::string>{"a/b/", "a/c/", "a/e/"}));
    cliWrite(dbPath, "DELETE FROM objects WHERE key = 'a/e/9.mkv';");
    clock.seconds = 119;
    EXPECT_EQ(index->listObjects("a/", "/", false).subDirs.size(), 3u);
    clock.seconds = 120;
    EXPECT_EQ(index->listObjects("a/", "/", false).subDirs, first.subDirs);
}

// A write that lands between a listing's query and its store into the cache
// must not leave the older result cached.
TEST_F(S3CacheManagerTest, ListingReadBeforeAWriteIsNotCached)
{
    auto index = open();
    fill(*index);
    // Armed after fill, so that no clock reading made while filling can use up the count.
    clock.hook = [&] { ASSERT_TRUE(index->updateCache({{"a/z/1.mkv", 1}})); };
    clock.readingsUntilHook = 2;  // the look-up's reading, then the store's
    EXPECT_EQ(index->listObjects("a/", "/", false).subDirs, (std::vector<std::string>{"a/b/", "a/c/"}));
    // Proves that the hook ran. Without this, a listing that read the clock only once would let
    // the test pass its first check without any write in between.
    EXPECT_EQ(clock.readingsUntilHook, 0);
    // The write came after the first query, so a/z/ can show up here only if the first result was
    // not kept.
    EXPECT_EQ(index->listObjects("a/", "/", false).subDirs, (std::vector<std::string>{"a/b/", "a/c/", "a/z/"}));
}

TEST_F(S3CacheManagerTest, EveryWriteEmptiesTheListingCache)
{
    auto index = open();
    fill(*index);
    std::vector<ObjectInfo> written;
    std::vector<ObjectInfo> listing;
    for (const Row& row : kRows) listing.push_back({row.key, row.size});
    // The refresh case replaces the whole table, so its listing must hold the extra row, or the
    // row would be gone before the count. a/d/gone.mkv is in the listing too, but its deleted mark
    // keeps it out, so the count is still three.
    listing.push_back({"a/f/1.mkv", 1});

    struct Case {
        const char* name;
        std::function<bool()> write;
        // Whether the call must drop cached listings. Writes do so even if they change no row;
        // marking an empty list and plain reads must leave them.
        bool empties;
    };
    const std::vector<Case> cases = {
        {"updateCache", [&] { return index->updateCache({{"other.mkv", 1}}); }, true},
        {"updateCache of nothing", [&] { return index->updateCache({}); }, true},
        {"markDeleted", [&] { return index->markDeleted("other.mkv"); }, true},
        {"markDeleted of a key without row", [&] { return index->markDeleted("none.mkv"); }, true},
        {"markDeleted list", [&] { return index->markDeleted(std::vector<std::string>{"other.mkv"}); }, true},
        {"markDeleted of an empty list", [&] { return index->markDeleted(std::vector<std::string>{}); }, false},
        {"refreshCache", [&] { return index->refreshCache(listing, written); }, true},
        {"getAllObjects", [&] { return !index->getAllObjects(false).empty(); }, false},
        {"existsObject", [&] { return index->existsObject("a/"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes out the row left by the previous case, again without the index knowing.
        cliWrite(dbPath, "DELETE FROM objects WHERE key = 'a/f/1.mkv';");
        // An empty batch still empties the listing cache, so the next listing queries the table
        // and is stored from a known state.
        ASSERT_TRUE(index->updateCache({}));
        ASSERT_EQ(index->listObjects("a/", "/", false).subDirs.size(), 2u);  // cached now
        cliWrite(dbPath, "INSERT INTO objects VALUES ('a/f/1.mkv', 0, 1);");
        EXPECT_TRUE(c.write());
        // a/f/ was added behind the index's back after the listing was stored: three sub-folders
        // mean a new query, two mean the cached result.
        EXPECT_EQ(index->listObjects("a/", "/", false).subDirs.size(), c.empties ? 3u : 2u);
    }
}

TEST_F(S3CacheManagerTest, DamagedFileLeavesTheIndexUnavailable)
{
    // A real database with a damaged page, and a file that is no database.
    {
        // The inner block ends before the file is read: closing the last connection moves the WAL
        // content into the main file, so the copy below holds all the rows.
        auto index = open();
        std::vector<ObjectInfo> many;
        for (int i = 0; i < 3000; ++i) many.push_back({"cam/" + std::to_string(100000 + i) + ".mkv", uint64_t(i)});
        ASSERT_TRUE(index->updateCache(many));
    }
    std::string damaged = TestSupport::readFile(dbPath);
    // Makes sure the damaged range lies well inside the file and that there are pages behind it.
    ASSERT_GT(damaged.size(), 8 * 4096u);
    // Overwrites 300 bytes from offset 20680 and keeps the length the same, so the file header
    // stays readable and the damage lies deeper in.
    damaged.replace(5 * 4096 + 200, 300, std::string(300, '\xAB'));
    int status = -1;
    const std::string damagedDb = dir.file("damaged_cache.db");
    TestSupport::writeFile(damagedDb, damaged);
    std::string check = TestSupport::sqliteQuery(damagedDb, "PRAGMA integrity_check;", true, &status);
    ASSERT_NE(check, "ok\n");  // sqlite3 itself finds the damage

    const std::string junkDb = dir.file("junk_cache.db");
    const std::string junk = "this is not an SQLite database, just some text in a file\n";
    TestSupport::writeFile(junkDb, junk);

    for (const std::string& path : {damagedDb, junkDb}) {
        SCOPED_TRACE(path);
        // Taken before the index is made, so the comparison at the end covers opening, the
        // attempted restore and every call in between.
        const std::string bytes = TestSupport::readFile(path);
        LogCapture log;
        S3CacheManager index(path, nullptr, "archive");
        EXPECT_FALSE(index.isOpen());
        EXPECT_TRUE(log.waitForSequence({{LOG_Level_ERROR, "Database integrity check failed"},
                                         {LOG_Level_INFO, "Database open failed, attempting restore..."},
                                         {LOG_Level_INFO, "Local backup file not found: " + path + ".backup"},
                                         {LOG_Level_ERROR, "No valid backup found, database remains unavailable."}}));

        // Every operation fails, without touching the file.
        std::vector<ObjectInfo> written = {{"untouched", 1}};
        // Calls with nothing to look up or write still return true: an empty prefix here, and an
        // empty list or batch further down.
        EXPECT_TRUE(index.existsObject(""));
        EXPECT_FALSE(index.existsObject("cam/"));
        EXPECT_TRUE(index.listObjects("", "/", false).subDirs.empty());
        EXPECT_TRUE(index.listObjects("", "/", true).subDirs.empty());
        EXPECT_TRUE(index.getAllObjects(true).empty());
        EXPECT_FALSE(index.markDeleted("cam/1.mkv"));
        EXPECT_TRUE(index.markDeleted(std::vector<std::string>{}));
        EXPECT_FALSE(index.markDeleted(std::vector<std::string>{"cam/1.mkv"}));
        EXPECT_TRUE(index.updateCache({}));
        EXPECT_FALSE(index.updateCache({{"cam/1.mkv", 1}}));
        EXPECT_FALSE(index.refreshCache({{"cam/1.mkv", 1}}, written));
        // The failed refresh must not touch the output list, the same rule as for a failed write
        // on a working index.
        EXPECT_EQ(keysOf(written), std::vector<std::string>{"untouched"});
        EXPECT_TRUE(log.waitForSequence({{LOG_Level_ERROR, "existsObject prepare failed: unable to open database file"},
                                         {LOG_Level_ERROR, "Prepare failed:  unable to open database file"}}));
        EXPECT_EQ(TestSupport::readFile(path), bytes);
    }
}

TEST_F(S3CacheManagerTest, WithAClientTheBucketCopyIsTriedToo)
{
    TestSupport::writeFile(dbPath, "not a database");
    auto client = std::make_shared<S3FakeClient>();
    // The bucket exists but is empty, so the download fails for want of the backup object.
    client->createBucket("archive");
    LogCapture log;
    S3CacheManager index(dbPath, client, "archive");
    EXPECT_FALSE(index.isOpen());
    EXPECT_TRUE(log.waitForSequence({{LOG_Level_INFO, "Database open failed, attempting restore..."},
                                     {LOG_Level_INFO, "Local backup file not found: " + dbPath + ".backup"},
                                     {LOG_Level_ERROR, "Failed to download cloud backup"},
                                     {LOG_Level_ERROR, "No valid backup found, database remains unavailable."}}));
    EXPECT_EQ(TestSupport::readFile(dbPath), "not a database");
}

TEST_F(S3CacheManagerTest, EmptyFileIsANewIndex)
{
    // SQLite takes a file of length zero for an empty database, so it is set up as new and no
    // restore is needed.
    TestSupport::writeFile(dbPath, "");
    auto index = open();
    EXPECT_TRUE(index->isOpen());
    EXPECT_TRUE(index->updateCache({{"a.mkv", 1}}));
}

TEST_F(S3CacheManagerTest, UnopenableFileLeavesTheIndexUnavailable)
{
    LogCapture log;
    // SQLite can create a missing file but not the folders above it, so opening fails right away,
    // before any integrity check.
    const std::string path = dir.file("missing/folder/archive_cache.db");
    S3CacheManager index(path, nullptr, "archive");
    EXPECT_FALSE(index.isOpen());
    EXPECT_TRUE(log.waitForSequence({{LOG_Level_ERROR, "Can't open database: unable to open database file"},
                                     {LOG_Level_INFO, "Database open failed, attempting restore..."},
                                     {LOG_Level_ERROR, "No valid backup found, database remains unavailable."}}));
}

// Readers and writers on one index at once. Each writer owns its folder, so
// the end state is known; listings must always be well formed, and none read
// before the last write may be served after it.
TEST_F(S3CacheManagerTest, ReadersAndWritersShareOneIndex)
{
    auto index = open();
    fill(*index);
    constexpr int kWriters = 3;
    // More readers than listings get connections of their own: the rest
    // list on the shared one.
    constexpr int kReaders = 6;
    constexpr int kRounds = 150;
    std::atomic<int> badListings{0};

    auto writer = [&](int w) {
        const std::string folder = "w" + std::to_string(w) + "/";
        for (int i = 0; i < kRounds; ++i) {
            // Twenty keys in turn, so every key is rewritten several times and its last round
            // decides its final state.
            const std::string key = folder + std::to_string(i % 20) + ".mkv";
            // Makes both keys present again, which undoes any mark from an earlier round.
            EXPECT_TRUE(index->updateCache({{key, uint64_t(i)}, {folder + "sub/x.mkv", 1}}));
            if (i % 3 == 0) {
                EXPECT_TRUE(index->markDeleted(key));
            }
            if (i % 7 == 0) {
                EXPECT_TRUE(index->markDeleted(std::vector<std::string>{folder + "sub/x.mkv", key}));
            }
            // Runs at rounds 0, 50 and 100, so three writers add nine seconds in all. That is well
            // below sixty: no listing expires by age, and a stale one can only go because a write
            // dropped it.
            if (i % 50 == 0) clock.seconds += 1;
        }
    };
    auto reader = [&](int r) {
        // A bounded count: the lock lets readers in ahead of waiting
        // writers, so readers looping until the writers finish starve them.
        for (int round = 1; round <= kRounds; ++round) {
            // Odd rounds list a folder that a writer is changing, even rounds one that stays as
            // fill left it.
            const std::string prefix = round % 2 ? "w" + std::to_string(r % kWriters) + "/" : "a/";
            ListResult result = index->listObjects(prefix, "/", false);
            bool sorted = std::is_sorted(result.objects.begin(), result.objects.end(),
                                         [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });
            // A key from outside the prefix counts as badly formed too, so the same flag is used
            // for it.
            for (const ObjectInfo& object : result.objects)
                if (object.key.compare(0, prefix.size(), prefix) != 0) sorted = false;
            if (!sorted) ++badListings;
            // The results of these two calls are not checked; they add other kinds of reads
            // alongside the writes.
            index->existsObject(prefix);
            index->getAllObjects(false);
        }
    };

    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) threads.emplace_back(reader, r);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) writers.emplace_back(writer, w);
    for (auto& t : writers) t.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(badListings.load(), 0);

    // The last round (149) marked its key deleted only when 149 % 3 == 0.
    for (int w = 0; w < kWriters; ++w) {
        const std::string folder = "w" + std::to_string(w) + "/";
        std::vector<std::string> expected;
        for (int k = 0; k < 20; ++k) {
            // The inner + 20 is needed because % keeps the sign of its left side: for k = 5, -135
            // % 20 is -15, which becomes 5 and gives round 145. For k = 15 the sum is 155, past
            // the end, so the next line steps back to 135.
            int last = 140 + ((k - 140) % 20 + 20) % 20;  // the last round that wrote key k
            if (last >= kRounds) last -= 20;
            // Either mark in its last round leaves a key deleted: key 0 ends with round 140, a
            // multiple of 7, and key 15 with 135, a multiple of 3. Key 5 ends with 145 and stays.
            if (last % 3 != 0 && last % 7 != 0) expected.push_back(folder + std::to_string(k) + ".mkv");
        }
        // Sorts as text, as the listing does: "10.mkv" comes before "2.mkv".
        std::sort(expected.begin(), expected.end());
        // Made with all threads joined. If a listing read before the last write had stayed in the
        // cache, it would be served here and differ from the computed keys.
        ListResult result = index->listObjects(folder, "/", false);
        EXPECT_EQ(keysOf(result.objects), expected) << folder;
        EXPECT_EQ(result.subDirs, std::vector<std::string>{folder + "sub/"}) << folder;  // 149 % 7 != 0
        // Reads the same keys past the index, so an error is pinned to the table or to the
        // listing. The second pattern drops sub/x.mkv, which the first would match, since % also
        // spans slashes.
        const std::string fromCli = TestSupport::sqliteQuery(dbPath, "SELECT key FROM objects WHERE deleted = 0 AND key LIKE '" + folder +
                                                    "%.mkv' AND key NOT LIKE '%/sub/%' ORDER BY key;");
        std::string joined;
        for (const std::string& key : expected) joined += key + "\n";
        EXPECT_EQ(fromCli, joined) << folder;
    }
}

}  // namespace
