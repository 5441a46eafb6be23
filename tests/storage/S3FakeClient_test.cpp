// ctest-labels: threaded
// ctest-link: taliverde_s3client
//
// The in-memory S3 fake: its store behaves as S3 does, and its injected
// failures, delays and held async answers do what the class tests need.

#include "Eventually.h"
#include "TestSupport.h"

#include "s3/S3FakeClient.h"
#include "s3/S3Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

// The bucket SetUp makes for the fixture's fake; the short-lived fake further down is separate and
// has to create its own.
const char kBucket[] = "archive";

// Gives each test a fresh fake holding one empty bucket. The callback in sendPart writes
// answerOrder and answeredOnCaller under mutex, so a test reading them takes the same lock. A test
// must collect the answer to each sendPart before it ends: fake is declared first and so destroyed
// last, after mutex and answerOrder, and its destruction still answers held requests.
class S3FakeClientTest : public ::testing::Test {
protected:
    void SetUp() override { fake.createBucket(kBucket); }

    // Sends part n and returns a future of its answer.
    std::shared_future<S3Outcome<std::string>> sendPart(const std::string& key, const std::string& uploadId,
                                                         uint32_t n, const std::string& bytes)
    {
        // The callback can run after this function has returned, and a promise cannot be copied,
        // so it is kept alive through a shared_ptr.
        auto promise = std::make_shared<std::promise<S3Outcome<std::string>>>();
        fake.uploadPartAsync(kBucket, key, uploadId, n, Public::Base::SharedBuffer(bytes),
                             [this, promise, n](const S3Outcome<std::string>& o) {
                                 {
                                     // The order is recorded before set_value, so a test that has
                                     // got the answer also finds its entry. The inner scope drops
                                     // the lock first, so a woken test does not have to wait for
                                     // it.
                                     std::lock_guard<std::mutex> lock(mutex);
                                     answerOrder.push_back(n);
                                     if (std::this_thread::get_id() == testThread) answeredOnCaller = true;
                                 }
                                 promise->set_value(o);
                             });
        // A shared_future can be read repeatedly; the tests call get() once for ok and again for
        // the ETag.
        return promise->get_future().share();
    }

    S3FakeClient fake;
    std::mutex mutex;
    std::vector<uint32_t> answerOrder;
    // Taken when the fixture is constructed, on the thread that also runs the test body.
    std::thread::id testThread = std::this_thread::get_id();
    bool answeredOnCaller = false;
};

TEST_F(S3FakeClientTest, FaultsHitTheChosenCalls)
{
    fake.putObject(kBucket, "a", "1");
    fake.putObject(kBucket, "b", "22");

    // Covers HeadObject calls 2 and 3. No key is set, so it hits "a" on call 2 and "b" on call 3.
    S3FakeClient::Fault second;
    second.op = S3Op::HeadObject;
    second.onCall = 2;
    second.times = 2;
    second.error.kind = S3ErrorKind::Transport;
    second.error.name = "NetworkError";
    fake.addFault(second);
    S3FakeClient::Fault onKey;
    onKey.op = S3Op::DeleteObject;
    // Written with a leading slash while the steps delete "b": both spellings mean the same key.
    // With times at -1 the fault is never used up.
    onKey.key = "/b";
    onKey.times = -1;
    fake.addFault(onKey);

    struct Step {
        S3Op op;
        const char* key;
        bool ok;
    } steps[] = {
        {S3Op::HeadObject, "a", true},    // call 1
        {S3Op::HeadObject, "a", false},   // call 2: fault
        {S3Op::HeadObject, "b", false},   // call 3: fault, second time
        {S3Op::HeadObject, "b", true},    // call 4: the fault is used up
        {S3Op::DeleteObject, "a", true},  // another key
        {S3Op::DeleteObject, "b", false}, // every call for b
        {S3Op::DeleteObject, "b", false},
    };
    for (const Step& step : steps) {
        bool ok = step.op == S3Op::HeadObject ? fake.headObject(kBucket, step.key).ok
                                              : fake.deleteObject(kBucket, step.key).ok;
        EXPECT_EQ(ok, step.ok) << s3OpName(step.op) << " " << step.key;
    }
    // Four HeadObject calls have been made, so this fault takes effect from call 5.
    fake.addFault(second);  // call 2 lies in the past: the fault hits the next calls
    auto transport = fake.headObject(kBucket, "b");
    EXPECT_TRUE(transport.error.transport());
    // A failed delete leaves the store as it was, so "b" survives while "a" is gone.
    EXPECT_TRUE(fake.hasObject(kBucket, "b"));
    EXPECT_FALSE(fake.hasObject(kBucket, "a"));

    fake.failNext(S3Op::ListBuckets, 503, "SlowDown");
    auto slow = fake.listBuckets();
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.error.httpStatus, 503);
    EXPECT_EQ(slow.error.name, "SlowDown");
    EXPECT_TRUE(fake.listBuckets().ok);

    // The HeadObject fault added again above has used one of its two hits, on call 5. Call 6 below
    // succeeds only because clearFaults drops the hit that is left.
    fake.failNext(S3Op::GetObject, 0, "NetworkError", -1);
    fake.clearFaults();
    EXPECT_TRUE(fake.headObject(kBucket, "b").ok);

    // The log names every request with its call number and fate.
    auto log = fake.requests();
    // The log starts with the first HeadObject, as the putObject calls that filled the bucket are
    // not in it. So log[1] is step 2 and log[5] is the first delete of "b".
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(log[1].op, S3Op::HeadObject);
    EXPECT_EQ(log[1].callNumber, 2);
    EXPECT_TRUE(log[1].failedByFault);
    EXPECT_EQ(log[5].key, "b");
    // Four calls from the steps, one for the fault added again and one after clearFaults; calls
    // failed by a fault count too.
    EXPECT_EQ(fake.callCount(S3Op::HeadObject), 6);
}

TEST_F(S3FakeClientTest, HeldPartsAnswerInTheOrderReleased)
{
    // Exactly 5 MiB, the least S3 accepts for a part that is not the last. The 4 bytes of part 2
    // pass because it is the last one.
    std::string part1(5 << 20, 'x');
    std::string part2 = "tail";
    auto created = fake.createMultipartUpload(kBucket, "/hi/cam1/1.mkv");
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(fake.openUploads(), 1u);

    fake.holdAsync(true);
    auto first = sendPart("/hi/cam1/1.mkv", created.value, 1, part1);
    auto second = sendPart("/hi/cam1/1.mkv", created.value, 2, part2);
    EXPECT_EQ(fake.heldCount(), 2u);
    // A wait of zero only polls: a timeout shows that the request is still unanswered.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The argument is a position among the requests still held, not a part number. Once position 1
    // is released, part 1 is alone at position 0. Getting each answer before the next release is
    // what makes the order {2, 1} certain.
    ASSERT_TRUE(fake.releaseHeld(1));  // part 2 first
    ASSERT_TRUE(second.get().ok);
    ASSERT_TRUE(fake.releaseHeld(0));
    ASSERT_TRUE(first.get().ok);
    EXPECT_FALSE(fake.releaseHeld(0));
    // A future becomes ready while its callback is still running, so this waits for the callbacks
    // themselves to finish.
    EXPECT_TRUE(fake.waitAsyncIdle(std::chrono::milliseconds(TestSupport::kHangMs)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(answerOrder, (std::vector<uint32_t>{2, 1}));
        EXPECT_FALSE(answeredOnCaller);
    }
    EXPECT_EQ(first.get().value, "\"" + s3Md5Hex(part1.data(), part1.size()) + "\"");

    std::promise<S3Outcome<S3Empty>> done;
    // The upload was created with a leading slash in its key and is completed without one; both
    // name the same object. Holding is still on, so this request waits for releaseAllHeld.
    fake.completeMultipartUploadAsync(kBucket, "hi/cam1/1.mkv", created.value,
                                      {{1, first.get().value}, {2, second.get().value}},
                                      [&](const S3Outcome<S3Empty>& o) { done.set_value(o); });
    EXPECT_EQ(fake.heldCount(), 1u);
    fake.releaseAllHeld();
    ASSERT_TRUE(done.get_future().get().ok);
    EXPECT_EQ(fake.objectData(kBucket, "hi/cam1/1.mkv"), part1 + part2);
    std::string etag = fake.objectEtag(kBucket, "hi/cam1/1.mkv");
    // The ETag of a multipart object ends in a dash, the number of parts and the closing quote.
    EXPECT_EQ(etag.substr(etag.size() - 3), "-2\"");
    EXPECT_EQ(fake.openUploads(), 0u);
}

TEST_F(S3FakeClientTest, CompletionChecksPartsAsS3Does)
{
    // Nothing in this test releases held requests, so with holding on the get() calls below would
    // block forever.
    fake.holdAsync(false);
    auto created = fake.createMultipartUpload(kBucket, "k");
    ASSERT_TRUE(created.ok);
    // Five bytes are accepted as part 1 here; the size is checked only on completion, when it is
    // known which part is last.
    auto small1 = sendPart("k", created.value, 1, "small").get();
    auto small2 = sendPart("k", created.value, 2, "tail").get();
    ASSERT_TRUE(small1.ok && small2.ok);

    struct Case {
        std::vector<S3CompletedPart> parts;
        std::string uploadId;
        const char* name;
    } cases[] = {
        {{{1, small1.value}, {2, small2.value}}, created.value, "EntityTooSmall"},
        {{{1, "\"bad\""}}, created.value, "InvalidPart"},
        {{{1, small1.value}}, "no-such-upload", "NoSuchUpload"},
        {{{2, small2.value}, {1, small1.value}}, created.value, "InvalidRequest"},  // refused unsent
    };
    // A refused completion must leave the upload and its parts in place, since the same upload ID
    // is completed successfully after the loop.
    for (const Case& c : cases) {
        std::promise<S3Outcome<S3Empty>> answer;
        fake.completeMultipartUploadAsync(kBucket, "k", c.uploadId, c.parts,
                                          [&](const S3Outcome<S3Empty>& o) { answer.set_value(o); });
        auto outcome = answer.get_future().get();
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.name, c.name);
    }
    // With no minimum size, the part list refused as EntityTooSmall in the first case is now
    // accepted.
    fake.setMinPartSize(0);
    std::promise<S3Outcome<S3Empty>> answer;
    fake.completeMultipartUploadAsync(kBucket, "k", created.value, {{1, small1.value}, {2, small2.value}},
                                      [&](const S3Outcome<S3Empty>& o) { answer.set_value(o); });
    EXPECT_TRUE(answer.get_future().get().ok);
    EXPECT_EQ(fake.objectData(kBucket, "k"), "smalltail");

    auto again = fake.createMultipartUpload(kBucket, "k2");
    ASSERT_TRUE(fake.abortMultipartUpload(kBucket, "k2", again.value).ok);
    EXPECT_EQ(fake.abortMultipartUpload(kBucket, "k2", again.value).error.httpStatus, 404);
}

TEST_F(S3FakeClientTest, ReleasingTheFakeAnswersHeldRequestsCancelled)
{
    // Declared outside the block because the callback writes to both while the fake is being
    // destroyed. answeredOn needs no lock: it is set before set_value and read after get().
    std::promise<S3Outcome<std::string>> answer;
    std::thread::id answeredOn;
    {
        S3FakeClient shortLived;
        shortLived.createBucket(kBucket);
        auto created = shortLived.createMultipartUpload(kBucket, "k");
        shortLived.holdAsync(true);
        shortLived.uploadPartAsync(kBucket, "k", created.value, 1, Public::Base::SharedBuffer("x"),
                                   [&](const S3Outcome<std::string>& o) {
                                       answeredOn = std::this_thread::get_id();
                                       answer.set_value(o);
                                   });
    }
    auto outcome = answer.get_future().get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.kind, S3ErrorKind::Cancelled);
    EXPECT_NE(answeredOn, std::this_thread::get_id());
}

TEST_F(S3FakeClientTest, DelaysAndPerKeyDeleteFailures)
{
    for (const char* key : {"a", "b&<", "c"}) fake.putObject(kBucket, key, key);
    fake.failDeleteOfKey("b&<");
    // A key that cannot be deleted does not fail the whole call: ok stays true and the value lists
    // just the failed keys. "/a" is logged and deleted as "a".
    auto outcome = fake.deleteObjects(kBucket, {"/a", "b&<", "c"}, true);
    ASSERT_TRUE(outcome.ok);
    ASSERT_EQ(outcome.value.size(), 1u);
    EXPECT_EQ(outcome.value[0].key, "b&<");
    EXPECT_EQ(outcome.value[0].code, "AccessDenied");
    EXPECT_EQ(fake.keys(kBucket), std::vector<std::string>{"b&<"});
    EXPECT_EQ(fake.requests().back().keys, (std::vector<std::string>{"a", "b&<", "c"}));
    // S3 takes at most 1000 keys in one such request, so 1001 are refused as invalid.
    EXPECT_EQ(fake.deleteObjects(kBucket, std::vector<std::string>(1001, "k"), true).error.kind, S3ErrorKind::Invalid);

    fake.setDelay(S3Op::HeadObject, std::chrono::milliseconds(30));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fake.headObject(kBucket, "b&<").ok);
    // Only the lower bound is checked, since a busy machine can make the call take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(S3FakeClientTest, ObjectsReadBackAsS3Serves)
{
    std::string data(1000, '\0');
    // The values repeat every 256 bytes and include zero bytes, so data cut at a terminator would
    // show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    fake.putObject(kBucket, "obj", data);

    std::string got;
    auto sink = [&](const char* bytes, size_t n) {
        got.append(bytes, n);
        return true;
    };
    // The last position is inclusive and may lie past the end: 990 to 2000 of 1000 bytes gives 990
    // to 999, which is 10 bytes. A range starting at 1000 has no byte to serve and gets 416.
    auto range = fake.getObjectRange(kBucket, "/obj", 990, 2000, sink);
    ASSERT_TRUE(range.ok);
    EXPECT_EQ(range.value, 10u);
    EXPECT_EQ(got, data.substr(990));
    EXPECT_EQ(fake.getObjectRange(kBucket, "obj", 1000, 1001, sink).error.httpStatus, 416);
    EXPECT_EQ(fake.getObjectRange(kBucket, "none", 0, 1, sink).error.name, "NoSuchKey");
    EXPECT_TRUE(fake.headObject(kBucket, "none").error.notFound());
    EXPECT_EQ(fake.headObject(kBucket, "obj").value.contentLength, 1000u);
    auto log = fake.requests();
    EXPECT_EQ(log[0].rangeFirst, 990u);
    // The log keeps the range as asked for, not as cut to the object's size.
    EXPECT_EQ(log[0].rangeLast, 2000u);
    EXPECT_EQ(log[0].key, "obj");

    TestSupport::TempDir dir;
    ASSERT_TRUE(fake.getObjectToFile(kBucket, "obj", dir.file("copy")).ok);
    EXPECT_EQ(TestSupport::readFile(dir.file("copy")), data);
    ASSERT_TRUE(fake.putObjectFromFile(kBucket, "copy", dir.file("copy")).ok);
    EXPECT_EQ(fake.objectData(kBucket, "copy"), data);
    EXPECT_EQ(fake.listObjectsV2("nobucket", S3ListOptions()).error.name, "NoSuchBucket");
}

TEST_F(S3FakeClientTest, ListingPagesAndLevelsAsS3Does)
{
    for (const char* key : {"a/1", "a/2", "a/sub/3", "b", "c/", "c/x", "d"}) fake.putObject(kBucket, key, "v");
    // A common prefix counts towards maxKeys like an object: with "/" and 2 keys a page, the three
    // keys under "a/" fold into one entry, leaving room for "b". A key equal to the prefix, such
    // as "c/", is listed as an object. No match still gives one page, an empty one.
    struct Case {
        const char* prefix;
        const char* delimiter;
        int maxKeys;
        std::vector<std::vector<std::string>> pages;  // objects and prefixes ("+p") per page
    } cases[] = {
        {"", "", 3, {{"a/1", "a/2", "a/sub/3"}, {"b", "c/", "c/x"}, {"d"}}},
        {"", "/", 2, {{"+a/", "b"}, {"+c/", "d"}}},
        {"a/", "/", 1, {{"a/1"}, {"a/2"}, {"+a/sub/"}}},
        {"c/", "/", 1000, {{"c/", "c/x"}}},
        {"zz", "", 1000, {{}}},
    };
    for (const Case& c : cases) {
        S3ListOptions options;
        options.prefix = c.prefix;
        options.delimiter = c.delimiter;
        options.maxKeys = c.maxKeys;
        std::vector<std::vector<std::string>> pages;
        // The longest case needs three pages; the bound turns a listing that never ends into a
        // failed comparison instead of a hang.
        for (int guard = 0; guard < 10; ++guard) {
            auto page = fake.listObjectsV2(kBucket, options);
            ASSERT_TRUE(page.ok);
            std::vector<std::string> items;
            for (const ObjectInfo& object : page.value.objects) items.push_back(object.key);
            for (const std::string& prefix : page.value.commonPrefixes) items.push_back("+" + prefix);
            // Objects and prefixes arrive in separate lists. Sorting without the "+" mark merges
            // them by key, so "d" and "+c/" become "+c/", "d". The order within a page is
            // therefore not itself tested.
            std::sort(items.begin(), items.end(), [](const std::string& x, const std::string& y) {
                return x.substr(x[0] == '+') < y.substr(y[0] == '+');
            });
            pages.push_back(items);
            if (!page.value.truncated) break;
            options.continuationToken = page.value.nextToken;
        }
        EXPECT_EQ(pages, c.pages) << "prefix '" << c.prefix << "' delimiter '" << c.delimiter << "'";
    }
}

}  // namespace
