/*
 * Holds an IP or host text with a port and turns it into sockaddr records on demand. Setting a
 * text only stores it; the first call that needs a record runs converAddr, which may block in a
 * host lookup, and caches one IPv4 or IPv6 record. Setting a sockaddr keeps the record at once and
 * derives the text from it. Raw pointers returned by the getters point into the cached record, so
 * they last until the address is set again, assigned to or destroyed. Comparison, validity and
 * printing use the text and port and never resolve.
 */
#include "Socket/NetAddr.h"

#include "Base/Host.h"
#include "Base/ObjCounter.h"
#include "Base/SafeSharedPtr.h"
#include "Base/StringEx.h"
#include "Base/Value.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Public {
namespace Network {

using Public::Base::StringEx;
using Public::Base::Value;

// At most one of v4 and v6 is set: setAddr resets both first, publishing needs both empty, and a
// copy takes over the other's state. The records hold their port in network byte order, while port
// here is in host order.
struct NetAddr::NetAddrInternal {
    std::string ip;
    uint32_t port = 0;
    SafeSharedPtr<sockaddr_in> v4;
    SafeSharedPtr<sockaddr_in6> v6;
    // Makes "nothing cached yet, so keep this one" one step: when several
    // readers work the address out at once, the first result stays and the
    // later ones are dropped, so a pointer handed out is never freed while
    // the address is only being read.
    std::mutex publishing;
    Public::Base::ObjCounter counter{__FILE__, __LINE__};

    // Replaces both records, so pointers the target handed out before an assignment end here. The
    // mutex is not copied; each object keeps its own.
    void copyFrom(const NetAddrInternal& other)
    {
        ip = other.ip;
        port = other.port;
        // Copies of the cached records: later changes of either never show
        // in the other.
        std::shared_ptr<sockaddr_in> a = other.v4.getPtr();
        std::shared_ptr<sockaddr_in6> b = other.v6.getPtr();
        v4.setPtr(a ? std::make_shared<sockaddr_in>(*a) : std::shared_ptr<sockaddr_in>());
        v6.setPtr(b ? std::make_shared<sockaddr_in6>(*b) : std::shared_ptr<sockaddr_in6>());
        counter = other.counter;
    }

    // The address comes in network order, as inet_addr and the lookup give it; only the port is
    // converted, so 80 becomes the bytes 0x00 0x50.
    static std::shared_ptr<sockaddr_in> makeV4(in_addr address, uint32_t port)
    {
        std::shared_ptr<sockaddr_in> out = std::make_shared<sockaddr_in>();
        std::memset(out.get(), 0, sizeof(sockaddr_in));
        out->sin_family = AF_INET;
        out->sin_addr = address;
        out->sin_port = htons(static_cast<uint16_t>(port));
        return out;
    }

    static std::shared_ptr<sockaddr_in6> makeV6(const in6_addr& address, uint32_t port)
    {
        std::shared_ptr<sockaddr_in6> out = std::make_shared<sockaddr_in6>();
        std::memset(out.get(), 0, sizeof(sockaddr_in6));
        out->sin6_family = AF_INET6;
        out->sin6_addr = address;
        out->sin6_port = htons(static_cast<uint16_t>(port));
        return out;
    }

    // The first IPv4 address of a blocking host lookup (thread-safe).
    static bool lookupV4(const std::string& host, in_addr& out)
    {
        // Only IPv4 is asked for, so a literal such as ::1 fails here and is read afterwards by
        // converAddr. Naming one socket type keeps an address from being listed once per protocol.
        addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* answers = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &answers) != 0 || answers == nullptr) return false;
        bool found = false;
        for (addrinfo* at = answers; at != nullptr; at = at->ai_next) {
            if (at->ai_family == AF_INET && at->ai_addr != nullptr) {
                // Copied out, because freeaddrinfo frees the list this address lies in.
                out = reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr;
                found = true;
                break;
            }
        }
        ::freeaddrinfo(answers);
        return found;
    }

    // Asked without the lock as a quick way out, and again under publishing, where the answer
    // decides.
    bool cached() const { return v4.getPtr() || v6.getPtr(); }

    // Keeps a worked-out result unless another reader cached one first.
    void publishV4(const std::shared_ptr<sockaddr_in>& made)
    {
        std::lock_guard<std::mutex> guard(publishing);
        if (!cached()) v4.setPtr(made);
    }

    void publishV6(const std::shared_ptr<sockaddr_in6>& made)
    {
        std::lock_guard<std::mutex> guard(publishing);
        if (!cached()) v6.setPtr(made);
    }

    // The lookup runs outside the lock: readers of an address that resolves
    // slowly do not queue behind each other.
    void converAddr()
    {
        // A failed conversion caches nothing, so the next getter call tries again, lookup
        // included.
        if (cached()) return;
        if (ip.empty()) return;
        const std::string text = ip;
        const in_addr_t value = ::inet_addr(text.c_str());
        if (value != INADDR_NONE) {
            in_addr address;
            address.s_addr = value;
            publishV4(makeV4(address, port));
            return;
        }
        in_addr looked;
        if (lookupV4(text, looked)) {
            publishV4(makeV4(looked, port));
            return;
        }
        in6_addr address6;
        if (::inet_pton(AF_INET6, text.c_str(), &address6) == 1) {
            publishV6(makeV6(address6, port));
            return;
        }
        in_addr aton;
        if (::inet_aton(text.c_str(), &aton) != 0) {
            in6_addr mapped;
            std::memset(&mapped, 0, sizeof(mapped));
            mapped.s6_addr[10] = 0xFF;
            mapped.s6_addr[11] = 0xFF;
            std::memcpy(&mapped.s6_addr[12], &aton.s_addr, 4);
            publishV6(makeV6(mapped, port));
        }
    }
};

NetAddr::NetAddr() : internal(new NetAddrInternal) {}

NetAddr::NetAddr(unsigned short port) : internal(new NetAddrInternal)
{
    internal->port = port;
}

NetAddr::NetAddr(const std::string& addr, int port) : internal(new NetAddrInternal)
{
    // Only the low 16 bits of the port count: 65616 becomes 80.
    setAddr(addr, static_cast<unsigned short>(port & 0xFFFF));
}

NetAddr::NetAddr(const std::string& addr) : internal(new NetAddrInternal)
{
    std::vector<std::string> pieces = StringEx::split(addr, ":");
    if (pieces.empty()) return;
    unsigned short port = 0;
    if (pieces.size() > 1) port = static_cast<unsigned short>(Value(pieces[1]).toUint32() & 0xFFFF);
    setAddr(pieces[0], port);
}

NetAddr::NetAddr(const NetAddr& other) : internal(new NetAddrInternal)
{
    internal->copyFrom(*other.internal);
}

NetAddr::NetAddr(const sockaddr_in& addr) : internal(new NetAddrInternal)
{
    setAddr(addr);
}

NetAddr::NetAddr(const sockaddr_in6& addr) : internal(new NetAddrInternal)
{
    setAddr(addr);
}

NetAddr::NetAddr(const sockaddr& addr) : internal(new NetAddrInternal)
{
    setAddr(addr);
}

NetAddr::~NetAddr()
{
    delete internal;
}

NetAddr& NetAddr::operator=(const NetAddr& other)
{
    if (this != &other) internal->copyFrom(*other.internal);
    return *this;
}

NetAddr& NetAddr::operator=(const sockaddr_in& addr)
{
    setAddr(addr);
    return *this;
}

NetAddr& NetAddr::operator=(const sockaddr_in6& addr)
{
    setAddr(addr);
    return *this;
}

// setAddr runs this first, as a leftover record would make converAddr return early with the old
// address.
void NetAddr::reset()
{
    internal->ip.clear();
    internal->port = 0;
    internal->v4.setPtr(std::shared_ptr<sockaddr_in>());
    internal->v6.setPtr(std::shared_ptr<sockaddr_in6>());
}

// Nothing is parsed or looked up here, so the 0 returned does not tell whether the text can be
// resolved.
int NetAddr::setAddr(const std::string& addr, unsigned short port)
{
    reset();
    internal->ip = addr;
    internal->port = port;
    return 0;
}

int NetAddr::setAddr(const sockaddr_in& addr)
{
    reset();
    internal->v4.setPtr(std::make_shared<sockaddr_in>(addr));
    char text[64];
    std::memset(text, 0, sizeof(text));
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text) - 1) != nullptr) internal->ip = text;
    internal->port = ntohs(addr.sin_port);
    return 0;
}

int NetAddr::setAddr(const sockaddr_in6& addr)
{
    reset();
    // The record keeps the scope id, which the text made by inet_ntop does not show.
    internal->v6.setPtr(std::make_shared<sockaddr_in6>(addr));
    char text[64];
    std::memset(text, 0, sizeof(text));
    if (::inet_ntop(AF_INET6, &addr.sin6_addr, text, sizeof(text) - 1) != nullptr) internal->ip = text;
    internal->port = ntohs(addr.sin6_port);
    return 0;
}

int NetAddr::setAddr(const sockaddr& addr)
{
    // A family other than AF_INET6 is read as IPv4. For IPv6 the reference must lead to a full
    // sockaddr_in6, as the cast reads past the end of a plain sockaddr.
    if (addr.sa_family == AF_INET6) return setAddr(reinterpret_cast<const sockaddr_in6&>(addr));
    return setAddr(reinterpret_cast<const sockaddr_in&>(addr));
}

int NetAddr::setPort(unsigned short port)
{
    // A cached record carries the port too and has to follow; if there is none yet, converAddr
    // takes this port when it builds one.
    internal->port = port;
    // In place: the pointers handed out stay valid.
    std::shared_ptr<sockaddr_in> a = internal->v4.getPtr();
    if (a) {
        a->sin_port = htons(port);
        return 0;
    }
    std::shared_ptr<sockaddr_in6> b = internal->v6.getPtr();
    if (b) b->sin6_port = htons(port);
    return 0;
}

std::string NetAddr::getIP() const
{
    return internal->ip;
}

unsigned short NetAddr::getPort() const
{
    return static_cast<unsigned short>(internal->port);
}

bool NetAddr::isValid() const
{
    // A text that does not resolve still counts as valid, while port 0 does not.
    return !internal->ip.empty() && internal->port != 0;
}

InetType NetAddr::getNetType() const
{
    // Judged by the text alone, without a lookup, so a host name counts as IPv4.
    return addrIsV6(internal->ip) ? INET_IPV6 : INET_IPV4;
}

const sockaddr* NetAddr::getAddr() const
{
    // The result is null when the text cannot be converted. The local shared pointer may go,
    // because internal still holds the record.
    internal->converAddr();
    std::shared_ptr<sockaddr_in> a = internal->v4.getPtr();
    if (a) return reinterpret_cast<const sockaddr*>(a.get());
    std::shared_ptr<sockaddr_in6> b = internal->v6.getPtr();
    return reinterpret_cast<const sockaddr*>(b.get());
}

const sockaddr_in* NetAddr::getAddrV4() const
{
    internal->converAddr();
    return internal->v4.getPtr().get();
}

const sockaddr_in6* NetAddr::getAddrV6() const
{
    internal->converAddr();
    return internal->v6.getPtr().get();
}

uint32_t NetAddr::getAddrLen() const
{
    internal->converAddr();
    // The sizes of sockaddr_in6 and sockaddr_in; with no record at all the answer is 16.
    return internal->v6.getPtr() ? 28 : 16;
}

std::string NetAddr::toString() const
{
    if (internal->port == 0) return internal->ip;
    return internal->ip + ":" + std::to_string(internal->port);
}

bool NetAddr::operator==(const NetAddr& other) const
{
    return internal->ip == other.internal->ip && internal->port == other.internal->port;
}

bool NetAddr::operator<(const NetAddr& other) const
{
    return StringEx::strcasecmp(toString(), other.toString()) < 0;
}

bool NetAddr::addrIsV6(const std::string& text)
{
    in6_addr address;
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

uint32_t NetAddr::ipAddrVal(const std::string& text)
{
    if (text.empty() || addrIsV6(text)) return 0;
    std::vector<std::string> pieces = StringEx::split(text, ".");
    while (pieces.size() < 4) pieces.push_back("0");
    uint32_t value = 0;
    for (const std::string& piece : pieces) {
        const long part = std::strtol(piece.c_str(), nullptr, 10);
        // A part keeps its low 8 bits, so 256 counts as 0; with more than four parts the first
        // ones are shifted out.
        value = (value << 8) + static_cast<uint8_t>(part & 0xFF);
    }
    return value;
}

int NetAddr::ipAddrType(const std::string& text)
{
    const uint32_t value = ipAddrVal(text);
    if (value == 0) return 0;
    const uint32_t top = value >> 24;
    if (top <= 127) return 1;
    if (top <= 191) return 2;
    if (top <= 223) return 3;
    if (top <= 239) return 4;
    return 5;
}

// Finds the local end of an existing TCP connection to remote. It may block in remote's lookup; an
// empty address, for which isValid is false, means that remote has no IPv4 address or that no such
// connection is listed.
NetAddr NetAddr::getLocalConnectAddr(const NetAddr& remote)
{
    const sockaddr_in* target = remote.getAddrV4();
    if (target == nullptr) return NetAddr();
    const uint32_t ip = target->sin_addr.s_addr;
    const uint32_t port = remote.getPort();
    std::vector<Public::Base::ConnectInfo> infos = Public::Base::Host::getConnectInfos(Public::Base::SocketType_Tcp);
    for (const Public::Base::ConnectInfo& info : infos) {
        // The IP is compared in network byte order and the port in host order, which is why
        // localIp is stored below unchanged but localPort goes through htons.
        if (info.remoteIp == ip && info.remotePort == port) {
            sockaddr_in local;
            std::memset(&local, 0, sizeof(local));
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = info.localIp;
            local.sin_port = htons(static_cast<uint16_t>(info.localPort));
            return NetAddr(local);
        }
    }
    return NetAddr();
}

}  // namespace Network
}  // namespace Public
