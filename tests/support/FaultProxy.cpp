/*
 * Runs s3_fault_proxy.py as a child process and steers it by signals. The constructor builds the
 * command line, spawns the script and reads the port from its output; later SIGUSR1 and SIGUSR2
 * switch the faults, and the destructor ends the child and reaps it.
 */
#include "FaultProxy.h"
#include "StartProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace TestSupport {

FaultProxy::FaultProxy(const S3ServerInfo& server, const std::string& logFile, unsigned seed, const FaultRates& rates)
{
    const std::string script = std::string(QK_SOURCE_DIR) + "/tests/support/s3_fault_proxy.py";
    const std::pair<const char*, std::string> options[] = {
        {"--upstream", server.host},
        {"--cert", server.dir + "/tls/server.pem"},
        {"--key", server.dir + "/tls/server.key"},
        {"--ca", server.caFile},
        {"--seed", std::to_string(seed)},
        {"--fail-rate", std::to_string(rates.fail)},
        {"--reset-rate", std::to_string(rates.reset)},
        {"--reset-after-rate", std::to_string(rates.resetAfter)},
        {"--delay-rate", std::to_string(rates.delay)},
        {"--cut-rate", std::to_string(rates.cut)},
        {"--stall-rate", std::to_string(rates.stall)},
        {"--delay-ms", std::to_string(rates.delayMs)},
        {"--fail-match", rates.failMatch},
        {"--fail-match-count", std::to_string(rates.failMatchCount)},
        {"--lose-match", rates.loseMatch},
        {"--lose-match-count", std::to_string(rates.loseMatchCount)},
        {"--log", logFile},
    };
    std::vector<std::string> args = {"/usr/bin/python3", script};
    for (const auto& option : options) {
        args.push_back(option.first);
        args.push_back(option.second);
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    SpawnOptions spawn;
    spawn.outputFd = out[1];
    pid_ = spawnProgram(args, spawn);
    // The parent's copy of the write end has to go before the read below: with it open, a child
    // that died without a word would never give end of file, and fgets would block for good.
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return;
    }
    // The proxy says "PORT <n>" once it listens.
    FILE* stream = fdopen(out[0], "r");
    // "PORT 40123" gives 40123, read from offset 5; end of file or another line leaves port_ at 0.
    char line[64] = {0};
    if (stream && std::fgets(line, sizeof(line), stream) && std::strncmp(line, "PORT ", 5) == 0)
        port_ = std::atoi(line + 5);
    if (stream) std::fclose(stream);
}

FaultProxy::~FaultProxy()
{
    // kill() with 0 or -1 would signal the whole process group or every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

void FaultProxy::faultsOn()
{
    if (pid_ > 0) kill(pid_, SIGUSR1);
}

void FaultProxy::faultsOff()
{
    if (pid_ > 0) kill(pid_, SIGUSR2);
}

}  // namespace TestSupport
