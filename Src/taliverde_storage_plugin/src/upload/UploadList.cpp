#include "UploadList.h"

#include "Base/File.h"
#include "Base/JsonValue.h"
#include "Base/PrintLog.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

using namespace Public::Base;

std::mutex gUploadFileMutex;

namespace {

// The local paths each known list names, as last read or written;
// gUploadFileMutex held.
std::map<std::string, std::set<std::string>>& knownLists()
{
    static std::map<std::string, std::set<std::string>> lists;
    return lists;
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

// The list in the file, gUploadFileMutex held. A missing file is an empty
// list; an unreadable one is moved aside (so that it neither blocks every
// later write nor gets overwritten) and counts as empty too.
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

// Takes the paths of the list as the list's record; gUploadFileMutex held.
void remember(const std::string& listPath, const JsonValue& list)
{
    std::set<std::string>& paths = knownLists()[listPath];
    paths.clear();
    for (const JsonValue& element : list.array()) {
        const std::string path = localPathOf(element);
        if (!path.empty()) paths.insert(path);
    }
}

JsonValue readList(const std::string& listPath)
{
    JsonValue list = readListFile(listPath);
    remember(listPath, list);
    return list;
}

// Replaces the file by the list, gUploadFileMutex held: a synced temporary
// file renamed over it, so readers see the old list or the new one whole.
bool writeList(const std::string& listPath, const JsonValue& list)
{
    const SharedBuffer text = list.toStyledString(JsonValue::WriteStyle_Fast);
    const std::string temp = listPath + ".tmp";

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        logerror("upload list %s cannot be written", listPath);
        return false;
    }
    bool ok = writeAll(fd, text.buf() ? text.buf() : "", text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), listPath.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        logerror("upload list %s cannot be written", listPath);
        return false;
    }

    // The rename itself is durable only once the folder is synced.
    const size_t slash = listPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : listPath.substr(0, slash));
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    remember(listPath, list);
    return true;
}

JsonValue makeEntry(const UploadListEntry& entry)
{
    JsonValue::Object members;
    members["bucket"] = JsonValue(entry.bucket);
    members["localPath"] = JsonValue(entry.localPath);
    members["cloudPath"] = JsonValue(entry.cloudPath);
    return JsonValue(members);
}

// Elements of list without those of localPath; removed tells whether any went.
JsonValue without(const JsonValue& list, const std::string& localPath, bool& removed)
{
    JsonValue::Array kept;
    removed = false;
    for (const JsonValue& element : list.array()) {
        if (localPathOf(element) == localPath) {
            removed = true;
            continue;
        }
        kept.push_back(element);
    }
    return JsonValue(kept);
}

bool contains(const JsonValue& list, const std::string& localPath)
{
    for (const JsonValue& element : list.array()) {
        const std::string found = localPathOf(element);
        if (found == localPath) {
            loginfo("comp: %s %s", found, localPath);
            return true;
        }
    }
    return false;
}

}  // namespace

namespace UploadList {

bool add(const std::string& listPath, const UploadListEntry& entry, bool* added)
{
    if (added) *added = false;
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    JsonValue list = readList(listPath);
    if (contains(list, entry.localPath)) return true;
    list.append(makeEntry(entry));
    if (!writeList(listPath, list)) return false;
    if (added) *added = true;
    return true;
}

bool remove(const std::string& listPath, const std::string& localPath)
{
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    if (!File::access(listPath)) {
        knownLists().erase(listPath);
        return true;
    }
    bool removed = false;
    const JsonValue list = without(readList(listPath), localPath, removed);
    if (!removed) return true;
    return writeList(listPath, list);
}

std::vector<UploadListEntry> load(const std::string& listPath)
{
    std::vector<UploadListEntry> entries;
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    const JsonValue list = readList(listPath);
    for (const JsonValue& element : list.array()) {
        if (!element.isObject()) continue;
        bool ok = true;
        UploadListEntry entry;
        // "bucket" is informative: the queue reading the list uses its own.
        bool bucketOk = true;
        entry.bucket = stringMember(element, "bucket", bucketOk);
        entry.localPath = stringMember(element, "localPath", ok);
        entry.cloudPath = stringMember(element, "cloudPath", ok);
        if (ok) entries.push_back(entry);
    }
    return entries;
}

void track(const std::string& listPath)
{
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    if (knownLists().count(listPath) != 0) return;
    readList(listPath);
}

bool listed(const std::string& localPath)
{
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    for (const auto& list : knownLists()) {
        if (list.second.count(localPath) != 0) return true;
    }
    return false;
}

void forgetForTest()
{
    std::lock_guard<std::mutex> lock(gUploadFileMutex);
    knownLists().clear();
}

}  // namespace UploadList
