// ctest-link: sqlite3
// A process writing through a mirror is killed at random points: the file
// it leaves passes the integrity check and holds every row whose write
// returned true, and the next mirror loads it.
#include "Base/SQLiteFileMemeroyShared.h"
#include "ForkedChild.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <vector>

using namespace Public::Base;
using TestSupport::sqliteQuery;

namespace {

// Writes rows from first on through a mirror of file, reporting each id
// whose write returned true on fd; never returns unless a write fails.
int writeUntilKilled(const std::string& file, int first, int fd)
{
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(file);
    if (!mirror->connect()) return 2;
    // A killed process loses nothing the kernel already has: no waiting for the disk.
    if (!mirror->setSynchronousMode(SQLiteConnection::SynchronousMode_OFF)) return 2;
    for (int id = first;; ++id) {
        std::vector<SqlDB_Sql> change{
            SqlDB_Sql("insert into t(id, payload) values(?, ?)") << Value(id) << Value(std::string(300 + id % 700, 'p')),
            SqlDB_Sql("update c set total = total + 1 where k = 1")};
        if (!mirror->_exec("child", __LINE__, change)) return 3;
        if (::write(fd, &id, sizeof(id)) != sizeof(id)) return 4;
    }
}

// The writer runs in a fresh run of this program, told what to do through
// this variable ("first fd file"): a forked copy of the test process could
// inherit a lock another of its threads held at the fork (the timer
// manager's) and wait for it forever.
const char* const kWriterJob = "QK_MIRROR_KILL_WRITER";

struct WriterRun {
    WriterRun()
    {
        const char* job = std::getenv(kWriterJob);
        if (job == nullptr) return;
        std::istringstream words(job);
        int first = 0, fd = -1;
        std::string file;
        words >> first >> fd >> std::ws;
        std::getline(words, file);
        ::_exit(writeUntilKilled(file, first, fd));
    }
} gWriterRun;

// Starts the writer with fd as its acknowledgement pipe; -1 on failure.
pid_t startWriter(const std::string& file, int first, int fd, int otherEnd)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return -1;
    self[length] = '\0';
    std::vector<std::string> environment{std::string(kWriterJob) + "=" + std::to_string(first) + " " +
                                         std::to_string(fd) + " " + file};
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(&variable[0]);
    envp.push_back(nullptr);
    char* argv[] = {self, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, otherEnd);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

std::set<int> idsIn(const std::string& file)
{
    std::set<int> ids;
    // Not read-only: a journal the kill left is played back first.
    std::istringstream lines(sqliteQuery(file, "select id from t;", false));
    for (int id; lines >> id;) ids.insert(id);
    return ids;
}

// The same through a mirror of our own, whose connect plays the journal back.
std::set<int> idsThroughMirror(const std::string& file)
{
    std::set<int> ids;
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(file);
    EXPECT_TRUE(mirror->connect());
    auto rows = mirror->_query("test", __LINE__, SqlDB_Sql("select id from t"));
    while (rows) {
        auto row = rows->getRow(50);
        if (!row) break;
        ids.insert(row->nextFiled().toInt());
    }
    return ids;
}

}  // namespace

TEST(SQLiteMirrorKillTest, KilledWriterLosesNoConfirmedRow)
{
    TestSupport::TempDir dir;
    const std::string file = dir.file("killed.db");
    sqliteQuery(file,
                "create table t(id integer primary key, payload text);"
                "create table c(k int primary key, total int); insert into c values(1, 0);",
                false);
    const uint32_t baseSeed = static_cast<uint32_t>(::time(nullptr));
    std::set<int> confirmed;
    int next = 1;
    for (int round = 0; round < 20; ++round) {
        const uint32_t seed = baseSeed + round;
        std::cout << "round " << round << " seed " << seed << std::endl;
        std::mt19937 random(seed);
        const int killAfter = 1 + static_cast<int>(random() % 60);
        const int extraMicroseconds = static_cast<int>(random() % 3000);

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const int first = next;
        const pid_t child = startWriter(file, first, fds[1], fds[0]);
        ASSERT_GT(child, 0);
        ::close(fds[1]);
        int acks = 0;
        int id = 0;
        while (acks < killAfter && ::read(fds[0], &id, sizeof(id)) == sizeof(id)) {
            confirmed.insert(id);
            ++acks;
        }
        ::usleep(extraMicroseconds);
        ::kill(child, SIGKILL);
        const TestSupport::ChildEnd end = TestSupport::waitChild(child);
        EXPECT_TRUE(end.signalled) << end.describe() << " seed " << seed;
        while (::read(fds[0], &id, sizeof(id)) == sizeof(id)) confirmed.insert(id);
        ::close(fds[0]);
        ASSERT_FALSE(HasFailure()) << "seed " << seed;

        const std::set<int> present = round % 2 ? idsThroughMirror(file) : idsIn(file);
        for (int wanted : confirmed) ASSERT_TRUE(present.count(wanted)) << "row " << wanted << " lost, seed " << seed;
        next = (present.empty() ? 0 : *present.rbegin()) + 1;
    }
    EXPECT_EQ(sqliteQuery(file, "pragma integrity_check;", false), "ok\n");
    auto mirror = std::make_shared<SQLiteFileMemeroyShared>(file);
    ASSERT_TRUE(mirror->connect());
    EXPECT_GE(mirror->_count("test", __LINE__, SqlDB_Sql("select * from t")), confirmed.size());
}
