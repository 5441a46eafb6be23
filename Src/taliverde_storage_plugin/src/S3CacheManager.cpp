#include "S3CacheManager.h"

#include "Base/PrintLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS objects (key TEXT PRIMARY KEY,deleted INTEGER DEFAULT 0,size INTEGER);";
const char* const kJournalMode = "PRAGMA journal_mode=WAL;";
const char* const kSynchronous = "PRAGMA synchronous=NORMAL;";
const char* const kCacheSize = "PRAGMA cache_size=-4096;";
const char* const kCreateIndex = "CREATE INDEX IF NOT EXISTS idx_deleted_key ON objects(deleted, key);";
const char* const kIntegrityCheck = "PRAGMA integrity_check;";

// Prefix queries. The range form matches exactly the keys that begin with the
// prefix and uses idx_deleted_key. Where no upper bound exists (the empty
// prefix, a last byte 0xFF) the prefix form compares the key's leading bytes;
// LIKE would treat "%" and "_" in keys as wildcards and ignore ASCII case.
const char* const kExistsRange = "SELECT 1 FROM objects WHERE deleted = 0 AND key >= ? AND key < ? LIMIT 1;";
const char* const kExistsPrefix =
    "SELECT 1 FROM objects WHERE deleted = 0 AND substr(CAST(key AS BLOB), 1, length(?1)) = ?1 LIMIT 1;";
// Folder listings walk the index in key order from a position (see
// walkFolderLevel); the caller stops at the first key outside the folder.
const char* const kWalkPresent = "SELECT key, size FROM objects WHERE deleted = 0 AND key >= ? ORDER BY key;";
const char* const kWalkAll = "SELECT key, size FROM objects WHERE key >= ? ORDER BY key;";
const char* const kSelectAll = "SELECT key, size FROM objects";
const char* const kSelectPresent = "SELECT key, size FROM objects WHERE deleted = 0";
const char* const kUpsert = "INSERT OR REPLACE INTO objects (key, size, deleted) VALUES (?, ?, 0);";
const char* const kMarkDeleted = "UPDATE objects SET deleted = 1 WHERE key = ?;";
const char* const kSelectDeletedKeys = "SELECT key FROM objects WHERE deleted = 1;";
const char* const kSelectPresentSize = "SELECT size FROM objects WHERE deleted = 0 AND key = ?;";
const char* const kDeleteAll = "DELETE FROM objects;";
const char* const kInsert = "INSERT INTO objects (key, size, deleted) VALUES (?, ?, 0);";
const char* const kSumPresent = "SELECT SUM(size) FROM objects WHERE deleted = 0;";

const std::chrono::seconds kQueryCacheLifetime(60);
// Listings at once that get a connection of their own.
const int kMaxListingConnections = 4;

// What statements on an index that is not open report as SQLite's text.
const char* notOpenText()
{
    return sqlite3_errstr(SQLITE_CANTOPEN);
}

// Finalizes the statement on every way out.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

void bindText(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// The prefix as bytes, for the substr comparison of the prefix form.
void bindPrefixBytes(sqlite3_stmt* stmt, const std::string& prefix)
{
    // A zero-length blob needs a non-null pointer, or it binds NULL.
    static const char empty = 0;
    sqlite3_bind_blob(stmt, 1, prefix.empty() ? &empty : prefix.data(), static_cast<int>(prefix.size()),
                      SQLITE_TRANSIENT);
}

// Binds a prefix query: the range form's two bounds, or the prefix form's
// bytes when bound (prefixUpperBound) is empty.
void bindPrefixQuery(sqlite3_stmt* stmt, const std::string& prefix, const std::string& bound)
{
    if (bound.empty()) {
        bindPrefixBytes(stmt, prefix);
    } else {
        bindText(stmt, 1, prefix);
        bindText(stmt, 2, bound);
    }
}

std::string columnText(sqlite3_stmt* stmt, int column)
{
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

ObjectInfo readObjectRow(sqlite3_stmt* stmt)
{
    ObjectInfo info;
    info.key = columnText(stmt, 0);
    info.size = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
    return info;
}

// The smallest text above every text that begins with prefix: the last byte
// increased by one. Empty when no such bound exists (empty prefix, or a last
// byte 0xFF, which would wrap to 0x00).
std::string prefixUpperBound(const std::string& prefix)
{
    if (prefix.empty()) return std::string();
    std::string bound = prefix;
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
    if (static_cast<unsigned char>(bound.back()) == 0) return std::string();
    return bound;
}

// Appends every element of from to to, reserving the room once; from is
// left empty with its room kept.
template <typename T>
void moveExactly(std::vector<T>& from, std::vector<T>& to)
{
    to.reserve(to.size() + from.size());
    for (T& item : from) to.push_back(std::move(item));
    from.clear();
}

bool beginsWith(const char* text, size_t length, const std::string& prefix)
{
    return length >= prefix.size() && std::memcmp(text, prefix.data(), prefix.size()) == 0;
}

// One folder level read through two copies of a walk statement. Rows come in
// key order, so the keys below one sub-folder are adjacent: after the first
// of them the walk seeks to the sub-folder's upper bound instead of reading
// the rest. A listing costs one seek per sub-folder plus one step per object
// directly below the prefix. Each seek starts the other copy before the
// current one is reset, so the connection's read transaction stays open:
// the whole level comes from one snapshot, as a single query's rows do, and
// the file locks are taken once. Rows read before a failed step stay in
// result.
bool walkFolderLevel(sqlite3_stmt* const walk[2], const std::string& prefix, const std::string& delimiter,
                     ListResult& result)
{
    int current = 0;
    auto start = [&](int which, const std::string& from) {
        sqlite3_reset(walk[which]);
        bindText(walk[which], 1, from);
        return sqlite3_step(walk[which]);
    };
    int rc = start(current, prefix);
    // The last sub-folder found. Its keys are passed over one by one only
    // when it has no upper bound (a last byte 0xFF); after a seek none may
    // come back, or the walk would never end.
    std::string lastSubDir;
    bool sought = false;
    while (rc == SQLITE_ROW) {
        sqlite3_stmt* stmt = walk[current];
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const size_t length = static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
        if (!text || !beginsWith(text, length, prefix)) return true;  // past the folder
        if (!lastSubDir.empty() && beginsWith(text, length, lastSubDir)) {
            if (sought) return false;
            rc = sqlite3_step(stmt);
            continue;
        }

        const std::string_view key(text, length);
        const size_t found = delimiter.empty() ? std::string_view::npos : key.find(delimiter, prefix.size());
        if (found == std::string_view::npos) {
            result.objects.push_back(ObjectInfo{std::string(key), static_cast<uint64_t>(sqlite3_column_int64(stmt, 1))});
            rc = sqlite3_step(stmt);
            continue;
        }
        result.subDirs.emplace_back(key.substr(0, found + delimiter.size()));
        lastSubDir = result.subDirs.back();
        const std::string next = prefixUpperBound(lastSubDir);
        sought = !next.empty();
        if (sought) {
            rc = start(1 - current, next);
            sqlite3_reset(stmt);
            current = 1 - current;
        } else {
            rc = sqlite3_step(stmt);
        }
    }
    return rc == SQLITE_DONE;
}

}  // namespace

S3CacheManager::S3CacheManager(const std::string& dbPath_, const std::shared_ptr<S3Client>& client,
                               const std::string& bucketName_, const S3CacheManagerOptions& options_)
    : bucketName(bucketName_), s3Client(client), dbPath(dbPath_), backupPath(dbPath_ + ".backup"), options(options_)
{
    // Told before the open, which creates a missing file.
    freshIndex = !databaseHasContent();
    if (openDatabase()) {
        startBackupThread();
        return;
    }

    loginfo("Database open failed, attempting restore...");
    bool restored = restoreFromLocal();
    if (!restored && s3Client) restored = restoreFromCloud();

    if (!restored) {
        logerror("No valid backup found, database remains unavailable.");
        return;
    }
    if (openDatabase()) {
        loginfo("Database restored and opened successfully.");
        startBackupThread();
    } else {
        logerror("Database still cannot be opened after restore.");
    }
}

S3CacheManager::~S3CacheManager()
{
    {
        std::lock_guard<std::mutex> guard(backupMutex);
        stopBackup = true;
    }
    backupCv.notify_all();
    if (backupThread.joinable()) backupThread.join();
    closeDatabase();
}

bool S3CacheManager::isOpen() const
{
    std::shared_lock<std::shared_mutex> lock(rwLock);
    return db != nullptr;
}

bool S3CacheManager::openDatabase()
{
    int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        logerror("Can't open database: %s", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        closeDatabase();
        return false;
    }
    sqlite3_busy_timeout(db, options.busyTimeoutMs);

    if (!isDatabaseIntegrityOk(dbPath)) {
        logerror("Database integrity check failed");
        closeDatabase();
        return false;
    }
    if (!executeSQL(kCreateTable, nullptr, nullptr)) {
        logerror("Failed to create table");
        closeDatabase();
        return false;
    }
    // Tuning only: the index works without them, so a failure is just logged.
    executeSQL(kJournalMode, nullptr, nullptr);
    executeSQL(kSynchronous, nullptr, nullptr);
    executeSQL(kCacheSize, nullptr, nullptr);
    executeSQL(kCreateIndex, nullptr, nullptr);
    return true;
}

void S3CacheManager::closeDatabase()
{
    {
        std::lock_guard<std::mutex> guard(walkStatementsMutex);
        for (std::vector<WalkStatements>& pool : walkStatements) {
            for (WalkStatements& walk : pool) walk.finalize();
            pool.clear();
        }
        listingConnections = 0;
    }
    if (db) sqlite3_close(db);
    db = nullptr;
}

bool S3CacheManager::isDatabaseIntegrityOk(const std::string& path)
{
    sqlite3* check = nullptr;
    bool ok = false;
    if (sqlite3_open(path.c_str(), &check) == SQLITE_OK) {
        sqlite3_busy_timeout(check, options.busyTimeoutMs);
        Statement stmt;
        if (stmt.prepare(check, kIntegrityCheck) == SQLITE_OK && sqlite3_step(stmt.get()) == SQLITE_ROW) {
            ok = columnText(stmt.get(), 0) == "ok";
        }
    }
    sqlite3_close(check);
    return ok;
}

bool S3CacheManager::executeSQL(const char* sql, int (*callback)(void*, int, char**, char**), void* argument)
{
    if (!db) {
        logerror("SQL error: %s", notOpenText());
        return false;
    }
    char* error = nullptr;
    if (sqlite3_exec(db, sql, callback, argument, &error) == SQLITE_OK) return true;
    logerror("SQL error: %s", error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return false;
}

bool S3CacheManager::executePrepared(const char* sql, const Binder& binder)
{
    Statement stmt;
    if (!db || stmt.prepare(db, sql) != SQLITE_OK) {
        logerror("Prepare failed:  %s", db ? sqlite3_errmsg(db) : notOpenText());
        return false;
    }
    if (binder) binder(stmt.get());
    return sqlite3_step(stmt.get()) == SQLITE_DONE;
}

bool S3CacheManager::queryRows(const char* sql, const Binder& binder, const RowReader& reader)
{
    Statement stmt;
    if (!db || stmt.prepare(db, sql) != SQLITE_OK) {
        logerror("Prepare failed:  %s", db ? sqlite3_errmsg(db) : notOpenText());
        return false;
    }
    if (binder) binder(stmt.get());
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) reader(stmt.get());
    return rc == SQLITE_DONE;
}

bool S3CacheManager::beginTransaction()
{
    // Without the transaction the statements would each commit on their own,
    // and a failure in the middle could not be undone.
    return db && sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool S3CacheManager::commitTransaction()
{
    // A failed COMMIT (a lock held by another connection, a full disk) can
    // leave the transaction open; roll it back so the next write starts clean
    // and the table stays as it was.
    char* error = nullptr;
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, &error) == SQLITE_OK) return true;
    logerror("SQL error: %s", error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    rollbackTransaction();
    return false;
}

void S3CacheManager::rollbackTransaction()
{
    if (db) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

void S3CacheManager::invalidateQueryCache()
{
    queryCache.clear();
    ++writeGeneration;
}

bool S3CacheManager::writeBatch(const char* sql, size_t count,
                                const std::function<void(sqlite3_stmt*, size_t)>& bindItem)
{
    if (count == 0) return true;
    if (!beginTransaction()) {
        // Same report as the first statement would give on a closed index.
        if (!db) logerror("Prepare failed:  %s", notOpenText());
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!executePrepared(sql, [&](sqlite3_stmt* stmt) { bindItem(stmt, i); })) {
            rollbackTransaction();
            return false;
        }
    }
    return commitTransaction();
}

std::chrono::steady_clock::time_point S3CacheManager::now() const
{
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
}

bool S3CacheManager::existsObject(const std::string& prefix)
{
    if (prefix.empty()) return true;

    std::shared_lock<std::shared_mutex> lock(rwLock);
    const std::string bound = prefixUpperBound(prefix);
    Statement stmt;
    if (!db || stmt.prepare(db, bound.empty() ? kExistsPrefix : kExistsRange) != SQLITE_OK) {
        logerror("existsObject prepare failed: %s", db ? sqlite3_errmsg(db) : notOpenText());
        return false;
    }
    bindPrefixQuery(stmt.get(), prefix, bound);
    return sqlite3_step(stmt.get()) == SQLITE_ROW;
}

std::vector<ObjectInfo> S3CacheManager::getAllObjects(bool includeDeleted)
{
    std::shared_lock<std::shared_mutex> lock(rwLock);
    std::vector<ObjectInfo> objects;
    bool ok = queryRows(includeDeleted ? kSelectAll : kSelectPresent, nullptr,
                        [&](sqlite3_stmt* stmt) { objects.push_back(readObjectRow(stmt)); });
    if (!ok) objects.clear();
    return objects;
}

ListResult S3CacheManager::listObjects(const std::string& prefix, const std::string& delimiter, bool includeDeleted)
{
    if (!includeDeleted) return *folderListing(prefix, delimiter);
    ListResult result;
    std::shared_lock<std::shared_mutex> lock(rwLock);
    readFolderLevel(prefix, delimiter, true, result);
    return result;
}

S3CacheManager::SharedListing S3CacheManager::folderListing(const std::string& prefix, const std::string& delimiter)
{
    const std::string cacheKey = prefix + "|" + delimiter;
    {
        const auto lookedUpAt = now();
        std::shared_lock<std::shared_mutex> lock(rwLock);
        auto found = queryCache.find(cacheKey);
        if (found != queryCache.end() && lookedUpAt < found->second.expiresAt) return found->second.listing;
    }

    auto result = std::make_shared<ListResult>();
    uint64_t queriedGeneration;
    {
        std::shared_lock<std::shared_mutex> lock(rwLock);
        queriedGeneration = writeGeneration;
        readFolderLevel(prefix, delimiter, false, *result);
    }

    SharedListing listing = std::move(result);
    {
        const auto storedAt = now();
        std::unique_lock<std::shared_mutex> lock(rwLock);
        // A write between the query and here emptied the cache; what was read
        // before it must not be served for the next minute.
        if (writeGeneration == queriedGeneration) {
            QueryCacheEntry& entry = queryCache[cacheKey];
            entry.listing = listing;
            entry.expiresAt = storedAt + kQueryCacheLifetime;
        }
    }
    return listing;
}

bool S3CacheManager::readFolderLevel(const std::string& prefix, const std::string& delimiter, bool includeDeleted,
                                     ListResult& result)
{
    std::vector<WalkStatements>& pool = walkStatements[includeDeleted ? 1 : 0];
    WalkStatements walk;
    {
        std::lock_guard<std::mutex> guard(walkStatementsMutex);
        if (!pool.empty()) {
            walk = std::move(pool.back());
            pool.pop_back();
        }
    }
    // Kept between listings: preparing costs about as much as reading a day
    // folder.
    if (!walk.statements[0] && !prepareWalk(walk, includeDeleted)) return false;
    // Grown in the walk's own lists, which keep their room from listing to
    // listing, then moved into lists of the exact size: no reallocation
    // while a folder is read, and nothing spare kept in the cache.
    const bool ok = walkFolderLevel(walk.statements, prefix, delimiter, walk.scratch);
    moveExactly(walk.scratch.objects, result.objects);
    moveExactly(walk.scratch.subDirs, result.subDirs);
    // Reset ends the read transaction, which would otherwise hold back
    // checkpoints of the write-ahead log.
    for (sqlite3_stmt* stmt : walk.statements) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    std::lock_guard<std::mutex> guard(walkStatementsMutex);
    pool.push_back(std::move(walk));
    return ok;
}

bool S3CacheManager::prepareWalk(WalkStatements& walk, bool includeDeleted)
{
    if (!db) {
        logerror("Prepare failed:  %s", notOpenText());
        return false;
    }
    const char* const sql = includeDeleted ? kWalkAll : kWalkPresent;
    bool ownConnection = false;
    {
        std::lock_guard<std::mutex> guard(walkStatementsMutex);
        ownConnection = listingConnections < kMaxListingConnections;
        if (ownConnection) ++listingConnections;
    }
    if (ownConnection) {
        if (openListingConnection(walk, sql)) return true;
        std::lock_guard<std::mutex> guard(walkStatementsMutex);
        --listingConnections;
    }
    // Many listings at once, or no connection of its own: the shared
    // connection serves.
    for (sqlite3_stmt*& stmt : walk.statements) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            logerror("Prepare failed:  %s", sqlite3_errmsg(db));
            walk.finalize();
            return false;
        }
    }
    return true;
}

bool S3CacheManager::openListingConnection(WalkStatements& walk, const char* sql)
{
    // It sees what the shared connection committed: writes hold the lock
    // exclusively until their transaction ends.
    if (sqlite3_open_v2(dbPath.c_str(), &walk.reader, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        logwarn("S3CacheManager: listing connection not opened: %s",
                walk.reader ? sqlite3_errmsg(walk.reader) : "out of memory");
        walk.finalize();
        return false;
    }
    sqlite3_busy_timeout(walk.reader, options.busyTimeoutMs);
    sqlite3_exec(walk.reader, kCacheSize, nullptr, nullptr, nullptr);
    for (sqlite3_stmt*& stmt : walk.statements) {
        if (sqlite3_prepare_v3(walk.reader, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
            logwarn("S3CacheManager: listing connection not prepared: %s", sqlite3_errmsg(walk.reader));
            walk.finalize();
            return false;
        }
    }
    return true;
}

void S3CacheManager::WalkStatements::finalize()
{
    for (sqlite3_stmt*& stmt : statements) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    sqlite3_close(reader);
    reader = nullptr;
}

bool S3CacheManager::updateCache(const std::vector<ObjectInfo>& objects)
{
    std::unique_lock<std::shared_mutex> lock(rwLock);
    invalidateQueryCache();
    if (trackingWrites) {
        for (const ObjectInfo& object : objects) trackedWrites.insert(object.key);
    }
    return writeBatch(kUpsert, objects.size(), [&](sqlite3_stmt* stmt, size_t i) {
        bindText(stmt, 1, objects[i].key);
        sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(objects[i].size));
    });
}

bool S3CacheManager::markDeleted(const std::string& key)
{
    std::unique_lock<std::shared_mutex> lock(rwLock);
    invalidateQueryCache();
    return executePrepared(kMarkDeleted, [&](sqlite3_stmt* stmt) { bindText(stmt, 1, key); });
}

bool S3CacheManager::markDeleted(const std::vector<std::string>& keys)
{
    if (keys.empty()) return true;

    std::unique_lock<std::shared_mutex> lock(rwLock);
    invalidateQueryCache();
    return writeBatch(kMarkDeleted, keys.size(), [&](sqlite3_stmt* stmt, size_t i) { bindText(stmt, 1, keys[i]); });
}

bool S3CacheManager::refreshCache(const std::vector<ObjectInfo>& listing, std::vector<ObjectInfo>& written)
{
    return refreshCache(listing, written, std::unordered_set<std::string>());
}

bool S3CacheManager::refreshCache(const std::vector<ObjectInfo>& listing, std::vector<ObjectInfo>& written,
                                  const std::unordered_set<std::string>& keep)
{
    std::unique_lock<std::shared_mutex> lock(rwLock);
    invalidateQueryCache();

    // Rows written since the listing began survive like the caller's keys.
    std::unordered_set<std::string> trackedKeys;
    trackedKeys.swap(trackedWrites);
    trackingWrites = false;
    const std::unordered_set<std::string>* keepKeys = &keep;
    std::unordered_set<std::string> allKept;
    if (!trackedKeys.empty()) {
        allKept = keep;
        allKept.insert(trackedKeys.begin(), trackedKeys.end());
        keepKeys = &allKept;
    }

    if (!beginTransaction()) {
        if (!db) logerror("Prepare failed:  %s", notOpenText());
        return false;
    }

    // Rows the storage removed stay out even when the listing still has them.
    // Without the full set they would come back as present, so a failed read
    // fails the refresh.
    std::unordered_set<std::string> deletedKeys;
    if (!queryRows(kSelectDeletedKeys, nullptr,
                   [&](sqlite3_stmt* stmt) { deletedKeys.insert(columnText(stmt, 0)); })) {
        rollbackTransaction();
        return false;
    }

    // One statement per text, reset between rows: a listing of a million
    // keys would otherwise compile the same SQL a million times.
    std::vector<ObjectInfo> kept;
    std::unordered_set<std::string> keptKeys;
    if (!keepKeys->empty()) {
        Statement select;
        if (select.prepare(db, kSelectPresentSize) != SQLITE_OK) {
            logerror("Prepare failed:  %s", sqlite3_errmsg(db));
            rollbackTransaction();
            return false;
        }
        for (const std::string& key : *keepKeys) {
            sqlite3_reset(select.get());
            bindText(select.get(), 1, key);
            int rc;
            while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
                kept.push_back(ObjectInfo{key, static_cast<uint64_t>(sqlite3_column_int64(select.get(), 0))});
                keptKeys.insert(key);
            }
            if (rc != SQLITE_DONE) {
                rollbackTransaction();
                return false;
            }
        }
        std::sort(kept.begin(), kept.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });
    }

    if (!executePrepared(kDeleteAll, nullptr)) {
        rollbackTransaction();
        return false;
    }

    Statement insert;
    if (insert.prepare(db, kInsert) != SQLITE_OK) {
        logerror("Prepare failed:  %s", sqlite3_errmsg(db));
        rollbackTransaction();
        return false;
    }
    auto insertRow = [&](const ObjectInfo& object) {
        sqlite3_reset(insert.get());
        bindText(insert.get(), 1, object.key);
        sqlite3_bind_int64(insert.get(), 2, static_cast<sqlite3_int64>(object.size));
        return sqlite3_step(insert.get()) == SQLITE_DONE;
    };

    std::vector<ObjectInfo> rows;
    rows.reserve(listing.size() + kept.size());
    for (const ObjectInfo& object : listing) {
        if (deletedKeys.count(object.key) || keptKeys.count(object.key)) continue;
        if (!insertRow(object)) {
            rollbackTransaction();
            return false;
        }
        rows.push_back(object);
    }
    for (const ObjectInfo& object : kept) {
        if (!insertRow(object)) {
            rollbackTransaction();
            return false;
        }
        rows.push_back(object);
    }

    if (!commitTransaction()) return false;
    written = std::move(rows);
    return true;
}

void S3CacheManager::trackWrites(bool on)
{
    std::unique_lock<std::shared_mutex> lock(rwLock);
    trackingWrites = on;
    trackedWrites.clear();
}

bool S3CacheManager::presentSize(uint64_t& sum)
{
    std::shared_lock<std::shared_mutex> lock(rwLock);
    uint64_t total = 0;
    if (!queryRows(kSumPresent, nullptr,
                   [&](sqlite3_stmt* stmt) { total = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)); })) {
        return false;
    }
    sum = total;
    return true;
}

bool S3CacheManager::presentSize(const std::string& key, uint64_t& size)
{
    std::shared_lock<std::shared_mutex> lock(rwLock);
    bool found = false;
    if (!queryRows(kSelectPresentSize, [&](sqlite3_stmt* stmt) { bindText(stmt, 1, key); },
                   [&](sqlite3_stmt* stmt) {
                       size = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
                       found = true;
                   })) {
        return false;
    }
    return found;
}
