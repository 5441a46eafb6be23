// Closes per second through the storage's device while the bucket's upload
// list holds 1, 100 or 1000 entries: each release returns once its entry is
// on disk (the list written to a temporary file, synced, renamed, the folder
// synced). Closes from several threads at once share list saves: one save
// serves every change made while the previous one ran.
//
// Baseline: one write and fsync per close of a file as large as the list.
//
// BM_RecordingClose: the close of a recording of 1 or 4 MiB written in
// 64 KiB writes, which syncs the file's data before its entry is saved.
//
// The store is the in-memory fake and nothing ticks the queue, so no upload
// runs; the entry of each closed file is removed again outside the timing,
// keeping the list at its size. The cache folder is a temporary folder
// under QK_BENCH_DIR (default /tmp): it must be on the disk to measure.
#include "PluginPaths.h"
#include "S3Storage.h"
#include "StoragePluginInterface.h"
#include "s3/S3FakeClient.h"
#include "upload/S3UploadManager.h"
#include "upload/UploadList.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

const char kBucket[] = "archive";
const size_t kFileSize = 64 * 1024;

std::string gRoot;
std::shared_ptr<S3FakeClient> gClient;
S3Storage* gStorage = nullptr;
std::atomic<int> gNext{0};

std::string entryText(int i)
{
    const std::string cloud = "/fill/cam/" + std::to_string(1700000000000LL + i) + "_60000.mkv";
    return "{\"bucket\":\"archive\",\"cloudPath\":\"" + cloud + "\",\"localPath\":\"" +
           S3UploadManager::cachePathOf(cloud) + "\"}";
}

// The list text of n entries.
std::string listText(int n)
{
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + entryText(i);
    return text + "]";
}

void enterRoot()
{
    if (!gRoot.empty()) return;
    const char* base = ::getenv("QK_BENCH_DIR");
    std::string folder = std::string(base ? base : "/tmp") + "/upload_list_bench.XXXXXX";
    if (!::mkdtemp(&folder[0])) std::abort();
    gRoot = folder;
    if (::chdir(gRoot.c_str()) != 0) std::abort();
    PluginPathsTest::setMountRoot(gRoot + "/no-mnt");
    ::mkdir("qkplugin_cache", 0755);
}

// A storage whose list holds entries - 1 entries; each close adds one.
void setUpStorage(const benchmark::State& state)
{
    enterRoot();
    const int entries = static_cast<int>(state.range(0));
    std::ofstream(S3UploadManager::uploadListPath(kBucket), std::ios::binary | std::ios::trunc)
        << listText(entries - 1);
    UploadList::forgetForTest();
    gClient = std::make_shared<S3FakeClient>(2);
    gClient->createBucket(kBucket);
    gStorage = new S3Storage("https://key:secret@127.0.0.1:9/archive", kBucket, 1ULL << 40, gClient);
}

void tearDownStorage(const benchmark::State&)
{
    gStorage->releaseRef();
    gStorage = nullptr;
    gClient.reset();
}

void BM_DeviceClose(benchmark::State& state)
{
    const std::string data(kFileSize, 'c');
    const std::string listPath = S3UploadManager::uploadListPath(kBucket);
    for (auto _ : state) {
        const std::string path = "/bench/" + std::to_string(gNext++) + ".mkv";
        int code = -1;
        nx_spl::IODevice* device = gStorage->open(path.c_str(), nx_spl::io::WriteAccess, &code);
        if (!device || device->write(data.data(), static_cast<uint32_t>(data.size()), &code) != data.size()) {
            state.SkipWithError("device write failed");
            break;
        }
        device->releaseRef();
        state.PauseTiming();
        UploadList::remove(listPath, S3UploadManager::cachePathOf(path));
        ::unlink(S3UploadManager::cachePathOf(path).c_str());
        state.ResumeTiming();
    }
    state.counters["closes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    state.counters["list_bytes"] = static_cast<double>(listText(static_cast<int>(state.range(0))).size());
}

// A storage whose list is empty before the first close.
void setUpEmptyStorage(const benchmark::State&)
{
    enterRoot();
    std::ofstream(S3UploadManager::uploadListPath(kBucket), std::ios::binary | std::ios::trunc) << "[]";
    UploadList::forgetForTest();
    gClient = std::make_shared<S3FakeClient>(2);
    gClient->createBucket(kBucket);
    gStorage = new S3Storage("https://key:secret@127.0.0.1:9/archive", kBucket, 1ULL << 40, gClient);
}

// A recording as a camera writes it: MiB MiB in 64 KiB writes, then the
// release. The time measured is the release alone (close_ms); write_MBps
// counts the writes and the release together, the rate one camera can
// keep up.
void BM_RecordingClose(benchmark::State& state)
{
    typedef std::chrono::steady_clock Clock;
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    const std::string block(64 * 1024, 'r');
    const std::string listPath = S3UploadManager::uploadListPath(kBucket);
    double closeSeconds = 0;
    double allSeconds = 0;
    for (auto _ : state) {
        const std::string path = "/bench/" + std::to_string(gNext++) + "_60000.mkv";
        const Clock::time_point began = Clock::now();
        int code = -1;
        nx_spl::IODevice* device = gStorage->open(path.c_str(), nx_spl::io::WriteAccess, &code);
        bool ok = device != nullptr;
        for (size_t done = 0; ok && done < size; done += block.size()) {
            ok = device->write(block.data(), static_cast<uint32_t>(block.size()), &code) == block.size();
        }
        if (!ok) {
            state.SkipWithError("device write failed");
            break;
        }
        const Clock::time_point closing = Clock::now();
        device->releaseRef();
        const Clock::time_point closed = Clock::now();
        const double close = std::chrono::duration<double>(closed - closing).count();
        state.SetIterationTime(close);
        closeSeconds += close;
        allSeconds += std::chrono::duration<double>(closed - began).count();
        UploadList::remove(listPath, S3UploadManager::cachePathOf(path));
        ::unlink(S3UploadManager::cachePathOf(path).c_str());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["close_ms"] = benchmark::Counter(n > 0 ? closeSeconds * 1000 / n : 0, benchmark::Counter::kAvgThreads);
    state.counters["write_MBps"] = benchmark::Counter(allSeconds > 0 ? n * size / allSeconds / 1e6 : 0);
}

// One file of the list's size written and synced per close.
void BM_FsyncPerClose(benchmark::State& state)
{
    enterRoot();
    const std::string text = listText(static_cast<int>(state.range(0)));
    const std::string path = gRoot + "/fsync_" + std::to_string(state.thread_index()) + ".bin";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        ::close(fd);
    }
    state.counters["closes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    state.counters["list_bytes"] = static_cast<double>(text.size());
}

}  // namespace

// The curve: list sizes 1, 100 and 1000, one closer and eight at once.
static void curve(benchmark::internal::Benchmark* bench)
{
    bench->ArgName("entries")->Arg(1)->Arg(100)->Arg(1000)->Threads(1)->Threads(8)->UseRealTime()->Unit(
        benchmark::kMillisecond);
}

BENCHMARK(BM_DeviceClose)->Apply(curve)->Setup(setUpStorage)->Teardown(tearDownStorage);
BENCHMARK(BM_FsyncPerClose)->Apply(curve);
BENCHMARK(BM_RecordingClose)
    ->ArgName("MiB")
    ->Arg(1)
    ->Arg(4)
    ->Threads(1)
    ->Threads(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Setup(setUpEmptyStorage)
    ->Teardown(tearDownStorage);
