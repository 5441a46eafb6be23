// Transfers through the storage plug-in (the real .so, loaded as the server
// loads it) against a local Swift S3 server on loopback, and the same bytes
// through boto3, curl and plain fwrite as baselines. Every case runs once per
// repetition (median of 5 reported).
//
// The program starts its own S3 server with tools/start-swift-s3.sh in a
// temporary folder, or uses one already running when QK_S3_ENV names its
// env file. Needs Debian's python3-boto3 and curl.
#include "PluginHost.h"
#include "s3/S3CurlClient.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

const size_t MiB = 1 << 20;
const uint32_t kWriteBlock = 64 * 1024;

std::string quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spit(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string percentEncoded(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        char escape[4];
        std::snprintf(escape, sizeof(escape), "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escape);
    }
    return out;
}

// The S3 server, the plug-in and one storage over a bucket of its own, in a
// temporary working folder; set up on first use, torn down at exit.
class Bench {
public:
    static Bench& get()
    {
        static Bench bench;
        return bench;
    }

    bool ready() const { return storage_.get() != nullptr; }
    const std::string& error() const { return error_; }
    nx_spl::Storage* storage() { return storage_.get(); }
    const std::string& bucket() const { return bucket_; }
    const std::string& dir() const { return dir_; }

    // Random bytes of the given size in a file below the work folder.
    std::string sample(size_t bytes)
    {
        const std::string path = dir_ + "/sample_" + std::to_string(bytes);
        if (access(path.c_str(), F_OK) == 0) return path;
        std::string data(bytes, '\0');
        std::mt19937_64 random(bytes);
        for (size_t i = 0; i + 8 <= bytes; i += 8) {
            const uint64_t word = random();
            std::memcpy(&data[i], &word, 8);
        }
        spit(path, data);
        return path;
    }

    // Runs a python3 program with a ready boto3 client "s3"; returns its
    // standard output.
    std::string boto3(const std::string& program, const std::string& args)
    {
        const std::string script = dir_ + "/bench.py";
        spit(script,
             "import boto3, sys, time, json\n"
             "from botocore.config import Config\n"
             "from boto3.s3.transfer import TransferConfig\n"
             "s3 = boto3.client('s3', endpoint_url='" + env_["S3_ENDPOINT"] + "', aws_access_key_id='" +
                 env_["S3_ACCESS_KEY"] + "', aws_secret_access_key='" + env_["S3_SECRET_KEY"] +
                 "', region_name='us-east-1', verify='" + env_["S3_CA_FILE"] +
                 "', config=Config(s3={'addressing_style': 'path'}))\n" + program);
        return run("/usr/bin/python3 " + quote(script) + " " + args);
    }

    // Seconds one boto3 call takes, timed inside python (the interpreter's
    // start-up left out); set-up lines may precede it.
    double boto3Seconds(const std::string& setup, const std::string& call, const std::string& args)
    {
        return std::atof(
            boto3(setup + "t = time.perf_counter()\n" + call + "\nprint(time.perf_counter() - t)\n", args).c_str());
    }

    std::string curlPut(const std::string& file, const std::string& key)
    {
        // Swift wants the payload hash header, which curl does not add; the
        // access key holds a ':', so the credentials go percent-encoded in
        // the URL (--user would split them at that ':').
        return run("curl -s -o /dev/null -w '%{http_code} %{time_total}' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD'"
                   " --aws-sigv4 'aws:amz:us-east-1:s3' --cacert " + quote(env_["S3_CA_FILE"]) + " -T " + quote(file) +
                   " " + quote("https://" + percentEncoded(env_["S3_ACCESS_KEY"]) + ":" +
                               percentEncoded(env_["S3_SECRET_KEY"]) + "@" + env_["S3_HOST"] + "/" + bucket_ + "/" + key));
    }

    std::string uploadList() const { return dir_ + "/qkplugin_cache/" + bucket_ + "_upload.json"; }

    // Entries in the upload list: files closed and not yet uploaded.
    size_t queued() const
    {
        const std::string list = slurp(uploadList());
        size_t count = 0;
        for (size_t at = list.find("\"localPath\""); at != std::string::npos; at = list.find("\"localPath\"", at + 1))
            ++count;
        return count;
    }

    // A client of our own with the storage's settings (same server, TLS).
    std::unique_ptr<S3CurlClient> client() const
    {
        S3ClientConfig config;
        config.endpoint = env_.at("S3_HOST");
        config.accessKey = env_.at("S3_ACCESS_KEY");
        config.secretKey = env_.at("S3_SECRET_KEY");
        return std::unique_ptr<S3CurlClient>(new S3CurlClient(config));
    }

    ~Bench()
    {
        storage_.reset();
        factory_.reset();
        instance_.reset();
        // The plug-in's timer threads outlive a dlclose: the host stays
        // loaded until the process ends, as the server keeps it.
        host_.release();
        if (ownServer_) run(quote(std::string(QK_SOURCE_DIR) + "/tools/stop-swift-s3.sh") + " " + quote(serverDir_));
        run("rm -rf " + quote(dir_));
    }

private:
    Bench()
    {
        char pattern[] = "/tmp/storage_bench.XXXXXX";
        if (!mkdtemp(pattern)) {
            error_ = "no temporary folder";
            return;
        }
        dir_ = pattern;
        std::string envFile = std::getenv("QK_S3_ENV") ? std::getenv("QK_S3_ENV") : "";
        if (envFile.empty()) {
            serverDir_ = dir_ + "/s3server";
            int status = 0;
            const std::string out =
                run(quote(std::string(QK_SOURCE_DIR) + "/tools/start-swift-s3.sh") + " --fresh " + quote(serverDir_) +
                        " 2>&1",
                    &status);
            if (status != 0) {
                error_ = "the S3 server did not start: " + out;
                return;
            }
            ownServer_ = true;
            envFile = serverDir_ + "/s3server.env";
        }
        std::istringstream lines(slurp(envFile));
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        setenv("SSL_CERT_FILE", env_["S3_CA_FILE"].c_str(), 1);

        bucket_ = "bench" + std::to_string(getpid());
        boto3("s3.create_bucket(Bucket=sys.argv[1])\n", bucket_);

        if (chdir(dir_.c_str()) != 0) return;
        mkdir("qkplugin_config", 0755);
        spit("qkplugin_config/storage_config.json", "{\"logLevel\":1,\"totalSize\":\"100\"}");
        host_.reset(new PluginHost);
        if (!host_->load()) {
            error_ = "cannot load the plug-in: " + host_->lastError();
            return;
        }
        instance_ = PluginRef<nxpl::PluginInterface>::adopt(host_->callEntry());
        factory_ = host_->factory();
        const std::string url = "https://" + percentEncoded(env_["S3_ACCESS_KEY"]) + ":" +
                                percentEncoded(env_["S3_SECRET_KEY"]) + "@" + env_["S3_HOST"] + "/" + bucket_;
        int code = -1;
        storage_ = PluginHost::createStorage(factory_.get(), url, code);
        if (!storage_) error_ = "createStorage failed with code " + std::to_string(code);
    }

    std::map<std::string, std::string> env_;
    std::string dir_;
    std::string serverDir_;
    bool ownServer_ = false;
    std::string bucket_;
    std::string error_;
    std::unique_ptr<PluginHost> host_;
    PluginRef<nxpl::PluginInterface> instance_;
    PluginRef<nx_spl::StorageFactory> factory_;
    PluginRef<nx_spl::Storage> storage_;
};

// Every case runs once per repetition and times itself; the median of 5 is
// reported.
#define TRANSFER_BENCHMARK(function)                                                                  \
    BENCHMARK(function)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime()->Unit( \
        benchmark::kMillisecond)

bool ensureReady(benchmark::State& state)
{
    if (Bench::get().ready()) return true;
    state.SkipWithError(Bench::get().error().c_str());
    return false;
}

// Writes the file's bytes through a device of the storage; false on error.
bool writeThrough(nx_spl::Storage* storage, const std::string& url, const std::string& data, int mode)
{
    int code = -1;
    nx_spl::IODevice* device = storage->open(url.c_str(), mode, &code);
    if (!device) return false;
    bool ok = true;
    for (size_t done = 0; done < data.size() && ok; done += kWriteBlock) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size() - done, kWriteBlock));
        ok = device->write(data.data() + done, piece, &code) == piece;
    }
    device->releaseRef();
    return ok;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// from the device's release until the queue has uploaded the object.
void BM_PluginUpload(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    const size_t bytes = static_cast<size_t>(state.range(0)) * MiB;
    const std::string data = slurp(bench.sample(bytes));
    int round = 0;
    for (auto _ : state) {
        const std::string url = "/bench/up_" + std::to_string(bytes) + "_" + std::to_string(round++) + ".bin";
        int code = 0;
        nx_spl::IODevice* device = bench.storage()->open(url.c_str(), nx_spl::io::WriteAccess, &code);
        for (size_t done = 0; device && done < data.size(); done += kWriteBlock)
            device->write(data.data() + done, static_cast<uint32_t>(std::min<size_t>(data.size() - done, kWriteBlock)),
                          &code);
        const auto start = std::chrono::steady_clock::now();
        if (device) device->releaseRef();
        while (slurp(bench.uploadList()) != "[]" && seconds(start) < 600)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        state.SetIterationTime(seconds(start));
        bench.storage()->removeFile(url.c_str(), &code);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
TRANSFER_BENCHMARK(BM_PluginUpload)->Arg(1)->Arg(30)->Arg(200);

// boto3 upload_file of the case's size, 8 MiB parts, threads at once.
void boto3Upload(benchmark::State& state, int threads, const std::string& keyPrefix)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    const size_t bytes = static_cast<size_t>(state.range(0)) * MiB;
    const std::string file = bench.sample(bytes);
    for (auto _ : state) {
        state.SetIterationTime(bench.boto3Seconds(
            "c = TransferConfig(multipart_threshold=8*1024*1024, multipart_chunksize=8*1024*1024, max_concurrency=" +
                std::to_string(threads) + ")\n",
            "s3.upload_file(sys.argv[1], sys.argv[2], '" + keyPrefix + "/' + sys.argv[3], Config=c)",
            quote(file) + " " + bench.bucket() + " " + std::to_string(bytes)));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Baseline: boto3 upload_file, 8 MiB parts, 2 threads.
void BM_Boto3Upload(benchmark::State& state) { boto3Upload(state, 2, "boto3"); }
TRANSFER_BENCHMARK(BM_Boto3Upload)->Arg(1)->Arg(30)->Arg(200);

// What the server takes from one file when nothing holds the client back:
// the same with 8 threads.
void BM_Boto3UploadWide(benchmark::State& state) { boto3Upload(state, 8, "boto3wide"); }
TRANSFER_BENCHMARK(BM_Boto3UploadWide)->Arg(30)->Arg(200);

// Baseline: one curl PUT of the whole file.
void BM_CurlPut(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    const size_t bytes = static_cast<size_t>(state.range(0)) * MiB;
    const std::string file = bench.sample(bytes);
    for (auto _ : state) {
        // "<status> <seconds>"
        const std::string out = bench.curlPut(file, "curl/" + std::to_string(bytes));
        if (out.compare(0, 4, "200 ") != 0) return state.SkipWithError(("curl PUT failed: " + out).c_str());
        state.SetIterationTime(std::atof(out.c_str() + 4));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
TRANSFER_BENCHMARK(BM_CurlPut)->Arg(1)->Arg(30)->Arg(200);

// open of an object whose cache copy is gone (the device downloads it
// before open returns), then reading it all.
const size_t kReadSize = 200 * MiB;
const char kReadUrl[] = "/bench/read_200MiB.bin";

bool uploadedForRead(Bench& bench)
{
    static bool done = false;
    if (done) return true;
    if (!writeThrough(bench.storage(), kReadUrl, slurp(bench.sample(kReadSize)), nx_spl::io::WriteAccess)) return false;
    const auto start = std::chrono::steady_clock::now();
    while (slurp(bench.uploadList()) != "[]" && seconds(start) < 600)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = slurp(bench.uploadList()) == "[]";
    return done;
}

void BM_PluginOpenUncached(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    if (!uploadedForRead(bench)) return state.SkipWithError("the object was not uploaded");
    const std::string cacheCopy = bench.dir() + "/qkplugin_cache/_bench_read_200MiB.bin";
    std::vector<char> buffer(2 * MiB);
    double readSeconds = 0;
    for (auto _ : state) {
        unlink(cacheCopy.c_str());
        int code = 0;
        const auto start = std::chrono::steady_clock::now();
        nx_spl::IODevice* device = bench.storage()->open(kReadUrl, nx_spl::io::ReadAccess, &code);
        state.SetIterationTime(seconds(start));
        if (!device) return state.SkipWithError("open failed");
        const auto readStart = std::chrono::steady_clock::now();
        uint64_t total = 0;
        while (uint32_t got = device->read(buffer.data(), static_cast<uint32_t>(buffer.size()), &code)) total += got;
        readSeconds += seconds(readStart);
        device->releaseRef();
        if (total != kReadSize) return state.SkipWithError("short read");
    }
    state.counters["read_MBps"] = benchmark::Counter(static_cast<double>(state.iterations() * kReadSize) / MiB / readSeconds);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}
TRANSFER_BENCHMARK(BM_PluginOpenUncached);

// Baseline: boto3 download_file of the same object.
void BM_Boto3Download(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    if (!uploadedForRead(bench)) return state.SkipWithError("the object was not uploaded");
    for (auto _ : state) {
        state.SetIterationTime(bench.boto3Seconds(
            "", "s3.download_file(sys.argv[1], sys.argv[2], sys.argv[3])",
            bench.bucket() + " " + std::string(kReadUrl + 1) + " " + quote(bench.dir() + "/downloaded")));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}
TRANSFER_BENCHMARK(BM_Boto3Download);

// The limit for the device's download: the same 2 MiB + 1 ranges, one after
// another, with boto3 get_object on one client (one kept-alive connection).
void BM_Boto3RangedGets(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    if (!uploadedForRead(bench)) return state.SkipWithError("the object was not uploaded");
    for (auto _ : state) {
        state.SetIterationTime(bench.boto3Seconds(
            "s3.head_object(Bucket=sys.argv[1], Key=sys.argv[2])\n",
            "f = open(sys.argv[3], 'wb')\n"
            "for o in range(0, " + std::to_string(kReadSize) + ", 2097152):\n"
            "    r = s3.get_object(Bucket=sys.argv[1], Key=sys.argv[2], Range='bytes=%d-%d' % (o, o + 2097152))\n"
            "    f.write(r['Body'].read())\n"
            "f.close()",
            bench.bucket() + " " + std::string(kReadUrl + 1) + " " + quote(bench.dir() + "/downloaded")));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}
TRANSFER_BENCHMARK(BM_Boto3RangedGets);

// One GET of the whole object, streamed to a file in 1 MiB reads.
void BM_Boto3WholeGet(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    if (!uploadedForRead(bench)) return state.SkipWithError("the object was not uploaded");
    for (auto _ : state) {
        state.SetIterationTime(bench.boto3Seconds(
            "",
            "f = open(sys.argv[3], 'wb')\n"
            "body = s3.get_object(Bucket=sys.argv[1], Key=sys.argv[2])['Body']\n"
            "for chunk in iter(lambda: body.read(1048576), b''):\n"
            "    f.write(chunk)\n"
            "f.close()",
            bench.bucket() + " " + std::string(kReadUrl + 1) + " " + quote(bench.dir() + "/downloaded")));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}
TRANSFER_BENCHMARK(BM_Boto3WholeGet);

// Where the device's download time goes: the plug-in's own S3 client alone,
// same ranges, bodies dropped (no file, no device); and the same client
// with the bodies written to a file as the device does.
void BM_ClientRangedGets(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    if (!uploadedForRead(bench)) return state.SkipWithError("the object was not uploaded");
    const bool toFile = state.range(0) != 0;
    std::unique_ptr<S3CurlClient> client = bench.client();
    const std::string path = bench.dir() + "/client_download";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        FILE* file = toFile ? std::fopen(path.c_str(), "wb") : nullptr;
        uint64_t offset = 0;
        while (offset < kReadSize) {
            auto got = client->getObjectRange(bench.bucket(), kReadUrl, offset, offset + 2 * MiB,
                                              [file](const char* data, size_t size) {
                                                  return !file || std::fwrite(data, 1, size, file) == size;
                                              });
            if (!got.ok) break;
            offset += got.value;
        }
        if (file) std::fclose(file);
        state.SetIterationTime(seconds(start));
        if (offset != kReadSize) return state.SkipWithError("a range failed");
    }
    unlink(path.c_str());
    state.counters["connections"] = static_cast<double>(client->connectionsMade());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}
TRANSFER_BENCHMARK(BM_ClientRangedGets)->Arg(0)->Arg(1);

// Sustained load: N camera streams each close and rename one recording a
// second (an accelerated minute) for a window; the queue's uploads a second
// while it has a backlog are the largest N it sustains. Arguments: MiB,
// streams, window seconds.
void BM_PluginSustained(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    const size_t bytes = static_cast<size_t>(state.range(0)) * MiB;
    const int streams = static_cast<int>(state.range(1));
    const int window = static_cast<int>(state.range(2));
    const std::string data = slurp(bench.sample(bytes));
    static int run = 0;
    double rate = 0, peak = 0, endQueue = 0;
    for (auto _ : state) {
        const std::string root = "/load" + std::to_string(run++);
        const auto start = std::chrono::steady_clock::now();
        std::atomic<int> failures{0};
        std::vector<std::thread> cameras;
        for (int camera = 0; camera < streams; ++camera) {
            cameras.emplace_back([&, camera]() {
                for (int minute = 0; minute < window; ++minute) {
                    std::this_thread::sleep_until(start + std::chrono::seconds(minute));
                    const std::string dir = root + "/cam" + std::to_string(camera) + "/";
                    const std::string name = std::to_string(1700000000000LL + minute * 60000LL);
                    int code = 0;
                    if (!writeThrough(bench.storage(), dir + name + ".mkv", data, nx_spl::io::WriteAccess)) ++failures;
                    bench.storage()->renameFile((dir + name + ".mkv").c_str(), (dir + name + "_60000.mkv").c_str(),
                                                &code);
                    if (code != 0) ++failures;
                }
            });
        }
        size_t most = 0;
        while (seconds(start) < window) {
            most = std::max(most, bench.queued());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (auto& camera : cameras) camera.join();
        const size_t left = bench.queued();
        const double elapsed = seconds(start);
        state.SetIterationTime(elapsed);
        if (failures.load() != 0) return state.SkipWithError("a recording could not be written");
        rate += static_cast<double>(streams * window - static_cast<int>(left)) / elapsed;
        peak += static_cast<double>(std::max(most, left));
        endQueue += static_cast<double>(left);
        // Drained and removed outside the timing.
        const auto drain = std::chrono::steady_clock::now();
        while (bench.queued() != 0 && seconds(drain) < 900)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int code = 0;
        bench.storage()->removeDir((root + "/").c_str(), &code);
    }
    state.counters["files_per_s"] = rate / static_cast<double>(state.iterations());
    state.counters["peak_queue"] = peak / static_cast<double>(state.iterations());
    state.counters["queue_at_end"] = endQueue / static_cast<double>(state.iterations());
}
TRANSFER_BENCHMARK(BM_PluginSustained)->Args({1, 12, 10})->Args({30, 4, 10});

// Baseline: the same load through boto3, one file after another: create, 8
// MiB parts two at a time, complete; the files written to disk as they close.
void BM_Boto3Sustained(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    const size_t bytes = static_cast<size_t>(state.range(0)) * MiB;
    const int streams = static_cast<int>(state.range(1));
    const int window = static_cast<int>(state.range(2));
    const std::string sample = bench.sample(bytes);
    mkdir((bench.dir() + "/boto3_load").c_str(), 0755);
    double rate = 0, endQueue = 0;
    static int run = 0;
    for (auto _ : state) {
        const std::string out = bench.boto3(
            "import queue, threading, os\n"
            "from concurrent.futures import ThreadPoolExecutor\n"
            "bucket, src, folder, prefix = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]\n"
            "n, window = int(sys.argv[5]), int(sys.argv[6])\n"
            "data = open(src, 'rb').read()\n"
            "todo, done, parts = queue.Queue(), [0], ThreadPoolExecutor(2)\n"
            "def upload(path, key):\n"
            "    body = open(path, 'rb').read()\n"
            "    uid = s3.create_multipart_upload(Bucket=bucket, Key=key)['UploadId']\n"
            "    send = lambda i: s3.upload_part(Bucket=bucket, Key=key, UploadId=uid, PartNumber=i + 1,\n"
            "                                    Body=body[i * 8388608:(i + 1) * 8388608])['ETag']\n"
            "    tags = list(parts.map(send, range((len(body) + 8388607) // 8388608)))\n"
            "    s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=uid, MultipartUpload={'Parts':\n"
            "        [{'PartNumber': i + 1, 'ETag': t} for i, t in enumerate(tags)]})\n"
            "    os.remove(path)\n"
            "def consume():\n"
            "    while True:\n"
            "        item = todo.get()\n"
            "        if item is None: return\n"
            "        upload(*item)\n"
            "        done[0] += 1\n"
            "worker = threading.Thread(target=consume)\n"
            "worker.start()\n"
            "start = time.perf_counter()\n"
            "for minute in range(window):\n"
            "    time.sleep(max(0, start + minute - time.perf_counter()))\n"
            "    for cam in range(n):\n"
            "        path = '%s/%d_%d.mkv' % (folder, cam, minute)\n"
            "        with open(path, 'wb') as f: f.write(data)\n"
            "        todo.put((path, '%s/cam%d/%d.mkv' % (prefix, cam, minute)))\n"
            "time.sleep(max(0, start + window - time.perf_counter()))\n"
            "elapsed, finished = time.perf_counter() - start, done[0]\n"
            "todo.put(None)\n"
            "worker.join()\n"
            "print(finished / elapsed, n * window - finished, elapsed)\n",
            bench.bucket() + " " + quote(sample) + " " + quote(bench.dir() + "/boto3_load") + " boto3load" +
                std::to_string(run++) + " " + std::to_string(streams) + " " + std::to_string(window));
        double filesPerSecond = 0, left = 0, elapsed = 0;
        if (std::sscanf(out.c_str(), "%lf %lf %lf", &filesPerSecond, &left, &elapsed) != 3)
            return state.SkipWithError(("the boto3 load failed: " + out).c_str());
        state.SetIterationTime(elapsed);
        rate += filesPerSecond;
        endQueue += left;
    }
    state.counters["files_per_s"] = rate / static_cast<double>(state.iterations());
    state.counters["queue_at_end"] = endQueue / static_cast<double>(state.iterations());
}
TRANSFER_BENCHMARK(BM_Boto3Sustained)->Args({1, 12, 10})->Args({30, 4, 10});

// 64 KiB writes through the device, mode 0x4 and 0x6, against fwrite.
const size_t kWriteSize = 64 * MiB;

void BM_DeviceWrite(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    const std::string data = slurp(bench.sample(kWriteSize));
    const int mode = static_cast<int>(state.range(0));
    int round = 0;
    for (auto _ : state) {
        const std::string url = "/bench/w_" + std::to_string(mode) + "_" + std::to_string(round++) + ".bin";
        const auto start = std::chrono::steady_clock::now();
        const bool ok = writeThrough(bench.storage(), url, data, mode);
        state.SetIterationTime(seconds(start));
        int code = 0;
        bench.storage()->removeFile(url.c_str(), &code);
        if (!ok) return state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}
TRANSFER_BENCHMARK(BM_DeviceWrite)->Arg(nx_spl::io::WriteAccess)->Arg(nx_spl::io::WriteAccess | nx_spl::io::ReadAccess);

void BM_Fwrite(benchmark::State& state)
{
    if (!ensureReady(state)) return;
    Bench& bench = Bench::get();
    const std::string data = slurp(bench.sample(kWriteSize));
    const std::string path = bench.dir() + "/fwrite.bin";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        FILE* file = std::fopen(path.c_str(), "wb");
        for (size_t done = 0; file && done < data.size(); done += kWriteBlock)
            std::fwrite(data.data() + done, 1, std::min<size_t>(data.size() - done, kWriteBlock), file);
        if (file) std::fclose(file);
        state.SetIterationTime(seconds(start));
        unlink(path.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteSize));
}
TRANSFER_BENCHMARK(BM_Fwrite);

}  // namespace
