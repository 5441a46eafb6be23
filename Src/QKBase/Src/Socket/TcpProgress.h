#ifndef __QKBASE_SOCKET_TCPPROGRESS_H__
#define __QKBASE_SOCKET_TCPPROGRESS_H__

// Private: how far the peer of a TCP connection has taken what was written
// to it, from the kernel (linux/tcp.h's record, which the C library's header
// and so asio's cannot be included with).

#include <cstddef>
#include <cstdint>

namespace Public {
namespace Network {

// The bytes the peer has acknowledged on fd's connection and the
// connection's state (TCP_ESTABLISHED...); false when the kernel cannot tell.
bool tcpProgress(int fd, uint64_t& acknowledged, int& state);

// The acknowledged bytes of a TCP_INFO record of length bytes read already;
// false when the record is too short to hold them.
bool acknowledgedInRecord(const void* record, size_t length, uint64_t& acknowledged);

}  // namespace Network
}  // namespace Public

#endif
