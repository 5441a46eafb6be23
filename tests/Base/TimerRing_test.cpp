// ctest-labels: threaded
// ctest-timeout: 600
// Timers ended from inside callbacks: two or more callbacks that end each
// other's timers (stopAndWait or the destructor), or a timer's and a
// socket's callback guard, all return; a thread outside them still waits
// for every call; and no call starts once an end has returned.
// QK_DISCONNECT_ROUNDS sets the rounds of the racing case
// (tools/disconnect-rounds.sh runs many).

#include "Base/Timer.h"
#include "Socket/ThreadUsed.h"
#include "Socket/UDP.h"

#include "../Socket/SocketTestKit.h"
#include "BusyWait.h"
#include "Eventually.h"
#include "Gate.h"
#include "LateCallbackProbe.h"
#include "RawUdp.h"
#include "Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Base;
using Public::Network::IOWorker;
using Public::Network::NetAddr;
using Public::Network::Socket;
using Public::Network::ThreadUsed;
using TestSupport::eventually;
using TestSupport::Gate;
using TestSupport::LateCallbackProbe;

namespace {

// Longer than any stop of the process: only a hang reaches it.
const int HangMs = 60000;

// One member of a ring: something whose callback runs on a thread of its
// own and that another member's callback ends.
class Member {
public:
    virtual ~Member() {}
    // Starts calling callback (once at least) on a thread of its own.
    virtual void arm(const std::function<void()>& callback) = 0;
    // Ends the member, as its user would; from any thread.
    virtual void end() = 0;
    // Once the ring has returned: ends what is left, from outside every
    // callback, and lets it go.
    virtual void release() = 0;
};

class TimerMember : public Member {
public:
    enum How { StopAndWait, Destroy };
    TimerMember(How how, bool atDepth) : how(how), atDepth(atDepth), timer(new Timer("ring")) {}

    void arm(const std::function<void()>& callback) override
    {
        std::function<void()> call = callback;
        if (atDepth) {
            // The end comes from inside a guard's callback within the
            // timer's: the timer's scope is not the innermost.
            ThreadUsed* guard = &depth;
            call = [guard, callback]() {
                ASSERT_TRUE(guard->callbackThreadUsedStart());
                callback();
                guard->callbackThreadUsedEnd();
            };
        }
        timer.load()->start(Timer::Proc([call](unsigned long) { call(); }), 0, 10, 0);
    }
    void end() override
    {
        if (how == StopAndWait) {
            timer.load()->stopAndWait();
        } else {
            delete timer.exchange(nullptr);
        }
    }
    void release() override
    {
        Timer* left = timer.exchange(nullptr);
        if (left != nullptr) left->stopAndWait();
        delete left;
    }

private:
    const How how;
    const bool atDepth;
    ThreadUsed depth;
    std::atomic<Timer*> timer;
};

// A socket's callback guard, its callback on a thread of the test's.
class GuardMember : public Member {
public:
    void arm(const std::function<void()>& callback) override
    {
        thread = std::thread([this, callback]() {
            if (!guard.callbackThreadUsedStart()) return;
            callback();
            guard.callbackThreadUsedEnd();
        });
    }
    void end() override
    {
        guard.quit();
        guard.waitAllOtherCallbackThreadUsedEnd();
    }
    void release() override { thread.join(); }

private:
    ThreadUsed guard;
    std::thread thread;
};

// A UDP socket whose receive callback takes part: one datagram comes.
class UdpMember : public Member {
public:
    UdpMember() : worker(SocketTestKit::makeWorker(2)) {}

    void arm(const std::function<void()>& callback) override
    {
        socket = Public::Network::UDP::create(worker, Public::Network::INET_IPV4);
        ASSERT_TRUE(socket && socket->bind(NetAddr("127.0.0.1", 0), true));
        ASSERT_TRUE(socket->async_recvfrom(
            [callback](const Socket::WeakSocket&, const Public::Base::SharedBuffer&, const NetAddr&) { callback(); }, 64));
        peer.sendTo(socket->getMyAddr().getPort(), "x");
    }
    void end() override { socket->disconnect(); }
    void release() override
    {
        socket.reset();
        SocketTestKit::releaseWorker(worker);
    }

private:
    TestSupport::RawUdp peer;
    std::shared_ptr<IOWorker> worker;
    std::shared_ptr<Socket> socket;
};

std::unique_ptr<Member> timerMember(TimerMember::How how, bool atDepth = false)
{
    return std::unique_ptr<Member>(new TimerMember(how, atDepth));
}

struct RingCase {
    const char* name;
    std::function<std::vector<std::unique_ptr<Member>>()> make;
};

std::vector<std::unique_ptr<Member>> members(std::unique_ptr<Member> a, std::unique_ptr<Member> b,
                                             std::unique_ptr<Member> c = nullptr)
{
    std::vector<std::unique_ptr<Member>> list;
    list.push_back(std::move(a));
    list.push_back(std::move(b));
    if (c) list.push_back(std::move(c));
    return list;
}

// Every member's callback, once all are inside, ends the next member: a
// ring of waits, each on a thread of its own. All ends return; none of the
// callbacks starts again after the end of its member returned.
TEST(TimerRing, CallbacksEndingEachOtherAllReturn)
{
    const TimerMember::How Stop = TimerMember::StopAndWait, Destroy = TimerMember::Destroy;
    const RingCase cases[] = {
        {"two timers, stopAndWait", [=] { return members(timerMember(Stop), timerMember(Stop)); }},
        {"two timers, destructor", [=] { return members(timerMember(Destroy), timerMember(Destroy)); }},
        {"stopAndWait and destructor", [=] { return members(timerMember(Stop), timerMember(Destroy)); }},
        {"three timers", [=] { return members(timerMember(Stop), timerMember(Destroy), timerMember(Stop)); }},
        {"two timers, each ending the other from a guard's callback within its own",
         [=] { return members(timerMember(Stop, true), timerMember(Destroy, true)); }},
        {"a timer and a callback guard",
         [=] { return members(timerMember(Stop), std::unique_ptr<Member>(new GuardMember)); }},
        {"a timer's destructor, a callback guard and a timer",
         [=] { return members(timerMember(Destroy), std::unique_ptr<Member>(new GuardMember), timerMember(Stop)); }},
        {"a timer and a UDP socket",
         [=] { return members(timerMember(Destroy), std::unique_ptr<Member>(new UdpMember)); }},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the callbacks, which may still run when they hang.
        struct Ring {
            std::vector<std::unique_ptr<Member>> members;
            std::vector<LateCallbackProbe> probes;
            std::vector<std::atomic<bool>> first;
            Gate allInside;
            std::atomic<int> inside{0}, returned{0};
            explicit Ring(std::vector<std::unique_ptr<Member>> list)
                : members(std::move(list)), probes(members.size()), first(members.size())
            {
            }
        };
        auto ring = std::make_shared<Ring>(c.make());
        const int count = static_cast<int>(ring->members.size());
        for (int i = 0; i < count; ++i) {
            Ring* r = ring.get();
            ring->members[i]->arm([r, i, count]() {
                LateCallbackProbe& probe = r->probes[i];
                probe.enter();
                if (!r->first[i].exchange(true)) {
                    if (++r->inside == count) r->allInside.release();
                    r->allInside.wait();
                    const int next = (i + 1) % count;
                    r->members[next]->end();
                    r->probes[next].ended = true;
                    ++r->returned;
                }
                probe.leave();
            });
            if (HasFatalFailure()) return;
        }
        if (!eventually([&] { return ring->returned.load() == count; }, HangMs)) {
            TestSupport::failHung(std::string(c.name) + ": " + std::to_string(count - ring->returned.load()) +
                     " of the ends never returned");
        }
        for (int i = 0; i < count; ++i) {
            TestSupport::endsOrFail([&] { return ring->probes[i].inside.load() == 0; }, "a call never ended", HangMs);
        }
        for (int i = 0; i < count; ++i) ring->members[i]->release();
        for (int i = 0; i < count; ++i) EXPECT_EQ(ring->probes[i].late.load(), 0) << "member " << i;
    }
}

// A's callback waits for a callback guard's call that goes on. A thread
// outside every callback that stops A waits until A's callback returned,
// though that callback is itself waiting.
TEST(TimerRing, OutsideStopWaitsForACallbackThatWaitsInside)
{
    for (TimerMember::How how : {TimerMember::StopAndWait, TimerMember::Destroy}) {
        SCOPED_TRACE(how == TimerMember::StopAndWait ? "stopAndWait" : "destructor");
        struct Shared {
            ThreadUsed other;
            Gate otherInside, releaseOther, aWaiting;
            std::atomic<bool> aLeft{false}, outsideReturned{false}, aLeftFirst{false};
        };
        auto shared = std::make_shared<Shared>();
        TestSupport::OpenOnExit open{shared->releaseOther};
        std::thread other([shared]() {
            if (!shared->other.callbackThreadUsedStart()) return;
            shared->otherInside.release();
            shared->releaseOther.wait();
            shared->other.callbackThreadUsedEnd();
        });
        shared->otherInside.wait();

        Shared* s = shared.get();
        std::atomic<Timer*> a{new Timer("waits-inside")};
        a.load()->start(Timer::Proc([s](unsigned long) {
                            if (s->aLeft) return;
                            s->aWaiting.release();
                            s->other.quit();
                            s->other.waitAllOtherCallbackThreadUsedEnd();
                            s->aLeft = true;
                        }),
                        0, 10, 0);
        shared->aWaiting.wait();
        std::thread outside([&a, how, s]() {
            if (how == TimerMember::StopAndWait) {
                a.load()->stopAndWait();
            } else {
                delete a.exchange(nullptr);
            }
            s->aLeftFirst = s->aLeft.load();
            s->outsideReturned = true;
        });
        // A stop that does not wait returns within this; one that waits is
        // only held longer by a pause of the process.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(shared->outsideReturned.load()) << "the stop did not wait for A's callback";
        shared->releaseOther.release();
        TestSupport::endsOrFail([&] { return shared->outsideReturned.load(); }, "the outside stop never returned", HangMs);
        outside.join();
        other.join();
        EXPECT_TRUE(shared->aLeftFirst.load());
        delete a.exchange(nullptr);
    }
}

// Pairs of timers due at the same tick, each callback ending the other
// timer a random moment into its call (stopAndWait or destructor, by
// round), while the test ends both from outside a random moment after the
// start. Every end returns; once an end from outside returned, no call of
// that timer runs; no call starts after any end returned.
TEST(TimerRing, RoundsOfPairsEndingEachOtherWhileEndedFromOutside)
{
    const int rounds = TestSupport::disconnectRounds(400, 80);
    const int pairsAtOnce = 8;
    struct Pair {
        std::atomic<Timer*> timers[2];
        TimerMember::How how[2];
        LateCallbackProbe probes[2];
        std::atomic<int> pauseMicros{0};
        // Both calls were under way at once: they may have made a ring.
        std::atomic<bool> met{false};
        // Set once both timers are started: a call before that does not
        // end the other timer, which the test still starts.
        std::atomic<bool> armed{false};

        void call(int own)
        {
            probes[own].enter();
            // The other timer's call, dispatched at the same tick, is given a
            // moment to begin.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
            while (probes[1 - own].inside.load() == 0 && std::chrono::steady_clock::now() < until) {
            }
            if (probes[1 - own].inside.load() != 0) met = true;
            TestSupport::busyFor(std::chrono::microseconds(pauseMicros.load()));
            endOther(own);
            probes[own].leave();
        }

        void endOther(int own)
        {
            const int other = 1 - own;
            if (how[other] == TimerMember::StopAndWait) {
                Timer* timer = timers[other].load();
                if (timer == nullptr) return;
                timer->stopAndWait();
            } else {
                Timer* timer = timers[other].exchange(nullptr);
                if (timer == nullptr) return;
                delete timer;
            }
            probes[other].ended = true;
        }
    };
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> pause(0, 300), outsidePause(0, 25000), modes(0, 3);
    TestSupport::RoundWatchdog watchdog(std::chrono::seconds(HangMs / 1000));
    int late = 0, calledWhileEnded = 0, called = 0, met = 0;
    // Read a batch later, when a late call has had its tick.
    std::vector<std::shared_ptr<Pair>> previous;
    auto read = [&]() {
        for (const std::shared_ptr<Pair>& pair : previous) {
            for (int t = 0; t < 2; ++t) {
                late += pair->probes[t].late.load();
                if (pair->probes[t].started.load() != 0) ++called;
            }
            if (pair->met) ++met;
        }
        previous.clear();
    };
    for (int done = 0; done < rounds; done += pairsAtOnce) {
        std::vector<std::shared_ptr<Pair>> pairs;
        for (int p = 0; p < pairsAtOnce; ++p) {
            auto pair = std::make_shared<Pair>();
            const int mode = modes(random);
            for (int t = 0; t < 2; ++t) {
                pair->how[t] = ((mode >> t) & 1) != 0 ? TimerMember::Destroy : TimerMember::StopAndWait;
                pair->timers[t] = new Timer("ring-pair");
            }
            pair->pauseMicros = pause(random);
            pairs.push_back(pair);
        }
        for (const std::shared_ptr<Pair>& pair : pairs) {
            for (int t = 0; t < 2; ++t) {
                // Held weakly: the test keeps each pair a batch longer than
                // its timers, so that a late call still finds it and counts.
                std::weak_ptr<Pair> weak = pair;
                pair->timers[t].load()->start(Timer::Proc([weak, t](unsigned long) {
                                                  std::shared_ptr<Pair> own = weak.lock();
                                                  if (!own || !own->armed) return;
                                                  own->call(t);
                                              }),
                                              0, 1, 0);
            }
            pair->armed = true;
        }
        TestSupport::busyFor(std::chrono::microseconds(outsidePause(random)));
        for (const std::shared_ptr<Pair>& pair : pairs) {
            for (int t = 0; t < 2; ++t) {
                Timer* timer = pair->how[t] == TimerMember::StopAndWait ? pair->timers[t].load()
                                                                         : pair->timers[t].exchange(nullptr);
                if (timer == nullptr) continue;
                if (pair->how[t] == TimerMember::StopAndWait) {
                    timer->stopAndWait();
                } else {
                    delete timer;
                }
                pair->probes[t].ended = true;
                // Outside every callback: nothing of it runs any more.
                if (pair->probes[t].inside.load() != 0) ++calledWhileEnded;
            }
        }
        // A destructor run inside a callback returns first; the stopped
        // timers go once no callback can reach them.
        for (const std::shared_ptr<Pair>& pair : pairs) {
            for (int t = 0; t < 2; ++t) {
                TestSupport::endsOrFail([&] { return pair->probes[t].inside.load() == 0; }, "a call never ended", HangMs);
            }
            for (int t = 0; t < 2; ++t) {
                if (pair->how[t] == TimerMember::StopAndWait) delete pair->timers[t].exchange(nullptr);
            }
        }
        read();
        previous.swap(pairs);
        watchdog.roundBegins("timer ring rounds after " + std::to_string(done + pairsAtOnce));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    read();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(calledWhileEnded, 0);
    std::printf("%d rounds (timers in pairs), %d timers called, both calls at once in %d pairs, %d calls started "
                "after an end, %d still running after an end from outside\n",
                rounds, called, met, late, calledWhileEnded);
}

}  // namespace
