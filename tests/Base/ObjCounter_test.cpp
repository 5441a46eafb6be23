// ctest-labels: threaded
#include "Base/ObjCounter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Public::Base::ObjCounter;

// Runs eight threads that each copy one shared ObjCounter a thousand times and assign between
// their own objects, self-assignment included; with no assertions, it fails only on a crash or
// hang.
TEST(ObjCounter, CopiesAndAssignmentsFromManyThreadsShareNothing)
{
    ObjCounter shared(__FILE__, __LINE__);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 1000; ++i) {
                ObjCounter own(shared);
                ObjCounter other(__FILE__, __LINE__);
                other = own;
                own = own;
            }
        });
    }
    for (auto& thread : threads) thread.join();
}
