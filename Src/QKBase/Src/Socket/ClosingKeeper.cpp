#include "ClosingKeeper.h"

#include "SocketClock.h"
#include "SocketSeam.h"
#include "SocketTcp.h"
#include "TcpProgress.h"

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace Public {
namespace Network {

namespace {

// How often the keeper looks at progress when no descriptor wakes it.
const int kTickMs = 20;

// Reads what the peer still sends, which a close would answer with a reset;
// false when the connection is broken.
bool discardInput(int fd, bool& peerEnded)
{
    char scratch[4096];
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

}  // namespace

struct ClosingKeeper::ClosingKeeperInternal {
    // A descriptor the keeper owns.
    struct Held {
        int fd = -1;
        Public::Base::SharedBuffer last;
        size_t lastSent = 0;
        bool finQueued = false;
        bool peerEnded = false;
        uint64_t acknowledged = 0;
        uint64_t progressAt = 0;
    };
    // A socket still writing before its close.
    struct Watched {
        std::weak_ptr<_Socket_Tcp> socket;
        uint64_t acknowledged = 0;
        uint64_t progressAt = 0;
    };
    enum class Outcome { Keep, Close, Abort };

    std::mutex mutex;
    std::vector<Held> held;
    std::vector<Watched> watched;
    // The keeper thread's own: the watched sockets while it looks at them.
    std::vector<Watched> watching;
    bool running = false;
    std::atomic<uint64_t> passes{0};

    ClosingKeeperInternal()
    {
        // A child forked while the keeper's thread held the mutex would find
        // it held for ever; the child's copies of the descriptors are its
        // own to drop (the parent still ends the connections).
        ::pthread_atfork([] { internal().mutex.lock(); }, [] { internal().mutex.unlock(); },
                         [] {
                             ClosingKeeperInternal& self = internal();
                             for (const Held& h : self.held) ::close(h.fd);
                             self.held.clear();
                             self.watched.clear();
                             self.watching.clear();
                             self.running = false;
                             self.mutex.unlock();
                         });
    }

    // Moves h on as far as it goes now; under mutex.
    Outcome advance(Held& h, uint64_t now, uint64_t limit)
    {
        if (!discardInput(h.fd, h.peerEnded)) return Outcome::Close;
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
        } else if (now - h.progressAt >= limit) {
            return Outcome::Abort;
        }
        return Outcome::Keep;
    }

    // Under mutex.
    void startThreadLocked()
    {
        if (running) return;
        running = true;
        std::thread(&ClosingKeeperInternal::run, this).detach();
    }

    void run()
    {
        ::pthread_setname_np(::pthread_self(), "ClosingKeeper");
        std::vector<pollfd> wanted;
        while (true) {
            wanted.clear();
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (held.empty() && watched.empty()) {
                    running = false;
                    return;
                }
                for (const Held& h : held) {
                    // Both sides shut: the descriptor reads as hung up for
                    // good, so only the tick looks at it.
                    if (h.peerEnded && h.finQueued) continue;
                    short events = POLLRDHUP;
                    if (!h.peerEnded) events |= POLLIN;
                    if (!h.finQueued) events |= POLLOUT;
                    wanted.push_back(pollfd{h.fd, events, 0});
                }
            }
            // Only this thread closes held descriptors: the numbers stay valid.
            ::poll(wanted.data(), wanted.size(), kTickMs);
            pass();
        }
    }

    void pass()
    {
        std::vector<std::shared_ptr<_Socket_Tcp>> stalled;
        const uint64_t now = socketClock().now();
        const uint64_t limit = stallLimitMs().load();
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (size_t i = 0; i < held.size();) {
                const Outcome outcome = advance(held[i], now, limit);
                if (outcome == Outcome::Keep) {
                    ++i;
                    continue;
                }
                if (outcome == Outcome::Abort) {
                    abortDescriptor(held[i].fd);
                } else {
                    ::close(held[i].fd);
                }
                held.erase(held.begin() + (ptrdiff_t)i);
            }
            watching.swap(watched);
        }
        // Outside the mutex: a socket's own lock is taken before the
        // keeper's when it hands its descriptor over.
        for (size_t i = 0; i < watching.size();) {
            Watched& w = watching[i];
            std::shared_ptr<_Socket_Tcp> socket = w.socket.lock();
            uint64_t acknowledged = 0;
            bool keep = socket && socket->closingProgress(acknowledged);
            if (keep && acknowledged != w.acknowledged) {
                w.acknowledged = acknowledged;
                w.progressAt = now;
            } else if (keep && now - w.progressAt >= limit) {
                stalled.push_back(socket);
                keep = false;
            }
            if (keep) {
                ++i;
            } else {
                watching.erase(watching.begin() + (ptrdiff_t)i);
            }
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            watched.insert(watched.end(), watching.begin(), watching.end());
            watching.clear();
            passes.fetch_add(1);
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

void ClosingKeeper::closeInOrder(int fd, const Public::Base::SharedBuffer& last)
{
    if (last.size() == 0) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0) {
            // Nothing for the peer to take but the FIN: closed at once.
            ::shutdown(fd, SHUT_WR);
            bool peerEnded = false;
            discardInput(fd, peerEnded);
            ::close(fd);
            return;
        }
    }
    ClosingKeeperInternal& keeper = internal();
    ClosingKeeperInternal::Held h;
    h.fd = fd;
    h.last = last;
    std::lock_guard<std::mutex> guard(keeper.mutex);
    const uint64_t now = socketClock().now();
    h.progressAt = now;
    int state = 0;
    tcpProgress(fd, h.acknowledged, state);
    // The FIN is queued now, not at the keeper's next look.
    switch (keeper.advance(h, now, stallLimitMs().load())) {
    case ClosingKeeperInternal::Outcome::Keep:
        keeper.held.push_back(h);
        keeper.startThreadLocked();
        break;
    case ClosingKeeperInternal::Outcome::Abort:
        abortDescriptor(fd);
        break;
    case ClosingKeeperInternal::Outcome::Close:
        ::close(fd);
        break;
    }
}

void ClosingKeeper::watchLastWrite(const std::weak_ptr<_Socket_Tcp>& socket)
{
    std::shared_ptr<_Socket_Tcp> alive = socket.lock();
    if (!alive) return;
    ClosingKeeperInternal::Watched w;
    w.socket = socket;
    alive->closingProgress(w.acknowledged);
    ClosingKeeperInternal& keeper = internal();
    std::lock_guard<std::mutex> guard(keeper.mutex);
    w.progressAt = socketClock().now();
    keeper.watched.push_back(w);
    keeper.startThreadLocked();
}

size_t ClosingKeeper::held()
{
    ClosingKeeperInternal& keeper = internal();
    std::lock_guard<std::mutex> guard(keeper.mutex);
    return keeper.held.size() + keeper.watched.size();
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
