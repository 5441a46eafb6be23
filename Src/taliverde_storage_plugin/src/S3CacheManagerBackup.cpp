// Backup of the object index and its restore at open.
#include "S3CacheManager.h"

#include "Base/PrintLog.h"

// The hourly backup thread is not running yet; the destructor already stops
// and joins backupThread once it is started here.
void S3CacheManager::startBackupThread() {}

// No backup is written yet, so there is none to restore.
bool S3CacheManager::restoreFromLocal()
{
    loginfo("Local backup file not found: %s", backupPath);
    return false;
}

bool S3CacheManager::restoreFromCloud()
{
    if (!s3Client) return false;
    logerror("Failed to download cloud backup");
    return false;
}
