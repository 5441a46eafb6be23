#include "Base/BaseSystem.h"
#include "Base/AppVersion.h"
#include "Base/CoreDump.h"
#include "Base/Host.h"
#include "Base/HostResource.h"
#include "Base/Process.h"
#include "Base/Semaphore.h"
#include "Base/StringEx.h"
#include "Base/Value.h"
#include "Base/globalTimerObjectManager.h"

#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace Public {
namespace Base {

namespace {

// Made when the library is loaded, so the signal handler never meets a
// half-built object. The handler touches only the atomics and the semaphore.
BaseSystem::CloseEventProc sCloseEvent;
std::atomic<void*> sCloseParam{nullptr};
Semaphore sCloseSem(0);
std::atomic<int32_t> sCloseCmd{0};
std::atomic<bool> sSystemIsClose{false};

static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

// The delayed killers started by autoExitDelayer. Never released: dropping a
// Process kills its child, and the killer must outlive every caller.
std::mutex& killersMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::vector<std::shared_ptr<Process>>& killers()
{
    static std::vector<std::shared_ptr<Process>>* list = new std::vector<std::shared_ptr<Process>>;
    return *list;
}

void installCloseHandler(int signalNumber)
{
    struct sigaction action = {};
    action.sa_handler = &consoleHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void BaseSystem::init(const CloseEventProc& closeEvent, void* param)
{
    sCloseEvent = closeEvent;
    sCloseParam.store(param);

    signal(SIGPIPE, SIG_IGN);
    installCloseHandler(SIGQUIT);
    installCloseHandler(SIGTERM);
    installCloseHandler(SIGINT);

    globalTimerObjectManager::instance()->init();
    Host::init();
    printLogInit();
}

void BaseSystem::uninit()
{
    stopSaveLog();
    HostResource::uninit();
    printLogUninit();
    Host::uninit();
    globalTimerObjectManager::instance()->uninit();
}

void BaseSystem::waitSystemClose()
{
    sCloseSem.pend();
    // A failed wait without an event (logged by pend) calls nothing.
    if (!sSystemIsClose.load()) return;

    CloseEventProc callback = sCloseEvent;  // copied under the callback's lock, called outside it
    callback(sCloseParam.load(), static_cast<CloseEvent>(sCloseCmd.load()));
}

bool BaseSystem::systemIsClose()
{
    return sSystemIsClose.load();
}

void BaseSystem::consoleCommandClose(CloseEvent event)
{
    sCloseCmd.store(event);
    sSystemIsClose.store(true);
    sCloseSem.post();
}

void BaseSystem::exitAndSaveDump()
{
    CoreDump::createCoreDump();
    consoleCommandClose(CloseEvent_Quit);
}

void BaseSystem::printVersion()
{
    AppVersion version("Base Lib", 0, 0, 0, 0, "", "");
    version.print();
}

void BaseSystem::autoExitDelayer(uint64_t seconds)
{
    // Only numbers reach the shell.
    char command[512];
    std::vector<Value> values;
    processValues(values, static_cast<unsigned long long>(seconds), static_cast<unsigned int>(Process::getProcessId()));
    StringEx::_snprintf_x(command, sizeof(command), "sleep %llu&&kill -9 %u", values);

    std::vector<std::string> args;
    args.push_back("-c");
    args.push_back(command);
    std::shared_ptr<Process> killer = Process::createProcess("/bin/sh", args, true, false, false);
    if (!killer) return;

    std::lock_guard<std::mutex> guard(killersMutex());
    killers().push_back(killer);
}

void consoleHandler(int signalNumber)
{
    if (sSystemIsClose.load()) return;
    switch (signalNumber) {
        case SIGINT:
        case SIGTERM:
            BaseSystem::consoleCommandClose(BaseSystem::CloseEvent_Interrupt);
            break;
        case SIGQUIT:
            BaseSystem::consoleCommandClose(BaseSystem::CloseEvent_Quit);
            break;
        default:
            break;
    }
}

}  // namespace Base
}  // namespace Public
