// ctest-labels: threaded
// Heads made and dropped one after another, on one thread or handed between
// threads: each head holds exactly the fields it was given.
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPHeader.h"
#include "Socket/HTTPParser.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

using namespace Public::Network;
using Public::Base::Value;

namespace {

// Round n's fields: names alike but for case across rounds, a field with
// several values, a long name every few rounds, an integer value.
std::unique_ptr<HTTPHeader> makeHead(int n, std::string& expected)
{
    std::unique_ptr<HTTPHeader> head(new HTTPHeader);
    head->statuscode = 200;
    // The map sorts names by byte value, upper case before lower, and the expected text lists the
    // fields in that order. For n = 6 that is Content-Length: 6, X- with 106 L's, X-Many: v0 and
    // host: h6; an odd round's Host comes before both X- names instead.
    std::map<std::string, std::string> lines;
    const std::string host = n % 2 ? "Host" : "host";
    head->add(host, "h" + std::to_string(n));
    lines[host] = "h" + std::to_string(n);
    for (int i = 0; i < n % 5; ++i) head->add("X-Many", "v" + std::to_string(i));
    // The built text is expected to show the first value alone, while checkHead counts them all: n
    // = 4 adds v0 to v3, expects one line X-Many: v0 and a headerSize of 4. When n is a multiple
    // of 5 the field is absent.
    if (n % 5 != 0) lines["X-Many"] = "v0";
    if (n % 3 == 0) {
        const std::string name = "X-" + std::string(100 + n % 7, 'L');
        head->add(name, "long");
        lines[name] = "long";
    }
    head->add("Content-Length", Value((unsigned int)n));
    lines["Content-Length"] = std::to_string(n);
    expected = "HTTP/1.1 200 OK\r\n";
    for (const auto& line : lines) expected += line.first + ": " + line.second + "\r\n";
    expected += "\r\n";
    return head;
}

// The lookups spell the names in another case than makeHead did, so they pass only if case is
// ignored. EXPECT carries on after a mismatch, so the threaded test still reaches its join.
void checkHead(int n, HTTPHeader& head, const std::string& expected)
{
    EXPECT_EQ(expected, HTTPBuilder::build(false, head)) << n;
    EXPECT_EQ((size_t)(n % 5), head.headerSize("x-many")) << n;
    EXPECT_EQ(std::to_string(n), head.header("CONTENT-LENGTH").toString()) << n;
}

}  // namespace

TEST(HeaderFields, AHeadGoneLeavesNothingInTheNext)
{
    // The fields depend on n modulo 2, 3, 5 and 7, which repeat after 210 rounds, so 300 rounds
    // meet every combination. Each head is destroyed before the next is made.
    for (int n = 0; n < 300; ++n) {
        std::string expected;
        std::unique_ptr<HTTPHeader> head = makeHead(n, expected);
        checkHead(n, *head, expected);
        // A copy and a moved head hold the same fields as the original.
        HTTPHeader copy = *head;
        HTTPHeader moved = std::move(copy);
        checkHead(n, moved, expected);
        checkHead(n, *head, expected);
    }

    // Heads parsed from text after many gone: each field as written.
    HTTPParser parser(true);
    for (int n = 0; n < 100; ++n) {
        const std::string text = "GET /x HTTP/1.1\r\nHost: a" + std::to_string(n) + "\r\nX-Two: 1\r\nx-two: 2\r\n\r\n";
        uint32_t used = 0;
        std::shared_ptr<HTTPHeader> head = parser.parse(text.data(), (uint32_t)text.size(), used);
        ASSERT_TRUE(head != nullptr);
        // Three field lines give two entries, since X-Two and x-two share one. The count also
        // keeps the step to the second entry below within the container.
        ASSERT_EQ(2u, head->headers.size());
        EXPECT_EQ("a" + std::to_string(n), head->header("host").toString());
        ASSERT_EQ(2u, head->headerSize("X-TWO"));
        EXPECT_EQ("2", head->header("X-Two", 1).toString());
        EXPECT_EQ("X-Two", head->headers.begin()->second.name == "Host" ? (++head->headers.begin())->second.name
                                                                         : head->headers.begin()->second.name);
    }
}

TEST(HeaderFields, HeadsMadeOnOneThreadAndDroppedOnAnother)
{
    struct Handed {
        int n;
        std::string expected;
        std::unique_ptr<HTTPHeader> head;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Handed> queue;
    bool done = false;
    const int rounds = 2000;

    std::thread maker([&] {
        for (int n = 0; n < rounds; ++n) {
            Handed handed;
            handed.n = n;
            handed.head = makeHead(n, handed.expected);
            // Heads of its own too, made and dropped here.
            std::string ownExpected;
            std::unique_ptr<HTTPHeader> own = makeHead(n + 1, ownExpected);
            checkHead(n + 1, *own, ownExpected);
            std::lock_guard<std::mutex> guard(mutex);
            queue.push_back(std::move(handed));
            ready.notify_one();
        }
        // The flag is set under the mutex, so the other thread cannot test it, find it false and
        // then miss this notice before it starts to wait.
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        ready.notify_one();
    });

    int checked = 0;
    while (true) {
        Handed handed;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !queue.empty() || done; });
            // An empty queue after the wait means the maker is done. Heads queued before the flag
            // was set are still taken first.
            if (queue.empty()) break;
            handed = std::move(queue.front());
            queue.pop_front();
        }
        checkHead(handed.n, *handed.head, handed.expected);
        handed.head.reset();
        std::string expected;
        std::unique_ptr<HTTPHeader> head = makeHead(handed.n + 2, expected);
        checkHead(handed.n + 2, *head, expected);
        ++checked;
    }
    // The maker uses this function's locals by reference, and destroying a thread that was not
    // joined ends the program.
    maker.join();
    EXPECT_EQ(rounds, checked);
}
