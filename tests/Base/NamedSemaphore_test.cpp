#include "Base/NamedSemaphore.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

using Public::Base::NamedSemaphore;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

class NamedSemaphoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        alarm(60);
        name = dir.file("lock");
        writeFile(name, "");
        key = ftok(name.c_str(), 1);
        ASSERT_NE(key, -1);
    }
    void TearDown() override
    {
        // Whatever the test left behind.
        int id = semget(key, 1, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
        alarm(0);
    }

    // The kernel's view of the set of our key: its value, or -1 when absent.
    int kernelValue() const
    {
        int id = semget(key, 1, 0);
        return id < 0 ? -1 : semctl(id, 0, GETVAL);
    }

    // Runs body in a child; returns the child's exit status. Bodies leave
    // their objects undestroyed: a destructor would remove the set.
    template <typename Body>
    int inChild(Body body)
    {
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir dir;
    std::string name;
    key_t key = -1;
};

double secondsOf(const std::function<void()>& work)
{
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(NamedSemaphoreTest, CreatedAtOneWithGroupAccess)
{
    NamedSemaphore semaphore(name);
    EXPECT_EQ(kernelValue(), 1);
    struct semid_ds info;
    union {
        int val;
        struct semid_ds* buf;
    } argument;
    argument.buf = &info;
    ASSERT_EQ(semctl(semget(key, 1, 0), 0, IPC_STAT, argument), 0);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0660u);
    EXPECT_EQ(semaphore.pend(), 0);
    EXPECT_EQ(kernelValue(), 0);
    EXPECT_EQ(semaphore.post(), 0);
    EXPECT_EQ(kernelValue(), 1);
}

TEST_F(NamedSemaphoreTest, ExcludesAcrossProcesses)
{
    NamedSemaphore semaphore(name);
    ASSERT_EQ(semaphore.pend(), 0);
    // Taken by us: another process waits its second and gives up.
    EXPECT_EQ(inChild([&] {
                  auto* other = new NamedSemaphore(name);
                  return other->pend(1000) == -1 ? 0 : 1;
              }),
              0);
    ASSERT_EQ(semaphore.post(), 0);
    // Free: the other process takes it; the kernel gives it back when that
    // process ends while holding it.
    EXPECT_EQ(inChild([&] {
                  auto* other = new NamedSemaphore(name);
                  return other->pend(1000) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(kernelValue(), 1);
    EXPECT_EQ(semaphore.pend(1000), 0);
}

// Opening the name again must not release a hold of another process.
TEST_F(NamedSemaphoreTest, OpeningDoesNotResetAnotherProcesssHold)
{
    NamedSemaphore semaphore(name);
    ASSERT_EQ(semaphore.pend(), 0);
    EXPECT_EQ(inChild([&] {
                  auto* other = new NamedSemaphore(name);
                  return other->pend(500) == -1 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(kernelValue(), 0);
}

TEST_F(NamedSemaphoreTest, TimedWaitCountsWholeSeconds)
{
    NamedSemaphore semaphore(name);
    ASSERT_EQ(semaphore.pend(), 0);
    // The upper bounds leave room for the process being stopped a few
    // seconds within a wait: they are there to catch a wait far too long.
    struct Case {
        unsigned int timeoutMs;
        double atLeast, below;
    } cases[] = {{0, 0.9, 8}, {500, 0.9, 8}, {2500, 1.9, 10}};
    for (const Case& c : cases) {
        int result = 0;
        double took = secondsOf([&] { result = semaphore.pend(c.timeoutMs); });
        EXPECT_EQ(result, -1) << c.timeoutMs;
        EXPECT_GE(took, c.atLeast) << c.timeoutMs;
        EXPECT_LT(took, c.below) << c.timeoutMs;
    }
}

TEST_F(NamedSemaphoreTest, DestroyingRemovesTheSetForEveryone)
{
    auto first = std::make_unique<NamedSemaphore>(name);
    NamedSemaphore second(name);
    ASSERT_EQ(second.pend(), 0);
    first.reset();
    EXPECT_EQ(kernelValue(), -1);
    // At once, not at the end of the limit; the limit is far above a stop
    // of the process for a few seconds.
    double took = secondsOf([&] { EXPECT_EQ(second.pend(40000), -1); });
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(second.pend(), -1);
    EXPECT_EQ(second.post(), -1);
}

TEST_F(NamedSemaphoreTest, NameThatIsNoFile)
{
    NamedSemaphore semaphore(dir.file("missing"));
    EXPECT_EQ(semaphore.pend(), -1);
    EXPECT_EQ(semaphore.pend(1000), -1);
    EXPECT_EQ(semaphore.post(), -1);
    // No set of key -1 was made for it.
    EXPECT_LT(semget(static_cast<key_t>(-1), 1, 0), 0);
}
