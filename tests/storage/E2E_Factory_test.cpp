// ctest-link: vmshost_support
// ctest-fixtures: s3server
// The plug-in as the server sees it: the built library loaded with dlopen,
// storages added against the local S3 server.
#include "LoadedPluginSuite.h"
#include "PluginHost.h"
#include "S3TestServer.h"
#include "StorageAccess.h"
#include "StorageUrl.h"

#include "Base/BaseSystem.h"
#include "Base/File.h"
#include "TestSupport.h"
#include "WorkDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Public::Base;
using TestSupport::S3TestServer;
using TestSupport::runCommand;
using TestSupport::shellQuote;
using TestSupport::writeFile;
using vmshost::PluginHost;
using vmshost::PluginRef;

namespace {

// The settings give totalSize in this unit and the storages report bytes, so 5 becomes 5368709120.
// 64 bits are needed: 2048 of them would overflow 32.
const uint64_t GiB = 1ULL << 30;

}  // namespace

// The tests share one loaded plug-in with its factory and one working folder, so what a test
// leaves behind is there for the next. A test therefore gives back the references it takes and
// uses buckets of its own. The one that stops the log writer and lets go of the factory has to
// stay last; GoogleTest runs the tests in the order they are written unless told to shuffle them.
class E2EFactory : public TestSupport::LoadedPluginSuite {
protected:
    static void SetUpTestSuite() { loadPlugin("{\"logLevel\":6}"); }

    // Changes the secret in a copy of the server's details, so that the host and the access key
    // still match and a refusal can only come from the secret or the bucket.
    std::string url(const std::string& bucket, const std::string& secret) const
    {
        TestSupport::S3ServerInfo info = server->info();
        info.secretKey = secret;
        return TestSupport::storageUrl(info, bucket);
    }
    std::string url(const std::string& bucket) const { return url(bucket, server->info().secretKey); }

    // Gives an empty reference when the storage is refused, with the reason in code. Callers set
    // code to -1 first, so that a call that never wrote it cannot pass for success (0).
    PluginRef<nx_spl::Storage> create(const std::string& text, int& code)
    {
        return PluginHost::createStorage(factory.get(), text, code);
    }
};

TEST_F(E2EFactory, LibraryExportsOnlyTheEntry)
{
    int status = -1;
    const std::string symbols =
        runCommand("nm -D --defined-only " + shellQuote(PluginHost::defaultPluginPath()) + " | awk '{print $3}'",
                   &status);
    ASSERT_EQ(status, 0);
    // Compared whole, not searched: one more exported symbol adds a line, and an nm that fails
    // leaves the text empty, so either breaks the match.
    EXPECT_EQ(symbols, "createNXPluginInstance\n");
}

TEST_F(E2EFactory, SecondLoadGivesTheSameFactoryAndCount)
{
    nx_spl::StorageFactory* first = factory.get();
    // Our instance reference plus the one factory() holds.
    EXPECT_EQ(first->addRef(), 3);
    // Back to 2 before the second load, or the same check after it would count one too many.
    EXPECT_EQ(first->releaseRef(), 2);

    PluginHost second;
    ASSERT_TRUE(second.load()) << second.lastError();
    nxpl::PluginInterface* again = second.callEntry();
    EXPECT_EQ(again, instance.get());
    // The count was still 2 before this addRef: the repeated entry call left no reference behind,
    // so "again" is not released here.
    EXPECT_EQ(first->addRef(), 3);
    EXPECT_EQ(first->releaseRef(), 2);

    // Declared after "second", so it is destroyed first and gives up its reference while that host
    // still exists.
    PluginRef<nx_spl::StorageFactory> viaSecond = second.factory();
    EXPECT_EQ(viaSecond.get(), first);
}

TEST_F(E2EFactory, ErrorTexts)
{
    const char* texts[] = {"No error",    "Storage is not available", "Not enough space",
                           "Space info not available", "End of file", "Read not supported",
                           "Write not supported",      "Url doesn't exist", "Unknown error"};
    // The code is the index into the list: 7, the code of every refused storage below, gives "Url
    // doesn't exist".
    for (int code = 0; code <= 8; ++code) {
        const char* text = factory->lastErrorMessage(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_STREQ(text, texts[code]);
    }
    // One past the last known code gives null, not a general text, so a caller has to check before
    // printing.
    EXPECT_EQ(factory->lastErrorMessage(9), nullptr);
    EXPECT_STREQ(factory->storageType(), "s3");
}

TEST_F(E2EFactory, RefusedStoragesGiveCode7)
{
    const std::string bucket = server->createBucket("refused");
    ASSERT_FALSE(bucket.empty());
    // Differs from an existing bucket in case alone, so a lookup that ignored case would wrongly
    // accept it.
    std::string upper = bucket;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The two URLs with another host are put together by hand, since url() takes the host from the
    // running server; the key and the secret have to be escaped here.
    const std::string secret = TestSupport::urlEncoded(server->info().secretKey);
    const std::vector<std::string> urls = {
        "https://" + TestSupport::urlEncoded(server->info().accessKey) + ":" + secret + "@storage/" + bucket,  // invalid host
        url("nosuch-" + bucket),                                                             // unknown bucket
        url(upper),                                                                          // names match exactly
        "https://" + TestSupport::urlEncoded(server->info().accessKey) + ":" + secret + "@127.0.0.1:1/" + bucket,  // unreachable
    };
    // Index files there before stay as they were: another bucket's, and
    // the refused bucket's own from an earlier run.
    const std::string cache = "qkplugin_cache/";
    File::makeDirectory("qkplugin_cache");
    writeFile(cache + "keep_cache.db", "not ours");
    writeFile(cache + "keep_cache.db-wal", "not ours either");
    // A real index with one row, so that a refusal which deletes, empties or recreates the file
    // can be told from one that leaves it alone.
    TestSupport::sqliteQuery(cache + upper + "_cache.db",
                             "CREATE TABLE objects (key TEXT PRIMARY KEY, deleted INTEGER DEFAULT 0, size INTEGER);"
                             "INSERT INTO objects VALUES ('earlier', 0, 5);",
                             false);
    // Lists the names in the cache folder except the log folder, then prints the two keep_cache
    // files, so one string comparison covers files added, files removed and changed contents.
    const std::string files = "cd qkplugin_cache && ls -A | grep -v '^log$' && cat keep_cache.db*";
    // Taken once, before the first attempt: whatever any of the four leaves behind also shows up
    // in the comparisons after it.
    const std::string before = TestSupport::runCommand(files);
    for (const std::string& text : urls) {
        int code = -1;
        PluginRef<nx_spl::Storage> storage = create(text, code);
        EXPECT_FALSE(storage);
        EXPECT_EQ(code, 7);
        // Nothing of the failed storage remains.
        EXPECT_EQ(TestSupport::runCommand(files), before) << text;
    }
    // The listing above shows only that this file exists; the query shows that its row survived.
    EXPECT_EQ(TestSupport::sqliteQuery(cache + upper + "_cache.db", "SELECT key, size FROM objects"), "earlier|5\n");
    // A null code pointer is accepted.
    EXPECT_EQ(factory->createStorage(urls[0].c_str(), nullptr), nullptr);
}

TEST_F(E2EFactory, QuotaFromTheSettingsFile)
{
    const std::string archive = server->createBucket("archive");
    const std::string other = server->createBucket("other");
    ASSERT_FALSE(archive.empty());
    ASSERT_FALSE(other.empty());
    // The quota is written once as a string and once as a number, and both must be understood. The
    // entry under the bucket's name wins over the general one: archive gets 5 GiB, other gets 100.
    writeFile("qkplugin_config/storage_config.json",
              "{\"logLevel\":6,\"totalSize\":\"100\",\"" + archive + "\":{\"totalSize\":5}}");

    // Already in the bucket: a new index learns of it from the first listing.
    ASSERT_EQ(server->boto3("s3.put_object(Bucket=sys.argv[1], Key='cam/old.mkv', Body=b'x' * 1000)\nprint('ok')\n",
                            {archive}),
              "ok\n");

    int code = -1;
    PluginRef<nx_spl::Storage> storage = create(url(archive), code);
    ASSERT_TRUE(storage);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(storage->isAvailable(), 1);
    EXPECT_EQ(storage->getTotalSpace(&code), 5 * GiB);
    // Until the listing has completed the used size is unknown: no figure
    // that could let the server write past its quota.
    EXPECT_EQ(storage->getFreeSpace(&code), 0u);
    // The code sets this zero apart from a storage that is really full.
    EXPECT_EQ(code, nx_spl::error::SpaceInfoNotAvailable);
    // The listing finds the one object of 1000 bytes: 5368709120 - 1000 = 5368708120 bytes free.
    EXPECT_EQ(TestSupport::freeSpaceOnceKnown(storage.get(), code), 5 * GiB - 1000);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(storage->getCapabilities(), 0xF);

    PluginRef<nx_spl::Storage> second = create(url(other), code);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getTotalSpace(nullptr), 100 * GiB);

    // The storage is reached through its interface id too.
    void* asStorage = storage->queryInterface(nx_spl::IID_Storage);
    EXPECT_EQ(asStorage, static_cast<void*>(storage.get()));
    // queryInterface handed out a reference of its own. adopt takes it over without adding another
    // and reset gives it back; without this the storage would outlive its last user.
    PluginRef<nx_spl::Storage>::adopt(static_cast<nx_spl::Storage*>(asStorage)).reset();

    // The configuration plug-in's way of writing the quota.
    writeFile("qkplugin_config/storage_config.json", "{\"totalSize\": \"2048\"}\n");
    // Created while "second" still holds the same bucket: a changed quota reaches a new storage
    // without loading the plug-in again.
    PluginRef<nx_spl::Storage> third = create(url(other), code);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->getTotalSpace(nullptr), 2048 * GiB);
}

// The stand-in server program, run in a folder of its own.
TEST_F(E2EFactory, VmshostAddsStorages)
{
    const std::string program = QK_BINARY_DIR "/bin/vmshost";
    if (!File::access(program)) GTEST_SKIP() << "vmshost is not built";
    const std::string bucket = server->createBucket("vmshost");
    ASSERT_FALSE(bucket.empty());

    // A folder of its own keeps the program away from the cache and from the settings file that
    // the quota test rewrote.
    TestSupport::TempDir dir;
    int status = -1;
    // The program is a separate process, so it is told through SSL_CERT_FILE which authority
    // signed the test server's certificate. The good URL comes first, which makes it storage #1
    // below.
    const std::string out =
        runCommand("SSL_CERT_FILE=" + shellQuote(server->info().caFile) + " " + shellQuote(program) + " --chdir " +
                       shellQuote(dir.path()) + " --errors " + shellQuote(url(bucket)) + " " +
                       shellQuote(url("nosuch-" + bucket)) + " 2>/dev/null",
                   &status);
    // One of the two storages failed.
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("factory: type=s3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("error 7: Url doesn't exist\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("null"), std::string::npos) << out;
    EXPECT_NE(out.find("storage #1: code=0 (No error)\n"), std::string::npos) << out;
    // This test writes no settings file, so the total is what applies without one: 1099511627776
    // bytes, or 1024 GiB. The bucket is new and empty, so all of it is free.
    EXPECT_NE(out.find("storage #1: available=1 total=1099511627776 free=1099511627776 capabilities=0xF\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("storage #2: code=7 (Url doesn't exist)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("storage #2: cause: mS3Client->FindBucket...nosuch-" + bucket + " not found"), std::string::npos)
        << out;
    // The index lies under the temporary folder, which shows that --chdir took effect before the
    // plug-in chose its paths.
    EXPECT_TRUE(File::access(dir.path() + "/qkplugin_cache/" + bucket + "_cache.db"));
}

// Runs last: it stops the log writer to read the finished files.
TEST_F(E2EFactory, NoSecretInTheLogFolder)
{
    const std::string bucket = server->createBucket("secret");
    ASSERT_FALSE(bucket.empty());
    const std::string key = TestSupport::urlEncoded(server->info().accessKey);
    // The "/" splits the text in two, and the marker SECRET lies in the second part, the one most
    // easily mistaken for a path and logged.
    const std::string fake = "ab/cdSECRETxyz";
    int code = -1;

    // A "/" in the secret breaks the URL apart.
    EXPECT_FALSE(create("https://" + key + ":" + fake + "@" + server->info().host + "/" + bucket, code));
    EXPECT_EQ(code, 7);
    EXPECT_FALSE(create("https://" + key + ":" + fake + "@storage/" + bucket, code));
    EXPECT_EQ(code, 7);
    // Escaped, it is a well-formed URL with a wrong secret: the store says no.
    EXPECT_FALSE(create(url(bucket, fake), code));
    EXPECT_EQ(code, 7);
    // And the real secret works.
    PluginRef<nx_spl::Storage> storage = create(url(bucket), code);
    ASSERT_TRUE(storage);
    storage.reset();

    // The storage and the factory go before the log writer stops, so that what they log on the way
    // out can still reach the files.
    factory.reset();
    BaseSystem::stopSaveLog();

    const std::string logDir = "qkplugin_cache/log";
    SKIP_IF_CACHE_ON_MOUNTED_DISK();
    int status = -1;
    const std::string files = runCommand("ls " + shellQuote(logDir), &status);
    ASSERT_EQ(status, 0);
    // An empty folder would let the searches for secrets below pass without having looked at
    // anything.
    ASSERT_FALSE(files.empty());
    const std::string text = runCommand("cat " + shellQuote(logDir) + "/*");

    EXPECT_NE(text.find("CreateStorage Error: url is invalid: https://" + server->info().host + "/" + bucket),
              std::string::npos);
    EXPECT_NE(text.find("mS3Client->ListBuckets..."), std::string::npos);
    // Only the length of the password is logged: "ab/cdSECRETxyz" has 14 characters, while its
    // escaped form, with %2F for the "/", would have 16.
    EXPECT_NE(text.find("userName:" + server->info().accessKey + " password len=14"), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    // Catches a piece cut off before the whole marker, which the search for SECRET would miss.
    EXPECT_EQ(text.find("cdS"), std::string::npos);
    EXPECT_EQ(text.find(server->info().secretKey), std::string::npos);
    // The escaped form is searched for as well, since a logged URL would carry the secret that way
    // and the plain text need not match it.
    EXPECT_EQ(text.find(TestSupport::urlEncoded(server->info().secretKey)), std::string::npos);
}
