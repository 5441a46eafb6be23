#include "StartProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace TestSupport {

pid_t spawnProgram(const std::vector<std::string>& argv, const SpawnOptions& options)
{
    if (argv.empty()) return -1;
    std::vector<std::string> env;
    for (char** it = environ; *it; ++it) {
        bool replaced = false;
        for (const std::string& extra : options.extraEnv) {
            const size_t equals = extra.find('=');
            if (std::strncmp(*it, extra.c_str(), equals + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(*it);
    }
    env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (!options.outputPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (options.outputFd >= 0 && options.outputFd != STDOUT_FILENO) {
        posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, options.outputFd);
    }
    if (options.ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = -1;
    const int failed = options.searchPath
                           ? posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data())
                           : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed == 0 ? pid : -1;
}

}  // namespace TestSupport
