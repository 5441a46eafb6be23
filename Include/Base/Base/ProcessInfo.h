#ifndef __QKBASE_PROCESSINFO_H__
#define __QKBASE_PROCESSINFO_H__

#include "Base/Defs.h"

#include <memory>

namespace Public {
namespace Base {

class Process;

// Memory, thread and processor figures of one process, read from /proc.
// The figures are a snapshot taken when the object is made; each factory
// blocks for the 500 ms over which processor usage is sampled.
class BASE_API ProcessInfo {
public:
    virtual ~ProcessInfo();

    // Each getter returns false and leaves its argument alone when its
    // figure could not be read.

    // Virtual memory size ("VmSize") in MiB.
    virtual bool pagefileMemory(unsigned int& mib) = 0;
    // Resident memory ("VmRSS") in MiB.
    virtual bool workMemory(unsigned int& mib) = 0;
    // Number of threads.
    virtual bool threadNum(unsigned short& count) = 0;
    // Processor time used over the sampling interval, in percent of the
    // whole machine (all processors together).
    virtual bool cpuUsage(unsigned short& percent) = 0;

    // Figures of the process's child (its getPid()). The unsigned argument
    // has no effect. Never null.
    static std::shared_ptr<ProcessInfo> getProcessInfo(const std::shared_ptr<Process>& process, unsigned int unused = 0);
    // Figures of pid; 0 means the calling process. Never null.
    static std::shared_ptr<ProcessInfo> getProcessInfo(int pid, unsigned int unused = 0);
    // Figures of the calling process. Never null.
    static std::shared_ptr<ProcessInfo> getCurrProcessInfo(unsigned int unused = 0);
};

}  // namespace Base
}  // namespace Public

#endif
