/*
 * Resolves host names on a worker's loop and limits how long answers and requests live. A lookup
 * first asks a process-wide cache, then asio's resolver, and stores a good answer before passing
 * it on. A periodic timer drops old cache entries and fails conversions that have run out of time.
 * One replaceable clock stamps both, so ages and time-outs share a scale. Callbacks run directly
 * on the thread that brings the outcome: the caller's, the loop's or the timer's.
 */
#include "NetAddrToEndpoint.h"

#include "SocketSeam.h"

#include <vector>

namespace Public {
namespace Network {

using Public::Base::ErrorInfo;
using Public::Base::Error_Code_Fail;
using Public::Base::Timer;

namespace {

const uint64_t CacheMilliseconds = 5000;

}  // namespace

Public::Base::ReplaceableClock& socketClock()
{
    static Public::Base::ReplaceableClock clock;
    return clock;
}

GlobalDomainResolve* GlobalDomainResolve::instance()
{
    static GlobalDomainResolve cache;
    return &cache;
}

// Age is not checked here: an entry is served until the timer's purge removes it.
bool GlobalDomainResolve::find(const std::string& key, asio::ip::address& out)
{
    std::lock_guard<std::mutex> guard(mutex);
    std::map<std::string, Entry>::iterator it = entries.find(key);
    if (it == entries.end()) return false;
    out = it->second.address;
    return true;
}

void GlobalDomainResolve::store(const std::string& key, const asio::ip::address& address)
{
    const uint64_t now = socketClock().now();
    std::lock_guard<std::mutex> guard(mutex);
    // A new answer for a known key replaces the old one and starts its age anew.
    Entry& entry = entries[key];
    entry.address = address;
    entry.storedAt = now;
}

void GlobalDomainResolve::purge(uint64_t now, uint64_t maxAge)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (std::map<std::string, Entry>::iterator it = entries.begin(); it != entries.end();) {
        // The first test keeps the unsigned subtraction from wrapping when an entry was stamped
        // after now was read. With a maxAge of 5000, an entry stored at 1000 stays at 6000 and
        // goes at 6001.
        if (now > it->second.storedAt && now - it->second.storedAt > maxAge) {
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

size_t GlobalDomainResolve::size()
{
    std::lock_guard<std::mutex> guard(mutex);
    return entries.size();
}

DomainResolve::~DomainResolve()
{
    // The resolver goes before the loop reference it was built on.
    resolver.reset();
}

void DomainResolve::start(const std::shared_ptr<IOWorker>& worker, const std::string& hostName, unsigned int hostPort,
                          const Callback& cb)
{
    host = hostName;
    port = hostPort;
    callback = cb;
    if (worker) content = worker->getIOContext();
    // Without a loop no answer comes; the requester's time-out reports it.
    if (!content) return;

    asio::ip::address cached;
    // A hit calls back on the caller's thread before start returns, so the caller must hold no
    // lock that the callback takes.
    if (GlobalDomainResolve::instance()->find(GlobalDomainResolve::makeKey(host, port), cached)) {
        Callback copy = callback;
        copy(ErrorInfo(), cached);
        return;
    }
    try {
        resolver = std::make_shared<asio::ip::tcp::resolver>(*content->getIOContext());
        // The handler's reference keeps this object, and with it the resolver and content, alive
        // until the answer comes.
        std::shared_ptr<DomainResolve> self = shared_from_this();
        // The query's usual flags: only families configured on the host.
        resolver->async_resolve(host, std::to_string(port), asio::ip::resolver_base::address_configured,
                                [self](const std::error_code& error, asio::ip::tcp::resolver::results_type results) {
                                    self->handle_resolve(error, results);
                                });
    } catch (const std::exception&) {
        // A query that could not be started is reported like a failed one, so the requester need
        // not wait for its time-out.
        Callback copy = callback;
        copy(ErrorInfo(Error_Code_Fail), asio::ip::address(asio::ip::address_v4::any()));
    }
}

void DomainResolve::handle_resolve(const std::error_code& error, const asio::ip::tcp::resolver::results_type& results)
{
    Callback copy = callback;
    if (error) {
        copy(ErrorInfo(Error_Code_Fail), asio::ip::address(asio::ip::address_v4::any()));
        return;
    }
    bool haveV4 = false, haveV6 = false;
    asio::ip::address lastV4, lastV6;
    for (const asio::ip::tcp::resolver::results_type::value_type& entry : results) {
        const asio::ip::address address = entry.endpoint().address();
        if (address.is_v4()) {
            lastV4 = address;
            haveV4 = true;
        } else if (address.is_v6()) {
            lastV6 = address;
            haveV6 = true;
        }
    }
    if (!haveV4 && !haveV6) {
        copy(ErrorInfo(Error_Code_Fail), asio::ip::address(asio::ip::address_v4::any()));
        return;
    }
    const asio::ip::address chosen = haveV4 ? lastV4 : lastV6;
    GlobalDomainResolve::instance()->store(GlobalDomainResolve::makeKey(host, port), chosen);
    copy(ErrorInfo(), chosen);
}

NetAddrToEndpoint* NetAddrToEndpoint::instance()
{
    static NetAddrToEndpoint registry;
    return &registry;
}

NetAddrToEndpoint::NetAddrToEndpoint()
{
    // The cache is made first, so it outlives the registry's timer.
    GlobalDomainResolve::instance();
    timer = std::make_shared<Timer>("NetAddrToEndpoint");
    timer->start(Timer::Proc(&NetAddrToEndpoint::onPoolTimerProc, this), 0, 1000, 0);
}

NetAddrToEndpoint::~NetAddrToEndpoint()
{
    // Waits before taking the mutex, which a running onPoolTimerProc needs in order to finish; the
    // other way round the two could block each other for ever. Conversions still pending are
    // dropped without a call to inPutAddr.
    timer->stopAndWait();
    timer.reset();
    std::lock_guard<std::mutex> guard(mutex);
    pending.clear();
}

void NetAddrToEndpoint::onPoolTimerProc(unsigned long)
{
    const uint64_t now = socketClock().now();
    GlobalDomainResolve::instance()->purge(now, CacheMilliseconds);

    // Late conversions are called outside the lock, since their callback may start another one and
    // conver takes the same mutex. If the real answer comes in between, done lets only the first
    // through.
    std::vector<std::shared_ptr<NetAddrToEndpointObj>> late;
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (std::list<std::shared_ptr<NetAddrToEndpointObj>>::iterator it = pending.begin(); it != pending.end();) {
            NetAddrToEndpointObj* obj = it->get();
            // Finished conversions stay listed until this pass, as inPutAddr does not touch the
            // registry.
            if (obj->done.load()) {
                it = pending.erase(it);
            } else if (now > obj->startTime && now - obj->startTime >= obj->timeout.load()) {
                // With a start at 1000 and a time-out of 10000, this is reached on the first pass
                // whose now is 11000 or more.
                late.push_back(*it);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const std::shared_ptr<NetAddrToEndpointObj>& obj : late) {
        obj->inPutAddr(ErrorInfo(Error_Code_Fail), asio::ip::address(asio::ip::address_v4::any()));
    }
}

size_t NetAddrToEndpoint::pendingCount()
{
    std::lock_guard<std::mutex> guard(mutex);
    return pending.size();
}

namespace SocketSeam {

void setClock(Clock clock)
{
    // Stamps already taken are not converted, so ages mix both clocks until those entries are
    // gone.
    socketClock().set(clock);
}

size_t pendingConversions()
{
    // Includes finished conversions that the next timer pass has yet to remove.
    return NetAddrToEndpoint::instance()->pendingCount();
}

size_t cachedResolutions()
{
    return GlobalDomainResolve::instance()->size();
}

}  // namespace SocketSeam

}  // namespace Network
}  // namespace Public
