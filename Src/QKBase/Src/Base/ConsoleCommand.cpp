/*
 * Runs an interactive console: a worker thread prints the prompt, collects a line byte by byte
 * from standard input and calls the command whose name matches the first word, while the thread
 * that called run waits for the system to close. Registration and the worker share the command
 * list under one mutex, which is released before a callback runs. The terminal goes raw before the
 * worker starts and is put back when the loop ends, when run finishes or on destruction, whichever
 * comes first. Raw mode turns echo off, so a typed line shows only once it is complete.
 */
#include "Base/ConsoleCommand.h"
#include "Base/BaseSystem.h"
#include "Base/PrintLog.h"
#include "Base/StringEx.h"
#include "Base/Thread.h"
#include "Base/Value.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <set>

namespace Public {
namespace Base {

namespace {

const char* const kPromptSuffix = " =>";
const char* const kNotCommand = " is not invaild command";
const char* const kHelpLine = "%-20s%-20s";
const unsigned char kIgnoredByte = 255;

void writeOut(const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stdout);
    // The prompt has no line end, so a line-buffered stdout would hold it back without this flush.
    fflush(stdout);
}

// Raw, no-echo mode of a terminal on standard input, entered once and put
// back exactly as found. (Running "stty" through the shell before every poll
// cost a process per millisecond and never restored the terminal.)
class TerminalMode {
public:
    void enterRaw()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A second call must not save the raw settings as the original ones. Input from a pipe or
        // file has no terminal modes and is left alone.
        if (saved_ || !isatty(STDIN_FILENO)) return;
        if (tcgetattr(STDIN_FILENO, &original_) != 0) return;

        // What "stty raw -echo" sets on the input side; output processing is
        // kept so that line ends still return the cursor.
        struct termios raw = original_;
        // With ICRNL off, Enter arrives as a carriage return, which is why readLine accepts either
        // line end.
        raw.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                         IXOFF | IXANY | IMAXBEL);
        // Without ICANON bytes arrive one by one instead of in whole lines; without ISIG, Ctrl+C
        // arrives as byte 3 and raises no signal.
        raw.c_lflag &= ~(ICANON | ISIG | ECHO | ECHONL | IEXTEN);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
        // Set only after the switch succeeded, so restore never acts on a terminal that was left
        // unchanged.
        saved_ = true;
    }

    // May be called repeatedly and from either thread: the first call after enterRaw restores the
    // settings, later ones do nothing.
    void restore()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!saved_) return;
        tcsetattr(STDIN_FILENO, TCSANOW, &original_);
        saved_ = false;
    }

private:
    std::mutex mutex_;
    bool saved_ = false;
    struct termios original_ = {};
};

}  // namespace

// The worker thread together with the state it shares with ConsoleCommand. The built-in commands
// hold a plain pointer to this object, so it has to outlive every call of them.
struct ConsoleCommand::tagConsoleInternal_t : public Thread {
    std::mutex mutex;
    std::string prompt;
    std::list<std::shared_ptr<tagConsoleCommand_t>> commands;
    TerminalMode terminal;

    tagConsoleInternal_t() : Thread("tagConsoleInternal_t") {}

    ~tagConsoleInternal_t() override
    {
        // The worker uses the members below Thread, so it is stopped here, before their
        // destruction begins.
        destroyThread();
        terminal.restore();
    }

    bool canRead() const { return looping() && !BaseSystem::systemIsClose(); }

    void threadProc() override
    {
        while (canRead()) {
            writeOut(prompt + kPromptSuffix);
            std::string line = readLine();
            writeOut(line + "\n");
            if (looping() || BaseSystem::systemIsClose()) handleLine(line);
        }
        terminal.restore();
    }

    // Reads up to a carriage return or line feed; a stop request or a close
    // event ends it early with what was typed so far.
    std::string readLine()
    {
        std::string line;
        while (canRead()) {
            struct pollfd input = {STDIN_FILENO, POLLIN, 0};
            // The second field is in nanoseconds, so one poll waits at most 10 microseconds and
            // canRead is checked again soon.
            const struct timespec wait = {0, 10000};
            unsigned char byte = 0;
            if (ppoll(&input, 1, &wait, nullptr) > 0 && (input.revents & POLLIN) != 0 &&
                read(STDIN_FILENO, &byte, 1) == 1 && byte != kIgnoredByte) {
                if (byte == '\r' || byte == '\n') break;
                line.push_back(static_cast<char>(byte));
                // Bytes already waiting, as after a paste, are read without the pause below.
                continue;
            }
            // Reached when nothing was typed, for the ignored byte, and at end of input, where
            // read returns 0. Without the pause a closed input would keep the loop spinning.
            Thread::sleep(1);
        }
        return line;
    }

    void handleLine(const std::string& line)
    {
        std::string text = StringEx::trim_copy(line, std::set<char>{' ', '\r', '\n', '\t'});
        // Raw mode can deliver a zero byte; the text is cut there before it is split into words.
        const size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);

        const std::vector<std::string> words = StringEx::split(text, " ");
        if (words.empty()) return;

        // The callback is copied under the lock and called after it is released. onHelpCallback
        // takes the same non-recursive mutex, and so does addUserCmd, so a call made under the
        // lock would deadlock.
        tagConsoleCommand_t::Proc callback;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (const std::shared_ptr<tagConsoleCommand_t>& command : commands) {
                if (StringEx::iequals(command->cmd, words[0])) {
                    callback = command->callback;
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            // The callback gets the whole list, with the command name as typed in words[0].
            callback(words);
        } else {
            writeOut(text + kNotCommand + "\n");
        }
    }

    void onHelpCallback(const std::vector<std::string>& /*words*/)
    {
        // Copied first so that the lock is not held while the terminal is written to.
        std::vector<std::pair<std::string, std::string>> listing;
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (const std::shared_ptr<tagConsoleCommand_t>& command : commands)
                listing.emplace_back(command->cmd, command->description);
        }
        writeOut(helpLine("[Command Name]", "[Description]"));
        for (const auto& entry : listing) writeOut(helpLine(entry.first, entry.second));
    }

    void onExitCallback(const std::vector<std::string>& /*words*/)
    {
        cancelThread();
        BaseSystem::consoleCommandClose(BaseSystem::CloseEvent_ConsoleExit);
    }

    // Both columns are left-aligned and padded to 20 characters: "exit" is followed by 16 spaces
    // before its description starts.
    static std::string helpLine(const std::string& name, const std::string& description)
    {
        char buffer[1024];
        std::vector<Value> values;
        processValues(values, name, description);
        StringEx::_snprintf_x(buffer, sizeof(buffer), kHelpLine, values);
        return std::string(buffer) + "\n";
    }
};

ConsoleCommand::ConsoleCommand() : internal(new tagConsoleInternal_t)
{
    // The built-ins use the same path as user commands, so a later addUserCmd with one of these
    // names replaces them.
    addUserCmd("?", "Get command(s) list", Proc(&tagConsoleInternal_t::onHelpCallback, internal));
    addUserCmd("help", "Get help information", Proc(&tagConsoleInternal_t::onHelpCallback, internal));
    addUserCmd("exit", "Exit", Proc(&tagConsoleInternal_t::onExitCallback, internal));
}

ConsoleCommand::~ConsoleCommand()
{
    // The worker walks the command list in handleLine, so it is stopped before the list is
    // emptied. The inner scope then releases the mutex before delete destroys it.
    internal->destroyThread();
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        internal->commands.clear();
    }
    delete internal;
}

// Adds a command or replaces the one whose name iequals matches. An empty name is ignored, and the
// result is true in either case.
bool ConsoleCommand::addUserCmd(const std::string& cmd, const std::string& description, const Proc& callback)
{
    if (cmd.empty()) return true;

    std::shared_ptr<tagConsoleCommand_t> command = std::make_shared<tagConsoleCommand_t>();
    command->cmd = cmd;
    command->description = description;
    command->callback = callback;

    std::lock_guard<std::mutex> guard(internal->mutex);
    for (auto it = internal->commands.begin(); it != internal->commands.end(); ++it) {
        if (StringEx::iequals((*it)->cmd, cmd)) {
            // The erase invalidates the iterator, so the loop must end here. One match is enough,
            // since this method keeps names unique. The replacement goes to the end of the help
            // listing.
            internal->commands.erase(it);
            break;
        }
    }
    internal->commands.push_back(command);
    return true;
}

bool ConsoleCommand::run(const std::string& prompt)
{
    // The worker reads the prompt without a lock, so it is set before the thread is created. Raw
    // mode also comes first, so that the first key press is already delivered unbuffered.
    internal->prompt = prompt;
    internal->terminal.enterRaw();
    internal->createThread();
    // Blocks the caller; commands run on the worker meanwhile.
    BaseSystem::waitSystemClose();
    internal->cancelThread();
    internal->terminal.restore();
    return true;
}

void ConsoleCommand::runCmd(const std::string& prompt)
{
    // The local object's destructor stops the worker before this returns, and only the built-in
    // commands are available.
    ConsoleCommand console;
    console.run(prompt);
}

}  // namespace Base
}  // namespace Public
