#ifndef __TALIVERDE_UPLOADLIST_H__
#define __TALIVERDE_UPLOADLIST_H__

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The upload list of a bucket: a compact JSON array of
// {"bucket","cloudPath","length","localPath"} objects in the cache folder,
// naming the files still to upload. "length" (decimal digits in a string)
// is the file's length when it was closed; lists written before it existed
// have none, and readers that do not know it pass over it. Every operation takes gUploadFileMutex, the one lock
// over the lists of all buckets, from reading the file to writing it back.
//
// The file is replaced whole: written to a temporary file beside it, synced
// and renamed over it, so a crash leaves either the old or the new list. A
// list that cannot be read (not JSON, not an array) is moved aside to
// "<list>.corrupt" and a new, empty one is started.
//
// The local paths of every list read or written by this process are also
// kept in memory, so that the cache sweep can tell in one look-up whether
// any list still names a file (also the list of a bucket whose storage does
// not exist yet).

struct UploadListEntry {
    // The length of an entry that records none.
    static constexpr uint64_t kUnknownLength = UINT64_MAX;

    std::string bucket;
    std::string localPath;
    std::string cloudPath;
    uint64_t length = kUnknownLength;
};

extern std::mutex gUploadFileMutex;

namespace UploadList {

// Adds the entry unless one of entry.localPath is listed; a listed one takes
// entry's length when that is known and differs (the file was written again
// and closed longer). False only when the list could not be written; added
// tells whether the entry is new.
bool add(const std::string& listPath, const UploadListEntry& entry, bool* added = nullptr);

// Removes every entry of localPath. False only when the list could not be
// written; a missing list, or one without that entry, is left alone.
bool remove(const std::string& listPath, const std::string& localPath);

// The entries whose "localPath" and "cloudPath" are strings, in list order (an empty list
// when the file is missing or unreadable).
std::vector<UploadListEntry> load(const std::string& listPath);

// The recorded length of localPath's entry; false when none is listed or it
// records no length.
bool lengthOf(const std::string& listPath, const std::string& localPath, uint64_t& length);

// Reads the list once into the in-memory record unless it is known already;
// a missing or unreadable list counts as empty.
void track(const std::string& listPath);

// Whether localPath is named by a list known to the in-memory record (every
// list read or written by this process, or tracked).
bool listed(const std::string& localPath);

// Forgets the in-memory record. For tests that start a new cache folder.
void forgetForTest();

}  // namespace UploadList

#endif
