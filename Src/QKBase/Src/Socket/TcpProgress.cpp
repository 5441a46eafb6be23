#include "TcpProgress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace Public {
namespace Network {

bool tcpProgress(int fd, uint64_t& acknowledged, int& state)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // A kernel older than the field answers a shorter record.
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return false;
    acknowledged = info.tcpi_bytes_acked;
    state = info.tcpi_state;
    return true;
}

}  // namespace Network
}  // namespace Public
