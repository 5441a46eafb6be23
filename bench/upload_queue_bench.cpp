// Files per second through one bucket's upload queue: N files of 100 KiB
// queued at once, the queue ticked as the factory's timer ticks it, against
// the local S3 server (HTTPS). Before: a finished upload leaves the queue on
// one tick and the next starts on the following one. After: the next starts
// in the same tick (setSameTickStart(true)).
//
// Ticks come every second of wall time, as the factory's timer gives them
// (QK_BENCH_TICK_MS shortens them; a tick shorter than one upload measures
// the server rather than the queue). Baseline: boto3 put_object in a loop.
//
// Needs a running server: tools/start-swift-s3.sh --fresh /tmp/qk-bench-s3,
// then QK_S3_ENV=/tmp/qk-bench-s3/s3server.env. QK_BENCH_FILES sets N
// (default 200: 1000 files take about 50 minutes at 1-s ticks).
#include "PluginPaths.h"
#include "s3/S3CurlClient.h"
#include "upload/S3UploadManager.h"

#include "Base/File.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

using namespace Public::Base;

namespace {

const size_t kFileSize = 100 * 1024;

std::map<std::string, std::string> gEnv;
std::string gEnvFile;

bool readEnv()
{
    const char* path = ::getenv("QK_S3_ENV");
    if (!path) return false;
    gEnvFile = path;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) gEnv[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return !gEnv["S3_HOST"].empty();
}

std::string boto3(const std::string& body, const std::string& args)
{
    char script[] = "/tmp/upload_queue_bench.XXXXXX";
    const int fd = ::mkstemp(script);
    const std::string program = "import json, os, sys, time\n"
                                "import boto3\n"
                                "from botocore.config import Config\n"
                                "e = dict(l.rstrip('\\n').split('=', 1)\n"
                                "         for l in open(os.environ['QK_S3_ENV']) if '=' in l)\n"
                                "s3 = boto3.client('s3', endpoint_url=e['S3_ENDPOINT'], region_name=e['S3_REGION'],\n"
                                "    aws_access_key_id=e['S3_ACCESS_KEY'], aws_secret_access_key=e['S3_SECRET_KEY'],\n"
                                "    verify=e['S3_CA_FILE'], config=Config(s3={'addressing_style': 'path'}))\n" +
                                body;
    if (::write(fd, program.data(), program.size()) != static_cast<ssize_t>(program.size())) std::abort();
    ::close(fd);
    std::string out;
    FILE* pipe = ::popen(("/usr/bin/python3 " + std::string(script) + " " + args).c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    ::unlink(script);
    return out;
}

std::string createBucket()
{
    static int counter = 0;
    const std::string name = "queue-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    boto3("s3.create_bucket(Bucket=sys.argv[1])\n", name);
    return name;
}

int tickMs()
{
    const char* text = ::getenv("QK_BENCH_TICK_MS");
    return text ? std::atoi(text) : 1000;
}

int fileCount()
{
    const char* text = ::getenv("QK_BENCH_FILES");
    return text ? std::atoi(text) : 200;
}

std::atomic<uint64_t> gNow{1ULL << 40};
uint64_t queueNow() { return gNow.load(); }

void BM_QueueFilesPerSecond(benchmark::State& state)
{
    if (!readEnv()) {
        state.SkipWithError("QK_S3_ENV does not name a running S3 server's env file");
        return;
    }
    ::setenv("SSL_CERT_FILE", gEnv["S3_CA_FILE"].c_str(), 1);
    static std::string root;
    if (root.empty()) {
        char folder[] = "/tmp/upload_queue_bench.XXXXXX";
        root = ::mkdtemp(folder);
        if (::chdir(root.c_str()) != 0) std::abort();
        PluginPathsTest::setMountRoot(root + "/no-mnt");
        S3UploadManager::setClockForTest(queueNow);
    }
    S3ClientConfig config;
    config.endpoint = gEnv["S3_HOST"];
    config.accessKey = gEnv["S3_ACCESS_KEY"];
    config.secretKey = gEnv["S3_SECRET_KEY"];
    config.region = gEnv["S3_REGION"].empty() ? "us-east-1" : gEnv["S3_REGION"];
    const std::shared_ptr<S3Client> client = std::make_shared<S3CurlClient>(config);

    const bool sameTick = state.range(0) != 0;
    const int n = fileCount();
    const std::string data(kFileSize, 'q');
    double ticks = 0;
    double seconds = 0;
    for (auto _ : state) {
        const std::string bucket = createBucket();
        // Shared, as the storage holds it: a completion starts the next file.
        const std::shared_ptr<S3UploadManager> queue = std::make_shared<S3UploadManager>(client, bucket);
        queue->setSameTickStart(sameTick);
        for (int i = 0; i < n; ++i) {
            const std::string cloudPath = "/bench/f" + std::to_string(i) + ".bin";
            const std::string localPath = S3UploadManager::cachePathOf(cloudPath);
            std::ofstream(localPath, std::ios::binary) << data;
            // With its closed length, as a device's close queues it.
            queue->append(bucket, localPath, cloudPath, data.size());
        }
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        int count = 0;
        while (queue->queueSize() > 0 && count < 20 * n) {
            next += std::chrono::milliseconds(tickMs());
            std::this_thread::sleep_until(next);
            gNow += 1000;
            queue->onPoolTimerProc();
            ++count;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ticks += count;
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double files = static_cast<double>(n) * state.iterations();
    state.counters["files"] = n;
    state.counters["ticks_per_file"] = ticks / files;
    state.counters["tick_ms"] = tickMs();
    state.counters["files_per_tick"] = files / ticks;
    state.counters["files_per_s"] = files / seconds;
}

void BM_Boto3Loop(benchmark::State& state)
{
    if (!readEnv()) {
        state.SkipWithError("QK_S3_ENV does not name a running S3 server's env file");
        return;
    }
    const int n = fileCount();
    double seconds = 0;
    for (auto _ : state) {
        const std::string bucket = createBucket();
        const std::string out = boto3("body = b'q' * 102400\n"
                                      "t = time.monotonic()\n"
                                      "for i in range(int(sys.argv[2])):\n"
                                      "    s3.put_object(Bucket=sys.argv[1], Key='bench/f%d.bin' % i, Body=body)\n"
                                      "print(time.monotonic() - t)\n",
                                      bucket + " " + std::to_string(n));
        const double elapsed = std::atof(out.c_str());
        seconds += elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["files"] = n;
    state.counters["files_per_s"] = n * state.iterations() / seconds;
}

}  // namespace

BENCHMARK(BM_QueueFilesPerSecond)
    ->ArgName("same_tick")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Boto3Loop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
