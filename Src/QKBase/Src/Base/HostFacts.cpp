/*
 * Answers questions about the machine from the kernel, its /proc files, statfs and the dmidecode
 * tool. The sources that can be replaced come from HostSeam on each call, so a new setting takes
 * effect with the next query; the system disk's path is the one thing kept here. Kernel files go
 * through forEachFileLine and tool output through forEachOutputLine, both handing lines to a
 * visitor that returns false once it has its answer. Queries that can fail return false or an
 * empty text, and some others simply return constants.
 */
#include "Base/Host.h"

#include "Base/Process.h"
#include "FileLines.h"
#include "HostSeam.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace Public {
namespace Base {

namespace {

// Holds the system disk's path; made on first use and kept until exit.
class SystemDiskObject {
public:
    SystemDiskObject() : path("/") {}
    const std::string path;
};

// The object is never deleted, so the reference stays usable for callers that run during static
// destruction.
const SystemDiskObject& systemdisk()
{
    static const SystemDiskObject* disk = new SystemDiskObject;
    return *disk;
}

// pick has to copy its member into a string, because the utsname it reads lives only for this
// call. Empty text means uname failed.
std::string unameField(std::string (*pick)(const utsname&))
{
    utsname name;
    if (::uname(&name) != 0) return std::string();
    return pick(name);
}

// Lines of text, each with its line end when it has one.
template <typename Visit>
void forEachOutputLine(const std::string& text, Visit visit)
{
    // "ab\ncd" is visited as "ab\n" and then "cd". An empty text is not visited at all, while a
    // blank line arrives as "\n".
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (!visit(text.substr(start, end - start))) return;
        start = end;
    }
}

// What follows key on the line, without blanks; the line end is kept
// only when keepLineEnd is set.
std::string valueAfter(const std::string& line, size_t keyEnd, bool keepLineEnd)
{
    // Spaces inside the value go as well as leading ones: " AB 12\n" becomes "AB12". Tabs are
    // kept.
    std::string value;
    for (size_t i = keyEnd; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ') continue;
        if (c == '\n' && !keepLineEnd) break;
        value += c;
    }
    return value;
}

// dmidecode's output for one DMI type; false when the tool is missing or
// fails (no tables, no rights).
bool dmidecodeOutput(const char* type, std::string& output)
{
    // Any result other than 0 counts as failure, even if the tool wrote something first.
    return Process::runTool(HostSeam::dmidecodePath(), {"-t", type}, &output) == 0;
}

}  // namespace

void Host::init() {}
void Host::uninit() {}

int Host::getSoftwareProjectType() { return 2; }
int Host::getSoftwareSystemType() { return 2; }
int Host::getSoftwareSystemBits() { return 64; }

std::string Host::getSystemVersion()
{
    return unameField([](const utsname& n) { return std::string(n.release); });
}

std::string Host::getSystemVerAndBits()
{
    return unameField([](const utsname& n) { return std::string(n.version); });
}

std::string Host::getMachineID() { return std::string(); }
std::string Host::getHostName() { return std::string(); }

// Counts configured processors, so ones that are offline are included; sysconf's -1 on failure is
// passed on.
int Host::getProcessorNum() { return static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF)); }

std::string Host::getSystemDisk() { return systemdisk().path; }

// The three results are written only on success. Free space comes from f_bavail, which leaves out
// blocks reserved for the superuser, so it can be less than total minus used.
bool Host::getVolumeNumAndSpaceInfo(int& count, unsigned long& totalMiB, unsigned long& freeMiB, bool)
{
    struct statfs fs;
    memset(&fs, 0, sizeof(fs));
    if (HostSeam::statfsSource()(getSystemDisk().c_str(), &fs) != 0) return false;
    // Counts are in fragments (f_frsize); whole bytes are taken before the
    // division so that blocks under 1 KiB do not round to nothing.
    unsigned long long unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    count = 1;
    // Shifting by 20 turns bytes into MiB: 262144 blocks of 4096 bytes are 2^30 bytes, giving
    // 1024.
    totalMiB = static_cast<unsigned long>((static_cast<unsigned long long>(fs.f_blocks) * unit) >> 20);
    freeMiB = static_cast<unsigned long>((static_cast<unsigned long long>(fs.f_bavail) * unit) >> 20);
    return true;
}

// All four keys must be present, otherwise the result is false and the outputs stay untouched.
// Memory held by the page cache counts as used, since only MemFree is subtracted.
bool Host::getMemoryUsage(unsigned long& totalMiB, unsigned long& vmallocTotalMiB, unsigned long& memUsedPercent,
                          unsigned long& vmallocUsedPercent)
{
    struct Key {
        const char* format;
        unsigned long long value;
        bool found;
    } keys[] = {
        {"MemTotal: %llu", 0, false},
        {"MemFree: %llu", 0, false},
        {"VmallocTotal: %llu", 0, false},
        {"VmallocUsed: %llu", 0, false},
    };
    bool opened = forEachFileLine(HostSeam::meminfoPath(), [&keys](const char* line) {
        for (Key& key : keys) {
            // The blank in a format matches any run of blanks, and the literal text must match
            // from the start of the line. Once found, a key keeps its first value.
            if (!key.found && sscanf(line, key.format, &key.value) == 1) key.found = true;
        }
        return true;
    });
    if (!opened) return false;
    for (const Key& key : keys) {
        if (!key.found) return false;
    }
    unsigned long long memTotal = keys[0].value, memFree = keys[1].value;
    unsigned long long vmallocTotal = keys[2].value, vmallocUsed = keys[3].value;

    // The file counts in KiB, so a shift by 10 gives MiB: 8388608 becomes 8192.
    totalMiB = static_cast<unsigned long>(memTotal >> 10);
    vmallocTotalMiB = static_cast<unsigned long>(vmallocTotal >> 10);
    // Percentages are cut, not rounded, and a total of 0 gives 0 instead of a division by zero.
    // With 8000 in total and 2000 free the result is 75.
    memUsedPercent = memTotal == 0 ? 0 : static_cast<unsigned long>((memTotal - memFree) * 100 / memTotal);
    vmallocUsedPercent = vmallocTotal == 0 ? 0 : static_cast<unsigned long>(vmallocUsed * 100 / vmallocTotal);
    return true;
}

std::string Host::getCpuModel()
{
    // The kernel writes "model name\t: ...": any blanks or tabs may stand
    // between the key and its colon.
    std::string model;
    forEachFileLine(HostSeam::cpuinfoPath(), [&model](const char* line) {
        static const char key[] = "model name";
        if (strncmp(line, key, sizeof(key) - 1) != 0) return true;
        const char* p = line + sizeof(key) - 1;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != ':') return true;
        // The text after the colon is kept as it stands, leading blank included. The visit ends
        // here because the kernel repeats the line for each processor.
        model = p + 1;
        return false;
    });
    return model;
}

// Expects serial to come in empty: what is found is appended, and success is judged by serial not
// being empty.
bool Host::getMainboardSerialNumber(std::string& serial)
{
    if (::geteuid() != 0) return false;
    std::string output;
    if (dmidecodeOutput("2", output)) {
        static const std::string key = "Serial Number:";
        forEachOutputLine(output, [&serial](const std::string& line) {
            size_t at = line.find(key);
            if (at == std::string::npos) return true;
            serial += valueAfter(line, at + key.size(), false);
            // Boards without a serial report "None": try the next one.
            if (serial == "None") {
                serial.clear();
                return true;
            }
            // A key with nothing behind it leaves serial empty, so the search goes on to the next
            // board.
            return serial.empty();
        });
    }
    return !serial.empty();
}

bool Host::getCpuSerialNumber(std::string& serial)
{
    std::string output;
    if (dmidecodeOutput("4", output)) {
        static const std::string key = "ID:";
        forEachOutputLine(output, [&serial](const std::string& line) {
            size_t at = line.find(key);
            if (at == std::string::npos) return true;
            // The line end stays part of the identifier: "ID: 54 06\n" yields "5406\n". Removing
            // it would change the value callers receive.
            serial += valueAfter(line, at + key.size(), true);
            return serial.empty();
        });
    }
    return !serial.empty();
}

bool Host::getBIOSSerialNumber(std::string&) { return true; }
bool Host::getComputerSystemProductUuid(std::string&) { return true; }
bool Host::checkInternet(const std::string&) { return false; }

}  // namespace Base
}  // namespace Public
