#include "Base/Log.h"
#include "Base/Directory.h"
#include "Base/File.h"
#include "Base/Process.h"
#include "Base/Semaphore.h"
#include "Base/StringEx.h"
#include "Base/Value.h"
#include "Base/LogSeam.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace Public {
namespace Base {

namespace {

const size_t kMaxQueuedEntries = 10000;
const size_t kMaxLogFiles = 10000;
const uint64_t kRotateSize = 0xFFFFF;  // a file is closed once it holds more
const uint64_t kCleanCheckInterval = 5000;
const int64_t kMaxLogFileAge = 2592000;  // 30 days in seconds
const mode_t kFolderMode = 0755;
const mode_t kFileMode = 0644;

// The writer touches nothing in its folder but files it could have named
// itself: the folder may be shared with anything (even the program's own
// folder, when no path was given).
bool isLogFileName(const std::string& name)
{
    return fnmatch("logFile_*_*_*.log", name.c_str(), 0) == 0;
}

std::string indexKey(int64_t seconds, const std::string& path)
{
    return std::to_string(seconds) + "_" + path;
}

// Creates every missing folder along path, each 0755 before the umask.
bool makeLogFolder(const std::string& path)
{
    if (path.empty()) return false;
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    return File::getAttributeType(path) == 1;
}

// One log file opened for writing. Created 0644 (before the umask) or
// emptied; a symbolic link at the name is refused rather than followed, so
// nobody can aim the writer at another file.
class LogFileStream {
public:
    ~LogFileStream() { close(); }

    bool open(const std::string& filePath)
    {
        close();
        int fd = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd < 0) return false;
        stream = ::fdopen(fd, "w+b");
        if (stream == nullptr) {
            ::close(fd);
            return false;
        }
        path = filePath;
        return true;
    }

    bool isOpen() const { return stream != nullptr; }

    void close()
    {
        if (stream != nullptr) ::fclose(stream);
        stream = nullptr;
    }

    uint64_t write(const std::string& text)
    {
        if (stream == nullptr) return 0;
        size_t written = ::fwrite(text.data(), 1, text.size(), stream);
        ::fflush(stream);
        return written;
    }

    FILE* stream = nullptr;
    std::string path;
};

}  // namespace

struct Log::LogInternal {
    std::mutex mutex;  // logQueue, fileMap, logPath, appName
    std::string logPath;
    std::string appName;
    std::atomic<int32_t> level{0};
    std::list<std::shared_ptr<LogPrintInfo>> logQueue;
    Semaphore semaphore{0};
    uint64_t lastCleanDay = 0;
    // "ctime_path" -> path of every log file known; for equal digit counts
    // the smallest key is the oldest file.
    std::map<std::string, std::string> fileMap;

    // Writer-thread state.
    LogFileStream file;
    uint64_t fileWritten = 0;
    uint64_t fileHour = 0;
    int fileSequence = 0;
    bool cleanChecked = false;
    uint64_t lastCleanCheck = 0;

    std::string folder()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return logPath;
    }

    void forgetFiles(const std::set<std::string>& paths)
    {
        if (paths.empty()) return;
        std::lock_guard<std::mutex> guard(mutex);
        for (std::map<std::string, std::string>::iterator it = fileMap.begin(); it != fileMap.end();) {
            if (paths.count(it->second) != 0) {
                it = fileMap.erase(it);
            } else {
                ++it;
            }
        }
    }

    void _loadAllLogFile()
    {
        std::string path = folder();
        Directory dir(path);
        Dirent entry;
        std::lock_guard<std::mutex> guard(mutex);
        while (dir.read(entry)) {
            if (entry.isFile == 0 || !isLogFileName(entry.name)) continue;
            std::string full = path + "/" + entry.name;
            fileMap[indexKey(entry.ctime, full)] = full;
        }
    }

    // Once a day: drop our files that are empty or older than 30 days. The
    // current file is spared even when empty: it is still being written.
    void cleanCheck()
    {
        uint64_t now = LogSeam::currentMilliSecond();
        if (cleanChecked && now - lastCleanCheck <= kCleanCheckInterval) return;
        cleanChecked = true;
        lastCleanCheck = now;

        int64_t seconds = static_cast<int64_t>(LogSeam::currentTime().makeTime());
        uint64_t day = static_cast<uint64_t>(seconds) / 86400;
        if (day == lastCleanDay) return;

        int64_t cutoff = seconds - kMaxLogFileAge;
        std::string path = folder();
        std::set<std::string> removed;
        {
            Directory dir(path);
            Dirent entry;
            while (dir.read(entry)) {
                if (entry.isFile == 0 || !isLogFileName(entry.name)) continue;
                std::string full = path + "/" + entry.name;
                if (file.isOpen() && full == file.path) continue;
                if (entry.size == 0 || entry.ctime < cutoff) {
                    File::remove(full);
                    removed.insert(full);
                }
            }
        }
        forgetFiles(removed);
        lastCleanDay = day;
    }

    void closeFile(bool removeIfEmpty)
    {
        file.close();
        if (removeIfEmpty && fileWritten == 0) {
            File::remove(file.path);
            forgetFiles({file.path});
        }
        fileWritten = 0;
    }

    void rotateCheck()
    {
        if (!file.isOpen()) return;
        uint64_t hour = LogSeam::currentTime().makeTime() / 3600;
        if (hour != fileHour) {
            closeFile(true);
            fileSequence = 0;
        } else if (fileWritten > kRotateSize) {
            ++fileSequence;
            closeFile(false);
        }
    }

    void openFile()
    {
        std::string path = folder();
        if (!File::access(path, File::AccessMode_Exist)) makeLogFolder(path);

        Time now = LogSeam::currentTime();
        uint64_t seconds = now.makeTime();
        fileHour = seconds / 3600;

        std::vector<Value> values;
        values.push_back(Value(path));
        values.push_back(Value(now.format("yyyy-MM-dd_HHmmss")));
        values.push_back(Value(fileSequence));
        values.push_back(Value(Process::getProcessId()));
        char name[256] = {0};
        StringEx::_snprintf_x(name, sizeof(name) - 1, "%s/logFile_%s_%02d_%d.log", values);

        if (file.open(name)) {
            std::lock_guard<std::mutex> guard(mutex);
            fileMap[indexKey(static_cast<int64_t>(seconds), file.path)] = file.path;
        }
        limitFileCount();
    }

    // Keeps the newest kMaxLogFiles files of the index; never the one open.
    void limitFileCount()
    {
        std::map<std::string, std::string> files;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (fileMap.size() <= kMaxLogFiles) return;
            files = fileMap;
        }
        size_t excess = files.size() - kMaxLogFiles;
        std::set<std::string> removed;
        for (std::map<std::string, std::string>::iterator it = files.begin(); it != files.end() && excess > 0;
             ++it, --excess) {
            if (file.isOpen() && it->second == file.path) continue;
            File::remove(it->second);
            removed.insert(it->second);
        }
        forgetFiles(removed);
    }

    bool backlog()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return !logQueue.empty();
    }

    void writeOne()
    {
        if (!file.isOpen()) return;
        std::shared_ptr<LogPrintInfo> info;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (logQueue.empty()) return;
            info = logQueue.front();
            logQueue.pop_front();
        }
        const std::string& text = info->printText;
        std::string line;
        line.reserve(info->timeText.size() + text.size() + 3);
        line += info->timeText;
        line += ' ';
        line += text;
        bool ended = text.size() >= 2 && (text.back() == '\n' || text.back() == '\r');
        if (!ended) line += "\r\n";
        fileWritten += file.write(line);
    }
};

Log::Log() : Thread("LogInternal"), internal(new LogInternal) {}

Log::~Log()
{
    uninit();
    delete internal;
}

bool Log::init(const std::string& appName, const std::string& logPath, LOG_Level level,
               const std::string& subDir)
{
    std::string folder = logPath.empty() ? File::getExcutableFileFullPath() : logPath;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        internal->appName = appName;
        internal->level = level;
        internal->logPath = folder + "/" + subDir;
    }
    createThread();
    return true;
}

void Log::print(const std::shared_ptr<LogPrintInfo>& info)
{
    if (!info || static_cast<int32_t>(info->level) > internal->level.load()) return;

    std::lock_guard<std::mutex> guard(internal->mutex);
    if (internal->logQueue.size() >= kMaxQueuedEntries) internal->logQueue.pop_front();
    internal->logQueue.push_back(info);
    internal->semaphore.post();
}

bool Log::uninit()
{
    cancelThread();
    internal->semaphore.post();  // wake the writer now rather than at its time-out
    destroyThread();
    std::lock_guard<std::mutex> guard(internal->mutex);
    internal->logQueue.clear();
    return true;
}

std::string Log::getLogPath()
{
    return internal->folder();
}

void Log::threadProc()
{
    LogInternal& writer = *internal;
    writer._loadAllLogFile();

    while (looping()) {
        writer.cleanCheck();
        writer.rotateCheck();
        // Entries queued while no file could be opened have used up their
        // posts on failed passes; with a file open, work them off without
        // waiting.
        if (!writer.file.isOpen() || !writer.backlog()) writer.semaphore.pend(500);
        if (!looping()) break;
        if (!writer.file.isOpen()) writer.openFile();
        writer.writeOne();
    }

    if (writer.file.isOpen()) writer.closeFile(true);
}

}  // namespace Base
}  // namespace Public
