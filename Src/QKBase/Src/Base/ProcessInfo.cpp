/*
 * Samples a process's processor share, memory and thread count from /proc. The constructor of
 * BaseProcessInfo does all the reading: it takes the tick totals of machine and process twice with
 * a sleep between, then scans the status text line by line, so building an object blocks the
 * caller for about half a second. The getters afterwards only hand out the stored figures and fail
 * for one that is still Unset. The parsers in ProcessFigures work on text alone, which keeps them
 * apart from the file access.
 */
#include "Base/ProcessInfo.h"
#include "Base/Process.h"

#include "Base/ProcessFigures.h"
#include "FileLines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Public {
namespace Base {

namespace ProcessFigures {

namespace {

const char* skipBlanks(const char* p)
{
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

const char* skipWord(const char* p)
{
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    return p;
}

// Reads count decimal numbers (a leading '-' allowed) separated by blanks and
// adds them up in 64 bits.
bool sumNumbers(const char* p, int count, uint64_t& sum)
{
    sum = 0;
    for (int i = 0; i < count; ++i) {
        p = skipBlanks(p);
        char* end = nullptr;
        long long value = strtoll(p, &end, 10);
        // strtoll leaves end at p when it finds no number, which is how a line with too few
        // figures is noticed. The sum is then partial, so callers use it only on true.
        if (end == p) return false;
        // A negative value wraps in the cast, and the modulo 2^64 addition still subtracts it: 5
        // and -2 give 3.
        sum += static_cast<uint64_t>(value);
        p = end;
    }
    return true;
}

// Fields after the command name: state ppid pgrp session tty_nr tpgid flags
// minflt cminflt majflt cmajflt, then utime stime cutime cstime.
const int FieldsBeforeTimes = 11;

}  // namespace

bool machineTicks(const std::string& line, uint32_t& total)
{
    // Steps over the label in front of the counters: "cpu 10 20 30 40 5" gives 100, the fifth
    // counter being left out.
    const char* p = skipWord(skipBlanks(line.c_str()));
    uint64_t sum = 0;
    if (!sumNumbers(p, 4, sum)) return false;
    total = static_cast<uint32_t>(sum);
    return true;
}

bool processTicks(const std::string& line, uint32_t& total)
{
    // In "7 (a) b) S 1 ..." the command name is "a) b"; searching from the right finds its true
    // end.
    const char* close = strrchr(line.c_str(), ')');
    if (close == nullptr) return false;
    const char* p = close + 1;
    // Each round passes one field and leaves p just behind it, so the sum starts at utime. A line
    // that ends sooner is refused.
    for (int i = 0; i < FieldsBeforeTimes; ++i) {
        p = skipBlanks(p);
        if (*p == '\0' || *p == '\n') return false;
        p = skipWord(p);
    }
    uint64_t sum = 0;
    if (!sumNumbers(p, 4, sum)) return false;
    total = static_cast<uint32_t>(sum);
    return true;
}

// Leaves figures untouched when the line holds none of the keys, so a caller can feed a whole text
// through one StatusFigures, line by line.
void readStatusLine(const char* line, StatusFigures& figures)
{
    struct Key {
        const char* name;
        uint32_t StatusFigures::*figure;
        int shift;
    };
    // The first key found in the line counts; later lines overwrite.
    static const Key keys[] = {
        {"VmSize:", &StatusFigures::vmSizeMiB, 10},
        {"VmRSS:", &StatusFigures::vmRssMiB, 10},
        {"Threads:", &StatusFigures::threads, 0},
    };
    for (const Key& key : keys) {
        const char* at = strstr(line, key.name);
        if (at == nullptr) continue;
        const char* p = skipBlanks(at + strlen(key.name));
        unsigned long long value = strtoull(p, nullptr, 10);
        // The memory lines are in kB, so a shift of 10 gives whole MiB, rounded down: 5120 becomes
        // 5 and 1023 becomes 0. The thread count is not shifted.
        figures.*key.figure = static_cast<uint32_t>(value >> key.shift);
        return;
    }
}

}  // namespace ProcessFigures

namespace {

const uint32_t Unset = 0xFFFFFFFF;
const unsigned int SampleMicroseconds = 500000;

uint32_t machineTotal()
{
    // machineTicks writes only on success, so a line it refuses counts as 0.
    uint32_t total = 0;
    ProcessFigures::machineTicks(firstFileLine("/proc/stat"), total);
    return total;
}

uint32_t processTotal(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    uint32_t total = 0;
    ProcessFigures::processTicks(firstFileLine(path), total);
    return total;
}

class BaseProcessInfo : public ProcessInfo {
public:
    explicit BaseProcessInfo(int pid)
    {
        // Both samples read the machine first and the process second, so the two differences span
        // nearly the same stretch of time.
        uint32_t machine1 = machineTotal();
        uint32_t process1 = processTotal(pid);
        usleep(SampleMicroseconds);
        uint32_t machine2 = machineTotal();
        uint32_t process2 = processTotal(pid);

        // Differences in 32 bits survive a wrap of the counters.
        uint32_t machineDelta = machine2 - machine1;
        // For example, 5 - 4294967290 is 11 in uint32_t.
        uint32_t processDelta = process2 - process1;
        // The share is of all processors together: 50 process ticks against 400 machine ticks give
        // 12.5, cut to 12. Without machine ticks the usage is 0, which avoids a division by zero.
        cpu = machineDelta == 0 ? 0 : static_cast<uint32_t>(static_cast<float>(processDelta * 100.0 / machineDelta));

        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/status", pid);
        ProcessFigures::StatusFigures figures;
        bool opened = forEachFileLine(path, [&figures](const char* line) {
            ProcessFigures::readStatusLine(line, figures);
            return true;
        });
        if (!opened) return;
        // A key absent from the text brings over 0xFFFFFFFF, the same value as Unset, so get()
        // refuses that figure as well.
        pagefileMiB = figures.vmSizeMiB;
        workMiB = figures.vmRssMiB;
        threads = figures.threads;
    }

    bool pagefileMemory(unsigned int& mib) override { return get(pagefileMiB, mib); }
    bool workMemory(unsigned int& mib) override { return get(workMiB, mib); }
    bool threadNum(unsigned short& count) override { return get(threads, count); }
    bool cpuUsage(unsigned short& percent) override { return get(cpu, percent); }

private:
    template <typename T>
    static bool get(uint32_t figure, T& out)
    {
        // On failure the caller's variable keeps the value it had.
        if (figure == Unset) return false;
        out = static_cast<T>(figure);
        return true;
    }

    uint32_t pagefileMiB = Unset;
    uint32_t workMiB = Unset;
    uint32_t threads = Unset;
    uint32_t cpu = Unset;
};

}  // namespace

ProcessInfo::~ProcessInfo() {}

std::shared_ptr<ProcessInfo> ProcessInfo::getProcessInfo(const std::shared_ptr<Process>& process, unsigned int)
{
    // Without a process nothing can be read: every figure but the (zero)
    // processor usage stays unset.
    return std::make_shared<BaseProcessInfo>(process ? process->getPid() : -1);
}

// The second parameter is unused; the sampling time is fixed by SampleMicroseconds.
std::shared_ptr<ProcessInfo> ProcessInfo::getProcessInfo(int pid, unsigned int)
{
    return std::make_shared<BaseProcessInfo>(pid == 0 ? Process::getProcessId() : pid);
}

std::shared_ptr<ProcessInfo> ProcessInfo::getCurrProcessInfo(unsigned int)
{
    return std::make_shared<BaseProcessInfo>(Process::getProcessId());
}

}  // namespace Base
}  // namespace Public
