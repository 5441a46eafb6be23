#include "Base/PrintLog.h"
#include "SSLSocketImpl.h"
#include "SocketClock.h"

namespace Public {
namespace Network {

void SSLSocketImpl::advanceHandshake()
{
    std::shared_ptr<SSLObject> tls = state.getPtr();
    if (!tls || failed.load() || callerDriving.load()) return;
    poolBioReadAndSend();
    if (!handshakeDone.load() && stepHandshake(tls) == SSLObject::StepDone) markHandshakeDone();
    if (handshakeDone.load()) writeWaitingPlaintext();
    // Also carries a failed handshake's alert to the peer.
    poolBioReadAndSend();
    if (handshakeDone.load()) doBioReadAndPostRecv();
}

SSLObject::StepResult SSLSocketImpl::stepHandshake(const std::shared_ptr<SSLObject>& tls)
{
    std::string failure;
    const SSLObject::StepResult step = tls->doHandshakeStep(failure);
    if (step == SSLObject::StepFailed && !failed.exchange(true)) logwarn("SSL handshake failed: %s", failure);
    return step;
}

void SSLSocketImpl::markHandshakeDone()
{
    {
        std::lock_guard<std::mutex> guard(handshakeDoneMutex);
        handshakeDone.store(true);
    }
    handshakeDoneChanged.notify_all();
}

bool SSLSocketImpl::handshake(uint32_t timeout)
{
    std::shared_ptr<Socket> in = inner.getPtr();
    if (!in) return false;
    const uint64_t start = socketClock().now();
    if (handshakeDone.load()) return true;
    // Without hand-offs between threads while nothing else drives it; what
    // is left (a time-out, a broken peer) goes on as before.
    if (timeout > 0 && claimHandshakeForCaller() && driveHandshakeOnCaller(in, start, timeout)) return true;
    armFirstInnerRecv(in);
    while (!handshakeDone.load()) {
        if (socketClock().now() - start >= timeout) break;
        advanceHandshake();
        if (handshakeDone.load()) break;
        // A step every 10 ms; done on an I/O thread ends the wait at once.
        std::unique_lock<std::mutex> lock(handshakeDoneMutex);
        handshakeDoneChanged.wait_for(lock, std::chrono::milliseconds(10), [this]() { return handshakeDone.load(); });
    }
    return handshakeDone.load();
}

bool SSLSocketImpl::asyncHandshake(const HandshakeCallback& callback, uint32_t timeout)
{
    std::shared_ptr<Socket> in = inner.getPtr();
    if (!in) return false;
    {
        std::lock_guard<std::mutex> guard(handshakeMutex);
        handshakeCallback = callback;
        handshakeTimeout.store(timeout);
        handshakeStart.store(socketClock().now());
        handshakeRegistered = true;
    }
    armFirstInnerRecv(in);
    poolBioReadAndSend();
    std::shared_ptr<SSLSocketAuthenTimerObjManager> manager = SSLSocketAuthenTimerObjManager::instance();
    timeOutManager.setPtr(manager);
    manager->add(std::static_pointer_cast<SSLSocketAuthenTimerObj>(shared_from_this()));
    return true;
}

void SSLSocketImpl::onPoolAuthenTimerProc()
{
    bool ok = true;
    {
        std::lock_guard<std::mutex> guard(handshakeMutex);
        if (!handshakeRegistered) {
            // Disconnected while registering.
            leaveManager();
            return;
        }
        // A handshake done by now wins over its time-out.
        if (!handshakeDone.load() && socketClock().now() - handshakeStart.load() > handshakeTimeout.load()) ok = false;
    }
    // Without the lock: a failure found here reports the loss to the caller
    // and disconnects, which waits for callbacks under way.
    if (ok && !handshakeDone.load()) {
        advanceHandshake();
        if (!handshakeDone.load()) return;
    }
    HandshakeCallback callback;
    {
        std::lock_guard<std::mutex> guard(handshakeMutex);
        // Disconnected meanwhile: nothing is reported.
        if (!handshakeRegistered) return;
        callback = takeHandshakeCallback();
    }
    // Called without the lock, inside the guard: a disconnect() that has
    // begun before skips it, one that begins meanwhile waits for it.
    if (callback.empty()) return;
    std::shared_ptr<SSLSocketImpl> self = shared_from_this();
    callBack([&]() { callback(WeakSocket(self), ok, ok ? "SSL Connect Success" : "SSL Connect Timeout"); });
}

SSLSocketImpl::HandshakeCallback SSLSocketImpl::takeHandshakeCallback()
{
    handshakeRegistered = false;
    HandshakeCallback callback = handshakeCallback;
    handshakeCallback = HandshakeCallback();
    leaveManager();
    return callback;
}

void SSLSocketImpl::leaveManager()
{
    std::shared_ptr<SSLSocketAuthenTimerObjManager> manager = timeOutManager.getPtr();
    if (!manager) return;
    manager->remove(static_cast<SSLSocketAuthenTimerObj*>(this));
    timeOutManager.setPtr(nullptr);
}

}  // namespace Network
}  // namespace Public
