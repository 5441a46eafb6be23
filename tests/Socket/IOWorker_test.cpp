// ctest-labels: threaded
// ctest-timeout: 120
#include "Base/Thread.h"
#include "Socket/IOWorker.h"
#include "Socket/TCPClient.h"
#include "Socket/ThreadUsed.h"

#include "Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace Public::Network;
using Public::Base::Thread;
using TestSupport::eventually;

namespace {

// Each test builds its own worker here and holds it by shared_ptr, the form in which
// TCPClient::create is given it below.
std::shared_ptr<IOWorker> makeWorker(uint32_t threads)
{
    return std::make_shared<IOWorker>("test", IOWorker::ThreadNum(threads));
}

}  // namespace

// With no thread to run it, an event is still accepted: postEvent returns true, unlike after
// uninit, where it returns false although threadNum is 0 in both cases.
TEST(IOWorker, ZeroThreadsAcceptsWorkButRunsNothing)
{
    std::shared_ptr<IOWorker> worker = makeWorker(0);
    std::atomic<int> ran{0};
    worker->postStrandFunc([&ran]() { ran++; });
    EXPECT_TRUE(worker->postEvent([&ran](const std::shared_ptr<IOWorker::EventParam>&) { ran++; }, nullptr));
    // That something does not happen cannot be polled for, so a fixed pause gives a wrongly
    // started function time to raise ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(worker->threadNum(), 0u);
}

TEST(IOWorker, UninitMakesTheWorkerInertAndIsRepeatable)
{
    std::shared_ptr<IOWorker> worker = makeWorker(2);
    EXPECT_EQ(worker->threadNum(), 2u);
    // The constructor has already started the two threads, so a further init is refused.
    EXPECT_FALSE(worker->init());
    // The first uninit returns false just as the repeat does, so its result does not tell whether
    // this call did the stopping.
    EXPECT_FALSE(worker->uninit());
    EXPECT_FALSE(worker->uninit());
    std::atomic<int> ran{0};
    worker->postStrandFunc([&ran]() { ran++; });
    EXPECT_FALSE(worker->postEvent([&ran](const std::shared_ptr<IOWorker::EventParam>&) { ran++; }, nullptr));
    EXPECT_EQ(worker->threadNum(), 0u);
    EXPECT_FALSE(worker->getIOContext());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ran.load(), 0);
}

// Strand work from two posting threads on eight pool threads: never two at
// once, and each poster's order kept.
TEST(IOWorker, StrandPostsNeverOverlapAndKeepOrder)
{
    std::shared_ptr<IOWorker> worker = makeWorker(8);
    const int perPoster = 50000;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    // Plain ints on purpose: only the strand's one-at-a-time rule guards them. The start value -1
    // lets the first post of each poster, i = 0, match i - 1.
    std::vector<int> last(2, -1);
    std::atomic<int> outOfOrder{0};
    auto poster = [&](int who) {
        for (int i = 0; i < perPoster; ++i) {
            worker->postStrandFunc([&, who, i]() {
                // fetch_add returns the count before the add: 0 means this function is alone,
                // anything else means another one is still inside.
                if (inside.fetch_add(1) != 0) overlaps++;
                if (last[who] != i - 1) outOfOrder++;
                last[who] = i;
                inside.fetch_sub(1);
                // Raised last, so once done reaches 100000 every overlap and order check has been
                // counted.
                done++;
            });
        }
    };
    std::thread a(poster, 0), b(poster, 1);
    a.join();
    b.join();
    // The joins only end the posting. The queued functions use this test's locals by reference, so
    // they must all have run before it goes on.
    ASSERT_TRUE(eventually([&]() { return done.load() == 2 * perPoster; }, 60000));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
}

// The order of writes to step tells the two cases apart. Queued: the outer function reads 0,
// writes 1, and the nested one then writes 2. Run inline: it would read 2 and leave step at 1, so
// the wait below would fail as well.
TEST(IOWorker, PostStrandNeverRunsInline)
{
    std::shared_ptr<IOWorker> worker = makeWorker(1);
    std::atomic<int> step{0};
    std::atomic<bool> nestedRanInline{false};
    worker->postStrandFunc([&]() {
        worker->postStrandFunc([&]() { step = 2; });
        nestedRanInline = step.load() == 2;
        step = 1;
    });
    ASSERT_TRUE(eventually([&]() { return step.load() == 2; }));
    EXPECT_FALSE(nestedRanInline.load());
}

// A socket keeps the loop running after uninit; its own requests are
// dropped; the content is released on one of its own pool threads when the
// socket goes inside a posted event.
TEST(IOWorker, ContentOutlivesUninitAndDiesOnItsOwnThread)
{
    for (int round = 0; round < 20; ++round) {
        std::shared_ptr<IOWorker> worker = makeWorker(4);
        std::shared_ptr<Socket> socket = TCPClient::create(worker, INET_IPV4);
        ASSERT_TRUE(socket);
        std::shared_ptr<IOWorker::IOWorkerContent> content = worker->getIOContext();
        // A weak reference watches the content's lifetime without prolonging it.
        std::weak_ptr<IOWorker::IOWorkerContent> watch = content;
        // Hand the last references to a pool thread.
        struct Holder : IOWorker::EventParam {
            std::shared_ptr<Socket> socket;
            std::shared_ptr<IOWorker::IOWorkerContent> content;
            std::atomic<bool> go{false};
            std::atomic<bool> released{false};
        };
        std::shared_ptr<Holder> holder = std::make_shared<Holder>();
        holder->socket = socket;
        holder->content = content;
        // The test drops its own references so that the holder's copies are the ones released
        // inside the event.
        socket.reset();
        content.reset();
        ASSERT_TRUE(worker->postEvent(
            [](const std::shared_ptr<IOWorker::EventParam>& param) {
                Holder* h = static_cast<Holder*>(param.get());
                while (!h->go.load()) std::this_thread::yield();
                // The socket goes first, while the holder's reference still keeps the content
                // alive; the content's reset comes after it, on this same pool thread.
                h->socket.reset();
                h->content.reset();
                h->released = true;
            },
            holder));
        // The event cannot finish before go is set below, so uninit has to return without waiting
        // for it.
        worker->uninit();
        EXPECT_FALSE(watch.expired());
        holder->go = true;
        // Both conditions are needed: the content expires just before released is stored, so
        // expiry alone does not show that the event got past its resets.
        ASSERT_TRUE(eventually([&]() { return watch.expired() && holder->released.load(); }));
    }
}

TEST(ThreadUsed, StartAfterQuitIsRefused)
{
    ThreadUsed guard;
    EXPECT_TRUE(guard.callbackThreadUsedStart());
    EXPECT_TRUE(guard.callbackThreadUsedEnd());
    guard.quit();
    // quit may be repeated; the second call must leave the guard just as closed.
    guard.quit();
    EXPECT_FALSE(guard.callbackThreadUsedStart());
    // The wait returns at once: nothing inside.
    guard.waitAllOtherCallbackThreadUsedEnd();
}

TEST(ThreadUsed, WaitExemptsOwnCallbackButWaitsForOthers)
{
    // Held by pointer so that the test can choose the moment of destruction, which is what has to
    // wait.
    auto guard = std::make_unique<ThreadUsed>();
    ASSERT_TRUE(guard->callbackThreadUsedStart());
    // Only the caller's own callback runs: no wait.
    guard->waitAllOtherCallbackThreadUsedEnd();

    std::atomic<bool> entered{false}, leave{false}, left{false};
    // The other thread uses a copy of the pointer, because guard itself is being changed by
    // reset() while that thread still has to report its end.
    ThreadUsed* raw = guard.get();
    std::thread other([&, raw]() {
        raw->callbackThreadUsedStart();
        entered = true;
        while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Set before the end is reported, so a destructor that waits for that end cannot return
        // with left still false.
        left = true;
        raw->callbackThreadUsedEnd();
    });
    ASSERT_TRUE(eventually([&]() { return entered.load(); }));
    guard->callbackThreadUsedEnd();
    // The main thread is about to block in reset(), so another thread has to let the callback go
    // after 50 ms.
    std::thread releaser([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        leave = true;
    });
    guard.reset();  // waits for the other thread's callback
    EXPECT_TRUE(left.load());
    other.join();
    releaser.join();
}

// Starts racing a quit: once the wait has returned, no callback is inside and
// none gets in, whichever way each race went.
TEST(ThreadUsed, NoStartGetsInAfterQuitAndWait)
{
    for (int round = 0; round < 20; ++round) {
        ThreadUsed guard;
        std::atomic<bool> waited{false}, stop{false};
        std::atomic<int> inside{0}, lateEntries{0};
        std::vector<std::thread> starters;
        for (int t = 0; t < 4; ++t) {
            starters.emplace_back([&]() {
                while (!stop.load()) {
                    // A refused start is not paired with an end; the loop just tries again until
                    // stop is set.
                    if (!guard.callbackThreadUsedStart()) continue;
                    // A callback let in before the quit holds up the wait until its end, so it
                    // cannot see waited set. Seeing it means the start came through too late.
                    if (waited.load()) lateEntries++;
                    inside++;
                    std::this_thread::yield();
                    inside--;
                    guard.callbackThreadUsedEnd();
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        guard.quit();
        guard.waitAllOtherCallbackThreadUsedEnd();
        waited = true;
        // inside is raised after a start and lowered before the matching end, so it must be 0 once
        // the guard counts nobody.
        EXPECT_EQ(inside.load(), 0);
        // The starters keep trying for a while against the closed guard, giving a late entry the
        // chance to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        for (std::thread& t : starters) t.join();
        EXPECT_EQ(lateEntries.load(), 0);
    }
}
