// The storage plug-in's upload-list reader: whatever file it finds, adding
// an entry and removing it again leaves the entries it reads as they were,
// with the new one last in between (or the listed one of its path taking its
// length); an unreadable list is moved aside and counts as empty.
// fuzz-link: taliverde_storage_core
#include "UploadList.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "FuzzCheck.h"

#include <cstdlib>
#include <unistd.h>

using namespace Public::Base;

namespace {

bool sameEntries(const std::vector<UploadListEntry>& a, const std::vector<UploadListEntry>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].bucket != b[i].bucket || a[i].localPath != b[i].localPath || a[i].cloudPath != b[i].cloudPath ||
            a[i].length != b[i].length) {
            return false;
        }
    }
    return true;
}

// A folder of this process on a memory file system: the lists are written
// and synced on every run.
const std::string& listFolder()
{
    static const std::string folder = [] {
        char name[] = "/dev/shm/qk-fuzz-uploadlist-XXXXXX";
        const char* made = ::mkdtemp(name);
        if (made == nullptr) std::abort();
        setprintloglevel(LOG_Level_FATAL);
        return std::string(made);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = listFolder() + "/bucket_upload.json";
    File::remove(path + ".corrupt");
    if (!File::save(path, SharedBuffer(fuzzText(data, size)))) std::abort();

    const std::vector<UploadListEntry> before = UploadList::load(path);
    UploadListEntry entry;
    entry.bucket = "bucket";
    entry.localPath = "/cache/fuzz-new-entry.mkv";
    entry.cloudPath = "cloud/fuzz-new-entry.mkv";
    entry.length = 1234;
    bool added = false;
    FUZZ_CHECK(UploadList::add(path, entry, &added), "the list cannot be written");
    std::vector<UploadListEntry> expected = before;
    if (added) expected.push_back(entry);
    // An entry listed already takes the new length.
    for (UploadListEntry& listed : expected) {
        if (listed.localPath == entry.localPath) listed.length = entry.length;
    }
    FUZZ_CHECK(sameEntries(UploadList::load(path), expected), "adding an entry changed the others");
    FUZZ_CHECK(UploadList::listed(entry.localPath), "an entry added is not listed");

    FUZZ_CHECK(UploadList::remove(path, entry.localPath), "the list cannot be written");
    expected.clear();
    for (const UploadListEntry& kept : before) {
        if (kept.localPath != entry.localPath) expected.push_back(kept);
    }
    FUZZ_CHECK(sameEntries(UploadList::load(path), expected), "removing an entry changed the others");
    FUZZ_CHECK(!UploadList::listed(entry.localPath), "an entry removed is still listed");
    return 0;
}
