/*
 * Gives the Socket base class its default behaviour: operations refuse by returning false, null or
 * 0, queries return fixed values, and callbacks passed to these defaults are neither kept nor
 * called. A concrete socket supplies the operations it supports and is left with a refusal for the
 * rest. Also here are the receive buffer over a SharedBuffer and the byte-order conversions, which
 * reverse bytes on little-endian hosts only.
 */
#include "Socket/Socket.h"

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

// Offers the buffer's whole capacity as room for received data, not just its current size.
Socket::SharedRecvBuffer::SharedRecvBuffer(const SharedBuffer& buf)
    : buffer(buf), offset(0), size(buf.capacity())
{
}

// A window into buf: addr must point into its memory, and len bytes must fit from there. With addr
// 40 bytes past the start and len 20, offset is 40 and bufferaddr returns that same address.
Socket::SharedRecvBuffer::SharedRecvBuffer(const SharedBuffer& buf, const char* addr, uint64_t len)
    : buffer(buf), offset(static_cast<uint64_t>(addr - buf.buf())), size(len)
{
}

Socket::SharedRecvBuffer::~SharedRecvBuffer() {}

char* Socket::SharedRecvBuffer::bufferaddr()
{
    return buffer.buf() + offset;
}

uint64_t Socket::SharedRecvBuffer::bufferSize()
{
    return size;
}

Socket::Socket(const std::shared_ptr<IOWorker>& ioWorker) : worker(ioWorker), counter(__FILE__, __LINE__) {}

Socket::~Socket() {}

bool Socket::disconnect() { return false; }
bool Socket::bind(const NetAddr&, bool) { return false; }
// The two references are left untouched, so the caller must not rely on them after a false return.
bool Socket::getSocketBuffer(uint32_t&, uint32_t&) const { return false; }
bool Socket::setSocketBuffer(uint32_t, uint32_t) { return false; }
bool Socket::async_accept(const AcceptedCallback&) { return false; }
std::shared_ptr<Socket> Socket::accept(uint32_t) { return std::shared_ptr<Socket>(); }
bool Socket::async_connect(const NetAddr&, const ConnectedCallback&, uint32_t) { return false; }
bool Socket::connect(const NetAddr&, uint32_t) { return false; }
bool Socket::setDisconnectCallback(const DisconnectedCallback&) { return false; }
bool Socket::async_recv(const std::shared_ptr<RecvBuffer>&, const ReceivedBufferCallback&) { return false; }
bool Socket::async_recv(const ReceivedCallback&, int) { return false; }
int Socket::recv(char*, uint32_t, uint32_t) { return 0; }
bool Socket::async_send(const SharedBuffer&, const SendedCallback&) { return false; }
// Maps the outcome of the SharedBuffer async_send: true gives Queued, false gives Refused. With
// the default above it is Refused and the callback never runs.
Socket::SendAtOnce Socket::async_send_at_once(const SharedBuffer& data, const SendedCallback& callback)
{
    return async_send(data, callback) ? SendAtOnce_Queued : SendAtOnce_Refused;
}
bool Socket::setPeerEndReceived(bool) { return false; }
bool Socket::disconnectAfter(const SharedBuffer&) { return false; }
bool Socket::async_send(const std::shared_ptr<SendBuffer>&, const SendedBufferCallback&) { return false; }
bool Socket::async_send(const std::vector<SBuf>&, const SendedSBufCallback&) { return false; }
bool Socket::async_send(const std::vector<std::shared_ptr<SendBuffer>>&, const SendedBufferVectorCallback&)
{
    return false;
}
bool Socket::async_send(const std::list<std::shared_ptr<SendBuffer>>&, const SendedBufferListCallback&)
{
    return false;
}
int Socket::send(const char*, uint32_t, uint32_t) { return 0; }
bool Socket::async_recvfrom(const std::shared_ptr<RecvBuffer>&, const RecvFromBufferCallback&) { return false; }
bool Socket::async_recvfrom(const RecvFromCallback&, int) { return false; }
int Socket::recvfrom(char*, uint32_t, NetAddr&, uint32_t) { return 0; }
bool Socket::async_sendto(const SharedBuffer&, const NetAddr&, const SendedCallback&) { return false; }
bool Socket::async_sendto(const std::shared_ptr<SendBuffer>&, const NetAddr&, const SendedBufferCallback&)
{
    return false;
}
bool Socket::async_sendto(const std::vector<SBuf>&, const NetAddr&, const SendedSBufCallback&) { return false; }
bool Socket::async_sendto(const std::vector<std::shared_ptr<SendBuffer>>&, const NetAddr&,
                          const SendedBufferVectorCallback&)
{
    return false;
}
bool Socket::async_sendto(const std::list<std::shared_ptr<SendBuffer>>&, const NetAddr&,
                          const SendedBufferListCallback&)
{
    return false;
}
int Socket::sendto(const char*, uint32_t, const NetAddr&, uint32_t) { return 0; }
InetType Socket::inet() const { return INET_IPV4; }
int Socket::getHandle() const { return 0; }
NetStatus Socket::getStatus() const { return NetStatus_notconnected; }
// The new status is dropped; the default getStatus goes on returning not connected.
void Socket::updateStatus(NetStatus) {}
NetType Socket::getNetType() const { return NetType_TcpClient; }
NetAddr Socket::getMyAddr() const { return NetAddr(); }
NetAddr Socket::getOtherAddr() const { return NetAddr(); }
bool Socket::setSocketOpt(int, int, const void*, int) { return false; }
bool Socket::getSocketOpt(int, int, void*, int*) const { return false; }
bool Socket::handshake(uint32_t) { return false; }
bool Socket::asyncHandshake(const HandshakeCallback&, uint32_t) { return false; }
bool Socket::isSSLSocket() { return false; }

namespace {

// The byte at the lowest address is 0x12 on a big-endian host and 0x34 on a little-endian one.
bool hostIsBigEndian()
{
    const uint16_t probe = 0x1234;
    return *reinterpret_cast<const unsigned char*>(&probe) == 0x12;
}

template <typename T>
T reverseBytes(T value)
{
    // Network order is big-endian, so such a host already holds the bytes as needed.
    if (hostIsBigEndian()) return value;
    T out = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // Moves the lowest byte of value to the end of out: 0x1234 gives 0x34, then 0x3412. The
        // casts bring the result back to T, since integer promotion widens 16-bit operands to int.
        out = static_cast<T>((out << 8) | (value & 0xFF));
        value = static_cast<T>(value >> 8);
    }
    return out;
}

}  // namespace

// Both directions share one function, since reversing twice restores the value.
uint16_t Socket::_ntohs(uint16_t value) { return reverseBytes(value); }
uint16_t Socket::_htons(uint16_t value) { return reverseBytes(value); }
uint32_t Socket::_ntohl(uint32_t value) { return reverseBytes(value); }
uint32_t Socket::_htonl(uint32_t value) { return reverseBytes(value); }
uint64_t Socket::_ntohll(uint64_t value) { return reverseBytes(value); }
uint64_t Socket::_htonll(uint64_t value) { return reverseBytes(value); }

}  // namespace Network
}  // namespace Public
