// ctest-labels: threaded
#include "Base/Process.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using Public::Base::Process;

// Tools run from many threads at once each get their own output and status,
// and no pipe of one leaks into another's child (a leaked write end would
// keep a reader waiting).
TEST(ProcessThreads, ConcurrentToolsKeepTheirOwnOutput)
{
    alarm(120);
    const int threads = 8, rounds = 20;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &wrong] {
            for (int r = 0; r < rounds; ++r) {
                std::string tag = std::to_string(t) + "-" + std::to_string(r);
                int code = (t * rounds + r) % 100;
                std::string output;
                int status = Process::runTool("/bin/sh", {"-c", "echo \"$0\"; exit " + std::to_string(code), tag}, &output);
                if (status != code || output != tag + "\n") wrong[t]++;

                auto child = Process::createProcess("/bin/echo", std::vector<std::string>{tag}, false, false, true);
                std::string all;
                for (std::string chunk; child && !(chunk = child->readOutput()).empty();) all += chunk;
                if (all != tag + "\n" || (child && child->wait())) wrong[t]++;
            }
        });
    }
    for (auto& thread : pool) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    alarm(0);
}
