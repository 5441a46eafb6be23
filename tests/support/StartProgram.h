#pragma once
// Programs started in processes of their own. The child is made by
// posix_spawn: a child forked from a threaded test that allocates before its
// exec can hang for good on an allocator lock another thread held at the
// fork, so nothing runs in the child but the spawn's own system calls.

#include <sys/types.h>

#include <string>
#include <vector>

namespace TestSupport {

struct SpawnOptions {
    // Looks argv[0] up in PATH.
    bool searchPath = true;
    // The child leads a process group of its own, so the whole group
    // (socat's per-connection children) can be stopped at once.
    bool ownProcessGroup = false;
    // "NAME=value" entries, each replacing a variable of that name in this
    // process's environment.
    std::vector<std::string> extraEnv;
    // Standard output and error go to this file (created or truncated)...
    std::string outputPath;
    // ...or standard output goes to this descriptor (closed in the child
    // after it is copied).
    int outputFd = -1;
};

// The child's process id, or -1.
pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options = SpawnOptions());

// Starts program with args; its environment is this process's with extraEnv
// on top, standard output and error go to outputPath.
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv, const std::string& outputPath)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.searchPath = false;
    options.extraEnv = extraEnv;
    options.outputPath = outputPath;
    return spawnProgram(argv, options);
}

}  // namespace TestSupport
