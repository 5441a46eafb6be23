/*
 * Moves datagrams in bulk through arrays of message headers that the constructor ties to their
 * buffers. A caller reads with receive, queues answers with addReply and sends them with
 * sendReplies. The received count is never reset, so one object serves a single round, while the
 * reply count returns to zero after each send.
 */
#include "NTPDatagramBatch.h"

#include "Socket/SocketNative.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Public {
namespace NTP {

// The headers point into this object's own arrays, so a copy's headers would still use the first
// object's buffers.
NTPDatagramBatch::NTPDatagramBatch()
{
    std::memset(incomingHeaders, 0, sizeof(incomingHeaders));
    std::memset(outgoingHeaders, 0, sizeof(outgoingHeaders));
    for (int i = 0; i < Capacity; ++i) {
        incomingParts[i] = iovec{incoming[i].data, Room};
        incomingHeaders[i].msg_hdr.msg_iov = &incomingParts[i];
        incomingHeaders[i].msg_hdr.msg_iovlen = 1;
        outgoingParts[i] = iovec{outgoing[i].data, NTPPacket::Size};
        outgoingHeaders[i].msg_hdr.msg_name = &outgoing[i].to;
        outgoingHeaders[i].msg_hdr.msg_iov = &outgoingParts[i];
        outgoingHeaders[i].msg_hdr.msg_iovlen = 1;
    }
}

int NTPDatagramBatch::receive(int fd)
{
    // No more than the replies that still fit: a request read without room
    // for its answer would go unanswered, while one left on the socket is
    // read, in its turn, by the next receive.
    const int room = std::min(Capacity - receivedCount, Capacity - queuedCount);
    if (fd <= 0 || room <= 0) return 0;
    for (int i = receivedCount; i < receivedCount + room; ++i) {
        // The kernel overwrites the name length with the sender's real size, so the full room is
        // given again before each read.
        incomingHeaders[i].msg_hdr.msg_name = &incoming[i].sender;
        incomingHeaders[i].msg_hdr.msg_namelen = sizeof(incoming[i].sender);
        incomingHeaders[i].msg_hdr.msg_flags = 0;
        incomingHeaders[i].msg_len = 0;
    }
    int got = 0;
    do {
        got = ::recvmmsg(fd, incomingHeaders + receivedCount, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return 0;
    receivedCount += got;
    return got;
}

bool NTPDatagramBatch::addReply(const NTPPacket& reply, const sockaddr* to, socklen_t toLength)
{
    if (queuedCount >= Capacity || to == nullptr || toLength == 0 || toLength > sizeof(sockaddr_storage))
        return false;
    Outgoing& slot = outgoing[queuedCount];
    std::memcpy(slot.data, reply.bytes(), NTPPacket::Size);
    std::memcpy(&slot.to, to, toLength);
    outgoingHeaders[queuedCount].msg_hdr.msg_namelen = toLength;
    ++queuedCount;
    return true;
}

void NTPDatagramBatch::sendReplies(int fd, uint32_t waitMs)
{
    int next = 0;
    while (fd > 0 && next < queuedCount) {
        const int sent = ::sendmmsg(fd, outgoingHeaders + next, static_cast<unsigned>(queuedCount - next),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            next += sent;
        } else if (sent == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (waitFor(fd, POLLOUT, waitMs) != 1) break;
        } else if (errno != EINTR) {
            ++next;  // this destination is refused; the others still get theirs
        }
    }
    // Replies left over after a break are dropped here too.
    queuedCount = 0;
}

}  // namespace NTP
}  // namespace Public
