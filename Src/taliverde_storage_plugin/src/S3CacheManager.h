#ifndef __TALIVERDE_S3CACHEMANAGER_H__
#define __TALIVERDE_S3CACHEMANAGER_H__

#include "ObjectInfo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class S3Client;

// Settings the storage leaves at their defaults; tests change them.
struct S3CacheManagerOptions {
    // Time source of the listing cache; empty means std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // How long a statement waits for a lock held by another connection to the
    // same file (two storages of one bucket share the database).
    int busyTimeoutMs = 5000;
    // Time between two backups of the index (from the start of the backup
    // thread, then from the end of the previous backup).
    std::chrono::milliseconds backupInterval = std::chrono::hours(1);
};

// The local SQLite index of one bucket's objects: key, size and a mark on
// objects the storage removed. Listings are answered from the index and kept
// for 60 seconds; every write empties that cache.
//
// One connection serves every thread: readers share the lock (SQLite runs
// serialized), writers take it exclusively so a transaction never sees a
// statement of another thread.
class S3CacheManager {
public:
    // Listings are shared, not copied, between the cache and its readers.
    typedef std::shared_ptr<const ListResult> SharedListing;

    struct QueryCacheEntry {
        SharedListing listing;
        std::chrono::steady_clock::time_point expiresAt;
    };

    // Opens (or creates) the database at dbPath. Never fails: an index that
    // cannot be opened or restored stays unavailable for the object's life,
    // and every operation then fails (existsObject("") is still true).
    S3CacheManager(const std::string& dbPath, const std::shared_ptr<S3Client>& client,
                   const std::string& bucketName,
                   const S3CacheManagerOptions& options = S3CacheManagerOptions());
    ~S3CacheManager();

    S3CacheManager(const S3CacheManager&) = delete;
    S3CacheManager& operator=(const S3CacheManager&) = delete;

    // Whether the database is open.
    bool isOpen() const;

    // True when this open created the database file or restored it from a
    // backup: its rows may be missing objects of the bucket (or hold removed
    // ones), so the owner should re-list the bucket soon. Fixed at
    // construction.
    bool isFreshIndex() const;

    // True when a present (not deleted) row's key begins with prefix; true for
    // the empty prefix without looking.
    bool existsObject(const std::string& prefix);

    // Every present row (every row with includeDeleted), in no set order.
    // Empty when the query fails.
    std::vector<ObjectInfo> getAllObjects(bool includeDeleted);

    // One folder level below prefix: keys without a delimiter after the
    // prefix are objects, the others collapse into sub-folder prefixes. An
    // empty delimiter lists every key below prefix as an object.
    //
    // A listing reads only what it returns: one seek per sub-folder and one
    // row per object directly below the prefix.
    ListResult listObjects(const std::string& prefix, const std::string& delimiter, bool includeDeleted);
    // The same listing of present rows, without a copy: the result may be the
    // one the cache holds, and it never changes.
    SharedListing folderListing(const std::string& prefix, const std::string& delimiter);

    // Writes every object as present with its size, in one transaction.
    bool updateCache(const std::vector<ObjectInfo>& objects);

    // Marks the row deleted; true also when the key has no row.
    bool markDeleted(const std::string& key);
    // The same for each key, in one transaction. An empty list is true.
    bool markDeleted(const std::vector<std::string>& keys);

    // Replaces the table with the bucket listing, less the keys marked
    // deleted; written receives the rows written (left alone on failure).
    bool refreshCache(const std::vector<ObjectInfo>& listing, std::vector<ObjectInfo>& written);
    // As above, but a present row whose key is in keep survives with its own
    // size whether the listing has the key or not (files not uploaded yet, or
    // written while the listing was taken). Kept rows follow the listing's
    // rows in written.
    bool refreshCache(const std::vector<ObjectInfo>& listing, std::vector<ObjectInfo>& written,
                      const std::unordered_set<std::string>& keep);

    // With on, starts recording the keys updateCache writes from now on; the
    // next refreshCache keeps those rows as if they were in keep (a file
    // closed while the bucket was being listed may be missing from the
    // listing) and ends the recording. Off ends it without a refresh.
    void trackWrites(bool on);

    // The sum of the sizes of the present rows; false when the query fails.
    bool presentSize(uint64_t& sum);
    // The size of key's present row; false when it has none or the query
    // fails.
    bool presentSize(const std::string& key, uint64_t& size);

private:
    typedef std::function<void(sqlite3_stmt*)> Binder;
    typedef std::function<void(sqlite3_stmt*)> RowReader;

    bool openDatabase();
    void closeDatabase();
    bool isDatabaseIntegrityOk(const std::string& path);

    bool executeSQL(const char* sql, int (*callback)(void*, int, char**, char**), void* argument);
    bool executePrepared(const char* sql, const Binder& binder);
    bool queryRows(const char* sql, const Binder& binder, const RowReader& reader);
    // One folder level into result; the caller holds the lock shared. False
    // when the query failed (result then holds the rows read before).
    bool readFolderLevel(const std::string& prefix, const std::string& delimiter, bool includeDeleted,
                         ListResult& result);

    // Transaction control on the index connection; the caller holds the lock
    // exclusively. commitTransaction rolls back when COMMIT fails.
    bool beginTransaction();
    bool commitTransaction();
    void rollbackTransaction();

    // Runs sql once per item (bindItem binds item i) in one transaction.
    bool writeBatch(const char* sql, size_t count, const std::function<void(sqlite3_stmt*, size_t)>& bindItem);
    // Empties the listing cache before a write; the caller holds the lock
    // exclusively.
    void invalidateQueryCache();

    std::chrono::steady_clock::time_point now() const;

    // Hourly backup and restore at open.
    void startBackupThread();
    void backupLoop();
    void performBackup();
    bool restoreFromLocal();
    bool restoreFromCloud();
    // Copies the file at from over the database file, after removing the
    // database's -wal and -shm.
    bool replaceDatabaseWith(const std::string& from);
    bool uploadFile(const std::string& localPath, const std::string& key);
    bool downloadFile(const std::string& key, const std::string& localPath);
    std::string cloudBackupKey() const;
    // Whether the database file (or its write-ahead log) holds any bytes.
    bool databaseHasContent() const;

    sqlite3* db = nullptr;
    mutable std::shared_mutex rwLock;  // the connection and queryCache
    std::string bucketName;
    std::shared_ptr<S3Client> s3Client;
    std::string dbPath;
    std::string backupPath;
    std::atomic<bool> stopBackup{false};
    std::mutex backupMutex;
    std::condition_variable backupCv;
    std::thread backupThread;
    bool freshIndex = false;
    std::unordered_map<std::string, QueryCacheEntry> queryCache;
    // Prepared listing statements not in use (present rows, all rows).
    // Readers list at once, so each takes its own pair, on a connection of
    // its own opened without SQLite's mutex (one thread uses it at a time,
    // so the per-call locking would be pure cost); on the shared connection
    // when too many listings run at once or such a one cannot be opened.
    struct WalkStatements {
        sqlite3* reader = nullptr;
        sqlite3_stmt* statements[2] = {nullptr, nullptr};
        ListResult scratch;
        void finalize();
    };
    // A pair for a listing: its own connection when it can be opened.
    bool prepareWalk(WalkStatements& walk, bool includeDeleted);
    // Opens walk's own connection and prepares sql twice on it; false (walk
    // left empty) when either fails.
    bool openListingConnection(WalkStatements& walk, const char* sql);
    std::mutex walkStatementsMutex;
    std::vector<WalkStatements> walkStatements[2];
    // Listing connections open (each keeps its own page cache); past a few,
    // further readers use the shared connection. Under walkStatementsMutex.
    int listingConnections = 0;
    // Counts writes, so a listing read before a write is not cached after it.
    uint64_t writeGeneration = 0;
    // Keys updateCache wrote while trackWrites is on; under the lock.
    bool trackingWrites = false;
    std::unordered_set<std::string> trackedWrites;

    S3CacheManagerOptions options;
};

#endif
