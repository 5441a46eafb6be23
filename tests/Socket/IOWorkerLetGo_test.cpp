// ctest-labels: threaded
// ctest-timeout: 300
// Workers let go from inside their own events and from events of each other
// (rings of waits): the let-go returns, waits for events running on other
// threads, and no event of the worker starts after it.
#include "Socket/IOWorker.h"

#include "Eventually.h"
#include "LateCallbackProbe.h"
#include "RoundCount.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Network;
using TestSupport::eventually;

namespace {

// Mixed: even workers are destroyed, odd ones uninit.
enum class LetGo { Destroy, Uninit, Mixed };

struct RingCase {
    const char* name;
    // Worker i is let go from an event of worker (i + 1) % size; 1 is a
    // worker let go from its own event.
    int size;
    LetGo letGo;
};

// The marks shared by the events of one round.
struct Round {
    explicit Round(int size) : letGoReturned(size), inside(0), returned(0), late(0)
    {
        for (std::atomic<bool>& flag : letGoReturned) flag = false;
    }
    std::vector<std::atomic<bool>> letGoReturned;
    std::atomic<int> inside;
    std::atomic<int> returned;
    std::atomic<int> late;
    // Set once the test holds no worker: the events hold the last references.
    std::atomic<bool> go{false};
};

// The event that lets go of the worker it holds, once every event of the
// ring is inside, so that each let-go waits on a thread that lets go too.
struct LetGoEvent : IOWorker::EventParam {
    std::shared_ptr<Round> round;
    std::shared_ptr<IOWorker> worker;
    int index = 0;
    int size = 0;
    LetGo letGo = LetGo::Destroy;

    static void run(const std::shared_ptr<IOWorker::EventParam>& param)
    {
        LetGoEvent* event = static_cast<LetGoEvent*>(param.get());
        Round& round = *event->round;
        round.inside++;
        eventually([&]() { return round.go.load() && round.inside.load() == event->size; }, 60000, 0);
        const bool uninit = event->letGo == LetGo::Uninit || (event->letGo == LetGo::Mixed && event->index % 2 == 1);
        if (uninit) {
            event->worker->uninit();
        } else {
            event->worker.reset();
        }
        round.letGoReturned[event->index] = true;
        round.returned++;
    }
};

// Queued behind the ring: must not start once its worker's let-go returned.
struct TrailingEvent : IOWorker::EventParam {
    std::shared_ptr<Round> round;
    int index = 0;

    static void run(const std::shared_ptr<IOWorker::EventParam>& param)
    {
        TrailingEvent* event = static_cast<TrailingEvent*>(param.get());
        if (event->round->letGoReturned[event->index].load()) event->round->late++;
    }
};

class LetGoRing : public ::testing::TestWithParam<RingCase> {};

}  // namespace

TEST_P(LetGoRing, ReturnsAndNoEventStartsAfterIt)
{
    const RingCase ring = GetParam();
    // Long runs (tools/disconnect-rounds.sh) ask for more.
    const int rounds = TestSupport::roundCount("QK_WORKER_RING_ROUNDS", TestSupport::disconnectRounds(40, 10));
    for (int r = 0; r < rounds; ++r) {
        std::shared_ptr<Round> round = std::make_shared<Round>(ring.size);
        std::vector<std::shared_ptr<IOWorker>> workers;
        std::vector<std::weak_ptr<IOWorker::IOWorkerContent>> contents;
        for (int i = 0; i < ring.size; ++i) {
            workers.push_back(std::make_shared<IOWorker>("ring", IOWorker::ThreadNum(2)));
            contents.push_back(workers.back()->getIOContext());
        }
        for (int i = 0; i < ring.size; ++i) {
            std::shared_ptr<LetGoEvent> event = std::make_shared<LetGoEvent>();
            event->round = round;
            event->worker = workers[i];
            event->index = i;
            event->size = ring.size;
            event->letGo = ring.letGo;
            ASSERT_TRUE(workers[(i + 1) % ring.size]->postEvent(&LetGoEvent::run, event));
        }
        for (int i = 0; i < ring.size; ++i) {
            for (int k = 0; k < 4; ++k) {
                std::shared_ptr<TrailingEvent> trailing = std::make_shared<TrailingEvent>();
                trailing->round = round;
                trailing->index = i;
                ASSERT_TRUE(workers[i]->postEvent(&TrailingEvent::run, trailing));
            }
        }
        // The events now hold the only references.
        workers.clear();
        round->go = true;
        TestSupport::endsOrFail(
            [&]() {
                if (round->returned.load() != ring.size) return false;
                for (const std::weak_ptr<IOWorker::IOWorkerContent>& content : contents) {
                    if (!content.expired()) return false;
                }
                return true;
            },
            std::string(ring.name) + ": let-go from inside an event did not return (round " + std::to_string(r) + ")");
        EXPECT_EQ(round->late.load(), 0) << ring.name << ", round " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Rings, LetGoRing,
                         ::testing::Values(RingCase{"own_event_destroy", 1, LetGo::Destroy},
                                           RingCase{"own_event_uninit", 1, LetGo::Uninit},
                                           RingCase{"two_destroy", 2, LetGo::Destroy},
                                           RingCase{"two_uninit", 2, LetGo::Uninit},
                                           RingCase{"three_destroy", 3, LetGo::Destroy},
                                           RingCase{"three_mixed", 3, LetGo::Mixed}),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

// Let go from one loop's event while the other loop runs an event that waits
// on nobody: the let-go waits for that event to end.
TEST(IOWorkerLetGo, WaitsForAnEventOnAnotherLoop)
{
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("other", IOWorker::ThreadNum(2));
    struct Marks : IOWorker::EventParam {
        std::shared_ptr<IOWorker> worker;
        std::atomic<bool> entered{false}, release{false}, finished{false}, letGoStarted{false};
        // Set once the test holds no worker: the event holds the last reference.
        std::atomic<bool> go{false};
        std::atomic<bool> returned{false}, finishedAtReturn{false};
        std::thread::id busyThread;
    };
    std::shared_ptr<Marks> marks = std::make_shared<Marks>();
    // The two events go to the two loops in turn.
    ASSERT_TRUE(worker->postEvent(
        [](const std::shared_ptr<IOWorker::EventParam>& param) {
            Marks* m = static_cast<Marks*>(param.get());
            m->busyThread = std::this_thread::get_id();
            m->entered = true;
            eventually([&]() { return m->release.load(); }, 60000, 1);
            m->finished = true;
        },
        marks));
    ASSERT_TRUE(eventually([&]() { return marks->entered.load(); }, 60000));
    marks->worker = worker;
    ASSERT_TRUE(worker->postEvent(
        [](const std::shared_ptr<IOWorker::EventParam>& param) {
            Marks* m = static_cast<Marks*>(param.get());
            if (std::this_thread::get_id() == m->busyThread) return;
            eventually([&]() { return m->go.load(); }, 60000, 1);
            m->letGoStarted = true;
            m->worker.reset();
            m->finishedAtReturn = m->finished.load();
            m->returned = true;
        },
        marks));
    worker.reset();
    marks->go = true;
    ASSERT_TRUE(eventually([&]() { return marks->letGoStarted.load(); }, 60000))
        << "the second event did not run on the other loop";
    // Room for a let-go that does not wait to return early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(marks->returned.load());
    marks->release = true;
    ASSERT_TRUE(eventually([&]() { return marks->returned.load(); }, 60000));
    EXPECT_TRUE(marks->finishedAtReturn.load());
}
