#pragma once
// A program run in a process of its own, its output kept in a file, for
// tests that kill it at a moment of their choosing.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace TestSupport {

// Starts program with args; its environment is this process's with extraEnv
// ("NAME=value", each replacing a variable of that name) on top, standard
// output and error go to outputPath. The child's process id (-1: no fork).
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv, const std::string& outputPath)
{
    std::vector<std::string> env;
    for (char** it = environ; *it; ++it) {
        bool replaced = false;
        for (const std::string& extra : extraEnv) {
            const size_t equals = extra.find('=');
            if (std::strncmp(*it, extra.c_str(), equals + 1) == 0) replaced = true;
        }
        if (!replaced) env.push_back(*it);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::close(out);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace TestSupport
