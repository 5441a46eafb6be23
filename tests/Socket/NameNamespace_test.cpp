// ctest-labels: threaded
// ctest-timeout: 180
#include "Base/Thread.h"
#include "Base/Time.h"
#include "Socket/NetAddrToEndpoint.h"
#include "Socket/SocketSeam.h"

#include "NetNamespace.h"
#include "NameResolutionKit.h"
#include "SocketTestKit.h"

#include <chrono>
#include <thread>

using namespace Public::Network;
using namespace SocketTestKit;
using namespace NameResolutionKit;
using TestSupport::eventually;

// Names in a namespace of our own, answered by dns_responder.py.
// The only test of this program: the child must not inherit a timer
// service whose thread stayed behind in the parent.
TEST(NameResolution, LookupsCacheAndTimeOutsInANamespace)
{
    const bool ran = TestSupport::runInNameNamespace(
        "127.0.0.1 localhost\n::1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", []() {
            TestSupport::TempDir dir;
            TestSupport::writeFile(dir.file("table.json"), R"({
                "both.test.": {"A": ["10.77.0.5"], "AAAA": ["fd00:77::5"]},
                "six.test.": {"AAAA": ["fd00:77::6"]},
                "hang.test.": {"hang": true},
                "slow.test.": {"A": ["10.77.0.9"], "after_file": ")" + dir.file("answer-slow") + R"("}
            })");
            TestSupport::PeerProcess responder({TestSupport::systemPython(),
                                                std::string(QK_SOURCE_DIR) + "/tests/support/dns_responder.py",
                                                "127.0.0.1", dir.file("table.json"), dir.file("counts.json")});
            ASSERT_TRUE(eventually([&]() { return fileExists(dir.file("counts.json.ready")); }));
            auto queries = [&](const std::string& name) {
                const std::string out = TestSupport::runCommand(
                    std::string(TestSupport::systemPython()) + " -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], 0))' " +
                    dir.file("counts.json") + " " + name + " 2>/dev/null");
                return out.empty() ? 0 : std::stoi(out);
            };
            // What the system resolver answers (one address per family: the
            // responder's order of several is not fixed).
            const std::string expectedBoth = TestSupport::runCommand(
                std::string(TestSupport::systemPython()) +
                " -c 'import socket; a=[i[4][0] for i in socket.getaddrinfo(\"both.test\", 80, 0, socket.SOCK_STREAM, 0, socket.AI_ADDRCONFIG) if i[0]==socket.AF_INET]; print(a[-1])'");
            const std::string expectedSix = TestSupport::runCommand(
                std::string(TestSupport::systemPython()) +
                " -c 'import socket; a=[i[4][0] for i in socket.getaddrinfo(\"six.test\", 80, 0, socket.SOCK_STREAM, 0, socket.AI_ADDRCONFIG)]; print(a[-1])'");

            Public::Network::SocketSeam::setClock(&movedClock);
            // Kept for the process: a hung lookup would hold its destructor.
            static std::shared_ptr<IOWorker>* worker = new std::shared_ptr<IOWorker>(makeWorker(2));

            Outcome both;
            conver(*worker, "both.test", 80, both);
            ASSERT_TRUE(eventually([&]() { return both.calls.load() == 1; }));
            EXPECT_TRUE(both.ok.load());
            EXPECT_EQ(both.text(), expectedBoth.substr(0, expectedBoth.size() - 1) + "#80");
            EXPECT_NE(both.thread.load(), Thread::getCurrentThreadID());

            Outcome six;
            conver(*worker, "six.test", 443, six);
            ASSERT_TRUE(eventually([&]() { return six.calls.load() == 1; }));
            EXPECT_EQ(six.text(), expectedSix.substr(0, expectedSix.size() - 1) + "#443");

            // A repeat within 5 s comes from the cache, at once; another port
            // is looked up by itself.
            const int before = queries("both.test.");
            Outcome again;
            conver(*worker, "both.test", 80, again);
            EXPECT_EQ(again.calls.load(), 1);
            EXPECT_EQ(queries("both.test."), before);
            Outcome otherPort;
            conver(*worker, "both.test", 81, otherPort);
            ASSERT_TRUE(eventually([&]() { return otherPort.calls.load() == 1; }));
            EXPECT_GT(queries("both.test."), before);

            // Six seconds later (clock moved) the entry is gone: a new query.
            const int second = queries("both.test.");
            clockOffset += 6000;
            ASSERT_TRUE(eventually([]() { return SocketSeam::cachedResolutions() == 0; }));
            Outcome later;
            conver(*worker, "both.test", 80, later);
            ASSERT_TRUE(eventually([&]() { return later.calls.load() == 1; }));
            EXPECT_GT(queries("both.test."), second);

            // A name that does not resolve fails on a worker thread.
            Outcome missing;
            conver(*worker, "missing.test", 80, missing);
            ASSERT_TRUE(eventually([&]() { return missing.calls.load() == 1; }));
            EXPECT_FALSE(missing.ok.load());
            EXPECT_EQ(missing.text(), "0.0.0.0#80");

            // A hung name fails at 10-11 s (clock moved) on the timer thread;
            // a late answer (sent once the test asks for it) only fills the
            // cache.
            Outcome hung, slow;
            const uint64_t start = movedClock();
            // The slow one first: the event loop's one resolver thread
            // serves lookups in turn, and the hung one blocks it.
            conver(*worker, "slow.test", 80, slow);
            conver(*worker, "hang.test", 80, hung);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(hung.calls.load(), 0);
            EXPECT_EQ(slow.calls.load(), 0);
            clockOffset += 10000;
            ASSERT_TRUE(eventually([&]() { return hung.calls.load() == 1 && slow.calls.load() == 1; }));
            EXPECT_FALSE(hung.ok.load());
            EXPECT_FALSE(slow.ok.load());
            EXPECT_GE(hung.at.load() - start, 10000u);
            EXPECT_LE(hung.at.load() - start, 11500u);
            EXPECT_NE(hung.thread.load(), Thread::getCurrentThreadID());
            // The late answer arrives and is cached: the next conversion is
            // answered at once.
            TestSupport::writeFile(dir.file("answer-slow"), "");
            ASSERT_TRUE(eventually([]() { return SocketSeam::cachedResolutions() >= 1; }));
            Outcome cached;
            conver(*worker, "slow.test", 80, cached);
            EXPECT_EQ(cached.calls.load(), 1);
            EXPECT_EQ(cached.text(), "10.77.0.9#80");
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            EXPECT_EQ(slow.calls.load(), 1);

            // conver re-entered from a time-out callback does not block.
            std::atomic<int> nested{0};
            NetAddrToEndpoint::instance()->conver<Endpoint>(
                *worker, nullptr, NetAddr("hang.test", 90),
                [&](const ErrorInfo&, const Endpoint&) {
                    Outcome inner;
                    conver(*worker, "10.0.0.1", 1, inner);
                    nested = inner.calls.load();
                },
                10000);
            clockOffset += 10000;
            ASSERT_TRUE(eventually([&]() { return nested.load() == 1; }));
            Public::Network::SocketSeam::setClock(nullptr);
        });
    if (!ran) GTEST_SKIP() << "namespaces are not permitted here";
}
