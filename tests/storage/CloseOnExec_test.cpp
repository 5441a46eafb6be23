// ctest-labels: threaded
// ctest-link: taliverde_storage_core
// The storage plug-in's descriptors are close-on-exec from their open on,
// as /proc/self/fdinfo tells: the cache copies, the SQLite index (SQLite's
// own opens) and the S3 client's connections (curl's), so that no child a
// host starts keeps them.
#include "PluginPaths.h"
#include "S3Storage.h"
#include "S3UploadManager.h"
#include "StoragePluginInterface.h"
#include "s3/S3CurlClient.h"
#include "s3/S3FakeClient.h"

#include "Base/File.h"
#include "FirstListing.h"
#include "HeldUploadsEnvironment.h"
#include "KernelTcpTable.h"
#include "OpenDescriptors.h"
#include "PluginWorkDir.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Public::Base;
using TestSupport::closeOnExec;
using TestSupport::descriptorFlags;
using TestSupport::openDescriptors;

namespace {

const char kBucket[] = "archive";
const char kUrl[] = "https://key:secret@127.0.0.1:9000/archive";
const uint64_t kTotal = 1ULL << 30;

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new TestSupport::HeldUploadsEnvironment);

std::string canonical(const std::string& path)
{
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

std::string octal(long flags)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0%lo", flags);
    return text;
}

// A listener of the test's own on 127.0.0.1, at a port the system picks.
int loopbackListener(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(at);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(at.sin_port);
    return fd;
}

// Closes the descriptors it names when it goes.
struct Closer {
    std::vector<int*> descriptors;
    ~Closer()
    {
        for (int* fd : descriptors) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
};

}  // namespace

TEST(StorageDescriptors, CacheCopiesAndIndexAreCloseOnExec)
{
    File::removeDirectory(GetCacheDir());
    std::shared_ptr<S3FakeClient> fake = std::make_shared<S3FakeClient>();
    fake->createBucket(kBucket);
    S3Storage* storage = new S3Storage(kUrl, kBucket, kTotal, fake);
    ASSERT_EQ(storage->isAvailable(), 1);
    TestSupport::runFirstListing(storage);

    // A device being written keeps its cache copy open; a listing keeps a
    // connection of its own to the index.
    int code = -1;
    nx_spl::IODevice* device = storage->open("/hi/cam1/info.txt", nx_spl::io::WriteAccess, &code);
    ASSERT_NE(device, nullptr);
    const std::string data(64 * 1024, 'x');
    EXPECT_EQ(device->write(data.data(), static_cast<uint32_t>(data.size()), &code), data.size());
    nx_spl::FileInfoIterator* iterator = storage->getFileIterator("/hi/cam1", &code);
    EXPECT_NE(iterator, nullptr);

    const std::string cacheFolder = canonical(GetCacheDir()) + "/";
    std::map<std::string, int> cacheFiles;
    for (const auto& entry : openDescriptors()) {
        if (entry.second.compare(0, cacheFolder.size(), cacheFolder) != 0) continue;
        const std::string name = entry.second.substr(cacheFolder.size());
        cacheFiles[name + " (descriptor " + std::to_string(entry.first) + ")"] = entry.first;
        EXPECT_TRUE(closeOnExec(entry.first))
            << name << " is inheritable: flags " << octal(descriptorFlags(entry.first));
    }
    const auto opened = [&cacheFiles](const std::string& name) {
        for (const auto& file : cacheFiles) {
            if (file.first.compare(0, name.size() + 2, name + " (") == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(opened("archive_cache.db")) << "the index is not open: " << ::testing::PrintToString(cacheFiles);
    EXPECT_TRUE(opened("_hi_cam1_info.txt")) << "the cache copy is not open: " << ::testing::PrintToString(cacheFiles);

    if (iterator != nullptr) iterator->releaseRef();
    device->releaseRef();
    storage->releaseRef();
}

TEST(S3ClientDescriptors, ConnectionToTheStoreIsCloseOnExec)
{
    uint16_t port = 0;
    int server = loopbackListener(port);
    ASSERT_GE(server, 0);

    S3ClientConfig config;
    config.endpoint = "127.0.0.1:" + std::to_string(port);
    config.accessKey = "key";
    config.secretKey = "secret";
    config.maxAttempts = 1;
    // The connection must stay while the test looks at it: only the
    // closed peer ends the handshake.
    config.connectTimeoutMs = 600000;
    S3CurlClient client(config);
    std::future<bool> answered =
        std::async(std::launch::async, [&client]() { return client.headObject(kBucket, "key").ok; });
    int peer = -1;
    // Whatever ends the test, the closed sockets end the transfer before
    // the future waits for it.
    const Closer closer{{&peer, &server}};

    pollfd waiting{server, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 60000), 1) << "the client never connected";
    peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ASSERT_EQ(::getpeername(peer, reinterpret_cast<sockaddr*>(&from), &length), 0);
    const uint16_t clientPort = ntohs(from.sin_port);

    std::string clientEnd;
    TestSupport::forEachKernelTcpSocket([&](const TestSupport::KernelTcpSocket& row) {
        if (row.localPort != clientPort || row.remotePort != port || row.inode == 0) return false;
        clientEnd = "socket:[" + std::to_string(row.inode) + "]";
        return true;
    });
    int descriptor = -1;
    for (const auto& entry : openDescriptors()) {
        if (entry.second == clientEnd) descriptor = entry.first;
    }
    ASSERT_GE(descriptor, 0) << "no descriptor of this process is the client's end " << clientEnd;
    EXPECT_TRUE(closeOnExec(descriptor)) << "curl's connection is inheritable: flags " << octal(descriptorFlags(descriptor));

    ::close(peer);
    peer = -1;
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_FALSE(answered.get());
}
