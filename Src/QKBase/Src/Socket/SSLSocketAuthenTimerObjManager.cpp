/*
 * Keeps a shared table of weakly held objects and calls each live one on every timer tick. The
 * manager is found through one global weak pointer, and its timer runs from construction to
 * destruction. A tick copies the live entries under the mutex, then calls them with it released.
 */
#include "SSLSocketAuthenTimerObjManager.h"

#include <vector>

namespace Public {
namespace Network {

namespace {

std::weak_ptr<SSLSocketAuthenTimerObjManager> GlobalTimerManager;
std::mutex GlobalTimerMutex;

}  // namespace

SSLSocketAuthenTimerObjManager::SSLSocketAuthenTimerObjManager()
{
    timer = std::make_shared<Public::Base::Timer>("SSLSocketAuthenTimerObjManager");
    // The timer gets a raw this, so the destructor must stop it before the members go.
    timer->start(Public::Base::Timer::Proc(&SSLSocketAuthenTimerObjManager::poolTimerProc, this), 0, 10, 0);
}

SSLSocketAuthenTimerObjManager::~SSLSocketAuthenTimerObjManager()
{
    // Returns at once inside the timer's own call, where the last socket
    // usually lets go.
    timer->stopAndWait();
    timer.reset();
}

std::shared_ptr<SSLSocketAuthenTimerObjManager> SSLSocketAuthenTimerObjManager::instance()
{
    // Held across lookup and creation, so two racing callers cannot make two managers.
    std::lock_guard<std::mutex> guard(GlobalTimerMutex);
    std::shared_ptr<SSLSocketAuthenTimerObjManager> manager = GlobalTimerManager.lock();
    if (!manager) {
        manager = std::make_shared<SSLSocketAuthenTimerObjManager>();
        GlobalTimerManager = manager;
    }
    return manager;
}

std::shared_ptr<SSLSocketAuthenTimerObjManager> SSLSocketAuthenTimerObjManager::current()
{
    std::lock_guard<std::mutex> guard(GlobalTimerMutex);
    return GlobalTimerManager.lock();
}

void SSLSocketAuthenTimerObjManager::add(const std::shared_ptr<SSLSocketAuthenTimerObj>& obj)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Keyed by address: adding an object again replaces its entry, so the count stays 1.
    registered[obj.get()] = obj;
}

void SSLSocketAuthenTimerObjManager::remove(SSLSocketAuthenTimerObj* obj)
{
    std::lock_guard<std::mutex> guard(mutex);
    registered.erase(obj);
}

size_t SSLSocketAuthenTimerObjManager::pendingCount()
{
    std::lock_guard<std::mutex> guard(mutex);
    // Expired objects count until a tick prunes them.
    return registered.size();
}

void SSLSocketAuthenTimerObjManager::poolTimerProc(unsigned long)
{
    // Strong references keep each object alive through its call, even one removed after the copy.
    std::vector<std::shared_ptr<SSLSocketAuthenTimerObj>> alive;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto it = registered.begin(); it != registered.end();) {
            std::shared_ptr<SSLSocketAuthenTimerObj> obj = it->second.lock();
            if (!obj) {
                it = registered.erase(it);
            } else {
                alive.push_back(obj);
                ++it;
            }
        }
    }
    for (const std::shared_ptr<SSLSocketAuthenTimerObj>& obj : alive) obj->onPoolAuthenTimerProc();
    // The last socket may have freed the manager: touch nothing after.
    alive.clear();
}

}  // namespace Network
}  // namespace Public
