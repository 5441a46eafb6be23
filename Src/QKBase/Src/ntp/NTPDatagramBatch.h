#ifndef __QKBASE_NTP_NTPDATAGRAMBATCH_H__
#define __QKBASE_NTP_NTPDATAGRAMBATCH_H__

// Private: the requests queued on the server's descriptor, read in one
// system call, and their replies, sent in one. A call per datagram each way
// costs more than answering it.

#include "NTP/NTPPacket.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace Public {
namespace NTP {

class NTPDatagramBatch {
public:
    // At most this many datagrams are read, and replies queued, per batch.
    static const int Capacity = 64;

    NTPDatagramBatch();
    NTPDatagramBatch(const NTPDatagramBatch&) = delete;
    NTPDatagramBatch& operator=(const NTPDatagramBatch&) = delete;

    // Reads the datagrams already queued on fd, without waiting, at most as
    // many as there is room left for them and for their replies; the count
    // read (0 when none, or on a failure).
    int receive(int fd);
    int received() const { return receivedCount; }
    // Datagram i of those read: its bytes, its length (a datagram longer
    // than Room reads as Room bytes), its sender.
    const uint8_t* data(int i) const { return incoming[i].data; }
    size_t length(int i) const { return incomingHeaders[i].msg_len; }
    const sockaddr* sender(int i) const { return reinterpret_cast<const sockaddr*>(&incoming[i].sender); }
    socklen_t senderLength(int i) const { return incomingHeaders[i].msg_hdr.msg_namelen; }

    // Queues a reply to the address; false when the batch is full or the
    // address does not fit.
    bool addReply(const NTPPacket& reply, const sockaddr* to, socklen_t toLength);
    // Sends the queued replies, in order, and empties the batch. A reply
    // the system refuses is skipped; a full send buffer is waited for at
    // most waitMs each time, after which the rest is dropped.
    void sendReplies(int fd, uint32_t waitMs);

private:
    // Bigger than a request, so a longer datagram never reads as one.
    static const size_t Room = 64;

    struct Incoming {
        uint8_t data[Room];
        sockaddr_storage sender;
    };
    struct Outgoing {
        uint8_t data[NTPPacket::Size];
        sockaddr_storage to;
    };

    Incoming incoming[Capacity];
    iovec incomingParts[Capacity];
    mmsghdr incomingHeaders[Capacity];
    int receivedCount = 0;

    Outgoing outgoing[Capacity];
    iovec outgoingParts[Capacity];
    mmsghdr outgoingHeaders[Capacity];
    int queuedCount = 0;
};

}  // namespace NTP
}  // namespace Public

#endif
