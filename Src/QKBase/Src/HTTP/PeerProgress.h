#pragma once
// Private: how far the peer of a connection has taken what was written to
// it, read from the kernel rather than from the writes' ends (a write may
// sit in the socket's buffers for minutes with a slow reader).

#include "Socket/Socket.h"

#include <cstdint>

namespace Public {
namespace Network {

// The bytes the peer's TCP has acknowledged on socket's connection (also
// beneath TLS), and whether bytes written are still to be taken (owed);
// false when the socket cannot tell (no TCP beneath it).
bool peerAcknowledgedBytes(const Socket& socket, uint64_t& bytes, bool& owed);

}  // namespace Network
}  // namespace Public
