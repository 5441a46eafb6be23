/*
 * Implements a Socket whose link is run from outside: bytes go through two hand-off functions
 * given at construction, and the connection state arrives through updateStatus(). A receive or
 * send checks the state, copies the matching hand-off and posts a request to the worker's strand;
 * the blocking forms then wait on the request's semaphore. The connect calls send nothing
 * themselves and wait for updateStatus() to bring a connection. disconnect() empties the
 * hand-offs, so later transfers are refused, and waits for callbacks running on other threads. One
 * mutex guards the hand-offs, the callbacks and the connect state.
 */
#include "Socket/VirtualSocket.h"

#include "Base/Semaphore.h"
#include "Base/Timer.h"
#include "Dispatch/DispatchClock.h"
#include "Dispatch/VirtualSocketRequests.h"

#include <climits>
#include <mutex>

namespace Public {
namespace Network {

using Public::Base::Semaphore;
using Public::Base::SharedBuffer;
using Public::Base::Timer;

struct VirtualSocket::VirtualSocketInternal {
    NetAddr peer;
    // Becomes 0 in disconnect(); the value is atomic because getHandle() reads it without the
    // mutex.
    std::atomic<int> handle;

    // The link state: the application, the transport and the timer service
    // all reach it. Callbacks are taken out under the mutex and called
    // after it is released, so each report happens once. The hand-offs and
    // the disconnect callback are read and emptied under it too:
    // disconnect() may run on any thread.
    std::mutex stateMutex;
    RecvHandOff recvHandOff;
    SendHandOff sendHandOff;
    DisconnectedCallback disconnectCallback;
    std::atomic<int32_t> status{NetStatus_notconnected};
    // Set when a connected link is lost and not cleared again. From then on updateStatus() ignores
    // every change, so the same object cannot become connected a second time.
    bool disconnectReported = false;
    std::shared_ptr<Timer> connectTimer;
    // Present while a connect() waits; updateStatus(), disconnect() and the destructor post it to
    // end that wait early.
    std::shared_ptr<Semaphore> connectSemaphore;
    ConnectedCallback connectCallback;
    uint64_t connectStart = 0;
    uint32_t connectTimeout = 0;

    VirtualSocketInternal(const NetAddr& addr, int fd, const RecvHandOff& recv, const SendHandOff& send)
        : peer(addr), handle(fd), recvHandOff(recv), sendHandOff(send)
    {
    }

    // Returns a copy, so a disconnect() that empties the member meanwhile does not take the
    // function away from a request being built.
    RecvHandOff currentRecvHandOff()
    {
        std::lock_guard<std::mutex> guard(stateMutex);
        return recvHandOff;
    }
    SendHandOff currentSendHandOff()
    {
        std::lock_guard<std::mutex> guard(stateMutex);
        return sendHandOff;
    }
};

VirtualSocket::VirtualSocket(const std::shared_ptr<IOWorker>& ioWorker, const NetAddr& peer, int handle,
                             const RecvHandOff& recvHandOff, const SendHandOff& sendHandOff)
    : Socket(ioWorker), internal(new VirtualSocketInternal(peer, handle, recvHandOff, sendHandOff))
{
}

// Tears down by itself instead of calling disconnect(), which reaches shared_from_this() and so
// needs a living shared owner. The timer and the callbacks are waited for before the delete
// because they use internal.
VirtualSocket::~VirtualSocket()
{
    std::shared_ptr<Timer> timer;
    std::shared_ptr<Semaphore> semaphore;
    {
        std::lock_guard<std::mutex> guard(internal->stateMutex);
        timer.swap(internal->connectTimer);
        semaphore = internal->connectSemaphore;
    }
    if (timer) timer->stopAndWait();
    if (semaphore) semaphore->post();
    quit();
    waitAllOtherCallbackThreadUsedEnd();
    delete internal;
}

bool VirtualSocket::disconnect()
{
    // Comes first, so that the status change further down reports no loss: updateStatus() can no
    // longer enter the callback guard.
    quit();
    // Released outside the lock: they may hold what calls back into us.
    DisconnectedCallback disconnectCallback;
    RecvHandOff recvHandOff;
    SendHandOff sendHandOff;
    std::shared_ptr<Semaphore> semaphore;
    {
        std::lock_guard<std::mutex> guard(internal->stateMutex);
        disconnectCallback = internal->disconnectCallback;
        internal->disconnectCallback = DisconnectedCallback();
        recvHandOff = internal->recvHandOff;
        internal->recvHandOff = RecvHandOff();
        sendHandOff = internal->sendHandOff;
        internal->sendHandOff = SendHandOff();
        semaphore = internal->connectSemaphore;
    }
    updateStatus(NetStatus_notconnected);
    // updateStatus() posts the semaphore only for a new connection, so a connect() still waiting
    // is woken here. It comes after the status change, so that connect() then reads the new status
    // and returns false.
    if (semaphore) semaphore->post();
    internal->handle.store(0);
    // The caller may free what a callback running elsewhere still uses: a
    // receive the transport completed just before the quit above runs to
    // its end first. Not the caller's own callbacks, nor those that wait
    // for one the caller is inside.
    waitAllOtherCallbackThreadUsedEnd();
    return true;
}

// Ignores the address, since the peer was fixed at construction. The callback is called later,
// either by updateStatus() when the connection comes or by the timer. A socket already connected
// gets no status change, so the next timer tick reports its success. Without a callback no timer
// is made, and one left from an earlier call stops itself on its next tick.
bool VirtualSocket::async_connect(const NetAddr&, const ConnectedCallback& callback, uint32_t timeoutMs)
{
    std::shared_ptr<Timer> previous;
    std::shared_ptr<Timer> timer;
    if (callback) {
        timer = std::make_shared<Timer>("VirtualSocket connect timer");
    }
    {
        std::lock_guard<std::mutex> guard(internal->stateMutex);
        // Callback, time-out, start time and timer change together under the mutex, so a tick
        // never measures one attempt against the values of another.
        internal->connectCallback = callback;
        internal->connectTimeout = timeoutMs;
        internal->connectStart = dispatchClock().now();
        if (timer) {
            previous.swap(internal->connectTimer);
            internal->connectTimer = timer;
        }
    }
    if (previous) previous->stop();
    if (timer) {
        // The timer gets a weak pointer, so a pending connect does not keep the socket alive.
        timer->start(Timer::Proc(&VirtualSocket::poolConnectTimerProc, weak_from_this()), 0, 1000, 0);
    }
    return true;
}

// Reports a connection or a time-out, whichever a tick finds first. Taking the callback out under
// the mutex keeps updateStatus() from reporting it too. With a time-out of 2500 and ticks 1000,
// 2000 and 3000 ms after the start, the first two return early and the third reports failure; a
// time-out of 0 fails on the first tick unless the socket is connected.
void VirtualSocket::poolConnectTimerProc(unsigned long)
{
    ConnectedCallback report;
    bool success = false;
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> guard(internal->stateMutex);
        timer = internal->connectTimer;
        if (internal->connectCallback) {
            if (internal->status.load() == NetStatus_connected) {
                success = true;
            } else if (dispatchClock().now() - internal->connectStart < internal->connectTimeout) {
                return;
            }
            report = internal->connectCallback;
            internal->connectCallback = ConnectedCallback();
        }
    }
    // Also reached when no callback is left, because updateStatus() took it or none was set: the
    // timer then has nothing more to do.
    if (timer) timer->stop();
    if (report) report(WeakSocket(shared_from_this()), success, "");
}

bool VirtualSocket::connect(const NetAddr&, uint32_t timeoutMs)
{
    std::shared_ptr<Semaphore> semaphore = std::make_shared<Semaphore>(0);
    {
        std::lock_guard<std::mutex> guard(internal->stateMutex);
        internal->connectSemaphore = semaphore;
    }
    // A post made between installing the semaphore and this wait stays in its count, so a
    // connection arriving just then is not missed.
    semaphore->pend(timeoutMs);
    {
        std::lock_guard<std::mutex> guard(internal->stateMutex);
        // Another connect() may have installed its own semaphore meanwhile, and that one must
        // stay.
        if (internal->connectSemaphore == semaphore) internal->connectSemaphore.reset();
    }
    // The semaphore is posted for a disconnect as well as for a connection, so the status gives
    // the result and not the wake-up.
    return internal->status.load() == NetStatus_connected;
}

bool VirtualSocket::setDisconnectCallback(const DisconnectedCallback& callback)
{
    // The one replaced is released outside the lock.
    DisconnectedCallback previous;
    {
        std::lock_guard<std::mutex> guard(internal->stateMutex);
        previous = internal->disconnectCallback;
        internal->disconnectCallback = callback;
    }
    return true;
}

// Decides under the mutex what a change of state calls for, and acts on it after the release.
// Going from not connected to connected stops the connect timer, wakes connect() and calls the
// connect callback. Going back to not connected is a loss and is told to the disconnect callback.
// A further connected, or a repeat of the current status, returns early.
void VirtualSocket::updateStatus(NetStatus status)
{
    std::shared_ptr<VirtualSocket> self = shared_from_this();
    std::shared_ptr<Timer> timer;
    std::shared_ptr<Semaphore> semaphore;
    ConnectedCallback connected;
    bool lost = false;
    {
        std::lock_guard<std::mutex> guard(internal->stateMutex);
        const int32_t before = internal->status.load();
        if (internal->disconnectReported || before == status) return;
        const bool connection = before != NetStatus_connected && status == NetStatus_connected;
        lost = before == NetStatus_connected && status != NetStatus_connected;
        internal->status.store(status);
        // Only taken out here and stopped after the release: a running tick takes the same mutex,
        // so waiting for it under the lock could block for good.
        timer.swap(internal->connectTimer);
        if (connection) {
            semaphore = internal->connectSemaphore;
            connected = internal->connectCallback;
            internal->connectCallback = ConnectedCallback();
        }
        if (lost) internal->disconnectReported = true;
    }
    if (timer) timer->stopAndWait();
    if (semaphore) semaphore->post();
    if (connected) connected(WeakSocket(self), true, "");
    // Inside the guard, as the receives are: nothing is told once
    // disconnect() has begun, and disconnect() waits for a report under way.
    if (lost && callbackThreadUsedStart()) {
        DisconnectedCallback callback;
        {
            std::lock_guard<std::mutex> guard(internal->stateMutex);
            // Read only now, inside the guard, so a callback replaced since the status changed is
            // the one called.
            callback = internal->disconnectCallback;
        }
        if (callback) callback(WeakSocket(self), "");
        callbackThreadUsedEnd();
    }
}

bool VirtualSocket::async_recv(const std::shared_ptr<RecvBuffer>& buffer, const ReceivedBufferCallback& callback)
{
    if (internal->status.load() != NetStatus_connected || !worker || !buffer) return false;
    // Checked besides the status because disconnect() empties the hand-off before it changes the
    // status; in between, the socket still reads as connected.
    RecvHandOff handOff = internal->currentRecvHandOff();
    if (!handOff) return false;
    std::shared_ptr<VirtualSocketRecvParam> request = std::make_shared<VirtualSocketRecvParam>(
        shared_from_this(), handOff, buffer->bufferaddr(), static_cast<uint32_t>(buffer->bufferSize()));
    // The request writes through a raw address, so it also holds the object that owns the memory.
    request->callerBuffer = buffer;
    request->bufferCallback = callback;
    worker->postStrand(request);
    return true;
}

bool VirtualSocket::async_recv(const ReceivedCallback& callback, int maxlen)
{
    if (internal->status.load() != NetStatus_connected || !worker || maxlen < 1) return false;
    RecvHandOff handOff = internal->currentRecvHandOff();
    if (!handOff) return false;
    SharedBuffer own;
    char* destination = own.__reserve(static_cast<unsigned long>(maxlen), "async_recv", __LINE__);
    if (destination == nullptr) return false;
    std::shared_ptr<VirtualSocketRecvParam> request =
        std::make_shared<VirtualSocketRecvParam>(shared_from_this(), handOff, destination, static_cast<uint32_t>(maxlen));
    // destination is only a raw pointer into this buffer, so the buffer goes into the request with
    // it.
    request->ownBuffer = own;
    request->sharedBufferCallback = callback;
    worker->postStrand(request);
    return true;
}

// Blocks until the request posts its semaphore or the time-out passes. A socket that is not
// connected, a null buffer or a zero length gives 0 at once, without a request.
int VirtualSocket::recv(char* buffer, uint32_t length, uint32_t timeoutMs)
{
    if (internal->status.load() != NetStatus_connected || !worker || buffer == nullptr || length == 0) return 0;
    RecvHandOff handOff = internal->currentRecvHandOff();
    if (!handOff) return 0;
    std::shared_ptr<VirtualSocketRecvParam> request =
        std::make_shared<VirtualSocketRecvParam>(shared_from_this(), handOff, buffer, length);
    request->semaphore = std::make_shared<Semaphore>(0);
    worker->postStrand(request);
    request->semaphore->pend(timeoutMs);
    // After a time-out the request may still be queued with the caller's raw pointer in it, so the
    // call ends through detach() and returns its result.
    return request->detach();
}

namespace {

// Posts a send request with the caller's bytes; null when the socket cannot
// send now.
std::shared_ptr<VirtualSocketSendParam> makeSend(const std::shared_ptr<VirtualSocket>& socket, bool connected,
                                                 const VirtualSocket::SendHandOff& handOff, const SharedBuffer& bytes)
{
    // Builds the request and leaves the posting to the caller, which first adds its own buffer and
    // callback or its semaphore. An emptied hand-off gives null even if the status was read as
    // connected just before a disconnect().
    if (!connected || !socket->ioWorker() || !handOff) return nullptr;
    return std::make_shared<VirtualSocketSendParam>(socket, handOff, bytes);
}

// Skips null parts and parts without bytes, so joining parts of 3 bytes, null and 5 bytes gives 8
// bytes in order.
void appendSendBuffer(SharedBuffer& to, const std::shared_ptr<Socket::SendBuffer>& part)
{
    if (!part) return;
    const uint32_t len = part->bufferlen();
    if (len > 0 && part->bufferaddr() != nullptr) to.__append(part->bufferaddr(), len, "VirtualSocketSendParam", __LINE__);
}

template <class Container>
SharedBuffer joinSendBuffers(const Container& parts)
{
    SharedBuffer joined;
    for (const auto& part : parts) appendSendBuffer(joined, part);
    return joined;
}

}  // namespace

bool VirtualSocket::async_send(const SharedBuffer& data, const SendedCallback& callback)
{
    if (data.size() == 0) return false;
    std::shared_ptr<VirtualSocketSendParam> request =
        makeSend(shared_from_this(), getStatus() == NetStatus_connected, internal->currentSendHandOff(), data);
    if (!request) return false;
    // These fields are set before postStrand(), since the worker may run the request on another
    // thread at once.
    request->callerShared = data;
    request->sharedCallback = callback;
    worker->postStrand(request);
    return true;
}

bool VirtualSocket::async_send(const std::shared_ptr<SendBuffer>& buffer, const SendedBufferCallback& callback)
{
    if (!buffer) return false;
    // The request takes its bytes as one SharedBuffer whichever overload makes it; the caller's
    // object travels beside them for the callback.
    SharedBuffer copy;
    appendSendBuffer(copy, buffer);
    std::shared_ptr<VirtualSocketSendParam> request =
        makeSend(shared_from_this(), getStatus() == NetStatus_connected, internal->currentSendHandOff(), copy);
    if (!request) return false;
    request->callerBuffer = buffer;
    request->bufferCallback = callback;
    worker->postStrand(request);
    return true;
}

bool VirtualSocket::async_send(const std::vector<SBuf>& parts, const SendedSBufCallback& callback)
{
    if (parts.empty()) return false;
    SharedBuffer joined;
    // The pieces are joined in order into one block, so the transport sees a single send instead
    // of one for each piece.
    for (const SBuf& part : parts) {
        if (part.bufaddr != nullptr && part.buflen > 0)
            joined.__append(part.bufaddr, part.buflen, "VirtualSocketSendParam", __LINE__);
    }
    std::shared_ptr<VirtualSocketSendParam> request =
        makeSend(shared_from_this(), getStatus() == NetStatus_connected, internal->currentSendHandOff(), joined);
    if (!request) return false;
    request->callerParts = parts;
    request->partsCallback = callback;
    worker->postStrand(request);
    return true;
}

bool VirtualSocket::async_send(const std::vector<std::shared_ptr<SendBuffer>>& parts,
                               const SendedBufferVectorCallback& callback)
{
    if (parts.empty()) return false;
    std::shared_ptr<VirtualSocketSendParam> request = makeSend(
        shared_from_this(), getStatus() == NetStatus_connected, internal->currentSendHandOff(), joinSendBuffers(parts));
    if (!request) return false;
    request->callerVector = parts;
    request->vectorCallback = callback;
    worker->postStrand(request);
    return true;
}

bool VirtualSocket::async_send(const std::list<std::shared_ptr<SendBuffer>>& parts,
                               const SendedBufferListCallback& callback)
{
    if (parts.empty()) return false;
    std::shared_ptr<VirtualSocketSendParam> request = makeSend(
        shared_from_this(), getStatus() == NetStatus_connected, internal->currentSendHandOff(), joinSendBuffers(parts));
    if (!request) return false;
    request->callerList = parts;
    request->listCallback = callback;
    worker->postStrand(request);
    return true;
}

int VirtualSocket::send(const char* data, uint32_t length, uint32_t timeoutMs)
{
    // A length past INT_MAX is refused like an empty one.
    if (data == nullptr || length == 0 || length > static_cast<uint32_t>(INT_MAX)) return 0;
    std::shared_ptr<VirtualSocketSendParam> request = makeSend(
        shared_from_this(), getStatus() == NetStatus_connected, internal->currentSendHandOff(), SharedBuffer(data, length));
    if (!request) return 0;
    request->semaphore = std::make_shared<Semaphore>(0);
    worker->postStrand(request);
    request->semaphore->pend(timeoutMs);
    // After a time-out this is the position reached by then, which may be less than length; the
    // request itself is not withdrawn here.
    return static_cast<int>(request->readPosition());
}

// A fixed answer that does not look at the peer's address.
InetType VirtualSocket::inet() const
{
    return INET_IPV4;
}

int VirtualSocket::getHandle() const
{
    return internal->handle.load();
}

NetStatus VirtualSocket::getStatus() const
{
    return static_cast<NetStatus>(internal->status.load());
}

NetType VirtualSocket::getNetType() const
{
    return NetType_TcpConnection;
}

// Returns a default-made address, as no local address is stored for this socket.
NetAddr VirtualSocket::getMyAddr() const
{
    return NetAddr();
}

NetAddr VirtualSocket::getOtherAddr() const
{
    return internal->peer;
}

}  // namespace Network
}  // namespace Public
