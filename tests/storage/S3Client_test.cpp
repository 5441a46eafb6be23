// ctest-labels: threaded
// ctest-timeout: 2400
// ctest-fixtures: s3server
// ctest-link: taliverde_s3client
//
// The curl S3 client against a real S3 server (Swift's S3 layer over TLS),
// every answer cross-checked with boto3.

#include "Eventually.h"
#include "FaultProxy.h"
#include "S3TestServer.h"
#include "TestSupport.h"

#include "s3/S3CurlClient.h"
#include "s3/S3FakeClient.h"
#include "s3/S3Text.h"
#include "s3/S3TransferWatch.h"
#include "s3/S3Xml.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using TestSupport::S3TestServer;
using TestSupport::TempDir;

namespace {

using TestSupport::fromHex;
// Keys and other text go to the boto3 programs as hex, and fromHex() undoes it on the way back.
// For example "a/1" travels as "612f31", so spaces, quotes and UTF-8 bytes pass through the
// command line unchanged.
std::string toHex(const std::string& bytes) { return TestSupport::hexOf(bytes); }

// Splits at newlines and drops empty lines, so the newline that ends the output adds no entry. An
// empty string printed as hex is an empty line and would vanish too, so callers must not rely on
// it. The retry test also uses this to count the entries of a proxy log.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Bytes that differ at every offset, so a shifted range shows.
std::string patternBytes(size_t size, unsigned seed = 1)
{
    // The result depends on size and seed alone, so a test can build the expected bytes without
    // keeping a file, and different seeds give different objects.
    std::string data(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // The byte is taken from bits 16 to 23 because the low bits of such a generator repeat
        // after a few steps; the lowest one just alternates. Taken from there, the sequence
        // repeats only after 2^24 bytes (16 MiB), more than the largest object in these tests, a
        // little over 5 MiB.
        data[i] = static_cast<char>(state >> 16);
    }
    return data;
}

// A port nothing listens on.
int closedPort()
{
    // Binding with port 0 (the address starts zeroed) lets the kernel choose a free port, and
    // getsockname() reads back which one. The socket never listens and is closed before the
    // return, so a connection to that port is refused. The result is in host byte order, ready for
    // an endpoint string.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// boto3 helpers (keys travel hex-encoded, so no locale touches them).
const char kPyHelpers[] = R"PY(
def key(arg): return bytes.fromhex(arg).decode("utf-8")
def out(text): sys.stdout.buffer.write(text.encode("utf-8").hex().encode() + b"\n")
def listing(bucket):
    keys = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket):
        keys += [(o["Key"], o["Size"]) for o in page.get("Contents", [])]
    return keys
)PY";

// The server's address and credentials; the CA as the test needs it.
S3ClientConfig settingsFor(const S3TestServer& server)
{
    // caFile stays unset here. Tests that need a certain CA set it on the returned copy, as the
    // certificate test and the private server tests do.
    S3ClientConfig settings;
    settings.endpoint = server.info().host;
    settings.region = server.info().region;
    settings.accessKey = server.info().accessKey;
    settings.secretKey = server.info().secretKey;
    return settings;
}

// Fixture for the tests that share one server. Each test gets a bucket and a client of its own, so
// exact listings and the client's connection count are not disturbed by other tests. The server's
// list of buckets is the exception: it holds those of other tests as well, so tests may only look
// for their own bucket in it.
class S3ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fatal asserts here keep the test body from running without a server or a bucket;
        // gtest skips the body when SetUp() fails fatally.
        server = S3TestServer::shared();
        ASSERT_NE(server, nullptr);
        // The running test's name goes into the request, but the returned name is the one to use.
        // An empty string means the bucket could not be created.
        bucket = server->createBucket(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_FALSE(bucket.empty());
        client = std::make_shared<S3CurlClient>(config());
    }

    S3ClientConfig config() const
    {
        // Built anew on each call, so a test can change one field, such as the endpoint or the
        // secret, and make a second client without touching the fixture's own.
        S3ClientConfig settings = settingsFor(*server);
        settings.connectTimeoutMs = 5000;
        settings.lowSpeedSeconds = 30;
        return settings;
    }

    // Runs a Python program behind the helpers above; args start at sys.argv[1], which is the
    // bucket in most programs here. A failing program is reported with its output but does not end
    // the test, so the caller goes on with whatever was printed.
    std::string py(const std::string& program, const std::vector<std::string>& args = {})
    {
        int status = -1;
        std::string output = server->boto3(std::string(kPyHelpers) + program, args, &status);
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    // The bucket's keys and sizes as boto3 lists them.
    std::vector<std::pair<std::string, uint64_t>> botoListing()
    {
        std::vector<std::pair<std::string, uint64_t>> result;
        // The program prints two lines for each object, the key and then the size. UINT64_MAX
        // marks a pair whose size has yet to come: "a/1" opens the pair ("a/1", UINT64_MAX), the
        // next line "1" completes it, and the line after that finds a finished pair and opens a
        // new one. boto3's order is kept, since tests compare by position.
        for (const std::string& line : lines(py("for k, n in listing(sys.argv[1]): out(k); out(str(n))\n", {bucket}))) {
            std::string text = fromHex(line);
            if (result.empty() || result.back().second != UINT64_MAX)
                result.emplace_back(text, UINT64_MAX);
            else
                result.back().second = std::stoull(text);
        }
        return result;
    }

    // The object's bytes as boto3 reads them; "<missing>" for a 404.
    std::string botoGet(const std::string& key)
    {
        // The body comes back through a file, and only the word "found" or "missing" through the
        // output, so binary data needs no encoding. The folder must live until the file has been
        // read.
        TempDir dir;
        std::string path = dir.file("object");
        std::string output = py(R"PY(
try:
    body = s3.get_object(Bucket=sys.argv[1], Key=key(sys.argv[2]))["Body"].read()
    open(sys.argv[3], "wb").write(body)
    out("found")
except s3.exceptions.NoSuchKey:
    out("missing")
)PY",
                                {bucket, toHex(key), path});
        // The newline has to go before decoding, as the output is hex digits followed by a line
        // end. The marker "<missing>" keeps an absent object apart from an empty one, which gives
        // an empty string.
        if (fromHex(trimmed(output)) != "found") return "<missing>";
        return TestSupport::readFile(path);
    }

    // Puts objects with boto3: key -> bytes.
    void botoPut(const std::map<std::string, std::string>& objects)
    {
        TempDir dir;
        std::vector<std::string> args = {bucket};
        int n = 0;
        for (const auto& object : objects) {
            // Files are numbered instead of named after their keys, because a key may hold "/" or
            // other characters that do not fit a file name.
            std::string path = dir.file("o" + std::to_string(n++));
            TestSupport::writeFile(path, object.second);
            // Arguments go in pairs of hex key and path behind the bucket: two objects fill
            // sys.argv[2] to [5], and the Python loop walks them in steps of two from 2. The files
            // must exist until py() returns.
            args.push_back(toHex(object.first));
            args.push_back(path);
        }
        py(R"PY(
for i in range(2, len(sys.argv), 2):
    s3.put_object(Bucket=sys.argv[1], Key=key(sys.argv[i]), Body=open(sys.argv[i + 1], "rb").read())
)PY",
           args);
    }

    // Removes line ends at the end only; blanks stay, since they may belong to a key or value.
    static std::string trimmed(const std::string& text)
    {
        std::string out = text;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // Borrowed from S3TestServer::shared(); the fixture neither stops nor deletes it, because
    // other tests use the same server.
    S3TestServer* server = nullptr;
    std::string bucket;
    std::shared_ptr<S3CurlClient> client;
};

// Collects the answers of async requests.
template <class T>
class Answers {
public:
    // Runs on the client's worker threads, possibly several at once. The order list grows with
    // each call while the map keeps one outcome per id, so a request answered twice shows up as a
    // list longer than the number of requests.
    void add(int id, const S3Outcome<T>& outcome)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(id);
        outcomes_[id] = outcome;
        changed_.notify_all();
    }
    // Waits until that many answers have come, repeats included, and returns false after 120
    // seconds. The predicate is checked under the lock, so answers that arrived before the call
    // count and no wakeup is lost.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(120), [&]() { return order_.size() >= count; });
    }
    std::vector<int> order()
    {
        // Returns a copy taken under the lock, as callbacks may still append while the caller
        // looks at it.
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    S3Outcome<T> outcome(int id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An id without an answer yields a default outcome and creates an entry for it, so call
        // this only after waitFor() has returned true for all expected answers.
        return outcomes_[id];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> order_;
    std::map<int, S3Outcome<T>> outcomes_;
};

// Checks two inclusions instead of equality: every name in our first list must be in boto3's, and
// every name in boto3's must be in our second. A bucket made after the first list may be missing
// there, but must then show in the later ones.
TEST_F(S3ClientTest, ListBucketsMatchesBoto3)
{
    // Other tests add buckets to the shared server meanwhile: boto3's list,
    // taken between two of ours, must lie between them.
    auto before = client->listBuckets();
    ASSERT_TRUE(before.ok) << before.error.name << ": " << before.error.message;
    std::set<std::string> theirs;
    for (const std::string& line : lines(py("for b in s3.list_buckets()['Buckets']: out(b['Name'])\n")))
        theirs.insert(fromHex(line));
    auto after = client->listBuckets();
    ASSERT_TRUE(after.ok) << after.error.name << ": " << after.error.message;
    std::set<std::string> oursBefore(before.value.begin(), before.value.end());
    std::set<std::string> oursAfter(after.value.begin(), after.value.end());
    for (const std::string& name : oursBefore) EXPECT_EQ(theirs.count(name), 1u) << name;
    for (const std::string& name : theirs) EXPECT_EQ(oursAfter.count(name), 1u) << name;
    // Keeps the two loops from passing on empty lists: the test's own bucket existed before the
    // first call.
    EXPECT_EQ(oursBefore.count(bucket), 1u);
}

TEST_F(S3ClientTest, ListObjectsV2PagesWithContinuationTokens)
{
    // The keys carry what paging and XML can spoil: a blank, a plus sign, all five characters that
    // XML escapes, and a two-byte UTF-8 letter. One object is empty, so a size of 0 has to come
    // through as well.
    std::map<std::string, std::string> objects = {
        {"a/1", "x"}, {"a/2 two", "yy"}, {"a&b<c>'d\"", "zzz"}, {"b/x+y", ""}, {"c\xc3\xa4", "12345"}};
    botoPut(objects);

    std::vector<ObjectInfo> listed;
    std::vector<bool> truncated;
    S3ListOptions options;
    options.maxKeys = 2;
    // At most ten pages, so a store that went on reporting more would end in a failed comparison
    // and not in an endless loop.
    for (int page = 0; page < 10; ++page) {
        auto outcome = client->listObjectsV2(bucket, options);
        ASSERT_TRUE(outcome.ok) << outcome.error.name << ": " << outcome.error.message;
        listed.insert(listed.end(), outcome.value.objects.begin(), outcome.value.objects.end());
        truncated.push_back(outcome.value.truncated);
        if (!outcome.value.truncated) break;
        ASSERT_FALSE(outcome.value.nextToken.empty());
        // The token is opaque and is handed back as received; prefix, delimiter and maxKeys must
        // stay the same from page to page.
        options.continuationToken = outcome.value.nextToken;
    }
    EXPECT_EQ(truncated, (std::vector<bool>{true, true, false}));  // 2 + 2 + 1
    auto theirs = botoListing();
    ASSERT_EQ(listed.size(), theirs.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].key, theirs[i].first);
        EXPECT_EQ(listed[i].size, theirs[i].second);
        // Compares with the bytes that were put as well, so the check does not rest on two
        // listings agreeing with each other.
        EXPECT_EQ(listed[i].size, objects[listed[i].key].size()) << listed[i].key;
    }

    // Prefix and delimiter: one level.
    S3ListOptions level;
    // The delimiter folds keys at the first "/" after the prefix: "a/1" and "a/2 two" become "a/",
    // and "b/x+y" becomes "b/". The two keys without a slash stay objects, and "a&b..." comes
    // first because listings are in byte order.
    level.delimiter = "/";
    auto top = client->listObjectsV2(bucket, level);
    ASSERT_TRUE(top.ok);
    EXPECT_EQ(top.value.commonPrefixes, (std::vector<std::string>{"a/", "b/"}));
    ASSERT_EQ(top.value.objects.size(), 2u);
    EXPECT_EQ(top.value.objects[0].key, "a&b<c>'d\"");
    // With the prefix "a/" the search for the delimiter starts behind it. Neither "1" nor "2 two"
    // holds another slash, so both are objects and no common prefix remains.
    level.prefix = "a/";
    auto inA = client->listObjectsV2(bucket, level);
    ASSERT_TRUE(inA.ok);
    ASSERT_EQ(inA.value.objects.size(), 2u);
    EXPECT_EQ(inA.value.objects[1].key, "a/2 two");
    EXPECT_TRUE(inA.value.commonPrefixes.empty());

    auto missing = client->listObjectsV2(bucket + "-none", S3ListOptions());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error.httpStatus, 404);
    EXPECT_EQ(missing.error.name, "NoSuchBucket");
}

// Callers must be able to tell "the object is not there" from "the store cannot be reached". The
// first is an HTTP answer with status 404, the second has no status at all, and the two predicates
// must not both hold.
TEST_F(S3ClientTest, HeadObjectSizeNotFoundAndTransportErrorsDiffer)
{
    std::string data = patternBytes(12345);
    botoPut({{"dir/obj", data}});

    auto head = client->headObject(bucket, "/dir/obj");  // an archive path: the "/" is dropped
    ASSERT_TRUE(head.ok) << head.error.message;
    EXPECT_EQ(head.value.contentLength, 12345u);
    // The outer trim removes the line end behind the hex digits, the inner one any line end in the
    // decoded text. The quotes around the ETag are part of the value and stay.
    std::string botoEtag = trimmed(fromHex(trimmed(
        py("out(s3.head_object(Bucket=sys.argv[1], Key='dir/obj')['ETag'])\n", {bucket}))));
    EXPECT_EQ(head.value.etag, botoEtag);
    // For an object stored in a single put the ETag is the MD5 of its bytes in hex, inside quotes.
    // Objects put together from parts have another form, which the multipart test checks.
    EXPECT_EQ(head.value.etag, "\"" + s3Md5Hex(data.data(), data.size()) + "\"");

    auto missing = client->headObject(bucket, "dir/none");
    ASSERT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.notFound());
    EXPECT_FALSE(missing.error.transport());
    EXPECT_EQ(missing.error.kind, S3ErrorKind::Http);

    S3ClientConfig nowhere = config();
    // The refused connection gives a failure without any HTTP exchange, hence status 0 and the
    // client's own error name.
    nowhere.endpoint = "127.0.0.1:" + std::to_string(closedPort());
    S3CurlClient unreachable(nowhere);
    auto down = unreachable.headObject(bucket, "dir/obj");
    ASSERT_FALSE(down.ok);
    EXPECT_TRUE(down.error.transport());
    EXPECT_FALSE(down.error.notFound());
    EXPECT_EQ(down.error.httpStatus, 0);
    EXPECT_EQ(down.error.name, "NetworkError");

    // Empty keys would address the bucket itself: refused unsent.
    for (const char* key : {"", "/"}) {
        // "/" counts as empty because the leading slash is dropped first. Without this check a
        // request meant for an object would be a request on the whole bucket.
        auto refused = client->headObject(bucket, key);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error.kind, S3ErrorKind::Invalid) << key;
    }
}

TEST_F(S3ClientTest, RangedGetsReassembleTheObjectAndStopAtItsEnd)
{
    // 5 MiB + 77 is 5242957 bytes. Steps of 2097153 start at 0, 2097153 and 4194306, which leaves
    // 1048651 bytes for the third, so the loop covers two full ranges and one that is cut short by
    // the end of the object.
    const size_t size = 5 * 1024 * 1024 + 77;
    std::string data = patternBytes(size, 7);
    botoPut({{"video.mkv", data}});

    // Ranges of 2 MiB + 1 (the end is inclusive), the last one past the end.
    std::string assembled;
    std::vector<uint64_t> counts;
    uint64_t offset = 0;
    while (offset < size) {
        // Both ends of an HTTP range are inclusive, so adding 2097152 asks for 2097153 bytes.
        uint64_t last = offset + 2097152;
        auto got = client->getObjectRange(bucket, "video.mkv", offset, last, [&](const char* bytes, size_t n) {
            assembled.append(bytes, n);
            return true;
        });
        ASSERT_TRUE(got.ok) << got.error.name << ": " << got.error.message;
        counts.push_back(got.value);
        // Advances by what was delivered and not by what was asked for, so the last, shorter range
        // ends the loop exactly at the object's size.
        offset += got.value;
    }
    EXPECT_EQ(counts, (std::vector<uint64_t>{2097153, 2097153, size - 2 * 2097153}));
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(assembled == data);
    // The fixture's client is new for this test, so the count covers just these three requests. It
    // has to be read before the further requests below.
    EXPECT_EQ(client->connectionsMade(), 1u) << "the ranges did not share one kept-alive connection";

    // Ranges at the edges. An end beyond the object is shortened, so size - 5 to size + 1000 gives
    // the last 5 bytes. A start at the size itself has no byte to give and is an error.
    struct Case {
        uint64_t first, last;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {0, 0, true, 1},
        {10, 19, true, 10},
        {size - 5, size + 1000, true, 5},  // past the end: up to the end
        {size - 1, size - 1, true, 1},
        {size, size + 10, false, 0},       // starts past the end: 416
    };
    for (const Case& c : cases) {
        std::string part;
        auto got = client->getObjectRange(bucket, "video.mkv", c.first, c.last, [&](const char* bytes, size_t n) {
            part.append(bytes, n);
            return true;
        });
        EXPECT_EQ(got.ok, c.ok) << c.first << "-" << c.last;
        if (c.ok) {
            EXPECT_EQ(got.value, c.bytes);
            EXPECT_TRUE(part == data.substr(c.first, c.bytes)) << c.first << "-" << c.last;
        } else {
            EXPECT_EQ(got.error.httpStatus, 416);
            EXPECT_EQ(got.error.name, "InvalidRange");
            EXPECT_TRUE(part.empty());  // the error body is not handed over as data
        }
    }

    // A receiver that refuses stops the transfer: a local failure.
    auto refused = client->getObjectRange(bucket, "video.mkv", 0, 1000000, [](const char*, size_t) { return false; });
    // The error kind is Local and not Transport, so a caller can tell its own refusal from a
    // broken connection.
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.kind, S3ErrorKind::Local);

    auto missing = client->getObjectRange(bucket, "nothing", 0, 10, [](const char*, size_t) { return true; });
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.notFound());
    EXPECT_EQ(missing.error.name, "NoSuchKey");
}

TEST_F(S3ClientTest, GetToFileAndPutFromFileRoundTripWithBoto3)
{
    TempDir dir;
    std::string data = patternBytes(3 * 1024 * 1024 + 5, 3);
    std::string source = dir.file("source.bin");
    TestSupport::writeFile(source, data);

    // Uploaded with a leading slash and read by boto3 without one: archive paths and plain keys
    // must name the same object.
    auto put = client->putObjectFromFile(bucket, "/db_backup/archive_cache.db.backup", source);
    ASSERT_TRUE(put.ok) << put.error.name << ": " << put.error.message;
    EXPECT_TRUE(botoGet("db_backup/archive_cache.db.backup") == data);
    std::string type = fromHex(trimmed(py(
        "out(s3.head_object(Bucket=sys.argv[1], Key='db_backup/archive_cache.db.backup')['ContentType'])\n",
        {bucket})));
    EXPECT_EQ(type, "application/octet-stream");

    std::string target = dir.file("target.bin");
    auto got = client->getObjectToFile(bucket, "db_backup/archive_cache.db.backup", target);
    ASSERT_TRUE(got.ok) << got.error.message;
    // The returned count has to match the size as well, since callers may rely on it without
    // looking at the file.
    EXPECT_EQ(got.value, data.size());
    EXPECT_TRUE(TestSupport::readFile(target) == data);

    // Empty objects make empty files.
    TestSupport::writeFile(dir.file("empty"), "");
    ASSERT_TRUE(client->putObjectFromFile(bucket, "empty", dir.file("empty")).ok);
    auto empty = client->getObjectToFile(bucket, "empty", dir.file("empty.out"));
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value, 0u);
    // The file has to exist even though no byte arrived; creating it only when the first data
    // comes would miss this case.
    EXPECT_EQ(access(dir.file("empty.out").c_str(), F_OK), 0);

    // A missing object leaves no file behind.
    auto missing = client->getObjectToFile(bucket, "nothing", dir.file("nothing.out"));
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.notFound());
    // A file left here, empty or holding the XML of the error, could later be taken for the
    // object.
    EXPECT_NE(access(dir.file("nothing.out").c_str(), F_OK), 0);

    // Local files that cannot be read or written.
    auto noSource = client->putObjectFromFile(bucket, "x", dir.file("no-such-file"));
    EXPECT_FALSE(noSource.ok);
    EXPECT_EQ(noSource.error.kind, S3ErrorKind::Local);
    // The object exists, stored a few lines above, so the failure can only come from the missing
    // local folder.
    auto noTarget = client->getObjectToFile(bucket, "empty", dir.file("no-dir/out"));
    EXPECT_FALSE(noTarget.ok);
    EXPECT_EQ(noTarget.error.kind, S3ErrorKind::Local);
}

TEST_F(S3ClientTest, DeleteObjectIsIdempotent)
{
    botoPut({{"gone.txt", "bye"}});
    ASSERT_TRUE(client->deleteObject(bucket, "/gone.txt").ok);
    EXPECT_EQ(botoGet("gone.txt"), "<missing>");
    // The store answers success for a key that is no longer there. That is what allows the client
    // to repeat a delete whose answer was lost.
    auto again = client->deleteObject(bucket, "gone.txt");
    EXPECT_TRUE(again.ok) << again.error.name;
}

TEST_F(S3ClientTest, DeleteObjectsRemovesAThousandKeys)
{
    TempDir dir;
    TestSupport::writeFile(dir.file("small"), "s");
    std::vector<std::string> keys;
    // Every seventh key, 143 of the 1000, gets a suffix with characters that must be escaped in
    // the XML of the bulk delete. A missing escape would break the document or delete a different
    // key.
    for (int i = 0; i < 1000; ++i) keys.push_back("bulk/" + std::to_string(i) + (i % 7 == 0 ? " &<'x" : ""));
    // Put them with several threads at once (the client is shared).
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&]() {
            // The atomic increment hands each index to exactly one thread. A thread stops at its
            // first index of 1000 or more, so the counter ends at 1008 with eight threads.
            for (int i = next++; i < 1000; i = next++) {
                if (!client->putObjectFromFile(bucket, keys[i], dir.file("small")).ok) ++failures;
            }
        });
    }
    // The threads use the counters, the keys and the folder by reference, so they must be joined
    // before those are read or go away.
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_EQ(botoListing().size(), 1000u);
    // A bystander that is not in the list of keys: it must survive the bulk delete, which shows
    // that only the named keys are removed.
    botoPut({{"keep", "k"}});

    // 1001 keys are one more than S3 takes in a single request. The client must refuse the list as
    // Invalid as a whole and not cut it down.
    std::vector<std::string> tooMany = keys;
    tooMany.push_back("one more");
    auto refused = client->deleteObjects(bucket, tooMany, true);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.kind, S3ErrorKind::Invalid);

    auto outcome = client->deleteObjects(bucket, keys, true);
    ASSERT_TRUE(outcome.ok) << outcome.error.name << ": " << outcome.error.message;
    // The value lists the keys that could not be deleted, so empty means that all went. An ok
    // outcome alone tells only that the request was answered.
    EXPECT_TRUE(outcome.value.empty());
    auto left = botoListing();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].first, "keep");

    // Not quiet, and keys that do not exist: still no failures.
    auto verbose = client->deleteObjects(bucket, {"keep", "never-there"}, false);
    ASSERT_TRUE(verbose.ok) << verbose.error.message;
    // In the verbose form the answer also names each deleted key; those entries must not be
    // counted as failures.
    EXPECT_TRUE(verbose.value.empty());
    EXPECT_TRUE(botoListing().empty());
}

TEST_F(S3ClientTest, MultipartUploadWithPartsAnsweredOutOfOrder)
{
    const size_t partSize = 5 * 1024 * 1024;  // the store's minimum for all parts but the last
    // The object is one full part of 5242880 bytes and a second part of 1234 bytes. A first part
    // below the minimum would make the store refuse the completion.
    std::string data = patternBytes(partSize + 1234, 11);
    auto created = client->createMultipartUpload(bucket, "/hi/cam1/1700000000000_60000.mkv");
    ASSERT_TRUE(created.ok) << created.error.message;
    const std::string uploadId = created.value;
    // The upload was created with a leading slash, but its parts are sent without it. An upload id
    // belongs to one key, so this works only if both forms lead to the same one.
    const std::string key = "hi/cam1/1700000000000_60000.mkv";

    // Both parts in flight at once; the short last part is sent first and
    // so normally answers first.
    Answers<std::string> answers;
    Public::Base::SharedBuffer part1(data.data(), partSize);
    Public::Base::SharedBuffer part2(data.data() + partSize, data.size() - partSize);
    // The callbacks run on worker threads and write to the collector by reference, so it has to
    // outlive both requests; waitFor() below sees to that when both answers arrive.
    client->uploadPartAsync(bucket, key, uploadId, 2, part2, [&](const S3Outcome<std::string>& o) { answers.add(2, o); });
    client->uploadPartAsync(bucket, key, uploadId, 1, part1, [&](const S3Outcome<std::string>& o) { answers.add(1, o); });
    ASSERT_TRUE(answers.waitFor(2));
    std::vector<S3CompletedPart> parts;
    for (int n : {1, 2}) {
        auto outcome = answers.outcome(n);
        ASSERT_TRUE(outcome.ok) << n << ": " << outcome.error.message;
        EXPECT_EQ(outcome.value.front(), '"');  // quotes kept
        // Part numbers and ETags are paired by id and not by arrival. The completion needs them in
        // ascending order, whichever part was answered first.
        parts.push_back(S3CompletedPart{static_cast<uint32_t>(n), outcome.value});
    }
    std::vector<int> order = answers.order();
    ASSERT_EQ(order.size(), 2u);
    // Only the set of ids is compared: which of two parallel requests finishes first is not
    // guaranteed.
    EXPECT_EQ(std::set<int>(order.begin(), order.end()), (std::set<int>{1, 2}));

    // Parts out of order are refused without a request; the callback still
    // comes on a worker thread.
    std::promise<S3Outcome<S3Empty>> unordered;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> onCaller{false};
    client->completeMultipartUploadAsync(bucket, key, uploadId, {parts[1], parts[0]}, [&](const S3Outcome<S3Empty>& o) {
        // Stored before the promise is set, so the value is in place when get() returns on the
        // test's thread. The callback has to come from another thread even for a request that is
        // refused at once, or a caller holding a lock could be called back under it.
        onCaller = std::this_thread::get_id() == caller;
        unordered.set_value(o);
    });
    auto refused = unordered.get_future().get();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.kind, S3ErrorKind::Invalid);
    EXPECT_FALSE(onCaller.load());

    // A wrong ETag: the store refuses the completion.
    std::promise<S3Outcome<S3Empty>> wrong;
    std::vector<S3CompletedPart> badParts = parts;
    // Well formed, with quotes and 32 hex digits, but not the ETag the store gave for part 1. So
    // it is the store that refuses it and not a format check in the client.
    badParts[0].etag = "\"00000000000000000000000000000000\"";
    client->completeMultipartUploadAsync(bucket, key, uploadId, badParts,
                                         [&](const S3Outcome<S3Empty>& o) { wrong.set_value(o); });
    auto bad = wrong.get_future().get();
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error.httpStatus, 400);
    EXPECT_EQ(bad.error.name, "InvalidPart");

    std::promise<S3Outcome<S3Empty>> done;
    // Uses the same upload id again: a refused completion leaves the upload and its parts in
    // place, so the right list still succeeds. The order of these steps matters, as a successful
    // completion ends the upload.
    client->completeMultipartUploadAsync(bucket, key, uploadId, parts,
                                         [&](const S3Outcome<S3Empty>& o) { done.set_value(o); });
    auto completed = done.get_future().get();
    ASSERT_TRUE(completed.ok) << completed.error.name << ": " << completed.error.message;
    EXPECT_TRUE(botoGet(key) == data);
    auto head = client->headObject(bucket, key);
    ASSERT_TRUE(head.ok);
    EXPECT_EQ(head.value.contentLength, data.size());
    // The ETag of an object made from parts ends in a dash and the number of parts, here "-2". It
    // is not the MD5 of the content, so it cannot serve as a checksum of the whole.
    EXPECT_NE(head.value.etag.find("-2"), std::string::npos) << head.value.etag;
}

TEST_F(S3ClientTest, AbortEndsTheUpload)
{
    const std::string key = "aborted.mkv";
    auto created = client->createMultipartUpload(bucket, key);
    ASSERT_TRUE(created.ok);
    std::promise<S3Outcome<std::string>> sent;
    client->uploadPartAsync(bucket, key, created.value, 1, Public::Base::SharedBuffer(std::string(1000, 'a')),
                            [&](const S3Outcome<std::string>& o) { sent.set_value(o); });
    auto part = sent.get_future().get();
    ASSERT_TRUE(part.ok);
    // Printed as a plain number, so only the line end is removed and nothing is decoded. The
    // bucket belongs to this test alone, so exactly one open upload is expected before the abort
    // and none after it.
    std::string uploads = py("print(len(s3.list_multipart_uploads(Bucket=sys.argv[1]).get('Uploads', [])))\n", {bucket});
    EXPECT_EQ(trimmed(uploads), "1");

    auto aborted = client->abortMultipartUpload(bucket, key, created.value);
    ASSERT_TRUE(aborted.ok) << aborted.error.name << ": " << aborted.error.message;
    uploads = py("print(len(s3.list_multipart_uploads(Bucket=sys.argv[1]).get('Uploads', [])))\n", {bucket});
    EXPECT_EQ(trimmed(uploads), "0");
    EXPECT_EQ(botoGet(key), "<missing>");

    std::promise<S3Outcome<S3Empty>> late;
    // The part number and ETag were valid before the abort, so the refusal is due to the missing
    // upload and not to a bad list.
    client->completeMultipartUploadAsync(bucket, key, created.value, {S3CompletedPart{1, part.value}},
                                         [&](const S3Outcome<S3Empty>& o) { late.set_value(o); });
    auto completed = late.get_future().get();
    EXPECT_FALSE(completed.ok);
    EXPECT_EQ(completed.error.httpStatus, 404);
    EXPECT_EQ(completed.error.name, "NoSuchUpload");
}

// Each key takes the full way: put by our client, listed and read by boto3, then listed, read and
// deleted by our client. A wrong encoding that the client applied both ways would cancel out in
// our own requests, but boto3 would see another key.
TEST_F(S3ClientTest, AwkwardKeysAreStoredExactly)
{
    // Each key breaks a certain mistake. "percent%20literal" must be sent with its percent sign
    // encoded again, or it would arrive with a blank. "a//double" must keep both slashes. The last
    // two look like multipart requests: with an unencoded "?" they would no longer be plain object
    // requests.
    const std::vector<std::string> keys = {
        "with space.mkv", "plus+sign", "question?mark", "hash#tag", "percent%20literal", "amp&ersand",
        "angle<bracket>", "apos'trophe", "quote\"mark", "tilde~star*bang!(paren)", "equals=sign;semi,comma",
        "utf8-\xc3\xa4\xe4\xb8\xad\xe6\x96\x87", "dir/sub dir/leaf", "a//double", "trailing-dot.",
        "upload?uploads", "x?partNumber=1&uploadId=2",
    };
    TempDir dir;
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string body = "body of " + keys[i];
        TestSupport::writeFile(dir.file("f"), body);
        // The added slash stands for an archive path; exactly one is dropped, and slashes further
        // inside the key stay.
        auto put = client->putObjectFromFile(bucket, "/" + keys[i], dir.file("f"));
        ASSERT_TRUE(put.ok) << keys[i] << ": " << put.error.name << " " << put.error.message;
        expected[keys[i]] = body;
    }
    // boto3 sees each key exactly and reads the bytes we wrote.
    auto theirs = botoListing();
    ASSERT_EQ(theirs.size(), keys.size());
    for (const auto& entry : theirs) {
        // Looks the name up before using it, because operator[] on an unknown name would silently
        // add an empty body.
        ASSERT_EQ(expected.count(entry.first), 1u) << entry.first;
        EXPECT_EQ(entry.second, expected[entry.first].size());
    }
    // A sample of four, since each read starts a boto3 program of its own: the question mark, the
    // ampersand, the UTF-8 name and the key that looks like a part upload.
    for (const std::string& key : {keys[2], keys[5], keys[11], keys[16]}) EXPECT_EQ(botoGet(key), expected[key]) << key;

    // Our listing and requests read them back the same way.
    auto page = client->listObjectsV2(bucket, S3ListOptions());
    ASSERT_TRUE(page.ok);
    std::vector<std::string> listed;
    for (const ObjectInfo& object : page.value.objects) listed.push_back(object.key);
    std::vector<std::string> sorted = keys;
    // std::string compares bytes as unsigned values, which is the order S3 lists in, so the UTF-8
    // key sorts as the store sorts it.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listed, sorted);
    for (const std::string& key : keys) {
        auto head = client->headObject(bucket, key);
        ASSERT_TRUE(head.ok) << key;
        EXPECT_EQ(head.value.contentLength, expected[key].size()) << key;
        std::string bytes;
        // The range reaches past the end of these short bodies, so one request returns each of
        // them whole.
        auto got = client->getObjectRange(bucket, key, 0, 1000, [&](const char* d, size_t n) {
            bytes.append(d, n);
            return true;
        });
        ASSERT_TRUE(got.ok) << key;
        EXPECT_EQ(bytes, expected[key]);
    }
    // A key as prefix.
    S3ListOptions options;
    options.prefix = "dir/sub dir/";
    auto prefixed = client->listObjectsV2(bucket, options);
    ASSERT_TRUE(prefixed.ok);
    ASSERT_EQ(prefixed.value.objects.size(), 1u);
    EXPECT_EQ(prefixed.value.objects[0].key, "dir/sub dir/leaf");

    auto removed = client->deleteObjects(bucket, keys, false);
    ASSERT_TRUE(removed.ok) << removed.error.message;
    EXPECT_TRUE(removed.value.empty());
    EXPECT_TRUE(botoListing().empty());
}

// Collects the errors of a client with a wrong secret and of the right client, then searches every
// message and name for both secrets. Error texts tend to end up in logs, so no part of a key may
// get into them.
TEST_F(S3ClientTest, WrongSecretIsRefusedAndNeverShown)
{
    S3ClientConfig wrong = config();
    wrong.secretKey = "Wr0ng-Secret/With+Marks";
    S3CurlClient intruder(wrong);
    std::vector<S3Error> errors;
    auto buckets = intruder.listBuckets();
    EXPECT_FALSE(buckets.ok);
    errors.push_back(buckets.error);
    auto head = intruder.headObject(bucket, "anything");
    EXPECT_FALSE(head.ok);
    errors.push_back(head.error);
    auto list = intruder.listObjectsV2(bucket, S3ListOptions());
    EXPECT_FALSE(list.ok);
    errors.push_back(list.error);
    EXPECT_EQ(buckets.error.httpStatus, 403);
    EXPECT_EQ(buckets.error.name, "SignatureDoesNotMatch");
    EXPECT_EQ(list.error.httpStatus, 403);
    // An answer to HEAD has no body, so there is no XML error code to read. That is why only the
    // status and the kind are checked here, while the listing of buckets can name
    // SignatureDoesNotMatch.
    EXPECT_EQ(head.error.httpStatus, 403);
    EXPECT_EQ(head.error.kind, S3ErrorKind::Http);

    // Failures of the right client too.
    errors.push_back(client->headObject(bucket, "missing").error);
    errors.push_back(client->getObjectRange(bucket, "missing", 0, 1, [](const char*, size_t) { return true; }).error);
    for (const S3Error& error : errors) {
        // An empty message would pass the search below without proving anything.
        EXPECT_FALSE(error.message.empty());
        for (const std::string& secret : {wrong.secretKey, server->info().secretKey}) {
            EXPECT_EQ(error.message.find(secret), std::string::npos) << error.message;
            EXPECT_EQ(error.name.find(secret), std::string::npos) << error.name;
        }
    }
    EXPECT_EQ(client->requestUrl(bucket, "k").find(server->info().secretKey), std::string::npos);
}

TEST_F(S3ClientTest, PeerCertificateIsChecked)
{
    // localhost is on the certificate too.
    S3ClientConfig byName = config();
    // Same server and port, but reached by name: the certificate has to match the host in the
    // endpoint, so both the address and this name must be covered.
    byName.endpoint = "localhost:" + std::to_string(server->info().port);
    S3CurlClient named(byName);
    EXPECT_TRUE(named.listBuckets().ok);

    // A store of CAs without the test CA: the handshake fails.
    S3ClientConfig untrusted = config();
    // The client must then trust only what this file holds. The failure counts as transport
    // because the handshake ends before any HTTP status exists.
    untrusted.caFile = "/etc/ssl/certs/ca-certificates.crt";
    S3CurlClient stranger(untrusted);
    auto outcome = stranger.listBuckets();
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.error.transport()) << outcome.error.message;

    // The CA given explicitly works like SSL_CERT_FILE.
    S3ClientConfig explicitCa = config();
    explicitCa.caFile = server->info().caFile;
    S3CurlClient trusted(explicitCa);
    EXPECT_TRUE(trusted.listBuckets().ok);
}

TEST_F(S3ClientTest, ReleasingTheClientAnswersEveryAsyncRequest)
{
    auto created = client->createMultipartUpload(bucket, "many.mkv");
    ASSERT_TRUE(created.ok);
    Answers<std::string> answers;
    S3ClientConfig settings = config();
    // With two workers and twelve uploads of 1 MiB, most requests are still waiting when the
    // client goes at the end of the block. That is the state under test.
    settings.asyncThreads = 2;
    {
        S3CurlClient shortLived(settings);
        // One body serves all twelve requests. It is declared after the client and so is destroyed
        // first, while uploads may still be queued; the requests must hold the data themselves.
        Public::Base::SharedBuffer body(patternBytes(1 << 20));
        for (int n = 1; n <= 12; ++n) {
            // The part number is captured by value, as the loop changes it. The collector is
            // captured by reference and stands outside the block, so it is still there for answers
            // given during the release.
            shortLived.uploadPartAsync(bucket, "many.mkv", created.value, n, body,
                                       [&answers, n](const S3Outcome<std::string>& o) { answers.add(n, o); });
        }
    }  // released with requests queued and in flight
    ASSERT_TRUE(answers.waitFor(12));
    int cancelledCount = 0;
    for (int n = 1; n <= 12; ++n) {
        auto outcome = answers.outcome(n);
        if (!outcome.ok) {
            // A request may finish in time or be cancelled, but no other failure is accepted: a
            // release must not look like a network error.
            EXPECT_EQ(outcome.error.kind, S3ErrorKind::Cancelled) << n;
            ++cancelledCount;
        }
    }
    // Without at least one cancelled request the test would have shown only that fast uploads
    // finish.
    EXPECT_GE(cancelledCount, 1);
    EXPECT_EQ(answers.order().size(), 12u);  // each exactly once
    // Parts that got through belong to an upload that nobody completes, so it is aborted.
    client->abortMultipartUpload(bucket, "many.mkv", created.value);
}

TEST_F(S3ClientTest, ClientReleasedFromItsOwnCallbackDoesNotJoinItself)
{
    auto created = client->createMultipartUpload(bucket, "self.mkv");
    ASSERT_TRUE(created.ok);
    std::promise<bool> finished;
    auto owner = std::make_shared<S3CurlClient>(config());
    std::shared_ptr<S3CurlClient> held = owner;
    owner->uploadPartAsync(bucket, "self.mkv", created.value, 1, Public::Base::SharedBuffer("abc"),
                           [held, &finished](const S3Outcome<std::string>& o) mutable {
                               held.reset();  // the last reference: the client goes on its own worker
                               finished.set_value(o.ok);
                           });
    owner.reset();
    auto future = finished.get_future();
    // The wait has a bound because get() alone would block for ever if the callback did not come.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    client->abortMultipartUpload(bucket, "self.mkv", created.value);
}

// The fake's listings are what the class tests rely on: they must page and
// group exactly as the server does.
TEST_F(S3ClientTest, FakeListsLikeTheServer)
{
    // Chosen for the corner cases of grouping: a key that ends in the delimiter ("c/") next to one
    // below it, a key ("d") that is the start of another ("d e/f"), and a deeper level below "a/".
    const std::vector<std::string> keys = {"a/1", "a/2", "a/sub/3", "b", "c/", "c/x", "d", "d e/f"};
    S3FakeClient fake;
    fake.createBucket(bucket);
    std::map<std::string, std::string> objects;
    for (const std::string& key : keys) {
        objects[key] = "v";
        fake.putObject(bucket, key, "v");
    }
    botoPut(objects);
    struct Case {
        const char* prefix;
        const char* delimiter;
        int maxKeys;
    } cases[] = {{"", "", 3}, {"", "/", 2}, {"a/", "/", 1}, {"c/", "/", 1000}, {"d", "/", 1}, {"zz", "", 5}};
    // Turns a whole paged listing into one flat list, so that contents and page breaks are
    // compared together. With no delimiter and pages of three it is a/1, a/2, a/sub/3, |, b, c/,
    // c/x, |, d, d e/f. Within a page the objects come before the prefixes.
    auto pages = [](S3Client& store, const std::string& bucketName, const Case& c) {
        std::vector<std::string> items;  // objects, "+prefixes", "|" between pages
        S3ListOptions options;
        options.prefix = c.prefix;
        options.delimiter = c.delimiter;
        options.maxKeys = c.maxKeys;
        // Bounded at 20 pages, in case a store keeps saying that more follows.
        for (int guard = 0; guard < 20; ++guard) {
            auto page = store.listObjectsV2(bucketName, options);
            // An error replaces everything collected so far, so a store that fails where the other
            // one answers cannot match it.
            if (!page.ok) return std::vector<std::string>{"error " + page.error.name};
            for (const ObjectInfo& object : page.value.objects) items.push_back(object.key);
            for (const std::string& prefix : page.value.commonPrefixes) items.push_back("+" + prefix);
            if (!page.value.truncated) break;
            items.push_back("|");
            options.continuationToken = page.value.nextToken;
        }
        return items;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pages(fake, bucket, c), pages(*client, bucket, c))
            << "prefix '" << c.prefix << "' delimiter '" << c.delimiter << "' max " << c.maxKeys;
    }
}

// Through a proxy that fails, resets or cuts about one request in four,
// every idempotent request still succeeds and reads exactly what boto3 put.
TEST_F(S3ClientTest, IdempotentRequestsSucceedThroughFaults)
{
    const std::string big = patternBytes(5 * 1024 * 1024 + 7, 3);
    // Put straight to the server and not through the proxy, so the objects are complete before any
    // fault is injected.
    botoPut({{"r/big", big}, {"r/a", "alpha"}, {"r/b", "beta"}});
    TempDir dir;
    TestSupport::FaultRates rates;
    // The four rates add up to 0.25, and delays are off. A failure is an HTTP error answer, while
    // resets and cuts break the connection, so both ways of retrying are used.
    rates.fail = 0.1;
    rates.reset = 0.05;
    rates.resetAfter = 0.05;
    rates.cut = 0.05;
    rates.delay = 0;
    TestSupport::FaultProxy proxy(server->info(), dir.file("proxy.log"), 7, rates);
    ASSERT_NE(proxy.port(), 0);
    S3ClientConfig settings = config();
    settings.endpoint = proxy.host();
    // Keeps the waits between attempts at the scale of milliseconds; with many retries in twelve
    // rounds, normal delays would dominate the run time.
    settings.retryBaseDelayMs = 1;
    S3CurlClient faulty(settings);
    // The proxy passes requests on until this call, so faults start only once the client is set
    // up.
    proxy.faultsOn();

    // A round makes at least nine requests: two listings, one head, three ranges, one whole read
    // and two deletes. Twelve rounds give 108 or more, so even a fault with a rate of 0.05 is
    // expected about five times, which the log check at the end relies on.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto buckets = faulty.listBuckets();
        ASSERT_TRUE(buckets.ok) << buckets.error.message;
        // Looks for the own bucket only, as the shared server holds those of other tests too.
        EXPECT_NE(std::find(buckets.value.begin(), buckets.value.end(), bucket), buckets.value.end());
        S3ListOptions options;
        options.prefix = "r/";
        auto page = faulty.listObjectsV2(bucket, options);
        ASSERT_TRUE(page.ok) << page.error.message;
        EXPECT_EQ(page.value.objects.size(), 3u);
        auto head = faulty.headObject(bucket, "r/big");
        ASSERT_TRUE(head.ok) << head.error.message;
        EXPECT_EQ(head.value.contentLength, big.size());

        // The device's 2 MiB + 1 ranges; a cut answer is resumed where it broke.
        std::string got;
        for (uint64_t offset = 0; offset < big.size();) {
            auto range = faulty.getObjectRange(bucket, "r/big", offset, offset + 2 * 1024 * 1024,
                                               [&](const char* data, size_t size) {
                                                   // Bytes handed over cannot be taken back. If a retry
                                                   // began again at the start of the range, the piece
                                                   // before the cut would be appended twice and the
                                                   // comparison below would fail.
                                                   got.append(data, size);
                                                   return true;
                                               });
            ASSERT_TRUE(range.ok) << range.error.message;
            offset += range.value;
        }
        EXPECT_TRUE(got == big) << "ranged read differs";
        auto whole = faulty.getObjectToFile(bucket, "r/big", dir.file("whole"));
        ASSERT_TRUE(whole.ok) << whole.error.message;
        EXPECT_TRUE(TestSupport::readFile(dir.file("whole")) == big) << "whole read differs";

        // These keys do not exist; a delete succeeds either way, so every round can send it, and
        // repeats change nothing.
        EXPECT_TRUE(faulty.deleteObject(bucket, "gone/" + std::to_string(round)).ok);
        auto batch = faulty.deleteObjects(bucket, {"gone/x", "gone/y"}, true);
        ASSERT_TRUE(batch.ok) << batch.error.message;
        EXPECT_TRUE(batch.value.empty());
    }
    const std::string log = TestSupport::readFile(dir.file("proxy.log"));
    // Shows that each kind of fault did occur; without this the test could pass on a quiet proxy.
    for (const char* kind : {" 500 ", " 503 ", " reset ", " reset-after ", " cut "})
        EXPECT_NE(log.find(kind), std::string::npos) << "no \"" << kind << "\" fault was injected";
}

// A store that fails every request: idempotent requests are tried
// maxAttempts times, the others once.
TEST_F(S3ClientTest, RetriesAreBoundedAndOnlyForIdempotentRequests)
{
    botoPut({{"k", "v"}});
    // The last field is the number of requests the proxy must have seen for one call. It equals
    // maxAttempts for requests that may be repeated, and 1 for the others.
    struct Case {
        const char* what;
        int maxAttempts;
        std::function<bool(S3Client&)> call;  // true: succeeded
        int requests;
    };
    TempDir dir;
    TestSupport::writeFile(dir.file("body"), "body");
    // Creating an upload is not repeated, since a first try whose answer got lost would leave a
    // second upload open. Reads, deletes and aborts have the same effect when sent twice, so they
    // use all their attempts.
    const Case cases[] = {
        {"ListBuckets", 5, [](S3Client& c) { return c.listBuckets().ok; }, 5},
        {"ListBuckets, no retry", 1, [](S3Client& c) { return c.listBuckets().ok; }, 1},
        {"HeadObject", 3, [&](S3Client& c) { return c.headObject(bucket, "k").ok; }, 3},
        {"DeleteObjects", 2, [&](S3Client& c) { return c.deleteObjects(bucket, {"x"}, true).ok; }, 2},
        {"CreateMultipartUpload", 5, [&](S3Client& c) { return c.createMultipartUpload(bucket, "m").ok; }, 1},
        {"PutObject", 5, [&](S3Client& c) { return c.putObjectFromFile(bucket, "p", dir.file("body")).ok; }, 1},
        {"ListMultipartUploads", 3, [&](S3Client& c) { return c.listMultipartUploads(bucket, {}).ok; }, 3},
        {"AbortMultipartUpload", 3, [&](S3Client& c) { return c.abortMultipartUpload(bucket, "m", "u").ok; }, 3},
    };
    TestSupport::FaultRates always;
    always.fail = 1;
    always.reset = always.resetAfter = always.delay = 0;
    for (const Case& c : cases) {
        // The position in the array gives each case a log of its own, proxy-0.log, proxy-1.log and
        // so on, so the counts of two cases do not mix.
        const std::string log = dir.file(std::string("proxy-") + std::to_string(&c - cases) + ".log");
        TestSupport::FaultProxy proxy(server->info(), log, 1, always);
        ASSERT_NE(proxy.port(), 0);
        proxy.faultsOn();
        S3ClientConfig settings = config();
        settings.endpoint = proxy.host();
        settings.maxAttempts = c.maxAttempts;
        settings.retryBaseDelayMs = 1;
        S3CurlClient failing(settings);
        EXPECT_FALSE(c.call(failing)) << c.what;
        // The proxy writes one line for each request, so the number of lines is the number of
        // attempts.
        EXPECT_EQ(static_cast<int>(lines(TestSupport::readFile(log)).size()), c.requests) << c.what;
    }
}

// The store may think long before it answers (a bulk delete on a slow
// server); a body that stops moving is still given up.
TEST_F(S3ClientTest, SlowAnswersWithinTheBoundPassStalledBodiesFail)
{
    const std::string data = patternBytes(1024 * 1024, 5);
    botoPut({{"slow", data}});
    TempDir dir;
    struct Case {
        const char* what;
        double delay;
        double stall;
        long answerWaitSeconds;
        bool ok;
        const char* reason;  // part of the error message
    };
    // The proxy waits 2.5 s before an answer or stops for 4 s within a body. The speed rule of 1 s
    // must not count the time before the answer, so the first case passes although 2.5 is more
    // than 1. The second fails on the answer wait, the third on the speed rule, since 4 s without
    // data is more than 1 s.
    const Case cases[] = {
        {"answers after 2.5 s, speed rule 1 s", 1, 0, 60, true, ""},
        {"answers after 2.5 s, answer wait 1 s", 1, 0, 1, false, "no whole answer within 1 s"},
        {"body stops for 4 s, speed rule 1 s", 0, 1, 60, false, "while receiving"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::FaultRates rates;
        rates.fail = rates.reset = rates.resetAfter = 0;
        rates.delay = c.delay;
        rates.stall = c.stall;
        rates.delayMs = c.stall > 0 ? 4000 : 2500;
        TestSupport::FaultProxy proxy(server->info(), dir.file("proxy.log"), 1, rates);
        ASSERT_NE(proxy.port(), 0);
        proxy.faultsOn();
        S3ClientConfig settings = config();
        settings.endpoint = proxy.host();
        settings.lowSpeedSeconds = 1;
        settings.answerWaitSeconds = c.answerWaitSeconds;
        // A single attempt, so the outcome and its message belong to the one delayed or stalled
        // transfer and no retry hides it.
        settings.maxAttempts = 1;
        S3CurlClient slow(settings);
        std::string got;
        auto range = slow.getObjectRange(bucket, "slow", 0, data.size() - 1, [&](const char* bytes, size_t size) {
            got.append(bytes, size);
            return true;
        });
        EXPECT_EQ(range.ok, c.ok) << range.error.message;
        if (c.ok) {
            EXPECT_TRUE(got == data);
            std::vector<std::string> keys;
            for (int i = 0; i < 50; ++i) keys.push_back("none/" + std::to_string(i));
            // The bulk delete goes through the same slow proxy, so it has to get past the speed
            // rule while it waits for its answer as well.
            auto batch = slow.deleteObjects(bucket, keys, true);
            EXPECT_TRUE(batch.ok) << batch.error.message;
        } else {
            EXPECT_EQ(range.error.kind, S3ErrorKind::Transport);
            EXPECT_NE(range.error.message.find(c.reason), std::string::npos) << range.error.message;
        }
    }
}

// A server of the test's own can be stopped and started again on the same
// port with its data; one client lives through it (its kept-alive
// connections die with the server).
TEST(S3TestServerPrivate, RestartKeepsPortAndData)
{
    TempDir dir;
    // A private server, because stopping the shared one would break the tests that run beside this
    // one.
    auto server = S3TestServer::startPrivate(dir.file("s3"));
    ASSERT_NE(server, nullptr);
    std::string bucket = server->createBucket("restart");
    ASSERT_FALSE(bucket.empty());
    S3ClientConfig settings = settingsFor(*server);
    settings.caFile = server->info().caFile;
    settings.connectTimeoutMs = 3000;
    S3CurlClient client(settings);
    TestSupport::writeFile(dir.file("f"), "kept");
    ASSERT_TRUE(client.putObjectFromFile(bucket, "kept.txt", dir.file("f")).ok);

    int port = server->info().port;
    ASSERT_TRUE(server->stop());
    // Done while the server is down, so the client is left with dead connections. The failure must
    // count as transport and not as a missing object.
    auto down = client.headObject(bucket, "kept.txt");
    EXPECT_FALSE(down.ok);
    EXPECT_TRUE(down.error.transport()) << down.error.name << ": " << down.error.message;

    ASSERT_TRUE(server->start());
    EXPECT_EQ(server->info().port, port);
    // Sent with the same client on purpose: it has to drop what it kept of the old connections and
    // open a new one without being made anew.
    auto head = client.headObject(bucket, "kept.txt");
    ASSERT_TRUE(head.ok) << head.error.name << ": " << head.error.message;
    EXPECT_EQ(head.value.contentLength, 4u);
}

// The command line of a process, its arguments joined by spaces.
std::string commandLineOf(const std::string& pid)
{
    std::string cmdline = TestSupport::readFile("/proc/" + pid + "/cmdline");
    // The kernel separates the arguments with NUL bytes and ends the last one with NUL too, so the
    // result has a blank at its end.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline;
}

// Command lines of the processes that name the folder, pid first.
std::vector<std::string> processesNaming(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string pid = entry.path().filename().string();
        // Only entries made of digits are processes; others such as "self" or "meminfo" are passed
        // over.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = commandLineOf(pid);
        // The slash keeps a folder from matching a neighbour that starts with the same name:
        // "/tmp/x/s3/" is not found in "/tmp/x/s3b/run". It also means that a process naming just
        // the folder itself is not reported.
        if (cmdline.find(folder + "/") != std::string::npos) found.push_back(pid + " " + cmdline);
    }
    return found;
}

// Returns the regular files whose path relative to the folder starts with the prefix:
// "/t/d1/async_pending/a/b" below "/t/d1" gives "async_pending/a/b". Directories are left out, so
// an emptied directory does not count as a leftover.
std::vector<std::string> filesBelow(const std::string& folder, const std::string& namePrefix)
{
    std::vector<std::string> found;
    // With an error code the walk does not throw when it cannot open or advance, as may happen
    // while a server is changing the folder. It then ends with what was found so far, and a
    // missing folder gives an empty list.
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // Cuts off the folder and one separator, so the folder must be passed without a trailing
        // slash.
        std::string relative = it->path().string().substr(folder.size() + 1);
        if (relative.rfind(namePrefix, 0) == 0 && it->is_regular_file()) found.push_back(relative);
    }
    return found;
}

// An object whose container update failed (the container server down here,
// a timeout under load in practice) is answered 2xx and its update is left
// in async_pending; the server's object updater brings it into the listing
// within seconds. The updater runs with the server and stops with it.
TEST(S3TestServerPrivate, DelayedListingUpdateReachesTheListing)
{
    TempDir dir;
    std::string folder = dir.file("s3");
    auto server = S3TestServer::startPrivate(folder);
    ASSERT_NE(server, nullptr);
    std::string updaterPid = TestSupport::readFile(folder + "/run/object-updater.pid");
    // Removes line ends behind the number. If the file is empty or holds nothing else,
    // find_last_not_of() returns npos, npos + 1 is 0 and the whole string goes, which the next
    // assert catches.
    updaterPid.erase(updaterPid.find_last_not_of("\n") + 1);
    ASSERT_FALSE(updaterPid.empty());
    // A pid file can outlive its process and the number can be reused, so the command line has to
    // show that this is the updater of this very folder.
    std::string updaterLine = commandLineOf(updaterPid);
    EXPECT_NE(updaterLine.find(folder + "/object-updater.py"), std::string::npos) << updaterLine;

    std::string bucket = server->createBucket("delayed");
    ASSERT_FALSE(bucket.empty());
    S3ClientConfig settings = settingsFor(*server);
    settings.caFile = server->info().caFile;
    // One attempt only, so each put reaches the server once and the late listing cannot be the
    // work of a retry.
    settings.maxAttempts = 1;
    S3CurlClient client(settings);
    TestSupport::writeFile(dir.file("f"), "late");
    // The proxy now knows the bucket and stores without asking the
    // container server.
    ASSERT_TRUE(client.putObjectFromFile(bucket, "listed", dir.file("f")).ok);

    // The container server and its worker go (one process group).
    std::string containerPid = TestSupport::readFile(folder + "/run/container.pid");
    pid_t container = atoi(containerPid.c_str());
    // Must come before the kill: atoi() gives 0 for text that is no number, and kill() on group 0
    // would hit the test's own group, while -1 would signal every process it may reach.
    ASSERT_GT(container, 1);
    ASSERT_EQ(::kill(-container, SIGTERM), 0);
    // Signal 0 sends nothing and only asks whether the group still exists. The put below must wait
    // for this, since a container server still shutting down could take the update and leave
    // nothing pending.
    ASSERT_TRUE(TestSupport::eventually([&] { return ::kill(-container, 0) != 0; }, TestSupport::kHangMs, 100))
        << "the container server did not stop";

    auto put = client.putObjectFromFile(bucket, "late", dir.file("f"));
    ASSERT_TRUE(put.ok) << put.error.name << ": " << put.error.message;
    // Proves that the update was really delayed; otherwise the rest would check an ordinary put.
    EXPECT_FALSE(filesBelow(folder + "/srv/d1", "async_pending").empty());

    // All servers again, on the same port and folder; nothing of the put is
    // sent again but by the updater.
    ASSERT_TRUE(server->start());
    bool listed = false;
    std::vector<std::string> pending;
    // The return value is not used, because the two checks below tell which of the conditions was
    // not met. Both must hold in the same round: the object is listed, and no pending file is
    // left.
    TestSupport::eventually([&] {
        auto page = client.listObjectsV2(bucket, S3ListOptions());
        listed = page.ok && std::any_of(page.value.objects.begin(), page.value.objects.end(),
                                        [](const ObjectInfo& object) { return object.key == "late"; });
        pending = filesBelow(folder + "/srv/d1", "async_pending");
        return listed && pending.empty();
    }, TestSupport::kHangMs, 250);
    EXPECT_TRUE(listed) << "the delayed update did not reach the listing";
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(pending.empty()) << pending.front();

    ASSERT_TRUE(server->stop());
    // The updater has to go with the other servers: any process that still names a path in this
    // folder is a leftover, and it would go on working on a folder that is about to be deleted.
    std::vector<std::string> left = processesNaming(folder);
    EXPECT_TRUE(left.empty()) << left.front();
}

// Addressing and the XML readers, without the server.

TEST(S3ClientUnit, AddressingStyleFollowsTheEndpoint)
{
    // The bucket moves into the host name for a plain DNS endpoint, as in
    // archive.storage.example.com. It stays in the path for IP addresses, for localhost with a
    // port, for "my.bucket" on a port, and for "Archive" with its capital letter. A scheme and a
    // trailing slash in the endpoint are dropped, and slashes in a key stay unencoded.
    struct Case {
        const char* endpoint;
        const char* bucket;
        const char* key;
        const char* url;
    } cases[] = {
        {"127.0.0.1:9000", "archive", "/a b/c+d.mkv", "https://127.0.0.1:9000/archive/a%20b/c%2Bd.mkv"},
        {"localhost:9000", "archive", "k", "https://localhost:9000/archive/k"},
        {"s3.eu-west-1.example.net", "archive", "hi/x?y#z", "https://archive.s3.eu-west-1.example.net/hi/x%3Fy%23z"},
        {"storage.example.com:8443", "my.bucket", "k", "https://storage.example.com:8443/my.bucket/k"},
        {"storage.example.com", "Archive", "k", "https://storage.example.com/Archive/k"},
        {"https://storage.example.com/", "archive", "\xc3\xa4~", "https://archive.storage.example.com/%C3%A4~"},
        {"[::1]:9000", "archive", "k", "https://[::1]:9000/archive/k"},
    };
    for (const Case& c : cases) {
        S3ClientConfig settings;
        settings.endpoint = c.endpoint;
        S3CurlClient client(settings);
        EXPECT_EQ(client.requestUrl(c.bucket, c.key), c.url) << c.endpoint;
    }
    S3ClientConfig pathOnly;
    pathOnly.endpoint = "storage.example.com";
    // Forces the path form for an endpoint and bucket that would otherwise use the host form, as
    // the case above with the same endpoint shows.
    pathOnly.virtualAddressing = false;
    EXPECT_EQ(S3CurlClient(pathOnly).requestUrl("archive", "k"), "https://storage.example.com/archive/k");

    // An endpoint that is not a host refuses every request.
    S3ClientConfig broken;
    // User information and a path do not belong in an endpoint. The kind is Invalid, as for other
    // requests that are refused before they are sent.
    broken.endpoint = "user:pw@evil.example/path";
    auto outcome = S3CurlClient(broken).listBuckets();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.kind, S3ErrorKind::Invalid);
}

// The query is part of what is signed, and the server builds the same string from the request it
// receives. A different order or encoding would therefore end in a signature error.
TEST(S3ClientUnit, CanonicalQueryIsSortedAndEncoded)
{
    EXPECT_EQ(s3CanonicalQuery({{"prefix", "dir/"}, {"list-type", "2"}, {"delimiter", "/"},
                                {"continuation-token", "ab+c=="}}),
              "continuation-token=ab%2Bc%3D%3D&delimiter=%2F&list-type=2&prefix=dir%2F");
    // A parameter without a value keeps its equals sign in the canonical form.
    EXPECT_EQ(s3CanonicalQuery({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(s3CanonicalQuery({{"uploadId", "x y"}, {"partNumber", "10"}}), "partNumber=10&uploadId=x%20y");
    // The flag decides whether "/" stays, as in a path, or becomes %2F, as in a query value.
    // Letters, digits and the four characters - _ . ~ stay; the marks ! * ' ( ) are encoded
    // although many URL encoders leave them.
    EXPECT_EQ(s3UriEncode("a/b c~-_.!*'()", true), "a/b%20c~-_.%21%2A%27%28%29");
    EXPECT_EQ(s3UriEncode("a/b", false), "a%2Fb");
}

TEST(S3ClientUnit, XmlReadersTranslateEntitiesAndSpotErrors)
{
    S3ListPage page;
    S3Error error;
    // Covers named entities and numeric ones in both bases: "t&#x3D;=" is "t==", and "&#228;" is
    // U+00E4, which must come out as the two UTF-8 bytes C3 A4.
    ASSERT_TRUE(s3ReadListObjectsV2(200,
                                    "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                                    "<IsTruncated>true</IsTruncated><NextContinuationToken>t&#x3D;=</NextContinuationToken>"
                                    "<Contents><Key>a&amp;b&lt;c&gt;&apos;d&quot;</Key><Size>12</Size></Contents>"
                                    "<Contents><Key>&#228;</Key><Size>0</Size></Contents>"
                                    "<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes></ListBucketResult>",
                                    page, error));
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0].key, "a&b<c>'d\"");
    EXPECT_EQ(page.objects[0].size, 12u);
    EXPECT_EQ(page.objects[1].key, "\xc3\xa4");
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(page.nextToken, "t==");
    EXPECT_EQ(page.commonPrefixes, std::vector<std::string>{"p/"});

    // A completion that failed inside a 200 answer.
    EXPECT_FALSE(s3ReadCompleteMultipartUpload(
        200, "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>", error));
    EXPECT_EQ(error.kind, S3ErrorKind::Http);
    // The store may send status 200 before the parts are joined, so a failure can only be told in
    // the body. The status stays 200 in the error, and callers must go by the result and not by
    // the status.
    EXPECT_EQ(error.httpStatus, 200);
    EXPECT_EQ(error.name, "InternalError");
    // The root element is recognised with a namespace prefix and as an empty element. An empty or
    // broken body is no success either: it gives the kind Response, which differs from an error
    // that the store reported itself.
    EXPECT_TRUE(s3ReadCompleteMultipartUpload(200, "<ns:CompleteMultipartUploadResponse xmlns:ns=\"x\"/>", error));
    EXPECT_FALSE(s3ReadCompleteMultipartUpload(200, "", error));
    EXPECT_EQ(error.kind, S3ErrorKind::Response);
    EXPECT_FALSE(s3ReadCompleteMultipartUpload(200, "<Complete", error));
    EXPECT_EQ(error.kind, S3ErrorKind::Response);

    // Per-key errors of a batch delete.
    std::vector<S3DeleteFailure> failures;
    // The answer as a whole is read successfully even though one key failed. Only the Error
    // entries become failures; the Deleted entry for "ok" is not listed.
    ASSERT_TRUE(s3ReadDeleteResult(200,
                                   "<DeleteResult><Deleted><Key>ok</Key></Deleted><Error><Key>a&amp;b</Key>"
                                   "<Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>",
                                   failures, error));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].key, "a&b");
    EXPECT_EQ(failures[0].code, "AccessDenied");

    S3Error answer = s3ErrorFromAnswer(403, "<Error><Code>SignatureDoesNotMatch</Code><Message>m</Message>"
                                            "<StringToSign>s</StringToSign></Error>");
    EXPECT_EQ(answer.name, "SignatureDoesNotMatch");
    EXPECT_EQ(answer.message, "m");
    // Without a body, as after a HEAD request, the name has to be derived from the status.
    EXPECT_EQ(s3ErrorFromAnswer(404, "").name, "NotFound");

    // Documents we write escape what they carry.
    EXPECT_NE(s3DeleteDocument({"a&b<c>"}, true).find("<Key>a&amp;b&lt;c&gt;</Key>"), std::string::npos);
    EXPECT_NE(s3CompleteDocument({{1, "\"e\""}}).find("<ETag>&quot;e&quot;</ETag>"), std::string::npos);
    std::string body = s3DeleteDocument({"k"}, true);
    // An MD5 has 16 bytes, and Base64 turns each started group of three into four characters: six
    // groups, 24 characters. The hex form would have 32.
    EXPECT_EQ(s3Md5Base64(body.data(), body.size()).size(), 24u);
}

}  // namespace

// The stall rule on an injected clock, one sample a second: bodies must
// move, the store may think before answering, bulk answers get their own
// bound.
TEST(S3TransferWatchUnit, GivesUpOnStalledBodiesAndOverlongWaitsOnly)
{
    // The counters are totals since the start of the transfer, not amounts per second.
    struct Progress {
        uint64_t toSend = 0;
        uint64_t sent = 0;
        uint64_t received = 0;
        bool answered = false;
    };
    struct Case {
        const char* what;
        bool bulk;
        int64_t answerWaitMs;
        std::function<Progress(int64_t second)> at;
        int64_t endsAt;      // the transfer's last second; -1: runs 1000 s
        int64_t givesUpAt;   // first second refused; -1: never
        const char* reason;
    };
    // The speed rule asks for 1024 bytes a second over 30 s: a body that stops at second 10 is
    // given up at 40, an upload at 500 B/s at 30. With an answer wait of 120 s the first refused
    // second is 121. The bulk bound is 120000 + 1000 * 250 ms, which is 370 s, so an answer after
    // 300 s passes. The trickling bulk answer is refused at 371 and not earlier by the speed rule.
    const Case cases[] = {
        {"body stops after 10 s", false, 120000,
         [](int64_t t) { return Progress{0, 0, static_cast<uint64_t>(std::min<int64_t>(t, 10)) * 100000, t >= 1}; },
         -1, 40, "while receiving"},
        {"upload at 500 B/s", false, 120000,
         [](int64_t t) { return Progress{1000000, static_cast<uint64_t>(t) * 500, 0, false}; }, -1, 30,
         "while sending"},
        {"steady 2 KiB/s for 1000 s", false, 120000,
         [](int64_t t) { return Progress{0, 0, static_cast<uint64_t>(t) * 2048, true}; }, -1, -1, ""},
        {"store thinks 100 s, then answers fast", false, 120000,
         [](int64_t t) { return Progress{10, 10, t >= 100 ? static_cast<uint64_t>(t - 99) * 1000000 : 0, t >= 100}; },
         -1, -1, ""},
        {"no answer at all", false, 120000, [](int64_t) { return Progress{10, 10, 0, false}; }, -1, 121,
         "no whole answer within 120 s"},
        {"1000-key delete answered after 300 s", true, 120000 + 1000 * 250,
         [](int64_t t) { return Progress{90000, 90000, t >= 300 ? 500u : 0u, t >= 300}; }, 300, -1, ""},
        {"bulk answer trickling blanks", true, 120000 + 1000 * 250,
         [](int64_t t) { return Progress{90000, 90000, static_cast<uint64_t>(t / 5), t >= 5}; }, -1, 371,
         "no whole answer within 370 s"},
    };
    for (const Case& c : cases) {
        S3TransferWatch::Limits limits;
        limits.lowSpeedBytes = 1024;
        limits.lowSpeedSeconds = 30;
        limits.answerWaitMs = c.answerWaitMs;
        limits.bulk = c.bulk;
        // The watch gets its time from the caller, here starting at 0, so 1000 seconds are played
        // through without any waiting.
        S3TransferWatch watch(limits, 0);
        bool answered = false;
        int64_t refused = -1;
        const int64_t last = c.endsAt < 0 ? 1000 : c.endsAt;
        for (int64_t t = 0; t <= last && refused < 0; ++t) {
            const Progress p = c.at(t);
            // Reported once, at the first sample that has an answer, and before that sample's
            // progress, so the watch already knows which phase the bytes belong to.
            if (p.answered && !answered) watch.answerStarted(t * 1000);
            answered = p.answered;
            // The first refusal ends the loop and its second is kept; if there is none, -1 remains
            // and stands for a transfer that was let through.
            if (!watch.progress(t * 1000, p.toSend, p.sent, p.received)) refused = t;
        }
        EXPECT_EQ(refused, c.givesUpAt) << c.what;
        EXPECT_NE(watch.reason().find(c.reason), std::string::npos) << c.what << ": " << watch.reason();
    }
}
