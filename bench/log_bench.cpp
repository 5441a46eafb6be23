// Log lines per second into files: printer with log saving on (console
// thread, hook, log-file writer; stdout sent to /dev/null) against spdlog
// writing the same lines to a file. Every figure is end to end: a batch of
// lines counts once all of it is in the files, each line flushed on its own
// as the log-file writer does.
#define FMT_HEADER_ONLY
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "Base/BaseSystem.h"
#include "Base/PrintLog.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;

namespace {

const int kBatch = 1000;  // below both queues' limits, so nothing is dropped

std::string makeTempFolder(const char* tag)
{
    std::string pattern = std::string("/tmp/log_bench_") + tag + "_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    return ::mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

void removeFolder(const std::string& folder)
{
    std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", folder.c_str());
}

uint64_t folderBytes(const std::string& folder)
{
    uint64_t total = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            struct stat st;
            std::string path = folder + "/" + entry->d_name;
            if (entry->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                total += static_cast<uint64_t>(st.st_size);
            }
        }
        ::closedir(dir);
    }
    return total;
}

void waitForBytes(const std::string& folder, uint64_t bytes)
{
    while (folderBytes(folder) < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Sends fd 1 to /dev/null while alive: the console part of printer writes
// every line there.
class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        saved = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }

private:
    int saved;
};

// "yyyy-MM-dd HH:mm:ss.SSS INFO - bench line 00000001  [log_bench.cpp:N]\r\n":
// the same length for every line.
void benchLine(int n)
{
    printerArgs(LOG_Level_INFO, __FILE__, __FUNCTION__, __LINE__, "bench line %08d", n);
}

void BM_Printer_LogFile(benchmark::State& state)
{
    std::string root = makeTempFolder("printer");
    BaseSystem::startSaveLog("bench", root, LOG_Level_DEBUG, "log");
    const std::string folder = BaseSystem::getlogPath();
    uint64_t lineBytes = 0;
    {
        QuietStdout quiet;
        benchLine(0);
        while ((lineBytes = folderBytes(folder)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        uint64_t expected = lineBytes;
        int n = 1;
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i, ++n) benchLine(n);
            expected += kBatch * lineBytes;
            waitForBytes(folder, expected);
        }
    }
    BaseSystem::stopSaveLog();
    removeFolder(root);
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Printer_LogFile)->UseRealTime()->Unit(benchmark::kMillisecond);

void runSpdlog(benchmark::State& state, const std::shared_ptr<spdlog::logger>& logger, const std::string& folder)
{
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%d %H:%M:%S.%e INFO - %v  [log_bench.cpp:123]", spdlog::pattern_time_type::local, "\r\n"));
    logger->flush_on(spdlog::level::trace);  // every line, as the log-file writer does
    logger->info("bench line {:08d}", 0);
    uint64_t lineBytes = 0;
    while ((lineBytes = folderBytes(folder)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint64_t expected = lineBytes;
    int n = 1;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i, ++n) logger->info("bench line {:08d}", n);
        expected += kBatch * lineBytes;
        waitForBytes(folder, expected);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Spdlog_Sync(benchmark::State& state)
{
    std::string folder = makeTempFolder("spdlog_sync");
    {
        auto logger = spdlog::basic_logger_mt("sync", folder + "/spdlog.log");
        runSpdlog(state, logger, folder);
        spdlog::drop("sync");
    }
    removeFolder(folder);
}
BENCHMARK(BM_Spdlog_Sync)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Spdlog_Async(benchmark::State& state)
{
    std::string folder = makeTempFolder("spdlog_async");
    {
        spdlog::init_thread_pool(8192, 1);
        auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("async", folder + "/spdlog.log");
        runSpdlog(state, logger, folder);
        spdlog::drop("async");
    }
    spdlog::shutdown();
    removeFolder(folder);
}
BENCHMARK(BM_Spdlog_Async)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
