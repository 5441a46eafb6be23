// ctest-labels: threaded
// The interactive console driven through a pseudo-terminal: a forked child
// runs the console on the pty's slave side (its controlling terminal), the
// test types on the master side and reads what the console writes.

#include "Base/BaseSystem.h"
#include "Base/ConsoleCommand.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Public::Base;

namespace {

// Raised by the SIGCHLD handler in the forked child and printed last as "CHILDREN n", where both
// tests demand 0. Atomic, because the signal may arrive on whichever thread is running. Several
// exits can merge into one signal, so only zero against non-zero is meaningful.
std::atomic<int> gChildExits{0};

void countChild(int)
{
    ++gChildExits;
}

// Flushes at once because the child ends with _exit, which drops whatever stdio still buffers, and
// because the tests depend on the order of the lines.
void writeText(const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

// Prints the event as a number: the exit command gives "CLOSE 0", SIGTERM gives "CLOSE 1".
void onClose(void*, BaseSystem::CloseEvent event)
{
    writeText("CLOSE " + std::to_string(static_cast<int>(event)) + "\n");
}

// The child side: runs the console with the given extra commands, then
// reports whether the terminal came back as it was and whether any child
// process was started meanwhile.
typedef void (*Setup)(ConsoleCommand& console);

[[noreturn]] void consoleChild(Setup setup)
{
    // Installed before init and before the console exists, so that a process ending at any later
    // point is counted. SA_RESTART lets system calls that can be restarted carry on after the
    // handler.
    struct sigaction action = {};
    action.sa_handler = &countChild;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);

    struct termios before = {};
    struct termios after = {};
    tcgetattr(STDIN_FILENO, &before);

    BaseSystem::init(BaseSystem::CloseEventProc(&onClose), nullptr);
    {
        // The inner scope destroys the console before the terminal is read again, so the
        // comparison below sees the state after both run and the destructor.
        ConsoleCommand console;
        setup(console);
        const bool ran = console.run("Base");
        writeText(ran ? "RUN RETURNED\n" : "RUN FAILED\n");
    }
    tcgetattr(STDIN_FILENO, &after);
    // Compared field by field, as a memcmp of the whole struct could trip over padding; the line
    // speeds are not compared.
    const bool same = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                      before.c_cflag == after.c_cflag && before.c_lflag == after.c_lflag &&
                      memcmp(before.c_cc, after.c_cc, sizeof(before.c_cc)) == 0;
    writeText(same ? "TERMIOS SAME\n" : "TERMIOS DIFF\n");
    writeText("CHILDREN " + std::to_string(gChildExits.load()) + "\nEND\n");
    // _exit skips the exit handlers and static destructors that fork copied from the test process,
    // and keeps the child from running on into the parent's tests.
    _exit(0);
}

// The parent's end of the pseudo-terminal; it owns the child process and the master descriptor.
// Check started() first, then alternate type() and expect(), and call waitExit() last.
class PtyConsole {
public:
    explicit PtyConsole(Setup setup)
    {
        // forkpty returns 0 in the child, whose standard streams are then the slave side.
        // consoleChild never returns, so only the parent leaves this constructor. On failure pid_
        // is -1 and started() is false.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) consoleChild(setup);
    }
    ~PtyConsole()
    {
        // The guard matters: kill with -1 would signal every process the user may signal, and -1
        // is what a failed fork or waitExit() leaves here.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }
    int master() const { return master_; }

    void type(const std::string& text)
    {
        // A fatal assertion needs a void function and leaves only type(), not the calling test.
        ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // Reads until the output since the last call holds text; returns that
    // output (carriage returns removed) up to and including text.
    std::string expect(const std::string& text, int seconds = 10)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // Searched before reading, since one read can bring more than was asked for. With
            // "a\nBase =>b" pending, expect("Base =>") returns "a\nBase =>" and keeps "b" for the
            // next call.
            const size_t at = pending_.find(text);
            if (at != std::string::npos) {
                std::string seen = pending_.substr(0, at + text.size());
                pending_.erase(0, at + text.size());
                return seen;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no \"" << text << "\" in console output: \"" << pending_ << "\"";
                return std::string();
            }
            struct pollfd in = {master_, POLLIN, 0};
            // The 50 ms limit brings a silent console back to the deadline check.
            if (poll(&in, 1, 50) > 0) {
                char buffer[1024];
                const ssize_t n = read(master_, buffer, sizeof(buffer));
                // On Linux, reading the master fails once nobody holds the slave side open, so
                // this is also how a child that died early shows up.
                if (n <= 0) {
                    ADD_FAILURE() << "console output ended; \"" << pending_ << "\"";
                    return std::string();
                }
                for (ssize_t i = 0; i < n; ++i)
                    if (buffer[i] != '\r') pending_.push_back(buffer[i]);
            }
        }
    }

    int waitExit()
    {
        int status = -1;
        waitpid(pid_, &status, 0);
        // Once reaped, the process id may be reused; -1 stops the destructor from killing a
        // stranger.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::string pending_;
};

std::string helpLine(const char* name, const char* description)
{
    char line[256];
    // Both columns are padded to 20 and never cut: "exit" gets 16 spaces after it, and so does its
    // description "Exit". The trailing spaces are part of the expected text.
    snprintf(line, sizeof(line), "%-20s%-20s\n", name, description);
    return line;
}

void addEcho(ConsoleCommand& console)
{
    console.addUserCmd("echo", "Print the words", ConsoleCommand::Proc([](const std::vector<std::string>& words) {
                           std::string line = "WORDS:";
                           // The bars make word boundaries visible. The first word is the command
                           // name as typed, so "echo hi" prints "WORDS:echo|hi".
                           for (size_t i = 0; i < words.size(); ++i) line += (i ? "|" : "") + words[i];
                           writeText(line + "\n");
                       }));
}

void addOwnExit(ConsoleCommand& console)
{
    console.addUserCmd("", "nameless", ConsoleCommand::Proc([](const std::vector<std::string>&) {
                           writeText("NAMELESS\n");
                       }));
    console.addUserCmd("Exit", "Leave nothing",
                       ConsoleCommand::Proc([](const std::vector<std::string>&) { writeText("OWN EXIT\n"); }));
}

// Asks through the master side, which on Linux reports the slave's settings. A failed query counts
// as not raw.
bool rawWithoutEcho(int fd)
{
    struct termios now = {};
    if (tcgetattr(fd, &now) != 0) return false;
    return (now.c_lflag & (ECHO | ICANON)) == 0;
}

}  // namespace

TEST(ConsoleCommandPty, CommandsHelpUnknownWordsAndExit)
{
    PtyConsole console(&addEcho);
    ASSERT_TRUE(console.started());

    // The prompt has to be seen first; before it the console may not have switched the terminal
    // yet.
    EXPECT_EQ(console.expect("Base =>"), "Base =>");
    EXPECT_TRUE(rawWithoutEcho(console.master())) << "the terminal is raw without echo while reading";
    // Idle for a while: nothing may be started meanwhile (checked at the end).
    usleep(300 * 1000);

    const std::string listing = helpLine("[Command Name]", "[Description]") +
                                helpLine("?", "Get command(s) list") + helpLine("help", "Get help information") +
                                helpLine("exit", "Exit") + helpLine("echo", "Print the words");
    // The terminal's own echo is off, so the "HeLp" that comes back is written by the console.
    // Built-in names match in any letter case, and a carriage return or a line feed ends the line.
    console.type("HeLp\r");
    EXPECT_EQ(console.expect("Base =>"), "HeLp\n" + listing + "Base =>");
    console.type("?\n");
    EXPECT_EQ(console.expect("Base =>"), "?\n" + listing + "Base =>");

    // Only spaces separate words, and runs of them make no empty words. The tab is ordinary text,
    // so the third word is "\tx".
    console.type("  echo   more  \tx \r");
    EXPECT_EQ(console.expect("Base =>"), "  echo   more  \tx \nWORDS:echo|more|\tx\nBase =>");
    console.type("ECHO As Typed\r");
    EXPECT_EQ(console.expect("Base =>"), "ECHO As Typed\nWORDS:ECHO|As|Typed\nBase =>");
    console.type("foo bar\r");
    EXPECT_EQ(console.expect("Base =>"), "foo bar\nfoo bar is not invaild command\nBase =>");
    console.type("\r");
    EXPECT_EQ(console.expect("Base =>"), "\nBase =>");
    console.type("   \r");
    EXPECT_EQ(console.expect("Base =>"), "   \nBase =>");
    console.type(std::string("ec\xff" "ho hi\r"));
    EXPECT_EQ(console.expect("Base =>"), "echo hi\nWORDS:echo|hi\nBase =>") << "byte 255 is ignored";

    console.type("exit\r");
    EXPECT_EQ(console.expect("END\n"), "exit\nCLOSE 0\nRUN RETURNED\nTERMIOS SAME\nCHILDREN 0\nEND\n");
    EXPECT_FALSE(rawWithoutEcho(console.master())) << "canonical mode with echo is back";
    const int status = console.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ConsoleCommandPty, ReplacedExitAndSigtermMidLine)
{
    PtyConsole console(&addOwnExit);
    ASSERT_TRUE(console.started());
    console.expect("Base =>");

    console.type("help\r");
    EXPECT_EQ(console.expect("Base =>"),
              "help\n" + helpLine("[Command Name]", "[Description]") + helpLine("?", "Get command(s) list") +
                  helpLine("help", "Get help information") + helpLine("Exit", "Leave nothing") + "Base =>")
        << "an empty name registers nothing; Exit replaces exit";
    // "exit" finds the command registered as "Exit", and the prompt returns because the
    // replacement does not end the console. That leaves SIGTERM as the way out below.
    console.type("exit\r");
    EXPECT_EQ(console.expect("Base =>"), "exit\nOWN EXIT\nBase =>");

    console.type("he");
    usleep(200 * 1000);  // read by the console, line not ended
    kill(console.pid(), SIGTERM);
    const std::string rest = console.expect("END\n");
    // The close callback (on the run thread) and the console thread's last
    // line run side by side; both must be there, run returns after the callback.
    EXPECT_NE(("\n" + rest).find("\nhe\n"), std::string::npos) << "the partial line is written back: " << rest;
    EXPECT_NE(rest.find("\nhe is not invaild command\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("CLOSE 1\n"), std::string::npos) << rest;
    // A missing "CLOSE 1" gives npos, the largest value, and fails here; a missing "RUN RETURNED"
    // would pass, hence the separate check that follows.
    EXPECT_LT(rest.find("CLOSE 1\n"), rest.find("RUN RETURNED\n")) << rest;
    EXPECT_NE(rest.find("RUN RETURNED\n"), std::string::npos) << rest;
    EXPECT_NE(rest.find("TERMIOS SAME\nCHILDREN 0\nEND\n"), std::string::npos) << rest;
    EXPECT_FALSE(rawWithoutEcho(console.master()));
    const int status = console.waitExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
