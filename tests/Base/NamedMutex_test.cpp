/*
 * Exercises a lock shared by name, within one process and between a parent and a forked child. The
 * fixture gives each test a name with no semaphore behind it and removes that semaphore
 * afterwards. In the two-process test a pair of pipes carries one-letter messages that fix the
 * order of steps, so the outcome does not depend on scheduling.
 */
#include "Base/NamedMutex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Public::Base::NamedMutex;

namespace {

// A name of this test run, unlinked before and after (the class itself never
// removes it).
class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A blocked enter or read would hang the run; SIGALRM ends this process after 60 seconds
        // instead.
        alarm(60);
        // A forked child inherits this string, so both sides open the same semaphore although
        // their process ids differ.
        name = "/qk_namedmutex_" + std::to_string(getpid());
        sem_unlink(name.c_str());
    }
    void TearDown() override
    {
        sem_unlink(name.c_str());
        alarm(0);
    }
    std::string name;
};

char readByte(int fd)
{
    char c = 0;
    // End of file and errors give 0, which matches no letter of the protocol, so the caller's
    // comparison fails.
    if (read(fd, &c, 1) != 1) return 0;
    return c;
}

void writeByte(int fd, char c)
{
    ASSERT_EQ(write(fd, &c, 1), 1);
}

bool readable(int fd, int timeoutMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

}  // namespace

TEST_F(NamedMutexTest, ExcludesAcrossProcesses)
{
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        NamedMutex mutex(name);
        bool entered = mutex.enter();
        writeByte(toParent[1], entered ? 'e' : 'x');
        readByte(toChild[0]);  // hold until the parent has tried
        bool left = mutex.leave();
        writeByte(toParent[1], left ? 'l' : 'x');
        readByte(toChild[0]);
        // Now wait behind the parent.
        writeByte(toParent[1], 'w');
        bool again = mutex.enter();
        writeByte(toParent[1], again ? 'E' : 'x');
        mutex.leave();
        _exit(0);
    }
    NamedMutex mutex(name);
    ASSERT_EQ(readByte(toParent[0]), 'e');
    EXPECT_FALSE(mutex.tryEnter());
    writeByte(toChild[1], 'g');
    ASSERT_EQ(readByte(toParent[0]), 'l');
    // Must come before the next 'g': the child enters again only after that byte, and so finds the
    // lock taken.
    EXPECT_TRUE(mutex.tryEnter());
    writeByte(toChild[1], 'g');
    ASSERT_EQ(readByte(toParent[0]), 'w');
    // The child's enter waits while we hold the lock...
    EXPECT_FALSE(readable(toParent[0], 300));
    EXPECT_TRUE(mutex.leave());
    // ...and ends once we leave.
    EXPECT_EQ(readByte(toParent[0]), 'E');
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(mutex.tryEnter());
    EXPECT_TRUE(mutex.leave());
}

TEST_F(NamedMutexTest, DestroyedWhileEnteredStaysTaken)
{
    {
        NamedMutex first(name);
        ASSERT_TRUE(first.enter());
    }
    NamedMutex next(name);
    EXPECT_FALSE(next.tryEnter());
    // An object that never entered can still release the lock: the state belongs to the name, not
    // to the object.
    EXPECT_TRUE(next.leave());
    EXPECT_TRUE(next.tryEnter());
    EXPECT_FALSE(next.tryEnter());
    EXPECT_TRUE(next.leave());
}

TEST_F(NamedMutexTest, CreatedWithGroupAccessOnly)
{
    // umask can only be read by setting it, so the old value is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    NamedMutex mutex(name);
    ASSERT_TRUE(mutex.tryEnter());
    struct stat st;
    // glibc keeps named semaphores as /dev/shm/sem.<name without "/">.
    ASSERT_EQ(stat(("/dev/shm/sem." + name.substr(1)).c_str(), &st), 0);
    // With a mask of 022, for example, 0660 becomes 0640.
    EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
    mutex.leave();
}

TEST_F(NamedMutexTest, NameThatCannotBeOpened)
{
    for (const std::string& bad : {std::string(""), std::string("/a/b"), "/" + std::string(300, 'n')}) {
        NamedMutex mutex(bad);
        EXPECT_FALSE(mutex.enter()) << bad;
        EXPECT_FALSE(mutex.tryEnter()) << bad;
        EXPECT_FALSE(mutex.leave()) << bad;
    }
}
