// ctest-labels: threaded
#include "Base/BaseSystem.h"
#include "Base/File.h"
#include "Base/PrintLog.h"

#include "ConsoleHold.h"
#include "Eventually.h"
#include "TestSupport.h"
#include "ThreadProbe.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using Public::Base::BaseSystem;
using Public::Base::File;
using Public::Base::LOG_Level_DEBUG;
using Public::Base::LOG_Level_INFO;
using Public::Base::LOG_Level_WARN;
using TestSupport::ConsoleHold;
using TestSupport::TempDir;

namespace {

// The writer does its work on another thread, so its effects show up late. The tests pass in what
// must become true and wait for it instead of looking once.
bool waitFor(const std::function<bool()>& condition)
{
    return TestSupport::eventually(condition, TestSupport::kHangMs, 10);
}

// A path that is missing and a path that is a plain file both give false, so this also serves to
// show that a folder was not made.
bool isFolder(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Everything written to the log files of a folder, in name order.
std::string logText(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that does not exist yet gives an empty text, so callers can poll before the writer
    // has created it.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            // The 8 is the length of the prefix. Shorter names such as "." and ".." compare
            // unequal and are skipped.
            if (name.compare(0, 8, "logFile_") == 0) names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir promises no order, so the names are sorted before the texts are joined.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) text += TestSupport::readFile(folder + "/" + name);
    return text;
}

// A pattern that does not compile also gives false, so a mistyped one looks like text that does
// not match.
bool matches(const std::string& text, const char* pattern)
{
    regex_t re;
    // Without REG_NEWLINE, ^ and $ stand for the ends of the whole text, not of each line.
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return matched;
}

// One process-wide writer: the tests run in order and leave it stopped.
class SaveLogTest : public ::testing::Test {
protected:
    // This runs after a failed ASSERT too, so a writer does not leak into the next test. It also
    // comes before dir is destroyed, so the writer is stopped while its folder is still there.
    void TearDown() override { BaseSystem::stopSaveLog(); }
    TempDir dir;
};

TEST_F(SaveLogTest, NoFolderWhileOff)
{
    EXPECT_EQ(BaseSystem::getlogPath(), "");
    BaseSystem::stopSaveLog();  // nothing to stop
    EXPECT_EQ(BaseSystem::getlogPath(), "");
}

TEST_F(SaveLogTest, ConcurrentFirstCallsStartOneWriter)
{
    Public::Base::printLogInit();  // the console thread is not part of the count
    const int before = TestSupport::taskCount();

    const int callers = 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            // Each thread spins until all 16 have arrived, so the calls overlap. Otherwise the
            // first could be done before the last thread exists.
            ++ready;
            while (ready.load() < callers) std::this_thread::yield();
            // Each caller names its own folder, which later shows whose arguments won.
            BaseSystem::startSaveLog("app" + std::to_string(i), dir.file("d" + std::to_string(i)), LOG_Level_DEBUG,
                                     "log");
        });
    }
    for (std::thread& t : threads) t.join();

    // The callers are joined by now, so a single extra task means that one writer was started, not
    // sixteen.
    EXPECT_EQ(TestSupport::waitTaskCount(before + 1), before + 1);
    const std::string folder = BaseSystem::getlogPath();
    // The path can be known before the folder is on disk, hence the wait.
    ASSERT_TRUE(waitFor([&] { return isFolder(folder); })) << folder;
    int folders = 0;
    // Of d0/log to d15/log only the reported one may exist. A losing call must leave no folder
    // behind.
    for (int i = 0; i < callers; ++i) {
        std::string candidate = dir.file("d" + std::to_string(i)) + "/log";
        if (isFolder(candidate)) {
            ++folders;
            EXPECT_EQ(candidate, folder);
        }
    }
    EXPECT_EQ(folders, 1);

    BaseSystem::stopSaveLog();
    EXPECT_EQ(TestSupport::waitTaskCount(before), before);
    EXPECT_EQ(BaseSystem::getlogPath(), "");
}

TEST_F(SaveLogTest, ConsoleLinesReachTheFilesOfTheFirstCaller)
{
    BaseSystem::startSaveLog("first", dir.file("a"), LOG_Level_INFO, "log");
    // A start while a writer runs changes neither its folder nor its level.
    BaseSystem::startSaveLog("second", dir.file("b"), LOG_Level_DEBUG, "other");
    const std::string folder = dir.file("a") + "/log";
    EXPECT_EQ(BaseSystem::getlogPath(), folder);

    logdebug("above the writer's level %d", 1);
    loginfo("saved line %d of %s", 42, "a");
    // The anchors cover the whole text, so a match also shows that the debug line was left out:
    // the files hold this one line and nothing else.
    const char* line =
        "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} INFO - saved line 42 of a  "
        "\\[SaveLog_test\\.cpp:[0-9]+\\]\r\n$";
    ASSERT_TRUE(waitFor([&] { return matches(logText(folder), line); })) << logText(folder);
    EXPECT_FALSE(isFolder(dir.file("b") + "/other"));

    // Stopping unhooks the writer; a new start takes its own arguments.
    BaseSystem::stopSaveLog();
    EXPECT_EQ(BaseSystem::getlogPath(), "");
    loginfo("while stopped");
    BaseSystem::startSaveLog("second", dir.file("b"), LOG_Level_DEBUG, "other");
    const std::string other = dir.file("b") + "/other";
    EXPECT_EQ(BaseSystem::getlogPath(), other);
    logwarn("after restart");
    // The later line is awaited first. Once it has arrived, the absence of the earlier "while
    // stopped" means something.
    ASSERT_TRUE(waitFor([&] { return logText(other).find("WARN - after restart  [SaveLog_test.cpp:") != std::string::npos; }));
    EXPECT_EQ(logText(folder).find("while stopped"), std::string::npos);
    EXPECT_EQ(logText(other).find("while stopped"), std::string::npos);
}

// The console thread is held while the writers change, so each line is
// handed over only after the next writer has started: a line must still go
// to the files of the writer that ran when it was logged, or to none.
TEST_F(SaveLogTest, LateLinesStayOutOfTheNextWritersFiles)
{
    const std::string other = dir.file("b") + "/other";
    auto otherHas = [&](const std::string& text) { return logText(other).find(text) != std::string::npos; };

    {
        // Logged while saving is off.
        ConsoleHold console;
        ASSERT_TRUE(console.hold());
        loginfo("while stopped");
        BaseSystem::startSaveLog("second", dir.file("b"), LOG_Level_DEBUG, "other");
        logwarn("after restart");
        console.open();
        ASSERT_TRUE(waitFor([&] { return otherHas("WARN - after restart  ["); })) << logText(other);
        EXPECT_FALSE(otherHas("while stopped")) << logText(other);
        BaseSystem::stopSaveLog();
    }
    {
        // Logged while the first writer ran, its hook still to be called
        // when the next writer starts.
        ConsoleHold console("held while the first writer runs");
        BaseSystem::startSaveLog("first", dir.file("a"), LOG_Level_DEBUG, "log");
        // The hold begins only after the first writer has started, so the line it logs belongs to
        // that writer.
        ASSERT_TRUE(console.hold());
        BaseSystem::stopSaveLog();
        BaseSystem::startSaveLog("second", dir.file("b"), LOG_Level_DEBUG, "other");
        logwarn("after second restart");
        console.open();
        // Both blocks write to the same folder, so this text differs from the one in the first
        // block. An old "after restart" line cannot satisfy the wait.
        ASSERT_TRUE(waitFor([&] { return otherHas("WARN - after second restart  ["); })) << logText(other);
        EXPECT_FALSE(otherHas("held while the first writer runs")) << logText(other);
    }
}

TEST_F(SaveLogTest, EmptyPathMeansTheProgramsFolder)
{
    // This folder lies beside the program and not in the temporary one, so the process id keeps
    // parallel runs apart.
    const std::string sub = "savelog_test_" + std::to_string(::getpid());
    BaseSystem::startSaveLog("app", "", LOG_Level_INFO, sub);
    const std::string expected = File::getExcutableFileFullPath() + "/" + sub;
    EXPECT_EQ(BaseSystem::getlogPath(), expected);
    // The writer is stopped before its folder is removed, so that it is not still writing there.
    BaseSystem::stopSaveLog();
    File::removeDirectory(expected);
}

TEST_F(SaveLogTest, StartStopRacesWithLogging)
{
    TestSupport::StdStreamCapture quiet(stdout, true);
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        int n = 0;
        while (!stop.load()) loginfo("busy %d", n++);
    });
    // Five rounds of 20 ms start and stop the writer under a steady stream of lines. Only the path
    // is checked. The checks are EXPECTs on purpose: an ASSERT would return before the join, and
    // destroying a joinable std::thread ends the process.
    for (int i = 0; i < 5; ++i) {
        BaseSystem::startSaveLog("app", dir.file("r"), LOG_Level_DEBUG, "log");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(BaseSystem::getlogPath(), dir.file("r") + "/log");
        BaseSystem::stopSaveLog();
    }
    stop = true;
    logger.join();
    EXPECT_EQ(BaseSystem::getlogPath(), "");
}

}  // namespace
