#include "HTTP/PeerProgress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace Public {
namespace Network {

bool peerAcknowledgedBytes(const Socket& socket, uint64_t& bytes, bool& owed)
{
    tcp_info info{};
    int length = (int)sizeof(info);
    if (!socket.getSocketOpt(IPPROTO_TCP, TCP_INFO, &info, &length)) return false;
    // A kernel older than the field answers a shorter record.
    if (length < (int)(offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked))) return false;
    bytes = info.tcpi_bytes_acked;
    // Sent and unacknowledged, or not yet sent (a field of later kernels).
    owed = info.tcpi_unacked > 0;
    if (length >= (int)(offsetof(tcp_info, tcpi_notsent_bytes) + sizeof(info.tcpi_notsent_bytes)))
        owed = owed || info.tcpi_notsent_bytes > 0;
    return true;
}

}  // namespace Network
}  // namespace Public
