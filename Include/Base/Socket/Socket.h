#ifndef __QKBASE_SOCKET_SOCKET_H__
#define __QKBASE_SOCKET_SOCKET_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Base/ObjCounter.h"
#include "Base/SharedBuffer.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"
#include "Socket/SocketDefs.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Public {
namespace Network {

// The one abstract socket: TCP stream, listener, UDP, TLS and virtual
// sockets implement it. Every operation has a default that does nothing and
// reports failure. Asynchronous operations answer at the call: false means
// nothing was queued and no callback comes; true means the outcome comes
// later on a worker thread. Every callback gets the reporting socket first.
class BASE_API Socket {
public:
    // One element of a gathered send; sent counts the bytes already sent.
    class BASE_API SBuf {
    public:
        SBuf(const char* buf = nullptr, uint32_t len = 0, uint32_t sent = 0) : bufaddr(buf), buflen(len), sendlen(sent) {}
        virtual ~SBuf() {}

        const char* bufaddr;
        uint32_t buflen;
        uint32_t sendlen;
    };

    // A caller-owned outgoing buffer: reports only its unsent rest.
    class BASE_API SendBuffer {
    public:
        virtual ~SendBuffer() {}
        virtual const char* bufferaddr() { return nullptr; }
        virtual uint32_t bufferlen() { return 0; }
        virtual void appendBufferReadPos(int) {}
    };

    // A caller-owned receive area.
    class BASE_API RecvBuffer {
    public:
        virtual ~RecvBuffer() {}
        virtual char* bufferaddr() = 0;
        virtual uint64_t bufferSize() = 0;
    };

    // A receive area inside a SharedBuffer.
    class BASE_API SharedRecvBuffer : public RecvBuffer {
    public:
        explicit SharedRecvBuffer(const Public::Base::SharedBuffer& buffer);
        SharedRecvBuffer(const Public::Base::SharedBuffer& buffer, const char* addr, uint64_t size);
        ~SharedRecvBuffer() override;

        char* bufferaddr() override;
        uint64_t bufferSize() override;

        Public::Base::SharedBuffer buffer;
        uint64_t offset;
        uint64_t size;
    };

    typedef std::weak_ptr<Socket> WeakSocket;
    typedef Public::Base::Function<void(const WeakSocket&, const std::shared_ptr<Socket>&)> AcceptedCallback;
    typedef Public::Base::Function<void(const WeakSocket&, bool, const std::string&)> ConnectedCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const std::string&)> DisconnectedCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const std::shared_ptr<RecvBuffer>&, int)> ReceivedBufferCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const Public::Base::SharedBuffer&)> ReceivedCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const Public::Base::SharedBuffer&, int)> SendedCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const std::shared_ptr<SendBuffer>&, int)> SendedBufferCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const std::vector<SBuf>&, int)> SendedSBufCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const std::vector<std::shared_ptr<SendBuffer>>&, int)>
        SendedBufferVectorCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const std::list<std::shared_ptr<SendBuffer>>&, int)>
        SendedBufferListCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const std::shared_ptr<RecvBuffer>&, int, const NetAddr&)>
        RecvFromBufferCallback;
    typedef Public::Base::Function<void(const WeakSocket&, const Public::Base::SharedBuffer&, const NetAddr&)>
        RecvFromCallback;
    typedef Public::Base::Function<void(const WeakSocket&, bool, const std::string&)> HandshakeCallback;

    explicit Socket(const std::shared_ptr<IOWorker>& worker);
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual bool disconnect();
    // The worker the socket runs on; work posted there runs beside its
    // completions, and a socket that wraps another shares it.
    std::shared_ptr<IOWorker> ioWorker() const { return worker; }
    virtual bool bind(const NetAddr& addr, bool reuseAddr);
    virtual bool getSocketBuffer(uint32_t& sendSize, uint32_t& recvSize) const;
    virtual bool setSocketBuffer(uint32_t sendSize, uint32_t recvSize);
    virtual bool async_accept(const AcceptedCallback& callback);
    virtual std::shared_ptr<Socket> accept(uint32_t timeout);
    virtual bool async_connect(const NetAddr& addr, const ConnectedCallback& callback, uint32_t timeout);
    virtual bool connect(const NetAddr& addr, uint32_t timeout);
    virtual bool setDisconnectCallback(const DisconnectedCallback& callback);
    virtual bool async_recv(const std::shared_ptr<RecvBuffer>& buffer, const ReceivedBufferCallback& callback);
    virtual bool async_recv(const ReceivedCallback& callback, int maxlen);
    virtual int recv(char* buffer, uint32_t length, uint32_t timeout);
    virtual bool async_send(const Public::Base::SharedBuffer& data, const SendedCallback& callback);
    virtual bool async_send(const std::shared_ptr<SendBuffer>& buffer, const SendedBufferCallback& callback);
    virtual bool async_send(const std::vector<SBuf>& parts, const SendedSBufCallback& callback);
    virtual bool async_send(const std::vector<std::shared_ptr<SendBuffer>>& parts,
                            const SendedBufferVectorCallback& callback);
    virtual bool async_send(const std::list<std::shared_ptr<SendBuffer>>& parts,
                            const SendedBufferListCallback& callback);
    virtual int send(const char* data, uint32_t length, uint32_t timeout);
    virtual bool async_recvfrom(const std::shared_ptr<RecvBuffer>& buffer, const RecvFromBufferCallback& callback);
    virtual bool async_recvfrom(const RecvFromCallback& callback, int maxlen);
    virtual int recvfrom(char* buffer, uint32_t length, NetAddr& from, uint32_t timeout);
    virtual bool async_sendto(const Public::Base::SharedBuffer& data, const NetAddr& to,
                              const SendedCallback& callback);
    virtual bool async_sendto(const std::shared_ptr<SendBuffer>& buffer, const NetAddr& to,
                              const SendedBufferCallback& callback);
    virtual bool async_sendto(const std::vector<SBuf>& parts, const NetAddr& to, const SendedSBufCallback& callback);
    virtual bool async_sendto(const std::vector<std::shared_ptr<SendBuffer>>& parts, const NetAddr& to,
                              const SendedBufferVectorCallback& callback);
    virtual bool async_sendto(const std::list<std::shared_ptr<SendBuffer>>& parts, const NetAddr& to,
                              const SendedBufferListCallback& callback);
    virtual int sendto(const char* data, uint32_t length, const NetAddr& to, uint32_t timeout);
    virtual InetType inet() const;
    virtual int getHandle() const;
    virtual NetStatus getStatus() const;
    virtual void updateStatus(NetStatus status);
    virtual NetType getNetType() const;
    virtual NetAddr getMyAddr() const;
    virtual NetAddr getOtherAddr() const;
    virtual bool setSocketOpt(int level, int option, const void* value, int length);
    virtual bool getSocketOpt(int level, int option, void* value, int* length) const;
    virtual bool handshake(uint32_t timeout);
    virtual bool asyncHandshake(const HandshakeCallback& callback, uint32_t timeout);
    virtual bool isSSLSocket();
    // What async_send_at_once did with the data.
    enum SendAtOnce {
        SendAtOnce_Refused,  // as async_send's false: nothing queued, no callback
        SendAtOnce_Written,  // every byte written in the call; no callback comes
        SendAtOnce_Queued,   // (the rest) queued; the callback reports the whole send
    };
    // As async_send, but a stream socket with no send under way writes what
    // the kernel takes at once, in the call, and queues only the rest. By
    // default the same as async_send. Added after the interface's first
    // slots, so a socket class built against them keeps its layout.
    virtual SendAtOnce async_send_at_once(const Public::Base::SharedBuffer& data, const SendedCallback& callback);
    // Whether the peer's orderly end of its sending side (a TCP FIN; over
    // TLS a close_notify, or the FIN without one) comes to the pending and
    // later receives as an empty receive, the socket staying connected so
    // that what is owed can still be sent. Off by default: the end is then
    // a lost connection, reported as any receive error. A reset or a failed
    // send is a disconnection either way. False when the socket cannot tell
    // the end apart (the default).
    virtual bool setPeerEndReceived(bool on);
    // Disconnects as disconnect() does after last has been sent, the close
    // in order, last held by the closing connection rather than by a send
    // whose wait nothing bounds. False when the socket cannot (not a
    // connected stream; the default): the caller then ends it otherwise.
    virtual bool disconnectAfter(const Public::Base::SharedBuffer& last);

    // Byte order: reversed on a little-endian host, unchanged otherwise.
    static uint16_t _ntohs(uint16_t value);
    static uint16_t _htons(uint16_t value);
    static uint32_t _ntohl(uint32_t value);
    static uint32_t _htonl(uint32_t value);
    static uint64_t _ntohll(uint64_t value);
    static uint64_t _htonll(uint64_t value);

protected:
    std::shared_ptr<IOWorker> worker;
    Public::Base::ObjCounter counter;
};

}  // namespace Network
}  // namespace Public

#endif
