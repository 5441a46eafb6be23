// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// The storages driven as a VMS server drives them, over the in-memory S3
// store: camera threads write recordings in 64 KiB blocks, release them and
// rename them to their final names at once, while readers read, a lister
// lists, and a ticker runs the upload queues and asks about every cache file
// as the cache sweep does; the upload lists are read back in the middle of
// it. Every recording ends uploaded once under its final name, and the
// listings never show what they should not.
#include "PluginPaths.h"
#include "S3Storage.h"
#include "S3UploadManager.h"
#include "StoragePluginInterface.h"
#include "s3/S3FakeClient.h"

#include "Base/File.h"
#include "Base/PrintLog.h"
#include "Eventually.h"
#include "FirstListing.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using TestSupport::ScopedWorkDir;
using TestSupport::randomBytes;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

const uint64_t kQuota = 1ULL << 30;
const int kRead = nx_spl::io::ReadAccess;
const int kWrite = nx_spl::io::WriteAccess;
const uint32_t kBlock = 64 * 1024;

std::atomic<uint64_t> gNow{1000000};
uint64_t fakeNow() { return gNow.load(); }

struct Camera {
    int storage;      // index into the storages
    std::string dir;  // "/hi/camN"
};

// One recording a camera writes: its names and bytes are known up front,
// so any thread can check what it sees.
struct Recording {
    std::string temporary;  // "/hi/camN/<ts>.mkv"
    std::string final;      // "/hi/camN/<ts>_60000.mkv"
    std::string data;
};

std::vector<std::string> cacheFiles()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(GetCacheDir().c_str());
    if (!dir) return names;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(GetCacheDir() + "/" + name);
    }
    ::closedir(dir);
    return names;
}

struct Listed {
    std::string url;
    uint64_t size;
    int type;
};

std::vector<Listed> list(S3Storage* storage, const std::string& dir, bool& ok)
{
    std::vector<Listed> out;
    int code = -1;
    nx_spl::FileInfoIterator* iterator = storage->getFileIterator(dir.c_str(), &code);
    if (!iterator || code != 0) {
        ok = false;
        return out;
    }
    while (nx_spl::FileInfo* info = iterator->next(&code)) out.push_back(Listed{info->url, info->size, info->type});
    iterator->releaseRef();
    return out;
}

class ConcurrentDrive : public ::testing::Test {
protected:
    void SetUp() override
    {
        PluginPathsTest::setMountRoot(work.path() + "/no-mnt");
        File::makeDirectory("qkplugin_config");
        writeFile("qkplugin_config/storage_config.json", "{\"logLevel\":3}");
        gNow = 1000000;
        S3UploadManager::setClockForTest(fakeNow);
        // Thousands of listings: their log lines would only slow the drive.
        setprintloglevel(LOG_Level_WARN);
        fake = std::make_shared<S3FakeClient>(4);
        fake->createBucket("archive");
        fake->createBucket("second");
    }
    void TearDown() override
    {
        for (S3Storage* storage : storages) storage->releaseRef();
        storages.clear();
        fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs));
        S3UploadManager::setClockForTest(nullptr);
        setprintloglevel(LOG_Level_DEBUG);
        PluginPathsTest::setMountRoot(std::string());
    }

    ScopedWorkDir work;
    std::shared_ptr<S3FakeClient> fake;
    std::vector<S3Storage*> storages;
};

}  // namespace

TEST_F(ConcurrentDrive, EveryRenamedRecordingUploadsOnceAndListingsStayConsistent)
{
    const std::vector<std::string> buckets = {"archive", "second"};
    for (const std::string& bucket : buckets) {
        storages.push_back(new S3Storage("https://key:secret@127.0.0.1:9/" + bucket, bucket, kQuota, fake));
        ASSERT_EQ(storages.back()->isAvailable(), 1);
    }
    const std::string remote = randomBytes(300 * 1024, 5);
    fake->putObject("archive", "remote/r.bin", remote);
    // The new indexes' first listings take the remote object in now, not
    // on the storages' own timers somewhere in the drive (a slow run
    // reaches their second ticks).
    for (S3Storage* storage : storages) TestSupport::runFirstListing(storage);
    ASSERT_EQ(storages[0]->usedBytes(), remote.size());

    const std::vector<Camera> cameras = {{0, "/hi/cam0"}, {0, "/hi/cam1"}, {0, "/hi/cam2"}, {1, "/hi/cam3"}};
    const int kRecordings = 6;
    std::vector<std::vector<Recording>> recordings(cameras.size());
    std::map<std::string, std::string> infoFiles;  // archive path -> bytes, per camera
    for (size_t c = 0; c < cameras.size(); ++c) {
        for (int r = 0; r < kRecordings; ++r) {
            const std::string ts = std::to_string(1700000000000ULL + 60000ULL * r);
            Recording recording;
            recording.temporary = cameras[c].dir + "/" + ts + ".mkv";
            recording.final = cameras[c].dir + "/" + ts + "_60000.mkv";
            recording.data = randomBytes(3 * kBlock + 1000 * c + r, static_cast<uint32_t>(100 * c + r));
            recordings[c].push_back(recording);
        }
        infoFiles[cameras[c].dir + "/info.txt"] = "camera " + std::to_string(c) + " info";
    }

    std::atomic<bool> stop{false};
    std::atomic<int> camerasDone{0};
    // Held by the ticker for a tick, shared by a camera from a recording's
    // release to its rename.
    std::shared_mutex tickMutex;
    std::mutex problemsMutex;
    std::vector<std::string> problems;
    auto problem = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(problemsMutex);
        if (problems.size() < 20) problems.push_back(text);
    };

    std::vector<std::thread> threads;
    // Cameras: info file first, then recordings renamed right after release.
    for (size_t c = 0; c < cameras.size(); ++c) {
        threads.emplace_back([&, c] {
            S3Storage* storage = storages[cameras[c].storage];
            auto write = [&](const std::string& path, const std::string& data) {
                int code = -1;
                nx_spl::IODevice* device = storage->open(path.c_str(), kWrite, &code);
                if (!device || code != 0) return problem("open " + path + " code " + std::to_string(code));
                for (size_t done = 0; done < data.size();) {
                    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size() - done, kBlock));
                    if (device->write(data.data() + done, piece, &code) != piece) problem("write " + path);
                    done += piece;
                }
                device->releaseRef();
            };
            const std::string info = cameras[c].dir + "/info.txt";
            write(info, infoFiles.at(info));
            for (const Recording& recording : recordings[c]) {
                {
                    // No tick between the release and the rename: three
                    // give the recording up, and a loaded machine may take
                    // that long between two calls of a thread.
                    std::shared_lock<std::shared_mutex> noTick(tickMutex);
                    write(recording.temporary, recording.data);
                    int code = -1;
                    storage->renameFile(recording.temporary.c_str(), recording.final.c_str(), &code);
                    if (code != 0) problem("rename " + recording.temporary + " code " + std::to_string(code));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * c));
            }
            ++camerasDone;
        });
    }
    // Readers: a remote object (downloaded into the cache once), and the
    // cameras' finished recordings from their cache copies.
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            size_t turn = 0;
            while (!stop) {
                std::string path = "/remote/r.bin";
                std::string expected = remote;
                const size_t c = (turn + r) % cameras.size();
                const size_t n = (turn / cameras.size()) % kRecordings;
                ++turn;
                if (turn % 2 == 0) {
                    // Only once the camera is done is the final name sure to exist.
                    if (camerasDone < static_cast<int>(cameras.size())) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        continue;
                    }
                    path = recordings[c][n].final;
                    expected = recordings[c][n].data;
                }
                S3Storage* storage = path[1] == 'r' ? storages[0] : storages[cameras[c].storage];
                int code = -1;
                nx_spl::IODevice* device = storage->open(path.c_str(), kRead, &code);
                if (!device) {
                    problem("read open " + path);
                    continue;
                }
                std::string back(expected.size() + 10, '\0');
                size_t done = 0;
                while (uint32_t got = device->read(&back[done], static_cast<uint32_t>(back.size() - done), &code))
                    done += got;
                back.resize(done);
                if (back != expected) problem("read " + path + " got " + std::to_string(done) + " bytes");
                device->releaseRef();
                if (turn > 200 && camerasDone == static_cast<int>(cameras.size())) return;
            }
        });
    }
    // Lister: camera folders show only final recording names and info
    // files, with their full sizes, and never lose an entry once shown.
    std::thread lister([&] {
        std::vector<size_t> seen(cameras.size(), 0);
        while (!stop) {
            for (size_t c = 0; c < cameras.size(); ++c) {
                S3Storage* storage = storages[cameras[c].storage];
                bool ok = true;
                const std::vector<Listed> entries = list(storage, cameras[c].dir, ok);
                if (!ok) problem("list " + cameras[c].dir);
                for (const Listed& entry : entries) {
                    uint64_t size = UINT64_MAX;
                    if (infoFiles.count(entry.url)) size = infoFiles.at(entry.url).size();
                    for (const Recording& recording : recordings[c]) {
                        if (entry.url == recording.final) size = recording.data.size();
                    }
                    if (entry.type != 0 || entry.size != size)
                        problem("listed " + entry.url + " size " + std::to_string(entry.size));
                }
                if (entries.size() < seen[c]) problem("listing of " + cameras[c].dir + " shrank");
                seen[c] = entries.size();
                int code = -1;
                storage->dirExists(cameras[c].dir.c_str(), &code);
                storage->fileExists((cameras[c].dir + "/info.txt").c_str(), &code);
                storage->getFreeSpace(&code);
            }
            bool ok = true;
            list(storages[0], "", ok);
            list(storages[0], "/hi", ok);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    // Ticker: the factory's timer, faster. Halfway the queues' clocks pass
    // five seconds, so the upload lists are read back while files are
    // released and renamed.
    std::thread ticker([&] {
        int ticks = 0;
        while (!stop) {
            {
                std::unique_lock<std::shared_mutex> tick(tickMutex);
                for (S3Storage* storage : storages) storage->checkUpload();
            }
            for (const std::string& path : cacheFiles()) {
                for (S3Storage* storage : storages) {
                    if (storage->checkFileUsing(path, false)) break;
                }
            }
            if (++ticks == 8) gNow += 6000;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });

    for (std::thread& thread : threads) thread.join();
    threads.clear();
    // Everything released and renamed: the queues run dry.
    const bool drained = TestSupport::eventually([&] {
        bool empty = fake->waitAsyncIdle(std::chrono::seconds(5));
        for (const std::string& bucket : buckets) empty = empty && readFile(S3UploadManager::uploadListPath(bucket)) == "[]";
        return empty;
    }, TestSupport::kHangMs, 10);
    // A few more ticks: nothing may start again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    ticker.join();
    lister.join();
    ASSERT_TRUE(fake->waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    EXPECT_TRUE(drained);
    for (const std::string& text : problems) ADD_FAILURE() << text;

    // Uploaded once each, under the final name only, byte for byte.
    std::map<std::string, int> creates;
    std::map<std::string, int> completes;
    for (const S3FakeClient::Request& request : fake->requests()) {
        if (request.op == S3Op::CreateMultipartUpload) ++creates[request.bucket + "/" + request.key];
        if (request.op == S3Op::CompleteMultipartUpload) ++completes[request.bucket + "/" + request.key];
    }
    std::map<std::string, std::set<std::string>> expectedKeys;
    expectedKeys["archive"].insert("remote/r.bin");
    for (size_t c = 0; c < cameras.size(); ++c) {
        const std::string bucket = buckets[cameras[c].storage];
        S3Storage* storage = storages[cameras[c].storage];
        uint64_t expectedUsed = 0;
        std::vector<std::string> expectedList;
        for (const Recording& recording : recordings[c]) {
            const std::string key = recording.final.substr(1);
            expectedKeys[bucket].insert(key);
            EXPECT_EQ(creates[bucket + "/" + key], 1) << key;
            EXPECT_EQ(completes[bucket + "/" + key], 1) << key;
            EXPECT_TRUE(fake->objectData(bucket, key) == recording.data) << key;
            EXPECT_FALSE(fake->hasObject(bucket, recording.temporary.substr(1))) << recording.temporary;
            expectedList.push_back(recording.final);
        }
        const std::string info = cameras[c].dir + "/info.txt";
        expectedKeys[bucket].insert(info.substr(1));
        EXPECT_EQ(creates[bucket + "/" + info.substr(1)], 1) << info;
        EXPECT_EQ(completes[bucket + "/" + info.substr(1)], 1) << info;
        EXPECT_EQ(fake->objectData(bucket, info.substr(1)), infoFiles[info]);
        expectedList.push_back(info);

        bool ok = true;
        std::vector<std::string> listed;
        for (const Listed& entry : list(storage, cameras[c].dir, ok)) {
            listed.push_back(entry.url);
            expectedUsed += entry.size;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(listed, expectedList);
        (void)expectedUsed;
    }
    for (const std::string& bucket : buckets) {
        const std::vector<std::string> keys = fake->keys(bucket);
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expectedKeys[bucket]) << bucket;
    }
    EXPECT_EQ(fake->openUploads(), 0u);

    // The used sizes are the sums of what each storage holds: its files,
    // and the remote object its first listing took in.
    for (size_t s = 0; s < storages.size(); ++s) {
        uint64_t sum = s == 0 ? remote.size() : 0;
        for (size_t c = 0; c < cameras.size(); ++c) {
            if (cameras[c].storage != static_cast<int>(s)) continue;
            for (const Recording& recording : recordings[c]) sum += recording.data.size();
            sum += infoFiles[cameras[c].dir + "/info.txt"].size();
        }
        EXPECT_EQ(storages[s]->usedBytes(), sum) << buckets[s];
    }
}
