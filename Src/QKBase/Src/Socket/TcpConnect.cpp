/*
 * Carries out one asynchronous TCP connect and reports its outcome once, as success, failure or
 * timeout. A started connect registers with a shared manager, turns its address into an endpoint,
 * then opens the socket and connects it. The manager's timer walks the registered connects and
 * posts a timeout to the worker of each overdue one. Success, failure and timeout all meet in
 * connectCallbackPtr, where the first to claim the report wins.
 */
#include "NetAddrToEndpoint.h"
#include "SocketSeam.h"
#include "SocketTcp.h"

using Public::Base::ErrorInfo;
using Public::Base::Timer;
using Public::Network::IOWorker;
using Public::Network::NetAddr;
using Public::Network::Socket;

namespace {

// Weak, so that only the connects own the manager: the first one creates it, and it goes with its
// timer once the last reference is dropped.
std::weak_ptr<TcpConnectManager> sTcpConnectManager;
std::mutex sTcpManagerMutex;

// The connect whose address conversion is running on this thread right now:
// its answer may touch the socket directly, as it is on the strand.
thread_local TcpConnectCallback* tConverting = nullptr;

}  // namespace

TcpConnectManager::TcpConnectManager()
{
    timer = std::make_shared<Timer>("TcpConnectManager");
    timer->start(Timer::Proc(&TcpConnectManager::onPoolTimerProc, this), 0, 1000, 0);
}

TcpConnectManager::~TcpConnectManager()
{
    timer->stopAndWait();
    timer.reset();
}

void TcpConnectManager::addTcpConnectCallback(const std::shared_ptr<TcpConnectCallback>& obj)
{
    std::lock_guard<std::mutex> guard(mutex);
    pending[obj.get()] = obj;
}

void TcpConnectManager::delTcpConnectCallback(TcpConnectCallback* obj)
{
    std::lock_guard<std::mutex> guard(mutex);
    pending.erase(obj);
}

size_t TcpConnectManager::pendingCount()
{
    std::lock_guard<std::mutex> guard(mutex);
    return pending.size();
}

// Collects the live connects under the lock and runs them after it is released. Each may call
// delTcpConnectCallback, which takes the same non-recursive mutex and erases from the map being
// walked.
void TcpConnectManager::onPoolTimerProc(unsigned long)
{
    // Declared outside the locked block: if one of these is the last reference, the connect's
    // destructor locks the mutex again.
    std::vector<std::shared_ptr<TcpConnectCallback>> alive;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto it = pending.begin(); it != pending.end();) {
            std::shared_ptr<TcpConnectCallback> obj = it->second.lock();
            if (!obj) {
                it = pending.erase(it);
            } else {
                alive.push_back(obj);
                ++it;
            }
        }
    }
    for (const std::shared_ptr<TcpConnectCallback>& obj : alive) obj->onPoolTimerProc();
    // May free the manager itself (its last connect goes): touch nothing after.
    alive.clear();
}

TcpConnectCallback::TcpConnectCallback(const Socket::ConnectedCallback& cb, const std::weak_ptr<_Socket_Tcp>& sock,
                                       uint64_t timeoutMs, const NetAddr& addr)
    : callback(cb), socket(sock), timeout(timeoutMs), address(addr)
{
}

// Erases by raw pointer, since the weak entry has already expired here. The manager is null when
// start() never ran.
TcpConnectCallback::~TcpConnectCallback()
{
    finished.store(true);
    std::shared_ptr<TcpConnectManager> current = manager.getPtr();
    if (current) current->delTcpConnectCallback(this);
}

// Needs an object already owned by a shared_ptr, because it registers through shared_from_this().
void TcpConnectCallback::start()
{
    std::shared_ptr<TcpConnectManager> current;
    {
        // Lookup and creation share one lock, so two connects starting together cannot each create
        // a manager.
        std::lock_guard<std::mutex> guard(sTcpManagerMutex);
        current = sTcpConnectManager.lock();
        if (!current) {
            current = std::make_shared<TcpConnectManager>();
            sTcpConnectManager = current;
        }
        manager.setPtr(current);
    }
    // Set before registering: a tick could otherwise measure the age from an unset start time.
    startTime.store(Public::Network::socketClock().now());
    current->addTcpConnectCallback(shared_from_this());
}

void TcpConnectCallback::doObject()
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock) return;
    std::shared_ptr<IOWorker> ioWorker = sock->ioWorker();
    if (!ioWorker || !ioWorker->getIOContext()) return;

    std::shared_ptr<TcpConnectCallback> self = shared_from_this();
    std::weak_ptr<TcpConnectCallback> weak = self;
    std::weak_ptr<_Socket_Tcp> weakSocket = sock;
    // Saved and put back rather than cleared, so a conversion nested inside another leaves the
    // outer one's mark intact.
    TcpConnectCallback* previous = tConverting;
    tConverting = this;
    Public::Network::NetAddrToEndpoint::instance()->conver<asio::ip::tcp::endpoint>(
        ioWorker, self, address,
        [weak, weakSocket](const ErrorInfo& err, const asio::ip::tcp::endpoint& ep) {
            std::shared_ptr<TcpConnectCallback> me = weak.lock();
            if (!me) return;
            if (tConverting == me.get() || err) {
                me->doConnect(err, ep);
                return;
            }
            // A lookup answer: the native socket is touched on the strand only.
            std::shared_ptr<_Socket_Tcp> owner = weakSocket.lock();
            std::shared_ptr<IOWorker> target = owner ? owner->ioWorker() : nullptr;
            if (!target) return;
            target->postStrandFunc([me, err, ep]() { me->doConnect(err, ep); });
        },
        10000);
    tConverting = previous;
}

// Any conversion error is reported as socketStartError(), not as the error received. A failure to
// open or to start connecting is kept in failed until the lock is released.
void TcpConnectCallback::doConnect(const ErrorInfo& err, const asio::ip::tcp::endpoint& ep)
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock) return;
    if (err) {
        connectCallbackPtr(socketStartError());
        return;
    }
    std::error_code failed;
    {
        std::lock_guard<std::mutex> guard(sock->startMutex());
        try {
            sock->openFor(ep.protocol());
        } catch (const std::system_error& e) {
            failed = e.code();
        }
        if (!failed) {
            try {
                std::shared_ptr<asio::ip::tcp::socket> native = sock->nativeSocket();
                if (!native) throw std::system_error(asio::error::bad_descriptor, "async_connect");
                std::shared_ptr<TcpConnectCallback> self = shared_from_this();
                // The handler holds a strong reference, which keeps this object alive until the
                // connect completes or is dropped.
                native->async_connect(ep, [self](const std::error_code& ec) { self->connectCallbackPtr(ec); });
            } catch (const std::exception& e) {
                logSocketException("doConnect", __LINE__, "%s %d std::exception %s\r\n", e.what());
                failed = socketStartError();
            }
        }
    }
    // Reported outside the lock: the owner may close the socket inside.
    if (failed) connectCallbackPtr(failed);
}

// Reports nothing when the socket or its worker is gone, or when the socket refuses the callback.
void TcpConnectCallback::connectCallbackPtr(const std::error_code& ec)
{
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    if (!sock) return;
    std::shared_ptr<IOWorker> ioWorker = sock->ioWorker();
    if (!ioWorker || !ioWorker->getIOContext()) return;
    if (!sock->callbackThreadUsedStart()) return;
    // The connect's result and the timeout can both get here; the exchange lets only the first
    // through. It comes after callbackThreadUsedStart(), so a refused attempt does not use up the
    // report, and the loser must still end the callback use it began.
    if (reported.exchange(true)) {
        sock->callbackThreadUsedEnd();
        return;
    }
    // Runs before the user's callback, which therefore sees the socket already marked as
    // connected.
    if (!ec) sock->_socketConnected();
    const std::string text = ec.message();
    Socket::ConnectedCallback copy = callback;
    if (!copy.empty()) copy(Socket::WeakSocket(sock), !ec, text);
    sock->callbackThreadUsedEnd();
}

// Checked only on ticks, so a timeout is noticed at the first tick at or after its limit. With a
// start at 5000 and a timeout of 3000, a tick at 7999 returns (2999 < 3000) and one at 8000
// expires the connect.
void TcpConnectCallback::onPoolTimerProc()
{
    if (finished.load()) return;
    const uint64_t now = Public::Network::socketClock().now();
    if (now - startTime.load() < timeout) return;
    std::shared_ptr<_Socket_Tcp> sock = socket.lock();
    std::shared_ptr<IOWorker> ioWorker = sock ? sock->ioWorker() : nullptr;
    if (ioWorker) {
        std::weak_ptr<TcpConnectCallback> weak = shared_from_this();
        // Posted to the worker rather than reported here, so the user's callback does not run on
        // the timer's thread.
        ioWorker->postEvent(IOWorker::EventCallback(&TcpConnectCallback::connectTimeoutCallback, weak),
                            std::shared_ptr<IOWorker::EventParam>());
    }
    // From here later ticks skip this connect, even if there was no worker to post to.
    finished.store(true);
    std::shared_ptr<TcpConnectManager> current = manager.getPtr();
    if (current) current->delTcpConnectCallback(this);
}

void TcpConnectCallback::connectTimeoutCallback(const std::shared_ptr<IOWorker::EventParam>&)
{
    connectCallbackPtr(socketStartError());
}

namespace Public {
namespace Network {
namespace SocketSeam {

bool connectManagerAlive()
{
    std::lock_guard<std::mutex> guard(sTcpManagerMutex);
    return !sTcpConnectManager.expired();
}

size_t connectManagerPending()
{
    std::shared_ptr<TcpConnectManager> current;
    {
        std::lock_guard<std::mutex> guard(sTcpManagerMutex);
        current = sTcpConnectManager.lock();
    }
    // Counted after sTcpManagerMutex is released; current keeps the manager alive meanwhile. No
    // manager means no pending connects.
    return current ? current->pendingCount() : 0;
}

}  // namespace SocketSeam
}  // namespace Network
}  // namespace Public
