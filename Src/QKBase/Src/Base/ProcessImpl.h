#ifndef __QKBASE_PROCESSIMPL_H__
#define __QKBASE_PROCESSIMPL_H__

// Private: the one implementation of Process. Every child of the library is
// started here (fork/exec with an argument vector, no shell).

#include "Base/Process.h"

#include <string>
#include <vector>

namespace Public {
namespace Base {

class ProcessImpl : public Process {
public:
    struct StartOptions {
        bool dieWithParent = false;
        bool captureOutput = false;
        // Standard input and standard error on /dev/null (tools whose
        // chatter nobody reads).
        bool quietStdio = false;
        // Argument zero when it is not the path itself.
        const char* argumentZero = nullptr;
        // Exit status of a child whose exec failed.
        int execFailureStatus = 1;
    };

    ProcessImpl();
    ~ProcessImpl() override;
    ProcessImpl(const ProcessImpl&) = delete;
    ProcessImpl& operator=(const ProcessImpl&) = delete;

    // False when the pipe or the fork failed; no child exists then.
    bool start(const std::string& path, const std::vector<std::string>& args, const StartOptions& options);

    int getHandle() override;
    std::string readOutput() override;
    int getPid() override;
    bool exists() override;
    bool kill() override;
    bool wait() override;

    // Blocks until the child has ended and returns its raw wait status;
    // -1 when there is no child to collect (never started, killed, or
    // collected by someone else).
    int collect();

private:
    void collected(int status);

    int readFd = -1;
    int writeFd = -1;
    int handle = -1;
    int pid = -1;
    bool killOnDestroy = true;
    // Wait status of the collected child; -1 while none was collected.
    int exitStatus = -1;
};

}  // namespace Base
}  // namespace Public

#endif
