// CPU of one cache-sweep tick of the storage factory over a cache folder of
// sparse files: folder read, sort and the two passes, with one storage
// (in-memory S3 store) answering whether each candidate is in use.
//
//   under      all recordings, the folder under its limit: read and sort only
//   listed     over the limit, every recording named by an upload list: each
//              candidate is asked in both passes, nothing goes
//   removals   over the limit by about 240 files: those go each tick (they
//              are made again outside the timed part)
#include "PluginPaths.h"
#include "S3Storage.h"
#include "S3StorageFactory.h"
#include "s3/S3FakeClient.h"
#include "upload/S3UploadManager.h"

#include "Base/File.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

const uint64_t kLimit = 1ULL << 30;

std::atomic<uint64_t> gNow{1000000};
uint64_t queueNow() { return gNow.load(); }

struct Fixture {
    Fixture()
    {
        char folder[] = "/tmp/storage_sweep_bench.XXXXXX";
        root = ::mkdtemp(folder);
        if (::chdir(root.c_str()) != 0) std::abort();
        PluginPathsTest::setMountRoot(root + "/no-mnt");
        File::makeDirectory("qkplugin_config");
        writeText("qkplugin_config/storage_config.json", "{\"cacheSize\":1,\"logLevel\":2}");
        S3UploadManager::setClockForTest(queueNow);
        fake = std::make_shared<S3FakeClient>();
        fake->createBucket("archive");
        S3Storage::setClientMakerForTest(
            [this](const S3ClientConfig&) { return std::static_pointer_cast<S3Client>(fake); });
        factory = S3StorageFactory::getInstance();
        int code = -1;
        storage = factory->createStorage("https://AKID:secretKEY@127.0.0.1:9000/archive", &code);
        if (!storage) std::abort();
        // The queue reads its list back on the next tick; the sweep waits
        // for that.
        gNow += 10000;
        factory->checkStorageCache(0);
        dir = GetCacheDir();
    }

    static void writeText(const std::string& path, const std::string& text)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    void sparse(const std::string& name, uint64_t size)
    {
        const std::string path = dir + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
        ::close(fd);
    }

    std::vector<std::string> makeFiles(int count, uint64_t size)
    {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "_cam%02d_%08d.mkv", i % 50, i);
            names.push_back(name);
            sparse(name, size);
        }
        return names;
    }

    void removeFiles(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) File::remove(dir + "/" + name);
    }

    std::string root;
    std::string dir;
    std::shared_ptr<S3FakeClient> fake;
    S3StorageFactory* factory = nullptr;
    nx_spl::Storage* storage = nullptr;
};

Fixture& fixture()
{
    static Fixture* f = new Fixture;
    return *f;
}

void BM_SweepUnderLimit(benchmark::State& state)
{
    Fixture& f = fixture();
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::string> names = f.makeFiles(count, kLimit / count / 2);
    for (auto _ : state) f.factory->checkStorageCache(0);
    f.removeFiles(names);
    state.counters["files"] = count;
}

void BM_SweepOverLimitAllListed(benchmark::State& state)
{
    Fixture& f = fixture();
    const int count = static_cast<int>(state.range(0));
    const std::vector<std::string> names = f.makeFiles(count, kLimit / count * 2);
    std::string list = "[";
    for (const std::string& name : names) {
        list += std::string(list.size() > 1 ? "," : "") +
                "{\"bucket\":\"elsewhere\",\"cloudPath\":\"/x\",\"localPath\":\"" + f.dir + "/" + name + "\"}";
    }
    Fixture::writeText(f.dir + "/elsewhere_upload.json", list + "]");
    for (auto _ : state) f.factory->checkStorageCache(0);
    f.removeFiles(names);
    File::remove(f.dir + "/elsewhere_upload.json");
    state.counters["files"] = count;
}

void BM_SweepWithRemovals(benchmark::State& state)
{
    Fixture& f = fixture();
    const int count = static_cast<int>(state.range(0));
    // About 2.4 % over the limit.
    const uint64_t size = kLimit / count * 1024 / 1000;
    std::vector<std::string> names = f.makeFiles(count, size);
    uint64_t removed = 0;
    for (auto _ : state) {
        f.factory->checkStorageCache(0);
        state.PauseTiming();
        for (const std::string& name : names) {
            if (!File::access(f.dir + "/" + name)) {
                ++removed;
                f.sparse(name, size);
            }
        }
        state.ResumeTiming();
    }
    f.removeFiles(names);
    state.counters["files"] = count;
    state.counters["removed_per_tick"] = benchmark::Counter(static_cast<double>(removed) / state.iterations());
}

}  // namespace

BENCHMARK(BM_SweepUnderLimit)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepOverLimitAllListed)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepWithRemovals)->Arg(10000)->Unit(benchmark::kMillisecond);
