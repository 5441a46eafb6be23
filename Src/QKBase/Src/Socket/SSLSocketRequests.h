#ifndef __QKBASE_SOCKET_SSLSOCKETREQUESTS_H__
#define __QKBASE_SOCKET_SSLSOCKETREQUESTS_H__

// Private: the send and receive requests of the TLS socket. Each completes
// on the worker's strand and holds its socket only weakly.

#include "Base/SafeSharedPtr.h"
#include "Base/SharedBuffer.h"
#include "Socket/IOWorker.h"
#include "Socket/Socket.h"

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

namespace Public {
namespace Network {

class SSLSocketImpl;

// One chunk of ciphertext for the inner socket.
class BIOSendBuffer : public Socket::SendBuffer {
public:
    explicit BIOSendBuffer(const Public::Base::SharedBuffer& bytes) : data(bytes) {}
    const char* bufferaddr() override { return data.buf() + readPos; }
    uint32_t bufferlen() override { return static_cast<uint32_t>(data.size()) - readPos; }
    void appendBufferReadPos(int n) override
    {
        if (n >= 0 && readPos + static_cast<uint64_t>(n) <= data.size()) readPos += static_cast<uint32_t>(n);
    }

private:
    Public::Base::SharedBuffer data;
    uint32_t readPos = 0;
};

// One send: the caller's plaintext in the form it was given, its completion,
// and the ciphertext made from it. Internal flushes carry no payload.
class SocketSendInfo : public IOWorker::StrandObject {
public:
    enum Form { NoPayload, SharedForm, SendBufferForm, SBufForm, VectorForm, ListForm };

    explicit SocketSendInfo(const std::weak_ptr<SSLSocketImpl>& socket) : owner(socket) {}
    void doObject() override;
    // Calls the caller's completion; doObject runs it inside the socket's
    // callback guard.
    void report(const std::shared_ptr<SSLSocketImpl>& socket);

    // The plaintext pieces in order, empty ones left out.
    std::vector<std::pair<const char*, uint32_t>> plaintext();

    std::weak_ptr<SSLSocketImpl> owner;
    Form form = NoPayload;
    Public::Base::SharedBuffer buffer;
    SafeSharedPtr<Socket::SendBuffer> sendBuffer;
    std::vector<Socket::SBuf> sbufs;
    std::vector<std::shared_ptr<Socket::SendBuffer>> bufferVector;
    std::list<std::shared_ptr<Socket::SendBuffer>> bufferList;
    Socket::SendedCallback bufferCallback;
    Socket::SendedBufferCallback sendBufferCallback;
    Socket::SendedSBufCallback sbufCallback;
    Socket::SendedBufferVectorCallback vectorCallback;
    Socket::SendedBufferListCallback listCallback;
    std::vector<std::shared_ptr<Socket::SendBuffer>> chunks;
    int32_t length = 0;
};

// One receive: filled with plaintext, from 1 byte up to its capacity.
class SocketRecvInfo : public IOWorker::StrandObject {
public:
    explicit SocketRecvInfo(const std::weak_ptr<SSLSocketImpl>& socket) : owner(socket) {}
    void doObject() override;

    std::weak_ptr<SSLSocketImpl> owner;
    SafeSharedPtr<Socket::RecvBuffer> callerBuffer;
    Public::Base::SharedBuffer ownBuffer;
    Socket::ReceivedCallback bufferCallback;
    Socket::ReceivedBufferCallback recvBufferCallback;
    char* destination = nullptr;
    int32_t capacity = 0;
    int32_t filled = 0;
};

}  // namespace Network
}  // namespace Public

#endif
