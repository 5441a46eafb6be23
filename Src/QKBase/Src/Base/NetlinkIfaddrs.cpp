/*
 * Lists the network interfaces and their addresses by asking the kernel over a route netlink
 * socket, and exports the result under the standard getifaddrs and freeifaddrs names. getIfaddrs()
 * runs two dumps on one RouteSocket, links first and then addresses, and keeps the raw datagrams.
 * ChainBuilder then turns them into one linked list, in which address records take their flags,
 * and sometimes their name, from the link record with the same interface index. That is why the
 * links must be added before the addresses. The finished list belongs to the caller and has to be
 * freed as a whole.
 */
#include "NetlinkIfaddrs.h"

#include "Base/Defs.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Public {
namespace Base {
namespace Netlink {

namespace {

constexpr size_t FirstBufferSize = 4096;
// Shared by all calls and read once at the start of each reply, so a change takes effect from the
// next dump.
std::atomic<size_t> gFirstBufferSize{FirstBufferSize};

// One socket address of any family the kernel reports; hardware addresses
// longer than sockaddr_ll's 8 bytes run on into the rest of the storage.
union AddressSlot {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
    sockaddr_ll ll;
    sockaddr_storage storage;
};

// Counts from sll_addr to the end of the whole union, not of sockaddr_ll. With a 128-byte
// sockaddr_storage and sll_addr at offset 12 that is 116 bytes, which also fits the one-byte
// sll_halen.
constexpr size_t HardwareAddressRoom = sizeof(AddressSlot) - offsetof(sockaddr_ll, sll_addr);
constexpr size_t PlainAddressRoom = sizeof(AddressSlot) - offsetof(sockaddr, sa_data);

// A record and everything it points to, in one allocation, so freeing the
// chain frees each record once. The name and the data follow the header.
struct RecordBlock {
    // Must stay the first member: freeIfaddrs() passes the ifaddrs pointer to free(), so it has to
    // equal the address of the allocation.
    ifaddrs ifa;
    AddressSlot addr;
    AddressSlot netmask;
    AddressSlot broadaddr;
};

// Rounds n up to a multiple of to: roundUp(5, 16) is 16 and roundUp(17, 16) is 32.
size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Returns null when out of memory. The rest of the code relies on the zero fill: names are copied
// without their terminator, netmasks set only their one bits, and pointers that are not filled in
// stay null. The name is padded to the strictest alignment so that the data after it can be read
// as a struct.
RecordBlock* newRecord(size_t nameLength, size_t dataLength)
{
    size_t size = sizeof(RecordBlock) + roundUp(nameLength + 1, alignof(std::max_align_t)) + dataLength;
    RecordBlock* block = static_cast<RecordBlock*>(calloc(1, size));
    if (block == nullptr) return nullptr;
    char* tail = reinterpret_cast<char*>(block + 1);
    block->ifa.ifa_name = tail;
    if (dataLength > 0) block->ifa.ifa_data = tail + roundUp(nameLength + 1, alignof(std::max_align_t));
    return block;
}

// The datagrams of one dump reply, in the order they came.
typedef std::vector<std::vector<char>> Reply;

class RouteSocket {
public:
    RouteSocket() = default;
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;
    ~RouteSocket()
    {
        if (fd >= 0) ::close(fd);
    }

    // Meant to be called once per object. When a step after socket() fails, fd stays set and the
    // destructor closes it.
    bool open()
    {
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return false;
        sockaddr_nl local;
        memset(&local, 0, sizeof(local));
        local.nl_family = AF_NETLINK;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) return false;
        // The kernel picks the port id; it is the process id only for the
        // first such socket of the process, so replies are matched against
        // what it actually picked.
        socklen_t length = sizeof(local);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) < 0) return false;
        if (length < sizeof(local) || local.nl_family != AF_NETLINK) return false;
        portId = local.nl_pid;
        return true;
    }

    bool dump(uint16_t type, Reply& reply) { return request(type) && collect(reply); }
    uint32_t port() const { return portId; }
    // The descriptor number serves as the sequence number, so it is valid only after open() and is
    // the same for both dumps. Replies are therefore told apart by message type, and by reading
    // one dump to its end before asking for the next.
    uint32_t sequence() const { return static_cast<uint32_t>(fd); }

private:
    bool request(uint16_t type)
    {
        struct {
            nlmsghdr header;
            rtgenmsg body;
        } message;
        memset(&message, 0, sizeof(message));
        // The length covers the header and the one-byte body without trailing padding: 16 + 1 =
        // 17, although the struct itself takes 20 bytes. The send below uses this length, not
        // sizeof(message).
        message.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
        message.header.nlmsg_type = type;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = sequence();
        message.header.nlmsg_pid = 0;
        // No family filter, so a single address dump brings IPv4, IPv6 and whatever else the
        // kernel reports.
        message.body.rtgen_family = AF_UNSPEC;

        sockaddr_nl kernel;
        memset(&kernel, 0, sizeof(kernel));
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(fd, &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof(kernel));
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(message.header.nlmsg_len);
    }

    // Reads datagrams until the reply's "done"; false on an "error" reply
    // or a receive error. Each datagram is sized before it is taken, so
    // none is ever cut short.
    bool collect(Reply& reply)
    {
        // Grows by doubling and stays grown for the rest of this reply: from 4096, a pending
        // datagram of 10000 bytes takes it to 8192 and then 16384. It must not start at zero,
        // because doubling would never get it anywhere.
        size_t bufferSize = gFirstBufferSize.load();
        for (;;) {
            ssize_t pending;
            do {
                // MSG_TRUNC makes recv return the full length of the datagram even though no room
                // is given, and MSG_PEEK leaves it queued for the real read below.
                pending = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
            } while (pending < 0 && errno == EINTR);
            if (pending < 0) return false;
            while (bufferSize < static_cast<size_t>(pending)) bufferSize *= 2;

            std::vector<char> datagram(bufferSize);
            sockaddr_nl from;
            memset(&from, 0, sizeof(from));
            iovec io = {datagram.data(), datagram.size()};
            msghdr header;
            memset(&header, 0, sizeof(header));
            header.msg_name = &from;
            header.msg_namelen = sizeof(from);
            header.msg_iov = &io;
            header.msg_iovlen = 1;
            ssize_t received;
            do {
                received = ::recvmsg(fd, &header, 0);
            } while (received < 0 && errno == EINTR);
            if (received < 0) return false;
            // Only the kernel answers dumps; a cut datagram is never read.
            if (from.nl_pid != 0 || (header.msg_flags & MSG_TRUNC) != 0) continue;
            // Drops the unused end of the buffer, since walk() takes the vector's size as the
            // number of bytes to parse.
            datagram.resize(static_cast<size_t>(received));

            bool done = false;
            size_t remaining = datagram.size();
            for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(datagram.data());
                 NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
                // Messages for another port or sequence are passed over here but stay in the
                // stored datagram, so walk() has to make the same test again.
                if (message->nlmsg_pid != portId || message->nlmsg_seq != sequence()) continue;
                if (message->nlmsg_type == NLMSG_ERROR) return false;
                if (message->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
            }
            reply.push_back(std::move(datagram));
            if (done) return true;
        }
    }

    int fd = -1;
    uint32_t portId = 0;
};

// Builds the chain from the two replies; the link table is keyed by the
// whole interface index, so no index is too large for it.
class ChainBuilder {
public:
    ChainBuilder(uint32_t portId, uint32_t sequence) : portId(portId), sequence(sequence) {}
    ChainBuilder(const ChainBuilder&) = delete;
    ChainBuilder& operator=(const ChainBuilder&) = delete;
    // Frees whatever was built when a step failed part-way. After release() head is null and this
    // does nothing.
    ~ChainBuilder() { freeIfaddrs(head); }

    bool addLinks(const Reply& reply) { return walk(reply, RTM_NEWLINK); }
    bool addAddresses(const Reply& reply) { return walk(reply, RTM_NEWADDR); }

    // Hands the chain to the caller, who must free it. The links table still points into it, so
    // nothing may be added afterwards.
    ifaddrs* release()
    {
        ifaddrs* chain = head;
        head = nullptr;
        tail = nullptr;
        return chain;
    }

private:
    // Visits the messages of one type in the order they arrived. It returns false only when a
    // record could not be allocated; messages too short for their fixed header are skipped and
    // count as success.
    bool walk(const Reply& reply, uint16_t wanted)
    {
        for (const std::vector<char>& datagram : reply) {
            size_t remaining = datagram.size();
            for (const nlmsghdr* message = reinterpret_cast<const nlmsghdr*>(datagram.data());
                 NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
                if (message->nlmsg_pid != portId || message->nlmsg_seq != sequence) continue;
                if (message->nlmsg_type != wanted) continue;
                bool ok = wanted == RTM_NEWLINK ? addLink(message) : addAddress(message);
                if (!ok) return false;
            }
        }
        return true;
    }

    // Keeps arrival order, so the link records come first in the list and the address records
    // follow.
    void append(ifaddrs* record)
    {
        if (tail == nullptr)
            head = record;
        else
            tail->ifa_next = record;
        tail = record;
    }

    // The caller must have checked length against HardwareAddressRoom, as nothing is checked here.
    // Addresses longer than 8 bytes, such as the 20 bytes of InfiniBand, run past sll_addr into
    // the rest of the slot.
    static void setHardwareAddress(AddressSlot& slot, int index, unsigned short type, const void* bytes,
                                   size_t length)
    {
        slot.ll.sll_family = AF_PACKET;
        slot.ll.sll_ifindex = index;
        slot.ll.sll_hatype = type;
        slot.ll.sll_halen = static_cast<unsigned char>(length);
        memcpy(slot.ll.sll_addr, bytes, length);
    }

    // False (nothing is stored) when the message is malformed or the
    // address does not fit.
    static bool setAddress(AddressSlot& slot, int family, int index, const void* bytes, size_t length)
    {
        switch (family) {
        case AF_INET:
            // Only a payload that is too short is refused; the copy takes exactly the size of the
            // address, so extra bytes are ignored.
            if (length < sizeof(in_addr)) return false;
            slot.in.sin_family = AF_INET;
            memcpy(&slot.in.sin_addr, bytes, sizeof(in_addr));
            return true;
        case AF_INET6:
            if (length < sizeof(in6_addr)) return false;
            slot.in6.sin6_family = AF_INET6;
            memcpy(&slot.in6.sin6_addr, bytes, sizeof(in6_addr));
            // A link-scope address means nothing without its interface.
            if (IN6_IS_ADDR_LINKLOCAL(&slot.in6.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&slot.in6.sin6_addr))
                slot.in6.sin6_scope_id = static_cast<uint32_t>(index);
            return true;
        case AF_PACKET:
            if (length > HardwareAddressRoom) return false;
            setHardwareAddress(slot, index, 0, bytes, length);
            return true;
        // For other families the raw bytes go straight after the family field, with no further
        // structure.
        default:
            if (length > PlainAddressRoom) return false;
            slot.sa.sa_family = static_cast<sa_family_t>(family);
            memcpy(slot.sa.sa_data, bytes, length);
            return true;
        }
    }

    // Expects a zeroed slot and a family of AF_INET or AF_INET6, as anything but AF_INET is
    // treated as IPv6. An IPv4 prefix of 20 sets two full bytes, then 0xff << 4 cut to a byte
    // gives 0xf0: 255.255.240.0.
    static void setNetmask(AddressSlot& slot, int family, unsigned prefix)
    {
        unsigned char* bytes;
        unsigned width;
        if (family == AF_INET) {
            slot.in.sin_family = AF_INET;
            bytes = reinterpret_cast<unsigned char*>(&slot.in.sin_addr);
            width = 32;
        } else {
            slot.in6.sin6_family = AF_INET6;
            bytes = reinterpret_cast<unsigned char*>(&slot.in6.sin6_addr);
            width = 128;
        }
        // Keeps the writes inside the address. At the full width, 32 or 128, there is no partial
        // byte, so nothing is written past the end.
        if (prefix > width) prefix = width;
        for (unsigned i = 0; i < prefix / 8; ++i) bytes[i] = 0xff;
        if (prefix % 8 != 0) bytes[prefix / 8] = static_cast<unsigned char>(0xff << (8 - prefix % 8));
    }

    bool addLink(const nlmsghdr* message)
    {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return true;
        const ifinfomsg* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));

        // The attributes are walked twice: first to measure the name and statistics, because the
        // record is a single allocation of fixed size, then to copy them in.
        size_t nameLength = 0;
        size_t dataLength = 0;
        int length = static_cast<int>(IFLA_PAYLOAD(message));
        for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFLA_IFNAME)
                nameLength = strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
            else if (a->rta_type == IFLA_STATS)
                dataLength = RTA_PAYLOAD(a);
        }

        RecordBlock* block = newRecord(nameLength, dataLength);
        if (block == nullptr) return false;
        ifaddrs* record = &block->ifa;
        record->ifa_flags = info->ifi_flags;

        // RTA_NEXT used up length in the first walk, so it is computed afresh.
        length = static_cast<int>(IFLA_PAYLOAD(message));
        for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            size_t payload = RTA_PAYLOAD(a);
            switch (a->rta_type) {
            case IFLA_IFNAME:
                memcpy(record->ifa_name, RTA_DATA(a), nameLength);
                break;
            case IFLA_ADDRESS:
                // A hardware address that does not fit is left out and its pointer stays null; the
                // interface itself is still listed.
                if (payload <= HardwareAddressRoom) {
                    setHardwareAddress(block->addr, info->ifi_index, info->ifi_type, RTA_DATA(a), payload);
                    record->ifa_addr = &block->addr.sa;
                }
                break;
            case IFLA_BROADCAST:
                if (payload <= HardwareAddressRoom) {
                    setHardwareAddress(block->broadaddr, info->ifi_index, info->ifi_type, RTA_DATA(a), payload);
                    record->ifa_broadaddr = &block->broadaddr.sa;
                }
                break;
            case IFLA_STATS:
                memcpy(record->ifa_data, RTA_DATA(a), dataLength);
                break;
            default:
                break;
            }
        }
        append(record);
        // Lets addAddress() find this interface by index. Should an index come twice, both records
        // stay in the chain and addresses use the later one.
        links[info->ifi_index] = record;
        return true;
    }

    bool addAddress(const nlmsghdr* message)
    {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return true;
        const ifaddrmsg* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
        int index = static_cast<int>(info->ifa_index);

        // The label is looked for before anything is built, because its length decides the size of
        // the record.
        std::unordered_map<int, ifaddrs*>::const_iterator link = links.find(index);
        const rtattr* label = nullptr;
        int length = static_cast<int>(IFA_PAYLOAD(message));
        for (const rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            if (a->rta_type == IFA_LABEL) label = a;
        }
        // An interface that appeared after the link dump has no record
        // to name its addresses or give their flags: they are left out.
        if (link == links.end()) return true;

        size_t labelLength = 0;
        if (label != nullptr) labelLength = strnlen(static_cast<const char*>(RTA_DATA(label)), RTA_PAYLOAD(label));
        RecordBlock* block = newRecord(labelLength, 0);
        if (block == nullptr) return false;
        ifaddrs* record = &block->ifa;
        // Without a label the name pointer is borrowed from the link's record and not copied. The
        // two records share that memory, so a record must not be freed on its own while others are
        // still in use.
        if (label != nullptr)
            memcpy(record->ifa_name, RTA_DATA(label), labelLength);
        else
            record->ifa_name = link->second->ifa_name;
        // The interface's flags only: the address flags (IFA_F_*) are a
        // different set and must not be mixed into them.
        record->ifa_flags = link->second->ifa_flags;

        length = static_cast<int>(IFA_PAYLOAD(message));
        for (const rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            const void* data = RTA_DATA(a);
            size_t payload = RTA_PAYLOAD(a);
            switch (a->rta_type) {
            case IFA_ADDRESS:
                // The peer of a point-to-point link when the local
                // address came first.
                if (record->ifa_addr == nullptr) {
                    if (setAddress(block->addr, info->ifa_family, index, data, payload))
                        record->ifa_addr = &block->addr.sa;
                } else if (setAddress(block->broadaddr, info->ifa_family, index, data, payload)) {
                    record->ifa_broadaddr = &block->broadaddr.sa;
                }
                break;
            case IFA_LOCAL:
                if (record->ifa_addr != nullptr) {
                    block->broadaddr = block->addr;
                    record->ifa_broadaddr = &block->broadaddr.sa;
                }
                memset(&block->addr, 0, sizeof(block->addr));
                record->ifa_addr = nullptr;
                if (setAddress(block->addr, info->ifa_family, index, data, payload))
                    record->ifa_addr = &block->addr.sa;
                break;
            case IFA_BROADCAST:
                // Replaces the copy that IFA_LOCAL may have put here. On an ordinary network
                // IFA_ADDRESS and IFA_LOCAL are both the interface's own address, and this puts
                // the real broadcast address in its place.
                memset(&block->broadaddr, 0, sizeof(block->broadaddr));
                record->ifa_broadaddr = nullptr;
                if (setAddress(block->broadaddr, info->ifa_family, index, data, payload))
                    record->ifa_broadaddr = &block->broadaddr.sa;
                break;
            default:
                break;
            }
        }
        // A prefix length is turned into a mask for IPv4 and IPv6 only; other records, and those
        // without an address, keep a null ifa_netmask.
        if (record->ifa_addr != nullptr &&
            (record->ifa_addr->sa_family == AF_INET || record->ifa_addr->sa_family == AF_INET6)) {
            setNetmask(block->netmask, record->ifa_addr->sa_family, info->ifa_prefixlen);
            record->ifa_netmask = &block->netmask.sa;
        }
        append(record);
        return true;
    }

    uint32_t portId;
    uint32_t sequence;
    ifaddrs* head = nullptr;
    ifaddrs* tail = nullptr;
    std::unordered_map<int, ifaddrs*> links;
};

}  // namespace

// Zero restores the default, which also keeps the doubling in collect() from starting at zero.
void setFirstBufferSize(size_t bytes) { gFirstBufferSize.store(bytes != 0 ? bytes : FirstBufferSize); }

// Returns 0 with the list in *out, or -1. *out is cleared before any work, so a caller sees null
// after every failure past the argument check.
int getIfaddrs(ifaddrs** out)
{
    if (out == nullptr) return -1;
    *out = nullptr;

    RouteSocket route;
    if (!route.open()) return -1;
    Reply links;
    Reply addresses;
    if (!route.dump(RTM_GETLINK, links)) return -1;
    // The link dump has been read up to its "done" by now, so none of its messages are left on the
    // socket to mix with this reply.
    if (!route.dump(RTM_GETADDR, addresses)) return -1;

    ChainBuilder chain(route.port(), route.sequence());
    if (!chain.addLinks(links) || !chain.addAddresses(addresses)) return -1;
    *out = chain.release();
    return 0;
}

// Takes the head of a whole list; null is accepted and does nothing. The next pointer is read
// first because it lies inside the block being freed.
void freeIfaddrs(ifaddrs* list)
{
    while (list != nullptr) {
        ifaddrs* next = list->ifa_next;
        free(list);
        list = next;
    }
}

}  // namespace Netlink
}  // namespace Base
}  // namespace Public

// The standard names, so programs linked with the library enumerate
// through it.
extern "C" BASE_API int getifaddrs(struct ifaddrs** out) noexcept
{
    return Public::Base::Netlink::getIfaddrs(out);
}

// Has to be exported together with getifaddrs above: it frees each record with one free() and
// relies on the single-allocation layout made by newRecord().
extern "C" BASE_API void freeifaddrs(struct ifaddrs* list) noexcept
{
    Public::Base::Netlink::freeIfaddrs(list);
}
