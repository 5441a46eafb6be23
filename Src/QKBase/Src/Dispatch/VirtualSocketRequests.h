#ifndef __QKBASE_DISPATCH_VIRTUALSOCKETREQUESTS_H__
#define __QKBASE_DISPATCH_VIRTUALSOCKETREQUESTS_H__

// Private: the receive and send requests a virtual socket hands to its
// transport. Each runs once on the worker's strand (doObject), which passes
// it to the socket's hand-off; the transport completes it from any thread.

#include "Base/SafeSharedPtr.h"
#include "Base/Semaphore.h"
#include "Socket/IOWorker.h"
#include "Socket/VirtualSocket.h"

#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace Public {
namespace Network {

class VirtualSocketRecvParam : public VirtualRecvBuffer,
                               public IOWorker::StrandObject,
                               public std::enable_shared_from_this<VirtualSocketRecvParam> {
public:
    VirtualSocketRecvParam(const std::shared_ptr<VirtualSocket>& socket, const VirtualSocket::RecvHandOff& handOff,
                           char* destination, uint32_t capacity);

    int inputData(const char* data, int len) override;
    void setRecvResult() override;
    void doObject() override;

    // Ends a blocking receive's interest: afterwards nothing is written to
    // the caller's memory and nothing completes. Returns the bytes placed.
    int detach();

    std::shared_ptr<Public::Base::Semaphore> semaphore;
    SafeSharedPtr<Socket::RecvBuffer> callerBuffer;
    Socket::ReceivedBufferCallback bufferCallback;
    Public::Base::SharedBuffer ownBuffer;
    Socket::ReceivedCallback sharedBufferCallback;

private:
    // Guards the socket reference, destination and fill count: the transport
    // may be filling while a blocking receive gives up.
    std::mutex mutex;
    std::weak_ptr<VirtualSocket> socket;
    char* destination;
    uint32_t capacity;
    int32_t filled = 0;
    VirtualSocket::RecvHandOff handOff;
};

class VirtualSocketSendParam : public VirtualSendBuffer,
                               public IOWorker::StrandObject,
                               public std::enable_shared_from_this<VirtualSocketSendParam> {
public:
    VirtualSocketSendParam(const std::shared_ptr<VirtualSocket>& socket, const VirtualSocket::SendHandOff& handOff,
                           const Public::Base::SharedBuffer& outgoing);

    const char* bufferaddr() override;
    uint32_t bufferlen() override;
    // Kept within [0, size]: no count moves bufferaddr outside the bytes.
    void appendBufferReadPos(int n) override;
    Public::Base::SharedBuffer sendBuffer() override;
    void doSendResult() override;
    void doObject() override;

    uint64_t readPosition();

    std::shared_ptr<Public::Base::Semaphore> semaphore;
    Public::Base::SharedBuffer callerShared;
    Socket::SendedCallback sharedCallback;
    SafeSharedPtr<Socket::SendBuffer> callerBuffer;
    Socket::SendedBufferCallback bufferCallback;
    std::vector<Socket::SBuf> callerParts;
    Socket::SendedSBufCallback partsCallback;
    std::vector<std::shared_ptr<Socket::SendBuffer>> callerVector;
    Socket::SendedBufferVectorCallback vectorCallback;
    std::list<std::shared_ptr<Socket::SendBuffer>> callerList;
    Socket::SendedBufferListCallback listCallback;

private:
    std::weak_ptr<VirtualSocket> socket;
    Public::Base::SharedBuffer outgoing;
    std::mutex mutex;
    uint64_t position = 0;
    VirtualSocket::SendHandOff handOff;
};

}  // namespace Network
}  // namespace Public

#endif
