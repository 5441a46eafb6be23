/*
 * Reads a TCP connection's acknowledged byte count and state from the kernel's TCP_INFO record,
 * checking first that the record is long enough to hold the count.
 */
#include "TcpProgress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace Public {
namespace Network {

bool tcpProgress(int fd, uint64_t& acknowledged, int& state)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    // length now holds what the kernel actually wrote, not the size of the struct. On failure
    // state is left untouched.
    if (!acknowledgedInRecord(&info, length, acknowledged)) return false;
    state = info.tcpi_state;
    return true;
}

bool acknowledgedInRecord(const void* record, size_t length, uint64_t& acknowledged)
{
    // A kernel older than the field answers a shorter record.
    if (record == nullptr || length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(acknowledged)) return false;
    // Copied bytewise, so record needs no particular alignment.
    std::memcpy(&acknowledged, static_cast<const char*>(record) + offsetof(tcp_info, tcpi_bytes_acked), sizeof(acknowledged));
    return true;
}

}  // namespace Network
}  // namespace Public
