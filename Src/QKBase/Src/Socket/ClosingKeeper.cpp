#include "ClosingKeeper.h"

#include "SocketClock.h"
#include "SocketSeam.h"
#include "SocketTcp.h"
#include "TcpProgress.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Public {
namespace Network {

namespace {

// How often the keeper looks at each connection's progress: the stall limit
// counts minutes, and a look costs a few system calls.
const uint64_t kLookMs = 1000;

// Real time for the looks' rhythm: the socket layer's clock, which measures
// the stall, may be held still by tests.
uint64_t steadyMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

// Reads what the peer still sends, which a close would answer with a reset;
// false when the connection is broken. more: stopped with input left.
bool discardInput(int fd, bool& peerEnded, bool& more)
{
    char scratch[4096];
    more = false;
    for (int i = 0; i < 256 && !peerEnded; ++i) {
        const ssize_t n = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) {
            peerEnded = true;
        } else if (errno == EINTR) {
            continue;
        } else {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    more = !peerEnded;
    return true;
}

void abortDescriptor(int fd)
{
    linger abort;
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
}

// When the stall limit starts for a peer now at acknowledged.
uint64_t progressStart(const ClosingKeeper::Progress& since, uint64_t acknowledged, uint64_t now)
{
    if (since.seen && since.acknowledged == acknowledged && since.at <= now) return since.at;
    return now;
}

}  // namespace

struct ClosingKeeper::ClosingKeeperInternal {
    // A descriptor the keeper owns (fd >= 0), or a socket still writing
    // before its close.
    struct Entry {
        int fd = -1;
        Public::Base::SharedBuffer last;
        size_t lastSent = 0;
        bool finQueued = false;
        bool peerEnded = false;
        // Input left unread by the last wake (each reads a bounded amount).
        bool moreInput = false;
        std::weak_ptr<_Socket_Tcp> socket;
        uint64_t acknowledged = 0;
        uint64_t progressAt = 0;
        // Real time of the next look.
        uint64_t lookAt = 0;
    };
    enum class Outcome { Keep, Close, Abort };

    std::mutex mutex;
    std::unordered_map<uint64_t, Entry> entries;
    // The next looks in time order: (lookAt, entry).
    std::set<std::pair<uint64_t, uint64_t>> looks;
    uint64_t nextId = 1;
    // Held descriptors, edge-triggered: the kernel wakes it when a peer sends,
    // ends, resets, makes room for the last bytes, or takes our FIN; a peer
    // that takes nothing costs nothing between looks.
    int epoll = -1;
    bool running = false;
    uint64_t passAt = 0;
    std::atomic<uint64_t> passes{0};

    ClosingKeeperInternal()
    {
        // A child forked while the keeper's thread held the mutex would find
        // it held for ever; the child's copies of the descriptors are its
        // own to drop (the parent still ends the connections), and the event
        // set is the parent's.
        ::pthread_atfork([] { internal().mutex.lock(); }, [] { internal().mutex.unlock(); },
                         [] {
                             ClosingKeeperInternal& self = internal();
                             for (const auto& entry : self.entries) {
                                 if (entry.second.fd >= 0) ::close(entry.second.fd);
                             }
                             self.entries.clear();
                             self.looks.clear();
                             if (self.epoll >= 0) ::close(self.epoll);
                             self.epoll = -1;
                             self.running = false;
                             self.mutex.unlock();
                         });
    }

    // Moves h on as far as it goes now; under mutex. woken: by the
    // descriptor, which may have input (a look only reads what a wake left,
    // or all when there is no event set).
    Outcome advance(Entry& h, uint64_t now, uint64_t limit, bool woken)
    {
        if ((woken || h.moreInput || epoll < 0) && !discardInput(h.fd, h.peerEnded, h.moreInput)) return Outcome::Close;
        while (!h.finQueued) {
            if (h.lastSent < h.last.size()) {
                const ssize_t n = ::send(h.fd, h.last.buf() + h.lastSent, h.last.size() - h.lastSent,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    h.lastSent += (size_t)n;
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    return Outcome::Close;
                }
            } else {
                ::shutdown(h.fd, SHUT_WR);
                h.finQueued = true;
                h.last = Public::Base::SharedBuffer();
            }
        }
        uint64_t acknowledged = 0;
        int state = 0;
        // Closed: the peer reset, or acknowledged our FIN after sending its own.
        if (!tcpProgress(h.fd, acknowledged, state) || state == TCP_CLOSE) return Outcome::Close;
        if (h.finQueued && (state == TCP_FIN_WAIT2 || state == TCP_TIME_WAIT)) return Outcome::Close;
        if (acknowledged != h.acknowledged) {
            h.acknowledged = acknowledged;
            h.progressAt = now;
        } else if (now >= h.progressAt && now - h.progressAt >= limit) {
            return Outcome::Abort;
        }
        return Outcome::Keep;
    }

    // Under mutex.
    void scheduleLocked(uint64_t id, Entry& entry, uint64_t at)
    {
        looks.erase(std::make_pair(entry.lookAt, id));
        entry.lookAt = at;
        looks.insert(std::make_pair(at, id));
    }

    // Takes a held descriptor in; under mutex.
    void holdLocked(const Entry& h)
    {
        const uint64_t id = nextId++;
        Entry& entry = entries.emplace(id, h).first->second;
        scheduleLocked(id, entry, steadyMs() + kLookMs);
        startThreadLocked();
        if (epoll >= 0) {
            epoll_event wanted{};
            wanted.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            wanted.data.u64 = id;
            // Without it the looks alone end the connection.
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, h.fd, &wanted);
        }
    }

    // Ends a held descriptor as outcome says; under mutex.
    void endLocked(uint64_t id, Outcome outcome)
    {
        auto found = entries.find(id);
        if (found == entries.end()) return;
        const int fd = found->second.fd;
        looks.erase(std::make_pair(found->second.lookAt, id));
        entries.erase(found);
        if (epoll >= 0) ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        if (outcome == Outcome::Abort) {
            abortDescriptor(fd);
        } else {
            ::close(fd);
        }
    }

    // Under mutex.
    void startThreadLocked()
    {
        if (epoll < 0) epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (running) return;
        running = true;
        std::thread(&ClosingKeeperInternal::run, this).detach();
    }

    void run()
    {
        ::pthread_setname_np(::pthread_self(), "ClosingKeeper");
        epoll_event events[64];
        while (true) {
            int eventSet = -1;
            int timeout = 0;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (entries.empty()) {
                    running = false;
                    return;
                }
                eventSet = epoll;
                const uint64_t steady = steadyMs();
                const uint64_t next = looks.empty() ? steady + kLookMs : looks.begin()->first;
                timeout = next <= steady ? 0 : (int)std::min<uint64_t>(next - steady, kLookMs);
            }
            int woken = 0;
            if (eventSet >= 0) {
                woken = ::epoll_wait(eventSet, events, 64, timeout);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            }
            pass(events, woken < 0 ? 0 : woken);
        }
    }

    void pass(const epoll_event* events, int woken)
    {
        std::vector<std::pair<uint64_t, std::weak_ptr<_Socket_Tcp>>> watching;
        const uint64_t now = socketClock().now();
        const uint64_t limit = stallLimitMs().load();
        const uint64_t steady = steadyMs();
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Only this thread ends held descriptors: an entry woken here is
            // still the one registered, or gone.
            for (int i = 0; i < woken; ++i) {
                auto found = entries.find(events[i].data.u64);
                if (found == entries.end() || found->second.fd < 0) continue;
                const Outcome outcome = advance(found->second, now, limit, true);
                if (outcome != Outcome::Keep) endLocked(found->first, outcome);
            }
            while (!looks.empty() && looks.begin()->first <= steady) {
                const uint64_t id = looks.begin()->second;
                auto found = entries.find(id);
                if (found == entries.end()) {
                    looks.erase(looks.begin());
                    continue;
                }
                Entry& entry = found->second;
                if (entry.fd < 0) {
                    watching.emplace_back(id, entry.socket);
                    scheduleLocked(id, entry, steady + kLookMs);
                    continue;
                }
                const Outcome outcome = advance(entry, now, limit, false);
                if (outcome != Outcome::Keep) {
                    endLocked(id, outcome);
                } else {
                    scheduleLocked(id, entry, steady + kLookMs);
                }
            }
        }
        // Outside the mutex: a socket's own lock is taken before the
        // keeper's when it hands its descriptor over.
        std::vector<std::shared_ptr<_Socket_Tcp>> stalled;
        for (const auto& watched : watching) {
            std::shared_ptr<_Socket_Tcp> socket = watched.second.lock();
            uint64_t acknowledged = 0;
            const bool open = socket && socket->closingProgress(acknowledged);
            std::lock_guard<std::mutex> guard(mutex);
            auto found = entries.find(watched.first);
            if (found == entries.end()) continue;
            Entry& entry = found->second;
            bool keep = open;
            if (keep && acknowledged != entry.acknowledged) {
                entry.acknowledged = acknowledged;
                entry.progressAt = now;
            } else if (keep && now >= entry.progressAt && now - entry.progressAt >= limit) {
                stalled.push_back(socket);
                keep = false;
            }
            if (!keep) {
                looks.erase(std::make_pair(entry.lookAt, watched.first));
                entries.erase(found);
            }
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Every connection's look falls due within kLookMs: one that
            // long after the last pass, all were looked at since.
            if (steady >= passAt + kLookMs || entries.empty()) {
                passAt = steady;
                passes.fetch_add(1);
            }
        }
        // Outside the mutex: the abort closes through the socket, and its
        // last reference may go with it.
        for (const std::shared_ptr<_Socket_Tcp>& socket : stalled) socket->abortClosing();
    }
};

ClosingKeeper::ClosingKeeperInternal& ClosingKeeper::internal()
{
    // Never destroyed: the detached thread may still run at exit; the
    // kernel then ends what it held.
    static ClosingKeeperInternal* keeper = new ClosingKeeperInternal();
    return *keeper;
}

std::atomic<uint32_t>& ClosingKeeper::stallLimitMs()
{
    static std::atomic<uint32_t> limit{kStallLimitMs};
    return limit;
}

void ClosingKeeper::closeInOrder(int fd, const Public::Base::SharedBuffer& last, const Progress& since)
{
    if (last.size() == 0) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0) {
            // Nothing for the peer to take but the FIN: closed at once.
            ::shutdown(fd, SHUT_WR);
            bool peerEnded = false, more = false;
            discardInput(fd, peerEnded, more);
            ::close(fd);
            return;
        }
    }
    ClosingKeeperInternal& keeper = internal();
    ClosingKeeperInternal::Entry h;
    h.fd = fd;
    h.last = last;
    std::lock_guard<std::mutex> guard(keeper.mutex);
    const uint64_t now = socketClock().now();
    int state = 0;
    tcpProgress(fd, h.acknowledged, state);
    h.progressAt = progressStart(since, h.acknowledged, now);
    // The FIN is queued now, not at the keeper's next look; a peer that took
    // nothing for the limit already is let go here.
    switch (keeper.advance(h, now, stallLimitMs().load(), true)) {
    case ClosingKeeperInternal::Outcome::Keep:
        keeper.holdLocked(h);
        break;
    case ClosingKeeperInternal::Outcome::Abort:
        abortDescriptor(fd);
        break;
    case ClosingKeeperInternal::Outcome::Close:
        ::close(fd);
        break;
    }
}

void ClosingKeeper::watchLastWrite(const std::weak_ptr<_Socket_Tcp>& socket, const Progress& since)
{
    std::shared_ptr<_Socket_Tcp> alive = socket.lock();
    if (!alive) return;
    ClosingKeeperInternal::Entry w;
    w.socket = socket;
    alive->closingProgress(w.acknowledged);
    ClosingKeeperInternal& keeper = internal();
    std::lock_guard<std::mutex> guard(keeper.mutex);
    w.progressAt = progressStart(since, w.acknowledged, socketClock().now());
    const uint64_t id = keeper.nextId++;
    ClosingKeeperInternal::Entry& entry = keeper.entries.emplace(id, w).first->second;
    keeper.scheduleLocked(id, entry, steadyMs() + kLookMs);
    keeper.startThreadLocked();
}

size_t ClosingKeeper::held()
{
    ClosingKeeperInternal& keeper = internal();
    std::lock_guard<std::mutex> guard(keeper.mutex);
    return keeper.entries.size();
}

uint64_t ClosingKeeper::passes()
{
    return internal().passes.load();
}

namespace SocketSeam {

size_t closingHeld()
{
    return ClosingKeeper::held();
}

uint64_t closingPasses()
{
    return ClosingKeeper::passes();
}

void setClosingStallLimit(uint32_t milliseconds)
{
    ClosingKeeper::stallLimitMs().store(milliseconds != 0 ? milliseconds : ClosingKeeper::kStallLimitMs);
}

}  // namespace SocketSeam

}  // namespace Network
}  // namespace Public
