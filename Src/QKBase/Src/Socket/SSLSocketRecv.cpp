#include "SSLSocketImpl.h"
#include "SocketClock.h"

#include <algorithm>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

namespace {

// Established inner receives take at least one whole TLS record.
const int kSmallestInnerRecv = 0x4400;

}  // namespace

void SocketRecvInfo::doObject()
{
    std::shared_ptr<SSLSocketImpl> socket = owner.lock();
    if (!socket) return;
    socket->callBack([&]() {
        if (!socket->isOpen()) return;
        const Socket::WeakSocket weak(socket);
        if (!recvBufferCallback.empty()) {
            recvBufferCallback(weak, callerBuffer.getPtr(), filled);
        } else if (!bufferCallback.empty()) {
            bufferCallback(weak, ownBuffer);
        }
    });
}

bool SSLSocketImpl::async_recv(const ReceivedCallback& callback, int maxlen)
{
    if (maxlen <= 0 || callback.empty()) return false;
    std::shared_ptr<SocketRecvInfo> request = std::make_shared<SocketRecvInfo>(weak_from_this());
    request->destination = request->ownBuffer.__reserve(static_cast<unsigned long>(maxlen), "async_recv", __LINE__);
    request->capacity = request->destination != nullptr ? maxlen : 0;
    request->bufferCallback = callback;
    return queueRecv(request);
}

bool SSLSocketImpl::async_recv(const std::shared_ptr<RecvBuffer>& buffer, const ReceivedBufferCallback& callback)
{
    if (!buffer || buffer->bufferaddr() == nullptr || buffer->bufferSize() == 0 || callback.empty()) return false;
    std::shared_ptr<SocketRecvInfo> request = std::make_shared<SocketRecvInfo>(weak_from_this());
    request->callerBuffer.setPtr(buffer);
    request->destination = buffer->bufferaddr();
    request->capacity = static_cast<int32_t>(std::min<uint64_t>(buffer->bufferSize(), INT32_MAX));
    request->recvBufferCallback = callback;
    return queueRecv(request);
}

bool SSLSocketImpl::queueRecv(const std::shared_ptr<SocketRecvInfo>& request)
{
    // A request made after disconnect could never complete.
    if (!state.getPtr() || failed.load()) return false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        recvQueue.push_back(request);
    }
    doBioReadAndPostRecv();
    return true;
}

bool SSLSocketImpl::armInnerRecvLocked(const std::shared_ptr<Socket>& in, int size)
{
    innerRecvPending = true;
    std::weak_ptr<SSLSocketImpl> weak = weak_from_this();
    const bool armed = in->async_recv(
        [weak](const WeakSocket& from, const SharedBuffer& data) {
            std::shared_ptr<SSLSocketImpl> self = weak.lock();
            if (!self) return;
            if (data.size() == 0) {
                self->onInnerPeerEnd();
            } else {
                self->onSocketRecvCallback(from, data);
            }
        },
        size);
    if (!armed) innerRecvPending = false;
    return armed;
}

void SSLSocketImpl::armFirstInnerRecv(const std::shared_ptr<Socket>& in)
{
    if (firstRecvArmed.exchange(true)) return;
    std::lock_guard<std::mutex> guard(mutex);
    armInnerRecvLocked(in, kHandshakeRecvSize);
}

void SSLSocketImpl::onSocketRecvCallback(const WeakSocket&, const SharedBuffer& data)
{
    std::shared_ptr<SSLObject> tls = state.getPtr();
    if (!tls) return;
    tls->writeCiphertext(data.buf(), data.size());
    {
        std::lock_guard<std::mutex> guard(mutex);
        innerRecvPending = false;
    }
    if (!handshakeDone.load()) {
        advanceHandshake();
        if (!handshakeDone.load()) {
            std::shared_ptr<Socket> in = inner.getPtr();
            // A failed handshake reads no more; it ends at its time-out.
            if (!in || failed.load()) return;
            std::lock_guard<std::mutex> guard(mutex);
            if (!innerRecvPending) armInnerRecvLocked(in, kHandshakeRecvSize);
            return;
        }
    }
    doBioReadAndPostRecv();
}

void SSLSocketImpl::onInnerPeerEnd()
{
    innerEnded.store(true);
    {
        std::lock_guard<std::mutex> guard(mutex);
        innerRecvPending = false;
    }
    // A handshake cut short can never end: lost as on any receive error;
    // the handshake fails at its time-out.
    if (!handshakeDone.load()) {
        disconnectReport->fire(WeakSocket(inner.getPtr()), "recv error");
        return;
    }
    doBioReadAndPostRecv();
}

void SSLSocketImpl::completeReceivesAtPeerEndLocked()
{
    while (!recvQueue.empty()) {
        std::shared_ptr<SocketRecvInfo> request = recvQueue.front();
        recvQueue.pop_front();
        request->filled = 0;
        if (!request->bufferCallback.empty()) request->ownBuffer.__resize(0, "doBioReadAndPostRecv", __LINE__);
        worker->postStrand(request);
    }
}

void SSLSocketImpl::doBioReadAndPostRecv()
{
    std::shared_ptr<SSLObject> tls = state.getPtr();
    if (!tls || !handshakeDone.load() || failed.load()) return;
    std::shared_ptr<Socket> in = inner.getPtr();
    std::string fatal;
    bool peerClosed = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        while (!recvQueue.empty() && fatal.empty() && !peerClosed) {
            std::shared_ptr<SocketRecvInfo> request = recvQueue.front();
            while (request->destination != nullptr && request->capacity > request->filled) {
                SSLObject::ReadResult read =
                    tls->doSSLRead(request->destination + request->filled, request->capacity - request->filled);
                if (read.bytes > 0) {
                    request->filled += read.bytes;
                    continue;
                }
                if (read.fatal) fatal = read.reason;
                peerClosed = read.closed;
                break;
            }
            if (request->filled == 0) break;
            recvQueue.pop_front();
            if (!request->bufferCallback.empty())
                request->ownBuffer.__resize(static_cast<unsigned long>(request->filled), "doBioReadAndPostRecv", __LINE__);
            // Posted under the mutex so completions keep the order of the requests.
            worker->postStrand(request);
        }
        if (peerClosed) closeNotifyRead.store(true);
        // The peer's side ended (its close_notify, or the stream's end with
        // a record left cut short or none): a receive still waiting gets the
        // end, not one that its last plaintext completed (the socket may
        // change hands before the next is asked).
        const bool peerEnded = closeNotifyRead.load() || innerEnded.load();
        peerClosed = fatal.empty() && peerEnded && !recvQueue.empty();
        if (peerClosed && peerEndAsReceive.load()) {
            completeReceivesAtPeerEndLocked();
            peerClosed = false;
        }
        // Even when nothing was decrypted (a record of session tickets or a
        // key update) the waiting requests need more ciphertext.
        if (fatal.empty() && !peerEnded && in && !recvQueue.empty() && !innerRecvPending)
            armInnerRecvLocked(in, std::max(recvQueue.front()->capacity, kSmallestInnerRecv));
    }
    if (!fatal.empty()) {
        failConnection(fatal);
        return;
    }
    // Otherwise the end of the stream is as when the connection closes: a
    // body that runs to it ends here (servers may wait for our close).
    // Queued behind the completions posted above.
    if (peerClosed) {
        std::weak_ptr<SSLSocketImpl> weak = weak_from_this();
        worker->postStrandFunc([weak]() {
            std::shared_ptr<SSLSocketImpl> self = weak.lock();
            if (self) self->endConnection("End of file");
        });
        return;
    }
    // Reading may have made answers of its own (key updates).
    poolBioReadAndSend();
}

int SSLSocketImpl::recv(char* buffer, uint32_t length, uint32_t timeout)
{
    std::shared_ptr<Socket> in = inner.getPtr();
    std::shared_ptr<SSLObject> tls = state.getPtr();
    if (buffer == nullptr || length == 0 || !in || !tls) return 0;
    const int room = static_cast<int>(std::min<uint32_t>(length, INT32_MAX));
    const uint64_t start = socketClock().now();
    while (true) {
        // Plaintext already decrypted from earlier ciphertext comes first.
        SSLObject::ReadResult read = tls->doSSLRead(buffer, room);
        if (read.bytes > 0) return read.bytes;
        if (read.fatal) {
            failConnection(read.reason);
            return -1;
        }
        const uint64_t elapsed = socketClock().now() - start;
        if (elapsed >= timeout) return 0;
        const uint64_t wait = std::min<uint64_t>(timeout - elapsed, kLongestInnerWait);
        const int received = in->recv(buffer, static_cast<uint32_t>(room), static_cast<uint32_t>(wait));
        if (received < 0) return 0;
        tls->writeCiphertext(buffer, static_cast<size_t>(received));
    }
}

}  // namespace Network
}  // namespace Public
