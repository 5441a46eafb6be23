// ctest-labels: threaded
#include "Base/Function.h"
#include "Base/SafeSharedPtr.h"
#include "Base/SpinLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Public::Base::Function;

namespace {

// Together with addTwo this gives two distinct functions of one type.
// CompareOrdersObjectsOfOneKind needs two different addresses to compare.
int addOne(int x) { return x + 1; }
int addTwo(int x) { return x + 2; }

// The running total shows whether separate Function objects reach the same object: two calls of
// add(5) give 5 and then 10, while a call on a fresh Counter gives 5 again.
struct Counter {
    int value = 0;
    int add(int x) {
        value += x;
        return value;
    }
    // Ignores its argument and is const, so binding it passes a pointer to a const member
    // function, which is a different type from the pointer to add.
    int peek(int) const { return value; }
};

// Base answers 1 and Derived answers 2, so the number returned through &Base::which tells whether
// the call went by the object's dynamic type.
struct Base {
    virtual ~Base() {}
    virtual int which(int) { return 1; }
};

struct Derived : Base {
    int which(int) override { return 2; }
};

}  // namespace

TEST(Function, EmptyCallbacksReturnValueInitialisedResult) {
    Function<int(int)> byDefault;
    Function<int(int)> fromNull(nullptr);
    // The cast gives the null a function pointer type. The bare nullptr on the line above has a
    // type of its own, so the two lines are separate construction cases.
    Function<int(int)> fromNullPointer(static_cast<int (*)(int)>(nullptr));
    // Both the member pointer and the object are null here, so this case does not tell which of
    // the two makes the Function empty. WeakBindingSkipsADeadObject looks at the object side.
    Function<int(int)> fromNullMember(static_cast<int (Counter::*)(int)>(nullptr), static_cast<Counter*>(nullptr));
    Function<std::string()> text;
    Function<std::shared_ptr<int>()> pointer;
    Function<bool(char)> predicate;

    // The list holds pointers because a list of Function values would hold copies, and the loop
    // would then check the copies instead of the four objects built above.
    for (const Function<int(int)>* f : {&byDefault, &fromNull, &fromNullPointer, &fromNullMember}) {
        EXPECT_TRUE(f->empty());
        EXPECT_FALSE(static_cast<bool>(*f));
        // A result of 0 cannot be an echo of the argument 41 or the 42 that addOne would give; it
        // is the value-initialised int.
        EXPECT_EQ((*f)(41), 0);
    }
    EXPECT_EQ(text(), "");
    EXPECT_EQ(pointer(), nullptr);
    EXPECT_FALSE(predicate('x'));

    Function<void()> nothing;
    nothing();  // must simply return
}

TEST(Function, KindsCallWhatTheyHold) {
    Function<int(int)> plain(addOne);
    EXPECT_EQ(plain(1), 2);

    Counter counter;
    Function<int(int)> member(&Counter::add, &counter);
    Function<int(int)> constMember(&Counter::peek, &counter);
    // The binding keeps the address of counter, so state carries over between calls: 0 + 5 = 5,
    // then 5 + 5 = 10. The peek binding below reads the same 10. counter has to outlive both
    // bindings.
    EXPECT_EQ(member(5), 5);
    EXPECT_EQ(member(5), 10);
    EXPECT_EQ(constMember(0), 10);

    Derived derived;
    Function<int(int)> virtualCall(&Base::which, &derived);
    EXPECT_EQ(virtualCall(0), 2) << "a virtual member dispatches on the object";

    std::function<int(int)> wrapper = [](int x) { return x * 3; };
    Function<int(int)> fromWrapper(wrapper);
    EXPECT_EQ(fromWrapper(3), 9);

    int captured = 7;
    // The closure refers to the local captured instead of copying it, so captured must still exist
    // at the call. With 7 in it, lambda(1) is 1 + 7 = 8.
    Function<int(int)> lambda = [&captured](int x) { return x + captured; };
    EXPECT_EQ(lambda(1), 8);
    EXPECT_FALSE(lambda.empty());
}

TEST(Function, CopiesShareOneCallable) {
    int calls = 0;
    // calls is captured by value in a mutable lambda, so every separate copy of the closure would
    // count from 0 by itself. The sequence 1, 2, 3, 4 across three Function objects appears only
    // if they all run one and the same closure; the outer calls stays 0.
    Function<int()> original = [calls]() mutable { return ++calls; };
    Function<int()> copy(original);
    Function<int()> assigned;
    assigned = copy;

    EXPECT_EQ(original(), 1);
    EXPECT_EQ(copy(), 2);
    EXPECT_EQ(assigned(), 3);
    EXPECT_EQ(original(), 4);
}

TEST(Function, WeakBindingSkipsADeadObject) {
    auto counter = std::make_shared<Counter>();
    Function<int(int)> weak(&Counter::add, std::weak_ptr<Counter>(counter));
    // A plain shared_ptr argument is bound weakly too: use_count stays 1, and after
    // counter.reset() this binding answers 0 just as weak does. Strong ownership takes a
    // SafeSharedPtr, as StrongBindingKeepsTheObject shows.
    Function<int(int)> fromShared(&Counter::add, counter);
    EXPECT_EQ(counter.use_count(), 1) << "a weak binding must not keep the object alive";

    EXPECT_EQ(weak(3), 3);
    // Both bindings add to the same Counter, so the total goes 3 and then 6.
    EXPECT_EQ(fromShared(3), 6);

    counter.reset();  // ASan reports any later touch of the object
    EXPECT_FALSE(weak.empty()) << "emptiness looks only at the member pointer";
    EXPECT_EQ(weak(3), 0);
    EXPECT_EQ(fromShared(3), 0);

    // The object dies at the end of the inner block, before anything is bound. Binding to an
    // already dead object gives an empty Function, unlike weak above, which was bound while its
    // object lived and stays non-empty after the object's death.
    std::weak_ptr<Counter> expired;
    {
        auto gone = std::make_shared<Counter>();
        expired = gone;
    }
    Function<int(int)> late(&Counter::add, expired);
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(late(1), 0);
    Function<int(int)> unset(&Counter::add, std::weak_ptr<Counter>());
    EXPECT_TRUE(unset.empty());
}

TEST(Function, StrongBindingKeepsTheObject) {
    auto counter = std::make_shared<Counter>();
    std::weak_ptr<Counter> watch = counter;
    // The SafeSharedPtr argument is a temporary, so once counter is reset the Function is the one
    // owner left. The watch pointer observes this without adding an owner.
    Function<int(int)> strong(&Counter::add, SafeSharedPtr<Counter>(counter));
    counter.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(strong(4), 4);
    // Overwriting the Function with an empty one drops the last strong reference, and the Counter
    // is destroyed within this statement.
    strong = Function<int(int)>();
    EXPECT_TRUE(watch.expired());
}

TEST(Function, BindWithEmptyWrapperChangesNothing) {
    Function<int(int)> f(addOne);
    // An empty std::function does not clear the target: f(1) still gives 2 from addOne. The later
    // bind with a real lambda does replace it, since f(5) gives 10 where addOne would give 6.
    f.bind("empty", std::function<int(int)>());
    EXPECT_EQ(f(1), 2);
    f.bind("double", [](int x) { return x * 2; });
    EXPECT_EQ(f(5), 10);

    Function<int(int)> stillEmpty;
    stillEmpty.bind("empty", std::function<int(int)>());
    EXPECT_TRUE(stillEmpty.empty());
}

TEST(Function, CompareOrdersObjectsOfOneKind) {
    typedef Public::Base::_FunctionImpl<int, int> Impl;
    auto lambda = [](int x) { return x; };
    const std::string name = typeid(lambda).name();
    // All three objects wrap the same lambda and differ only in the name passed, so the name
    // decides the order. Equal names give 0, and name sorts before name + "x" because a prefix is
    // the lesser string, giving -1 one way and 1 the other.
    Impl::FUNCTION_LAMBDA a(std::function<int(int)>(lambda), name);
    Impl::FUNCTION_LAMBDA b(std::function<int(int)>(lambda), name);
    Impl::FUNCTION_LAMBDA c(std::function<int(int)>(lambda), name + "x");
    EXPECT_EQ(a.compare(&b), 0);
    EXPECT_EQ(a.compare(&c), -1);
    EXPECT_EQ(c.compare(&a), 1);

    Impl::FUNCTION_POINTER p1(addOne);
    Impl::FUNCTION_POINTER p2(addTwo);
    // Where the two functions lie in memory is up to the build, so the expected sign is worked out
    // at run time instead of being fixed.
    const bool oneIsLower = reinterpret_cast<uintptr_t>(&addOne) < reinterpret_cast<uintptr_t>(&addTwo);
    EXPECT_EQ(p1.compare(&p2), oneIsLower ? -1 : 1);
    EXPECT_EQ(p2.compare(&p1), oneIsLower ? 1 : -1);
    EXPECT_EQ(p1.compare(&p1), 0);

    Counter counter;
    Impl::FUNCTION_MEMBER<Counter> m(&Counter::add, &counter);
    EXPECT_EQ(m.compare(&m), 0);
    EXPECT_EQ(m.getMemberPtr(), &counter);
}

// Set when the last copy of the callable that holds it is destroyed.
struct Sentinel {
    // Not owned: the flag has to outlive every closure that keeps the Sentinel.
    std::atomic<bool>* destroyed;
    explicit Sentinel(std::atomic<bool>* d) : destroyed(d) {}
    ~Sentinel() { destroyed->store(true); }
};

// Two promises fix the order of events: the worker reports that it is inside the callable, this
// thread then replaces f, and only after that is the worker let go. Without them the replacement
// could come before or after the call and the test would prove nothing.
TEST(Function, ReplacedCallableDiesAfterTheRunningCallReturns) {
    std::atomic<bool> destroyed(false);
    std::promise<void> entered;
    std::promise<void> release;
    // A std::future can only be moved, so the lambda could not capture it by copy; the
    // shared_future can be copied into the closure.
    std::shared_future<void> released = release.get_future().share();

    Function<int()> f;
    {
        // The local pointer ends with this block, leaving the closure as the Sentinel's keeper.
        // Otherwise the test itself would hold it, and destroyed could not turn true at the end.
        auto sentinel = std::make_shared<Sentinel>(&destroyed);
        f = Function<int()>([sentinel, &entered, released, &destroyed]() {
            // A promise can be fulfilled once, so this callable can run once; a second call would
            // throw std::future_error.
            entered.set_value();
            released.wait();
            // Our own captures must still be alive here.
            return sentinel->destroyed == &destroyed && !destroyed.load() ? 1 : -1;
        });
    }
    ASSERT_FALSE(destroyed.load());

    // The async policy forces a separate thread. A deferred task would not start until
    // running.get(), and the wait for entered on the next line would block forever.
    std::future<int> running = std::async(std::launch::async, [&f]() { return f(); });
    entered.get_future().wait();

    f = Function<int()>([]() { return 2; });
    EXPECT_FALSE(destroyed.load()) << "the old callable died under a running call";
    EXPECT_EQ(f(), 2);

    release.set_value();
    EXPECT_EQ(running.get(), 1);
    EXPECT_TRUE(destroyed.load()) << "the old callable outlived its last call";
}

TEST(Function, CallbackMayReplaceItsOwnFunction) {
    auto state = std::make_shared<int>(0);
    Function<int()> f;
    // f is captured by reference so that the assignment inside changes the very object being
    // called. A copy taken here would be a different Function.
    f = Function<int()>([&f, state]() {
        f = Function<int()>([]() { return 100; });  // drops the running callable's last holder
        *state += 1;                                // still ours until we return (ASan)
        return *state;
    });
    std::weak_ptr<int> watch = state;
    state.reset();
    // state was reset above, so the int lives only through the closure. The first call returns 0 +
    // 1 = 1 even though f has already been given its replacement, and the expired watch then shows
    // that the old closure went away once the call returned.
    EXPECT_EQ(f(), 1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(f(), 100);
}

TEST(Function, ReplaceWhileEightThreadsCall) {
    // Each generation's callable reads heap data it owns, so a call on a
    // destroyed callable shows up under ASan and TSan.
    struct Generation {
        // All 16 elements hold the generation's id, so any index returns the id and the result of
        // a call names the callable that produced it.
        std::vector<int> payload;
        explicit Generation(int id) : payload(16, id) {}
        int operator()(int x) { return payload[static_cast<size_t>(x) % payload.size()]; }
    };

    std::atomic<bool> stop(false);
    std::atomic<long> calls(0);
    std::atomic<int> backwards(0);
    Function<int(int)> shared = Generation(0);

    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t]() {
            int last = 0;
            // The second condition gives each thread at least 100 calls even if stop is set before
            // it gets going.
            for (int i = 0; !stop.load() || i < 100; ++i) {
                Function<int(int)> copy(shared);  // copies race with the replacement too
                // Even threads call the shared object directly while it is being replaced; odd
                // threads call the copy they just made.
                const int got = (t % 2 == 0 ? shared : copy)(i);
                // Replacements are sequential, so one thread never sees an older one.
                if (got < last) {
                    backwards.fetch_add(1);
                }
                last = got;
                calls.fetch_add(1);
            }
        });
    }
    for (int generation = 1; generation <= 2000; ++generation) {
        shared = Function<int(int)>(Generation(generation));
    }
    // On a busy machine all 2000 replacements can finish before the callers have done much. The
    // minimum of 100 calls for each of 8 threads gives 800, so stop must not be set until the
    // count has reached 1000.
    while (calls.load() < 1000) {
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : callers) {
        t.join();
    }
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(shared(0), 2000);
}

TEST(Function, WeakBoundObjectDyingDuringCalls) {
    struct Worker {
        // A live Worker returns 1 for any index, and a skipped call returns 0, so one number tells
        // the two apart.
        std::vector<int> data = std::vector<int>(64, 1);
        int work(int i) { return data[static_cast<size_t>(i) % data.size()]; }
    };

    for (int round = 0; round < 20; ++round) {
        auto worker = std::make_shared<Worker>();
        Function<int(int)> callback(&Worker::work, worker);
        std::atomic<bool> gone(false);
        std::atomic<int> afterDeath(0);
        std::atomic<int> started(0);

        std::vector<std::thread> callers;
        for (int t = 0; t < 8; ++t) {
            callers.emplace_back([&, t]() {
                started.fetch_add(1);
                for (int i = 0; i < 2000; ++i) {
                    // The flag has to be read before the call. If it were read afterwards, the
                    // object could have been alive for the call and died in between, and a correct
                    // result of 1 would be counted as an error.
                    const bool wasGone = gone.load();
                    const int got = callback(i + t);  // ASan catches a touch of a dead Worker
                    if (wasGone && got != 0) {
                        afterDeath.fetch_add(1);
                    }
                }
            });
        }
        // Waits until all eight callers are running, so that the release below falls among their
        // calls and not before the first of them.
        while (started.load() < 8) {
            std::this_thread::yield();
        }
        std::weak_ptr<Worker> watch = worker;
        worker.reset();
        // Running calls may still hold the object; once it is gone, it stays gone.
        while (!watch.expired()) {
            std::this_thread::yield();
        }
        gone = true;
        for (std::thread& t : callers) {
            t.join();
        }
        EXPECT_EQ(afterDeath.load(), 0);
        EXPECT_EQ(callback(0), 0);
    }
}

TEST(SafeSharedPtr, ReleasesTheOldObjectOutsideTheLock) {
    // The old object's destructor reads the holder again: this deadlocks if
    // the release happened under the holder's mutex.
    struct Reader {
        SafeSharedPtr<Reader>* holder;
        bool sawReplacement = false;
        bool* result;
        Reader(SafeSharedPtr<Reader>* h, bool* r) : holder(h), result(r) {}
        ~Reader() {
            // A Reader built with a null result leaves the holder alone when it dies. The last
            // object in this test is such a one, so it does not read the holder during the final
            // clean-up.
            if (result != nullptr) {
                *result = holder->getPtr() != nullptr;
            }
        }
    };
    SafeSharedPtr<Reader> holder;
    bool sawNew = false;
    holder.setPtr(std::make_shared<Reader>(&holder, &sawNew));
    // Replacing the first Reader runs its destructor, which finds the second one already stored
    // and sets sawNew to true. Had the holder been emptied first, sawNew would have been false.
    holder.setPtr(std::make_shared<Reader>(&holder, nullptr));
    EXPECT_TRUE(sawNew);

    bool sawNewByAssignment = false;
    holder.setPtr(std::make_shared<Reader>(&holder, &sawNewByAssignment));
    SafeSharedPtr<Reader> other(std::make_shared<Reader>(&holder, nullptr));
    // The same check for operator=: the third Reader dies here and finds the object shared with
    // other in the holder.
    holder = other;
    EXPECT_TRUE(sawNewByAssignment);
    EXPECT_TRUE(static_cast<bool>(holder));
    holder.setPtr(nullptr);
    EXPECT_FALSE(static_cast<bool>(holder));
}

TEST(SafeSharedPtr, CopiesAndReplacementsFromManyThreads) {
    SafeSharedPtr<int> a(std::make_shared<int>(1));
    SafeSharedPtr<int> b(std::make_shared<int>(2));
    std::atomic<bool> stop(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The remainder t % 4 hands out four roles, two threads to each: copy b into a, copy a
        // into b, store a fresh value in a, and read a through a copy.
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 5000; ++i) {
                if (t % 4 == 0) {
                    a = b;  // a copy into each other in both directions must not deadlock
                } else if (t % 4 == 1) {
                    b = a;
                } else if (t % 4 == 2) {
                    a.setPtr(std::make_shared<int>(i));
                } else {
                    SafeSharedPtr<int> copy(a);
                    std::shared_ptr<int> p = copy.getPtr();
                    EXPECT_NE(p, nullptr);
                    // EXPECT_NE lets the thread carry on after a failure, so the dereference needs
                    // its own guard. The values stored are 1, 2 or a loop index, hence the lower
                    // bound of 0.
                    if (p) {
                        EXPECT_GE(*p, 0);
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_NE(a.getPtr(), nullptr);
}

TEST(SpinLock, OneHolderAtATimeAlsoWhenAHolderSleeps) {
    // Some holders sleep inside, so waiters go past their spins and yield.
    Public::Base::SpinLock lock;
    // A plain long, protected by the lock alone: if two holders overlapped, increments could be
    // lost and the total could fall short of 160000.
    long counter = 0;
    std::atomic<int> inside(0);
    std::atomic<int> overlaps(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<Public::Base::SpinLock> guard(lock);
                // fetch_add returns the count before the addition, so anything but 0 means that
                // another thread was already inside.
                if (inside.fetch_add(1) != 0) {
                    ++overlaps;
                }
                ++counter;
                if (t == 0 && i % 2000 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(overlaps.load(), 0);
    // The lock is not recursive: a second try_lock fails even on the thread that holds it. One
    // success is matched by the one unlock below.
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}
