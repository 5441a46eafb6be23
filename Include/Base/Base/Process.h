#ifndef __QKBASE_PROCESS_H__
#define __QKBASE_PROCESS_H__

#include "Base/Defs.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Public {
namespace Base {

// A started child process, plus static operations on process ids.
//
// Children are started with an argument vector and no shell: the path is
// executed as given (no search of PATH, no quoting), so values from outside
// can be passed as arguments safely. Callers hold a child through a
// shared pointer; releasing the last reference kills a child still running.
// One object is meant to be used from one thread at a time.
class BASE_API Process {
public:
    virtual ~Process();

    // The child's id while this object owns a live child that has not been
    // collected; -1 after kill() or once the ended child was collected.
    virtual int getHandle() = 0;

    // One read of at most 20480 bytes of the child's standard output, as it
    // came. Waits while the pipe is empty and the child (or a descendant
    // holding its output) still writes. "" without output capture, at the
    // end of the output, or on an error.
    virtual std::string readOutput() = 0;

    // The id the child was started with (-1 when the start failed).
    virtual int getPid() = 0;

    // True while the child runs. An ended child is collected here, so an
    // ended child answers false and its id is never probed again.
    virtual bool exists() = 0;

    // Sends SIGKILL to a child still owned and collects it; true when it was
    // sent. Afterwards the object owns no child: a second kill() is false.
    virtual bool kill() = 0;

    // Waits (polling every millisecond) until the child has ended and has
    // been collected; returns false then.
    virtual bool wait() = 0;

    // True when signal 0 can be sent to pid. Ids at or below 0 name groups
    // or every process, so they are absent (false).
    static bool existByPid(int pid);

    // Sends SIGKILL to pid; true when it was sent. Does not wait or collect.
    // Ids at or below 0 are refused (false): they would kill a whole process
    // group or every process.
    static bool killByPid(int pid);

    // The calling process's id. Cannot fail.
    static int getProcessId();

    // Not supported on this system: always empty.
    static std::set<uint32_t> getAllProcessIds();
    static std::map<uint32_t, std::string> getProcessIdAndNames();
    // The ids of getProcessIdAndNames() whose name equals name ignoring
    // ASCII case (every id for an empty name): always empty.
    static std::set<uint32_t> getProcessIdsByName(const std::string& name);

    // Always false.
    static bool isService();

    // Starts path with each element of args as one argument (argument zero
    // is path itself). dieWithParent: the child gets SIGHUP when the thread
    // that started it ends (a child whose parent is already gone exits at
    // once); unused has no effect; captureOutput: the child's standard
    // output goes to a pipe read by readOutput(). Null when the pipe or the
    // fork failed. A path that cannot be executed still gives an object: its
    // child exits at once with status 1.
    static std::shared_ptr<Process> createProcess(const std::string& path, const std::vector<std::string>& args,
                                                  bool dieWithParent = false, bool unused = false,
                                                  bool captureOutput = false);

    // The same with the whole args text as one argument (none when empty).
    static std::shared_ptr<Process> createProcess(const std::string& path, const std::string& args,
                                                  bool dieWithParent = false, bool unused = false,
                                                  bool captureOutput = false);

    // The vector form for a braced list, which would otherwise also match
    // the text form (std::string has an iterator-pair constructor).
    static std::shared_ptr<Process> createProcess(const std::string& path, std::initializer_list<std::string> args,
                                                  bool dieWithParent = false, bool unused = false,
                                                  bool captureOutput = false)
    {
        return createProcess(path, std::vector<std::string>(args), dieWithParent, unused, captureOutput);
    }

    // Runs a tool to its end and collects its whole standard output: path is
    // executed as given with args (no shell, no PATH search; pass absolute
    // paths), standard input and standard error are /dev/null. Returns the
    // tool's exit status (0-255), or -1 when it could not be started or
    // ended by a signal; output (when not null) receives everything it wrote,
    // also on a non-zero status.
    static int runTool(const std::string& path, const std::vector<std::string>& args,
                       std::string* output = nullptr);
};

}  // namespace Base
}  // namespace Public

#endif
