// Backup of the object index and its restore at open.
//
// The index keeps one local backup (dbPath + ".backup", a complete SQLite
// file) and a byte copy of it in the bucket. A backup is first written to a
// temporary file and only a complete one replaces the previous generation and
// is uploaded, so a failed hour never spoils the copies a restore relies on.
#include "S3CacheManager.h"
#include "s3/S3Client.h"

#include "Base/File.h"
#include "Base/PrintLog.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

const char* const kCloudKeyFolder = "db_backup/";
const char* const kCloudKeySuffix = "_cache.db.backup";
const char* const kDownloadSuffix = ".temp_cloud";
const char* const kBackupTempSuffix = ".tmp";
const char* const kSchema = "main";

// Two indexes of one bucket in the process share the database file and so
// the backup's file names; one writes and renames its copy at a time.
std::mutex& backupFilesMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Removes path; a file that is not there counts as removed.
bool removeIfPresent(const std::string& path)
{
    return std::remove(path.c_str()) == 0 || errno == ENOENT;
}

// A database's write-ahead log and shared-memory index belong to the file
// they were written for. Left beside another file of the same name, SQLite
// would replay the old log into it.
bool removeWalFiles(const std::string& databasePath)
{
    bool wal = removeIfPresent(databasePath + "-wal");
    bool shm = removeIfPresent(databasePath + "-shm");
    return wal && shm;
}

// A database file and whatever SQLite left beside it.
void removeDatabaseFile(const std::string& databasePath)
{
    removeIfPresent(databasePath);
    removeWalFiles(databasePath);
    removeIfPresent(databasePath + "-journal");
}

}  // namespace

bool S3CacheManager::databaseHasContent() const
{
    for (const std::string& path : {dbPath, dbPath + "-wal"}) {
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && info.st_size > 0) return true;
    }
    return false;
}

bool S3CacheManager::isFreshIndex() const
{
    return freshIndex;
}

std::string S3CacheManager::cloudBackupKey() const
{
    return kCloudKeyFolder + bucketName + kCloudKeySuffix;
}

void S3CacheManager::startBackupThread()
{
    backupThread = std::thread(&S3CacheManager::backupLoop, this);
}

void S3CacheManager::backupLoop()
{
    std::unique_lock<std::mutex> lock(backupMutex);
    while (!stopBackup) {
        const auto deadline = std::chrono::system_clock::now() + options.backupInterval;
        if (backupCv.wait_until(lock, deadline, [this] { return stopBackup.load(); })) break;
        lock.unlock();
        performBackup();
        lock.lock();
    }
}

void S3CacheManager::performBackup()
{
    const std::string tempPath = backupPath + kBackupTempSuffix;
    {
        // Shared: readers go on, writers wait only for the copy itself, not
        // for the upload below.
        std::shared_lock<std::shared_mutex> lock(rwLock);
        if (!db) {
            logerror("Cannot backup: database not open");
            return;
        }

        std::lock_guard<std::mutex> files(backupFilesMutex());
        // Left by a backup that was interrupted.
        removeDatabaseFile(tempPath);

        sqlite3* destination = nullptr;
        if (sqlite3_open(tempPath.c_str(), &destination) != SQLITE_OK) {
            logerror("Cannot open backup database: %s",
                     destination ? sqlite3_errmsg(destination) : sqlite3_errstr(SQLITE_NOMEM));
            sqlite3_close(destination);
            removeDatabaseFile(tempPath);
            return;
        }

        sqlite3_backup* backup = sqlite3_backup_init(destination, kSchema, db, kSchema);
        if (!backup) {
            logerror("Failed to init backup: %s", sqlite3_errmsg(destination));
            sqlite3_close(destination);
            removeDatabaseFile(tempPath);
            return;
        }
        const int rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        bool complete = rc == SQLITE_DONE;
        if (!complete) logerror("Backup step failed: %s", sqlite3_errmsg(destination));
        if (sqlite3_close(destination) != SQLITE_OK) complete = false;

        // Only a complete copy replaces the previous generation; a failed one
        // is dropped, and neither copy of the last good backup is touched.
        if (!complete) {
            removeDatabaseFile(tempPath);
            return;
        }
        if (!removeWalFiles(backupPath) || std::rename(tempPath.c_str(), backupPath.c_str()) != 0) {
            logerror("Cannot replace local backup: %s", backupPath);
            removeDatabaseFile(tempPath);
            return;
        }
        loginfo("Local backup completed: %s", backupPath);
    }

    // Sent without the index lock: the file is complete, and a later backup
    // replaces it by a rename, never in place.
    if (!s3Client) return;
    const std::string key = cloudBackupKey();
    if (uploadFile(backupPath, key)) {
        loginfo("Cloud backup uploaded: %s", key);
    } else {
        logerror("Failed to upload cloud backup");
    }
}

bool S3CacheManager::uploadFile(const std::string& localPath, const std::string& key)
{
    if (!Public::Base::File::access(localPath, Public::Base::File::AccessMode_Read)) {
        logerror("Unable to open file: :%s", localPath);
        return false;
    }
    S3Outcome<S3Empty> outcome = s3Client->putObjectFromFile(bucketName, key, localPath);
    if (!outcome.ok) logerror("Upload failed...%s", outcome.error.message);
    return outcome.ok;
}

bool S3CacheManager::downloadFile(const std::string& key, const std::string& localPath)
{
    // The client creates the file only once the store answered with success,
    // and removes it again when the transfer breaks off: a partial copy is
    // never left to pass for the object.
    S3Outcome<uint64_t> outcome = s3Client->getObjectToFile(bucketName, key, localPath);
    if (outcome.ok) return true;
    if (outcome.error.kind == S3ErrorKind::Local) {
        logerror("Unable to create local file:%s", localPath);
    } else {
        logerror("Download failed...%s", outcome.error.message);
    }
    return false;
}

bool S3CacheManager::replaceDatabaseWith(const std::string& from)
{
    // The damaged database's log would otherwise be replayed into the
    // restored file at the next open.
    if (!removeWalFiles(dbPath)) return false;
    return Public::Base::File::copy(from, dbPath);
}

bool S3CacheManager::restoreFromLocal()
{
    if (!Public::Base::File::access(backupPath, Public::Base::File::AccessMode_Read)) {
        loginfo("Local backup file not found: %s", backupPath);
        return false;
    }
    if (!isDatabaseIntegrityOk(backupPath)) {
        logerror("Local backup file is corrupted: %s", backupPath);
        return false;
    }
    if (!replaceDatabaseWith(backupPath)) {
        logerror("Failed to open files for local restore");
        return false;
    }
    loginfo("Restored from local backup: %s", backupPath);
    freshIndex = true;
    return true;
}

bool S3CacheManager::restoreFromCloud()
{
    if (!s3Client) return false;

    const std::string downloadPath = dbPath + kDownloadSuffix;
    const std::string key = cloudBackupKey();
    if (!downloadFile(key, downloadPath)) {
        removeDatabaseFile(downloadPath);
        logerror("Failed to download cloud backup");
        return false;
    }
    if (!isDatabaseIntegrityOk(downloadPath)) {
        logerror("Cloud backup file is corrupted");
        removeDatabaseFile(downloadPath);
        return false;
    }
    const bool copied = replaceDatabaseWith(downloadPath);
    removeDatabaseFile(downloadPath);
    if (!copied) {
        logerror("Failed to copy cloud backup to target");
        return false;
    }

    // The local backup follows the restored file. A damaged one would only
    // fail the next restore, and the next hourly backup rewrites it anyway.
    removeWalFiles(backupPath);
    Public::Base::File::copy(dbPath, backupPath);

    loginfo("Restored from cloud backup: %s", key);
    freshIndex = true;
    return true;
}
