// The request and response holders on their own: defaults, the time-out
// reference, body stores and heads.
#include "Socket/Communication.h"
#include "Socket/HTTPClientRequest.h"
#include "Socket/HTTPClientResponse.h"
#include "Socket/ServerCacheFilePath.h"

#include <dirent.h>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace Public::Network;

namespace {

TEST(HTTPClientObjectsTest, RequestDefaultsAndTimeOutThroughItsReference)
{
    HTTPClientRequest req(HTTPCacheType_Mem);
    EXPECT_EQ(req.header()->method, "GET");
    EXPECT_EQ(req.header()->url.getHostname(), "");
    EXPECT_EQ(req.timeout(), 60000u);
    EXPECT_EQ(req.authenType(), Public::Base::Authenticate_None);
    EXPECT_EQ(req.content()->size(), 0u);
    EXPECT_TRUE(req.disconnectCallback().empty());
    EXPECT_TRUE(req.recvCallback().empty());
    EXPECT_TRUE(req.connectCallback().empty());

    // timeout() returns a reference, so this assignment writes into the request itself and the
    // next call reads 5000 back.
    req.timeout() = 5000;
    EXPECT_EQ(req.timeout(), 5000u);
    req.setAuthenType(Public::Base::Authenticate_Digest);
    EXPECT_EQ(req.authenType(), Public::Base::Authenticate_Digest);

    HTTPClientRequest post("POST", Public::Base::URL("http://127.0.0.1:8080/up?x=1"), HTTPCacheType_Mem);
    EXPECT_EQ(post.header()->method, "POST");
    // Passing true keeps the query, so the result is "/up?x=1", with scheme, host and port
    // dropped.
    EXPECT_EQ(post.header()->url.getPath(true), "/up?x=1");
}

// Counts entries whose names do not start with a dot, which also leaves out "." and "..". A folder
// that cannot be opened counts as 0, the same as an empty one.
int filesIn(const std::string& folder)
{
    int count = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

TEST(HTTPClientObjectsTest, FileBodyToSendIsAGeneratedFileRemovedWithTheRequest)
{
    std::string folder = ServerCacheFilePath::instance()->folder();
    // The folder may already hold files, so the test compares against this baseline. Nothing else
    // may add or remove files there until the last count.
    int before = filesIn(folder);
    {
        HTTPClientRequest post("POST", Public::Base::URL("http://127.0.0.1/"), HTTPCacheType_File);
        post.content()->write("hello", 5);
        EXPECT_EQ(post.content()->size(), 5u);
        char back[5];
        // back is uninitialised, so a short read has to end the test before the string below is
        // built from all 5 bytes.
        ASSERT_EQ(post.content()->read(0, back, 5), 5u);
        EXPECT_EQ(std::string(back, 5), "hello");
        EXPECT_EQ(filesIn(folder), before + 1);
    }
    // Leaving the block destroyed the request, and its body file must have gone with it.
    EXPECT_EQ(filesIn(folder), before);
}

TEST(HTTPClientObjectsTest, ResponseHeadAndBodyFollowEngineTypeAndSaveFile)
{
    HTTPClientResponse bare(nullptr, HTTPCacheType_Mem, "");
    ASSERT_TRUE(bare.header());
    EXPECT_EQ(bare.header()->statuscode, 200);
    EXPECT_EQ(bare.header()->statusmsg, "OK");
    EXPECT_EQ(bare.header()->headers.begin(), bare.header()->headers.end());

    bool finished = false;
    EXPECT_EQ(bare.content()->append("abc", 3, finished), 3u);
    EXPECT_EQ(bare.content()->read().toStdString(), "abc");

    // The None store reports all 3 bytes as taken yet keeps none, so append() alone does not tell
    // a caller that the body was dropped.
    HTTPClientResponse none(nullptr, HTTPCacheType_None, "");
    EXPECT_EQ(none.content()->append("abc", 3, finished), 3u);
    EXPECT_EQ(none.content()->size(), 0u);

    char folder[] = "/tmp/qkresponseXXXXXX";
    // mkdtemp writes the chosen name over the X's, so folder has to be a writable array, not a
    // string literal.
    ASSERT_NE(::mkdtemp(folder), nullptr);
    std::string saveFile = std::string(folder) + "/saved";
    {
        HTTPClientResponse saved(nullptr, HTTPCacheType_Mem, saveFile);
        saved.content()->append("xyz", 3, finished);
        EXPECT_EQ(saved.content()->cacheFileName(), saveFile);
    }
    EXPECT_EQ(::access(saveFile.c_str(), F_OK), 0) << "a save file stays";
    ::unlink(saveFile.c_str());
    ::rmdir(folder);

    // An engine that has received nothing yet gives a new head.
    std::shared_ptr<Communication> engine = std::make_shared<Communication>(false, nullptr, nullptr, "");
    HTTPClientResponse early(engine, HTTPCacheType_Mem, "");
    ASSERT_TRUE(early.header());
    EXPECT_EQ(early.header()->statuscode, 200);
}

}  // namespace
