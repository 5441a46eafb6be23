#include "UploadList.h"

#include "DurableFiles.h"

#include "Base/File.h"
#include "Base/JsonValue.h"
#include "Base/PrintLog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <set>

using namespace Public::Base;

std::mutex gUploadFileMutex;

namespace {

// What identifies one version of a list file: a file we did not write (a
// test, an older process, an operator) is read again.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeNs = 0;

    bool operator==(const FileStamp& other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
               mtimeNs == other.mtimeNs;
    }
};

FileStamp stampOf(const std::string& path)
{
    FileStamp stamp;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

// One list as this process knows it. Changes are made here first; a save
// writes the whole list as it stands, so every change made while the
// previous save ran goes out with the next one.
struct ListState {
    JsonValue list = JsonValue(JsonValue::arrayValue);
    std::set<std::string> paths;
    // The file as last read or written; unknown until read once.
    bool known = false;
    FileStamp stamp;
    // Changes made, the last change a finished save covered, and the last
    // one a successful save covered.
    uint64_t changed = 0;
    uint64_t attempted = 0;
    uint64_t saved = 0;
    bool saving = false;
};

// gUploadFileMutex held.
std::map<std::string, ListState>& lists()
{
    static std::map<std::string, ListState> known;
    return known;
}

std::condition_variable& savedSignal()
{
    static std::condition_variable signal;
    return signal;
}

std::string stringMember(const JsonValue& element, const char* key, bool& ok)
{
    const JsonValue member = element[key];
    if (!member.isString()) {
        ok = false;
        return std::string();
    }
    return member->toString();
}

// The "localPath" of an element; empty for elements that have none.
std::string localPathOf(const JsonValue& element)
{
    if (!element.isObject()) return std::string();
    bool ok = true;
    return stringMember(element, "localPath", ok);
}

// The list in the file. A missing file is an empty list; an unreadable one
// is moved aside (so that it neither blocks every later write nor gets
// overwritten) and counts as empty too.
JsonValue readListFile(const std::string& listPath)
{
    JsonValue list(JsonValue::arrayValue);
    if (!File::access(listPath)) return list;

    JsonValue read;
    if (!read.readFile(listPath) && read.isArray()) return read;

    const std::string aside = listPath + ".corrupt";
    if (File::rename(listPath, aside)) {
        logerror("upload list %s unreadable, moved to %s", listPath, aside);
    } else {
        logerror("upload list %s unreadable and cannot be moved to %s", listPath, aside);
    }
    return list;
}

void rememberPaths(ListState& state)
{
    state.paths.clear();
    for (const JsonValue& element : state.list.array()) {
        const std::string path = localPathOf(element);
        if (!path.empty()) state.paths.insert(path);
    }
}

// The list's state, read from the file when it is not known yet or the file
// changed behind our back. gUploadFileMutex held. While a save runs the file
// is ours and the state is ahead of it.
ListState& current(const std::string& listPath)
{
    ListState& state = lists()[listPath];
    if (state.saving) return state;
    if (state.known && stampOf(listPath) == state.stamp) return state;
    // Changes that never reached the file are kept over a list that merely
    // vanished; any other file replaces them.
    const bool unsaved = state.known && state.saved < state.changed;
    if (!(unsaved && !File::access(listPath))) {
        state.list = readListFile(listPath);
        rememberPaths(state);
    }
    state.known = true;
    state.stamp = stampOf(listPath);
    return state;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Replaces the file by text: a synced temporary file renamed over it, so
// readers see the old list or the new one whole. No lock held; one save of
// a list at a time.
bool writeListFile(const std::string& listPath, const std::string& text)
{
    const std::string temp = listPath + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        logerror("upload list %s cannot be written", listPath);
        return false;
    }
    bool ok = writeAll(fd, text.data(), text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), listPath.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        logerror("upload list %s cannot be written", listPath);
        return false;
    }

    // The rename itself is durable only once the folder is synced.
    DurableFiles::syncFolderOf(listPath);
    return true;
}

// Waits until change `change` of the list is on disk, saving the list
// itself when no other thread is. True when a save that covered the change
// succeeded.
bool waitSaved(std::unique_lock<std::mutex>& lock, const std::string& listPath, uint64_t change)
{
    for (;;) {
        ListState& state = lists()[listPath];
        if (state.attempted >= change) return state.saved >= change;
        if (state.saving) {
            savedSignal().wait(lock);
            continue;
        }
        state.saving = true;
        const uint64_t covers = state.changed;
        const SharedBuffer written = state.list.toStyledString(JsonValue::WriteStyle_Fast);
        const std::string text(written.buf() ? written.buf() : "", written.size());
        lock.unlock();
        const bool ok = writeListFile(listPath, text);
        const FileStamp stamp = stampOf(listPath);
        lock.lock();
        ListState& after = lists()[listPath];
        after.saving = false;
        after.attempted = covers;
        if (ok) {
            after.saved = covers;
            after.stamp = stamp;
        }
        savedSignal().notify_all();
    }
}

JsonValue lengthValue(uint64_t length) { return JsonValue(std::to_string(length)); }

JsonValue makeEntry(const UploadListEntry& entry)
{
    JsonValue::Object members;
    members["bucket"] = JsonValue(entry.bucket);
    members["localPath"] = JsonValue(entry.localPath);
    members["cloudPath"] = JsonValue(entry.cloudPath);
    if (entry.length != UploadListEntry::kUnknownLength) members["length"] = lengthValue(entry.length);
    return JsonValue(members);
}

// The "length" of an element: decimal digits, in a string or as a number;
// anything else (or none) is unknown.
uint64_t elementLength(const JsonValue& element)
{
    const JsonValue member = element["length"];
    if (!member.isString() && !member.isIntegral()) return UploadListEntry::kUnknownLength;
    const std::string text = member->toString();
    if (text.empty() || text.size() > 19) return UploadListEntry::kUnknownLength;
    uint64_t length = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return UploadListEntry::kUnknownLength;
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return length;
}

}  // namespace

namespace UploadList {

bool add(const std::string& listPath, const UploadListEntry& entry, bool* added)
{
    if (added) *added = false;
    std::unique_lock<std::mutex> lock(gUploadFileMutex);
    ListState& state = current(listPath);
    if (state.paths.count(entry.localPath) != 0) {
        loginfo("comp: %s %s", entry.localPath, entry.localPath);
        bool lengthChanged = false;
        if (entry.length != UploadListEntry::kUnknownLength) {
            for (JsonValue& element : state.list.array()) {
                if (localPathOf(element) != entry.localPath || elementLength(element) == entry.length) continue;
                element["length"] = lengthValue(entry.length);
                lengthChanged = true;
            }
        }
        // Listed already, perhaps by a save still on its way.
        return waitSaved(lock, listPath, lengthChanged ? ++state.changed : state.changed);
    }
    state.list.append(makeEntry(entry));
    state.paths.insert(entry.localPath);
    const uint64_t change = ++state.changed;
    if (!waitSaved(lock, listPath, change)) return false;
    if (added) *added = true;
    return true;
}

bool remove(const std::string& listPath, const std::string& localPath)
{
    std::unique_lock<std::mutex> lock(gUploadFileMutex);
    ListState& state = current(listPath);
    if (state.paths.count(localPath) == 0) return true;
    JsonValue::Array kept;
    for (const JsonValue& element : state.list.array()) {
        if (localPathOf(element) != localPath) kept.push_back(element);
    }
    state.list = JsonValue(kept);
    state.paths.erase(localPath);
    const uint64_t change = ++state.changed;
    return waitSaved(lock, listPath, change);
}

std::vector<UploadListEntry> load(const std::string& listPath)
{
    std::vector<UploadListEntry> entries;
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    const ListState& state = current(listPath);
    for (const JsonValue& element : state.list.array()) {
        if (!element.isObject()) continue;
        bool ok = true;
        UploadListEntry entry;
        // "bucket" is informative: the queue reading the list uses its own.
        bool bucketOk = true;
        entry.bucket = stringMember(element, "bucket", bucketOk);
        entry.localPath = stringMember(element, "localPath", ok);
        entry.cloudPath = stringMember(element, "cloudPath", ok);
        entry.length = elementLength(element);
        if (ok) entries.push_back(entry);
    }
    return entries;
}

bool lengthOf(const std::string& listPath, const std::string& localPath, uint64_t& length)
{
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    const ListState& state = current(listPath);
    if (state.paths.count(localPath) == 0) return false;
    for (const JsonValue& element : state.list.array()) {
        if (localPathOf(element) != localPath) continue;
        length = elementLength(element);
        return length != UploadListEntry::kUnknownLength;
    }
    return false;
}

void track(const std::string& listPath)
{
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    if (lists().count(listPath) != 0 && lists()[listPath].known) return;
    current(listPath);
}

bool listed(const std::string& localPath)
{
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    for (const auto& list : lists()) {
        if (list.second.paths.count(localPath) != 0) return true;
    }
    return false;
}

void forgetForTest()
{
    std::unique_lock<std::mutex> lock(gUploadFileMutex);
    for (auto it = lists().begin(); it != lists().end();) {
        if (it->second.saving) {
            ++it;
        } else {
            it = lists().erase(it);
        }
    }
}

}  // namespace UploadList
