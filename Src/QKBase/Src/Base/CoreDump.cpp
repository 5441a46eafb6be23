/*
 * Builds dump file names and looks after the "*.core" files of a record folder: it lists them,
 * trims them to a maximum count or deletes them, and reads or removes the file of recorded times
 * beside them. Folder arguments pass through getRecordPath, so an empty path and "./" mean the
 * same place. The save path and prefix stored by audoCoreDump are used later, when a name is
 * built, so they have to be set first.
 */
#include "Base/CoreDump.h"
#include "Base/File.h"
#include "Base/FileFind.h"
#include "Base/FileInfo.h"
#include "Base/PrintLog.h"
#include "Base/Process.h"
#include "Base/StringEx.h"
#include "Base/Value.h"
#include "CoreDumpSeam.h"
#include "FileLines.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace Public {
namespace Base {

namespace {

// Written by audoCoreDump and read by getDumpFileNameAndWriteRecord, with no lock between them.
std::string dumpSavePath;
std::string dumpPrevSuffix;
CoreDump::DumpProc writeDmpStartCallback;
CoreDump::DumpProc writeDmpFinishCallback;

std::atomic<CoreDumpSeam::CurrentTimeSource> gTimeSource{nullptr};
std::atomic<CoreDumpSeam::ProcessIdSource> gPidSource{nullptr};

const char* const kRecordFileName = "/.coredump_record.dat";
const char* const kCorePattern = "*.core";
const char* const kRecordTimePattern = "yyyy-MM-dd HH:mm:ss";

Time currentTime()
{
    // Loaded once into a local, so the null test and the call see the same pointer even if a test
    // swaps the source in between.
    CoreDumpSeam::CurrentTimeSource source = gTimeSource.load();
    return source != nullptr ? source() : Time::getCurrentTime();
}

int currentProcessId()
{
    CoreDumpSeam::ProcessIdSource source = gPidSource.load();
    return source != nullptr ? source() : Process::getProcessId();
}

// Full paths of the "*.core" files of the record folder, in listing order.
std::vector<std::string> findCoreFiles(const std::string& path)
{
    // The full list is gathered before callers delete anything, so the folder does not change
    // while it is being walked.
    std::vector<std::string> found;
    FileFind finder(getRecordPath(path) + "/" + kCorePattern);
    while (std::shared_ptr<FileFind::FileFindInfo> info = finder.find()) found.push_back(info->getFilePath());
    return found;
}

}  // namespace

void CoreDump::registerDumpCallback(const DumpProc& start, const DumpProc& finish)
{
    writeDmpStartCallback = start;
    writeDmpFinishCallback = finish;
}

void CoreDump::createCoreDump() {}

void CoreDump::cleanAudoCoreDump() {}

void initAutoDump() {}

void uninitAutoDump() {}

void CoreDump::audoCoreDump(const std::string& savePath, const std::string& prefix)
{
    dumpSavePath = savePath;
    dumpPrevSuffix = prefix;
    initAutoDump();
    // Leaves at most 50 core files. The folder is the default one that "./" stands for, whatever
    // savePath says.
    cleanCoreDumpReocrdByTimeout(15, 50, "./");
}

std::string getRecordPath(const std::string& path)
{
    if (path.empty() || path == "./") return File::getExcutableFileFullPath();
    return path;
}

std::string getRecordFile(const std::string& path)
{
    // The file name constant begins with a slash, so the folder is expected without a trailing
    // one.
    return getRecordPath(path) + kRecordFileName;
}

// Builds the path of a dump and makes sure its folder exists; neither the dump nor a record is
// written here. With folder /d, prefix app and process id 77 the result is /d/app_, the time, then
// _77.dmp.
std::string getDumpFileNameAndWriteRecord()
{
    const Time now = currentTime();
    const int pid = currentProcessId();
    const std::string folder = getRecordPath(dumpSavePath);
    const std::string timeText = now.format("yyyyMMdd_HHmmss");

    char name[255];
    std::vector<Value> values;
    // The values must be pushed in the order of the format's fields. Without a prefix, both the
    // field and its underscore are left out.
    if (!dumpPrevSuffix.empty()) {
        processValues(values, folder, dumpPrevSuffix, timeText, pid);
        StringEx::_snprintf_x(name, sizeof(name), "%s/%s_%s_%d.dmp", values);
    } else {
        processValues(values, folder, timeText, pid);
        StringEx::_snprintf_x(name, sizeof(name), "%s/%s_%d.dmp", values);
    }

    if (!File::access(folder, File::AccessMode_Exist)) File::makeDirectory(folder);
    return name;
}

bool CoreDump::cleanAndSyncReocrd(const std::string& path)
{
    File::remove(getRecordFile(path));
    return true;
}

bool CoreDump::getCoreDumpRecord(std::list<Time>& times, const std::string& path)
{
    // Without a record file the list stays as it was.
    forEachFileLine(getRecordFile(path), [&times](const char* line) {
        Time when = currentTime();
        when.parse(line, kRecordTimePattern);
        // Appended in file order, after whatever the caller's list already held.
        times.push_back(when);
        return true;
    });
    return true;
}

// Removes the files with the oldest ctime until maxCount are left; age alone never removes a file,
// as the timeout is ignored.
bool CoreDump::cleanCoreDumpReocrdByTimeout(uint32_t /*timeout*/, uint32_t maxCount, const std::string& path)
{
    std::vector<WinCoreDumpFileInfo> files;
    for (const std::string& corePath : findCoreFiles(path)) {
        FileInfo info;
        if (!File::stat(corePath, info)) continue;  // gone meanwhile
        WinCoreDumpFileInfo entry;
        entry.ctime = static_cast<uint64_t>(info.ctime);
        entry.path = corePath;
        files.push_back(entry);
    }
    // Oldest first; the stable sort keeps files with equal times in listing order.
    std::stable_sort(files.begin(), files.end(), [](const WinCoreDumpFileInfo& a, const WinCoreDumpFileInfo& b) {
        return a.ctime < b.ctime;
    });

    size_t kept = files.size();
    // With 53 files and maxCount 50, indexes 0 to 2 are removed. A maxCount of 0 removes all
    // files, and one at or above the file count removes none. The count drops even if a removal
    // fails, so the loop always ends.
    for (size_t i = 0; kept > maxCount; ++i, --kept) File::remove(files[i].path);
    return true;
}

bool CoreDump::cleanCoreDumpReocrd(const std::string& path)
{
    cleanAndSyncReocrd(path);
    for (const std::string& corePath : findCoreFiles(path)) File::remove(corePath);
    return true;
}

bool CoreDump::getCoreDumpFileList(std::list<std::string>& files, const std::string& path)
{
    // Adds to the caller's list without clearing it.
    for (const std::string& corePath : findCoreFiles(path)) files.push_back(corePath);
    return true;
}

namespace CoreDumpSeam {

void setCurrentTimeSource(CurrentTimeSource source)
{
    gTimeSource.store(source);
}

void setProcessIdSource(ProcessIdSource source)
{
    gPidSource.store(source);
}

}  // namespace CoreDumpSeam

}  // namespace Base
}  // namespace Public
