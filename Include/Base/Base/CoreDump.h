#ifndef __QKBASE_COREDUMP_H__
#define __QKBASE_COREDUMP_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/Time.h"

#include <cstdint>
#include <list>
#include <string>

namespace Public {
namespace Base {

// Bookkeeping around crash dumps: where dump files go and how they are
// named, the record file of past crash times (".coredump_record.dat", one
// "yyyy-MM-dd HH:mm:ss" local time per line), and pruning old "*.core" files
// so that a folder keeps only the newest ones.
//
// The record folder of a path is the program's folder when the path is empty
// or "./", the path itself otherwise. Making a dump and switching automatic
// dumping on or off do nothing on this platform. Nothing is logged; missing
// folders, unreadable record files and files that cannot be removed are
// passed over.
class BASE_API CoreDump {
public:
    typedef Function<void()> DumpProc;

    // Keeps copies of the callbacks, replacing earlier ones.
    static void registerDumpCallback(const DumpProc& start, const DumpProc& finish);

    // No dump is made on this platform.
    static void createCoreDump();
    static void cleanAudoCoreDump();

    // Sets the dump folder and name prefix, then prunes the program's folder
    // to its 50 newest "*.core" files. Not safe against concurrent readers
    // of the dump folder and prefix.
    static void audoCoreDump(const std::string& savePath, const std::string& prefix);

    // Removes the record file. True.
    static bool cleanAndSyncReocrd(const std::string& path = std::string());

    // Appends one time per line of the record file (a line that does not
    // parse gives the current time). True, also without a record file.
    static bool getCoreDumpRecord(std::list<Time>& times, const std::string& path = std::string());

    // Keeps the maxCount newest "*.core" files of the record folder (by
    // change time; equal times go in listing order) and removes the rest.
    // timeout has no effect. True.
    static bool cleanCoreDumpReocrdByTimeout(uint32_t timeout, uint32_t maxCount,
                                             const std::string& path = std::string());

    // Removes the record file and every "*.core" file of the record folder.
    // True.
    static bool cleanCoreDumpReocrd(const std::string& path = std::string());

    // Appends the full path of every "*.core" file of the record folder, in
    // listing order. True.
    static bool getCoreDumpFileList(std::list<std::string>& files, const std::string& path = std::string());
};

// One core file met while pruning.
struct BASE_API WinCoreDumpFileInfo {
    uint64_t ctime = 0;  // last status change, seconds
    std::string path;
};

// Automatic dumping switched on and off: nothing on this platform.
BASE_API void initAutoDump();
BASE_API void uninitAutoDump();

// The record folder of path (see CoreDump).
BASE_API std::string getRecordPath(const std::string& path);
// The record folder followed by "/.coredump_record.dat".
BASE_API std::string getRecordFile(const std::string& path);

// Name for a dump file made now in the dump folder:
// "<folder>/<prefix>_<yyyyMMdd_HHmmss>_<pid>.dmp", or without the prefix part
// when none is set. Creates the folder when missing; writes no record.
BASE_API std::string getDumpFileNameAndWriteRecord();

}  // namespace Base
}  // namespace Public

#endif
