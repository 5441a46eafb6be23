#ifndef __QKBASE_CONSOLECOMMAND_H__
#define __QKBASE_CONSOLECOMMAND_H__

#include "Base/Defs.h"
#include "Base/Function.h"

#include <string>
#include <vector>

namespace Public {
namespace Base {

// One command of the console.
struct BASE_API tagConsoleCommand_t {
    typedef Function<void(const std::vector<std::string>&)> Proc;

    std::string cmd;          // matched against the first word, ignoring ASCII case
    std::string description;  // shown by the help listing
    Proc callback;            // called with every word of the line, as typed
};

// A small command shell on the process's terminal. A thread shows the prompt
// followed by " =>", reads a line from standard input byte by byte (no echo,
// no line editing; carriage return or line feed ends it; byte 255 is
// ignored), writes it back with a line end, splits it at spaces and calls the
// command named by the first word. "?" and "help" list the commands, "exit"
// raises close event 0 (BaseSystem). Output goes to standard output
// directly.
//
// While the console reads, a terminal on standard input is switched to raw
// mode without echo; its settings are put back when the console thread ends
// (exit, close event, stop), when run returns, and in the destructor.
class BASE_API ConsoleCommand {
public:
    typedef tagConsoleCommand_t::Proc Proc;

    // Registers the built-in commands; the console thread is not started.
    ConsoleCommand();
    // Stops the console thread and waits for it.
    ~ConsoleCommand();

    ConsoleCommand(const ConsoleCommand&) = delete;
    ConsoleCommand& operator=(const ConsoleCommand&) = delete;

    // Registers cmd, replacing a command of the same name (ignoring ASCII
    // case; built-ins included). An empty name is ignored. May be called
    // from any thread, also from a command. Always true.
    bool addUserCmd(const std::string& cmd, const std::string& description, const Proc& callback);

    // Starts the console thread and blocks in BaseSystem::waitSystemClose, so
    // the close callback of BaseSystem::init runs on this thread; then asks
    // the console thread to stop (without waiting) and returns true.
    bool run(const std::string& prompt);

    // run on a console with the built-in commands only, then destroys it.
    static void runCmd(const std::string& prompt);

    struct tagConsoleInternal_t;

private:
    tagConsoleInternal_t* internal;
};

}  // namespace Base
}  // namespace Public

#endif
