/*
 * Implements the life of one receive or send request on a virtual socket. doObject passes the
 * request to the socket's hand-off; the transport then moves bytes with inputData, or with
 * bufferaddr, bufferlen and appendBufferReadPos, and finishes with setRecvResult or doSendResult.
 * Completion goes ahead only while the socket and its worker are alive, and its callbacks run
 * between callbackThreadUsedStart and callbackThreadUsedEnd. A mutex in each request protects its
 * progress count and is released before callbacks run.
 */
#include "Dispatch/VirtualSocketRequests.h"

#include <cstring>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

namespace {

// The socket, when it still exists and its worker still runs: completions
// after either is gone deliver nothing.
std::shared_ptr<VirtualSocket> liveSocket(const std::weak_ptr<VirtualSocket>& weak)
{
    std::shared_ptr<VirtualSocket> socket = weak.lock();
    if (!socket) return nullptr;
    std::shared_ptr<IOWorker> worker = socket->ioWorker();
    if (!worker || !worker->getIOContext()) return nullptr;
    return socket;
}

}  // namespace

VirtualSocketRecvParam::VirtualSocketRecvParam(const std::shared_ptr<VirtualSocket>& owner,
                                               const VirtualSocket::RecvHandOff& recvHandOff, char* dest,
                                               uint32_t room)
    : socket(owner), destination(dest), capacity(room), handOff(recvHandOff)
{
}

// Copies as much as still fits and returns that count, so the caller can keep the rest. With a
// capacity of 10, 8 bytes filled and 5 offered, it copies 2 and returns 2.
int VirtualSocketRecvParam::inputData(const char* data, int len)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (destination == nullptr || data == nullptr || len < 1) return 0;
    const int32_t room = static_cast<int32_t>(capacity - static_cast<uint32_t>(filled));
    if (room < 1) return 0;
    const int taken = room < len ? room : len;
    std::memcpy(destination + filled, data, static_cast<size_t>(taken));
    filled += taken;
    return taken;
}

// Shares the mutex with inputData, so a copy in progress ends before this returns and the count is
// final.
int VirtualSocketRecvParam::detach()
{
    std::lock_guard<std::mutex> guard(mutex);
    socket.reset();
    destination = nullptr;
    return filled;
}

void VirtualSocketRecvParam::setRecvResult()
{
    std::shared_ptr<VirtualSocket> owner;
    int32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Holding the owner keeps the socket alive through the callbacks below; after detach the
        // reference is empty and nothing is delivered.
        owner = liveSocket(socket);
        count = filled;
    }
    if (!owner || !owner->callbackThreadUsedStart()) return;
    const Socket::WeakSocket weak(owner);
    // Sets the buffer's size to the bytes received, since sharedBufferCallback gets no separate
    // count.
    if (sharedBufferCallback) ownBuffer.__resize(static_cast<unsigned long>(count), "setRecvResult", __LINE__);
    if (bufferCallback) bufferCallback(weak, callerBuffer.getPtr(), count);
    if (sharedBufferCallback) sharedBufferCallback(weak, ownBuffer);
    if (semaphore) semaphore->post();
    owner->callbackThreadUsedEnd();
}

void VirtualSocketRecvParam::doObject()
{
    std::shared_ptr<VirtualSocket> owner;
    {
        std::lock_guard<std::mutex> guard(mutex);
        owner = socket.lock();
    }
    // Called with the mutex released: the hand-off may fill the request at once through inputData,
    // which locks the same mutex.
    if (owner) handOff(owner, shared_from_this());
}

VirtualSocketSendParam::VirtualSocketSendParam(const std::shared_ptr<VirtualSocket>& owner,
                                               const VirtualSocket::SendHandOff& sendHandOff,
                                               const SharedBuffer& bytes)
    : socket(owner), outgoing(bytes), handOff(sendHandOff)
{
}

const char* VirtualSocketSendParam::bufferaddr()
{
    std::lock_guard<std::mutex> guard(mutex);
    // The pointer is used after the lock is released, so the request must outlive that use.
    return outgoing.buf() == nullptr ? nullptr : outgoing.buf() + position;
}

uint32_t VirtualSocketSendParam::bufferlen()
{
    std::lock_guard<std::mutex> guard(mutex);
    const uint64_t size = outgoing.size();
    return position >= size ? 0 : static_cast<uint32_t>(size - position);
}

void VirtualSocketSendParam::appendBufferReadPos(int n)
{
    std::lock_guard<std::mutex> guard(mutex);
    const int64_t size = static_cast<int64_t>(outgoing.size());
    // Widened to 64 bits so the sum cannot overflow before it is clamped. With 100 bytes and
    // position 90, n = 20 gives 100 and n = -200 gives 0.
    int64_t moved = static_cast<int64_t>(position) + n;
    if (moved < 0) moved = 0;
    if (moved > size) moved = size;
    position = static_cast<uint64_t>(moved);
}

uint64_t VirtualSocketSendParam::readPosition()
{
    std::lock_guard<std::mutex> guard(mutex);
    return position;
}

SharedBuffer VirtualSocketSendParam::sendBuffer()
{
    // Needs no lock because outgoing is not changed after construction; the mutex covers position.
    return outgoing;
}

void VirtualSocketSendParam::doSendResult()
{
    std::shared_ptr<VirtualSocket> owner = liveSocket(socket);
    if (!owner || !owner->callbackThreadUsedStart()) return;
    // Posted before the callbacks, so a waiting thread may resume while they are still running.
    if (semaphore) semaphore->post();
    const Socket::WeakSocket weak(owner);
    // The count is read again before each call: a callback may be slow
    // while the transport still records bytes.
    if (sharedCallback) sharedCallback(weak, callerShared, static_cast<int>(readPosition()));
    if (bufferCallback) bufferCallback(weak, callerBuffer.getPtr(), static_cast<int>(readPosition()));
    if (partsCallback) partsCallback(weak, callerParts, static_cast<int>(readPosition()));
    if (vectorCallback) vectorCallback(weak, callerVector, static_cast<int>(readPosition()));
    if (listCallback) listCallback(weak, callerList, static_cast<int>(readPosition()));
    owner->callbackThreadUsedEnd();
}

void VirtualSocketSendParam::doObject()
{
    std::shared_ptr<VirtualSocket> owner = socket.lock();
    if (owner) handOff(owner, shared_from_this());
}

}  // namespace Network
}  // namespace Public
