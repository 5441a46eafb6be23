/*
 * Converts between NetAddr and asio endpoints, either at once through two function templates or
 * with a callback and a time-out. NetAddrToEndpoint::conver makes one object per request; literal
 * addresses are answered right there, and other texts go to a DomainResolve on the worker's loop.
 * The registry holds the object while it is pending, the object holds its lookup, and the lookup
 * points back only weakly. Whether the answer or the time-out comes first, inPutAddr lets one
 * outcome through.
 */
#ifndef __QKBASE_SOCKET_NETADDRTOENDPOINT_H__
#define __QKBASE_SOCKET_NETADDRTOENDPOINT_H__

// Private: NetAddr to asio endpoints and back, synchronously and through the
// process-wide asynchronous resolution with its time-outs and cache.

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"
#include "Base/StringEx.h"
#include "Base/Timer.h"
#include "SocketClock.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"

#include <asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Public {
namespace Network {

// Fills ep from addr (may block in a host lookup). An empty text gives
// 0.0.0.0 with the port (every interface, for binding). A text that neither
// resolves nor reads as an address gives false: 0.0.0.0 in its place would
// reach this host, or bind every interface, where the caller named another.
template <typename Endpoint>
bool netAddrToEndPoint1(const NetAddr& addr, Endpoint& ep)
{
    // This call does the host lookup when nothing is cached; null leaves an IPv6 address or a text
    // without an address. asio's address_v4 takes host byte order, hence ntohl.
    const sockaddr_in* v4 = addr.getAddrV4();
    if (v4 != nullptr) {
        ep = Endpoint(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)), addr.getPort());
        return true;
    }
    std::error_code ec;
    asio::ip::address_v6 v6 = asio::ip::make_address_v6(addr.getIP(), ec);
    if (!ec) {
        ep = Endpoint(v6, addr.getPort());
        return true;
    }
    ep = Endpoint(asio::ip::address_v4::any(), addr.getPort());
    return addr.getIP().empty();
}

// Goes through a sockaddr, so addr gets its cached record at once and needs no lookup later. An
// exception on the way gives false.
template <typename Endpoint>
bool endPointToNetAddr(const Endpoint& ep, NetAddr& addr)
{
    try {
        if (ep.address().is_v4()) {
            sockaddr_in in;
            std::memset(&in, 0, sizeof(in));
            in.sin_family = AF_INET;
            in.sin_port = htons(ep.port());
            in.sin_addr.s_addr = htonl(ep.address().to_v4().to_uint());
            addr = NetAddr(in);
        } else {
            sockaddr_in6 in6;
            std::memset(&in6, 0, sizeof(in6));
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(ep.port());
            asio::ip::address_v6 v6 = ep.address().to_v6();
            asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
            std::memcpy(&in6.sin6_addr, bytes.data(), 16);
            // Without the scope id, a link-local address such as fe80::1 would not say which
            // interface it belongs to.
            in6.sin6_scope_id = v6.scope_id();
            addr = NetAddr(in6);
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The resolution cache: host:port to the last answer, kept about 5 s.
class BASE_API GlobalDomainResolve {
public:
    static GlobalDomainResolve* instance();

    bool find(const std::string& key, asio::ip::address& out);
    void store(const std::string& key, const asio::ip::address& address);
    void purge(uint64_t now, uint64_t maxAge);
    size_t size();

    // The port is part of the key, so one host asked for on ports 80 and 443 takes two entries.
    static std::string makeKey(const std::string& host, uint32_t port)
    {
        return host + ":" + std::to_string(port);
    }

private:
    struct Entry {
        asio::ip::address address;
        // The socketClock time of the last store, from which purge measures the age.
        uint64_t storedAt;
    };
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

// One asynchronous lookup on a worker's loop.
class BASE_API DomainResolve : public std::enable_shared_from_this<DomainResolve> {
public:
    typedef Public::Base::Function<void(const Public::Base::ErrorInfo&, const asio::ip::address&)> Callback;

    virtual ~DomainResolve();

    void start(const std::shared_ptr<IOWorker>& worker, const std::string& host, unsigned int port,
               const Callback& callback);

private:
    void handle_resolve(const std::error_code& error, const asio::ip::tcp::resolver::results_type& results);

    // Holds the worker's loops for as long as the resolver refers to one of them.
    std::shared_ptr<IOWorker::IOWorkerContent> content;
    std::shared_ptr<asio::ip::tcp::resolver> resolver;
    Callback callback;
    std::string host;
    uint32_t port = 0;
};

// The part of a conversion that does not depend on the endpoint type, so one registry list can
// hold and time out conversions to different endpoint types.
class BASE_API NetAddrToEndpointObj {
public:
    NetAddrToEndpointObj() : startTime(socketClock().now()) {}
    virtual ~NetAddrToEndpointObj() {}
    virtual void inPutAddr(const Public::Base::ErrorInfo&, const asio::ip::address&) {}

    // Taken when the object is made, so time spent inside start counts towards the time-out.
    uint64_t startTime;
    std::atomic<uint64_t> timeout{10000};
    // Test-and-set once: the first outcome wins.
    std::atomic<bool> done{false};
};

template <typename Endpoint>
class TmpNetAddrToEndpointObj : public NetAddrToEndpointObj,
                                public std::enable_shared_from_this<TmpNetAddrToEndpointObj<Endpoint>> {
public:
    typedef Public::Base::Function<void(const Public::Base::ErrorInfo&, const Endpoint&)> Callback;

    // strandObject is only held until the outcome; the callback is not posted to it but runs on
    // the thread that calls inPutAddr.
    void start(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<IOWorker::StrandObject>& strandObject,
               const NetAddr& addr, const Callback& cb, unsigned long timeoutMs)
    {
        if (done.load()) return;
        // Set before the paths that may answer, since inPutAddr reads these members and can run
        // before start returns.
        callback = cb;
        strand.setPtr(strandObject);
        address = addr;
        timeout.store(timeoutMs);

        std::string text = addr.getIP();
        // Replacing the name by the loopback address makes it a literal, which needs neither cache
        // nor resolver.
        if (Public::Base::StringEx::iequals(text.c_str(), text.size(), "Localhost", 9)) text = "127.0.0.1";
        if (NetAddr::addrIsV6(text)) {
            std::error_code ec;
            asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, ec);
            inPutAddr(Public::Base::ErrorInfo(), asio::ip::address(v6));
            return;
        }
        const in_addr_t value = ::inet_addr(text.c_str());
        if (value != INADDR_NONE) {
            inPutAddr(Public::Base::ErrorInfo(), asio::ip::address(asio::ip::address_v4(ntohl(value))));
            return;
        }
        std::shared_ptr<DomainResolve> resolve = std::make_shared<DomainResolve>();
        lookup = resolve;
        // A strong pointer would close a ring: this object holds lookup, and lookup holds the
        // callback.
        std::weak_ptr<TmpNetAddrToEndpointObj> weak = this->shared_from_this();
        resolve->start(worker, text, addr.getPort(),
                       DomainResolve::Callback(&TmpNetAddrToEndpointObj::inPutAddr, weak));
    }

    void inPutAddr(const Public::Base::ErrorInfo& err, const asio::ip::address& ip) override
    {
        // The loop's answer and the timer's time-out may meet here on two threads; the loser
        // returns before touching callback, which the winner is about to clear.
        if (done.exchange(true)) return;
        Endpoint ep(ip, address.getPort());
        Callback copy = callback;
        copy(err, ep);
        // Lets go of what the caller passed in now, as the finished object may stay in the
        // registry's list until the next timer pass.
        strand.setPtr(std::shared_ptr<IOWorker::StrandObject>());
        callback = Callback();
    }

private:
    Callback callback;
    std::shared_ptr<DomainResolve> lookup;
    SafeSharedPtr<IOWorker::StrandObject> strand;
    NetAddr address;
};

// The registry of pending conversions; its timer fails the late ones and
// ages the cache.
class BASE_API NetAddrToEndpoint {
public:
    static NetAddrToEndpoint* instance();

    NetAddrToEndpoint();
    virtual ~NetAddrToEndpoint();

    template <typename Endpoint>
    void conver(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<IOWorker::StrandObject>& strand,
                const NetAddr& addr, const typename TmpNetAddrToEndpointObj<Endpoint>::Callback& callback,
                unsigned long timeoutMs)
    {
        std::shared_ptr<TmpNetAddrToEndpointObj<Endpoint>> obj = std::make_shared<TmpNetAddrToEndpointObj<Endpoint>>();
        // Started before the lock is taken: a literal or a cached name calls back inside start,
        // and a callback asking for another conversion would lock the same mutex twice. An object
        // already done is listed too and goes at the next timer pass.
        obj->start(worker, strand, addr, callback, timeoutMs);
        std::lock_guard<std::mutex> guard(mutex);
        pending.push_back(obj);
    }

    void onPoolTimerProc(unsigned long);

    size_t pendingCount();

private:
    std::shared_ptr<Public::Base::Timer> timer;
    std::mutex mutex;
    // Keeps running conversions alive, as their lookups hold only weak pointers to them.
    std::list<std::shared_ptr<NetAddrToEndpointObj>> pending;
};

}  // namespace Network
}  // namespace Public

#endif
