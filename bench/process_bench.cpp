// Starting a tool and reading its whole output: Process::runTool (vfork,
// argument vector) against popen (fork + "sh -c") and posix_spawn with a
// pipe; and the host socket table against reading /proc/net/tcp directly.

#include "Base/Host.h"
#include "Base/Process.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Runs /bin/echo in three ways and collects its output, then times socket table reads and a port
// search. The benchmarks share no state, and each repeats its full cycle inside the timed loop.
// They report wall-clock time, because CPU time of this process would leave out the work done in
// the child. environ passes this process's environment on to posix_spawn.
extern char** environ;

using namespace Public::Base;

static void BM_RunTool(benchmark::State& state)
{
    for (auto _ : state) {
        std::string output;
        benchmark::DoNotOptimize(Process::runTool("/bin/echo", {"hello"}, &output));
    }
}
BENCHMARK(BM_RunTool)->UseRealTime();

static void BM_Popen(benchmark::State& state)
{
    for (auto _ : state) {
        FILE* pipe = popen("/bin/echo hello", "r");
        char buffer[256];
        std::string output;
        size_t got;
        while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
        // pclose() waits for the shell to exit, so the end of the child is timed as well.
        benchmark::DoNotOptimize(pclose(pipe));
    }
}
BENCHMARK(BM_Popen)->UseRealTime();

static void BM_PosixSpawn(benchmark::State& state)
{
    for (auto _ : state) {
        int fds[2];
        // O_CLOEXEC closes both pipe ends in the child at exec. The copy that dup2 puts on
        // descriptor 1 does not inherit the flag, so the child's stdout stays open.
        if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        char arg0[] = "/bin/echo", arg1[] = "hello";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid;
        posix_spawn(&pid, "/bin/echo", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // Has to come before the read loop: while the parent holds a write end, read() never
        // reports end of file and the loop would hang.
        close(fds[1]);
        char buffer[256];
        std::string output;
        ssize_t got;
        while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, static_cast<size_t>(got));
        close(fds[0]);
        int status;
        // Reaps the child; otherwise every pass would leave a zombie behind.
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_PosixSpawn)->UseRealTime();

static void BM_GetConnectInfos(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(Host::getConnectInfos(SocketType_Tcp).size());
}
BENCHMARK(BM_GetConnectInfos)->UseRealTime();

static void BM_ReadProcNetTcp(benchmark::State& state)
{
    for (auto _ : state) {
        FILE* file = fopen("/proc/net/tcp", "r");
        char line[512];
        // Counts the header line too. Nothing is parsed, so this is the bare cost of getting the
        // text from the kernel.
        size_t lines = 0;
        while (fgets(line, sizeof(line), file) != nullptr) ++lines;
        fclose(file);
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_ReadProcNetTcp)->UseRealTime();

static void BM_GetAvailablePort(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(Host::getAvailablePort(20000, SocketType_Tcp));
}
BENCHMARK(BM_GetAvailablePort)->UseRealTime()->Iterations(2000);
