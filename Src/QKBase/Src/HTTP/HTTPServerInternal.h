#ifndef __QKBASE_HTTP_HTTPSERVERINTERNAL_H__
#define __QKBASE_HTTP_HTTPSERVERINTERNAL_H__

// Private: the embedded server's state, its listener registries and sweep.

#include "Base/RegEx.h"
#include "Base/SafeSharedPtr.h"
#include "Base/Timer.h"
#include "HTTP/HTTPRootPath.h"
#include "HTTP/HTTPSessionInfo.h"
#include "Socket/HTTPServer.h"
#include "Socket/ListenInfo.h"
#include "Socket/WebsocketListenInfo.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Public {
namespace Network {

struct HTTPServer::ServerInternal {
    // A path pattern compiled once, at registration. A pattern without
    // any special character is compared as text (the same result, without
    // the expression engine); "*" matches every path.
    struct PathPattern {
        std::string text;
        bool everyPath = false;
        bool literal = false;
        std::shared_ptr<Public::Base::RegEx> expression;
        // Text every path the expression matches begins with (letter case
        // aside), checked before the expression runs.
        std::string prefix;
    };
    // A registration is shared, never changed: a request holds the one it
    // was routed to while the registries change beside it.
    typedef std::shared_ptr<const ListenRegistration> Listener;
    struct PathRoute {
        PathPattern pattern;
        std::map<std::string, Listener> methods;
    };
    struct FilterRoute {
        HTTPListenFilter filter;
        Listener listener;
    };
    struct WebsocketPathRoute {
        PathPattern pattern;
        WebsocketListenInfo info;
    };

    static const uint64_t IdleLimitMs = 119999;
    static const uint64_t FinishedLingerMs = 4999;
    static const uint32_t SweepPeriodMs = 1000;
    static const uint64_t AcceptRetryMs = 100;
    // How long stop() waits for listener calls still running.
    static constexpr uint64_t StopWaitMs = 10000;

    SafeSharedPtr<IOWorker> worker;
    SafeSharedPtr<Socket> listener;
    std::atomic<uint32_t> port{0};
    std::string useragent;
    std::atomic<bool> acceptOnlyHttps{false};
    HTTPRootPath rootPath;

    // The registries, read by every request (shared) and changed by the
    // application (exclusive): requests on different threads never wait
    // for one another here.
    mutable std::shared_mutex routesMutex;
    std::list<FilterRoute> httpListenExList;
    std::map<std::string, PathRoute> httpListenMap;
    std::map<std::string, Listener> defaultHttpListenMap;
    std::list<WebsocketListenInfo> websocketListenExList;
    std::map<std::string, WebsocketPathRoute> websocketListenMap;
    WebsocketListenInfo defaultWebsocketListen;

    // The connections, and start/stop. Taken by a connection's arrival and
    // end, not by its requests; a record's own mutex may be taken under
    // it, never the other way round.
    std::mutex mutex;
    std::map<Communication*, std::shared_ptr<HTTPSessionInfo>> sessions;
    // Set by stop() (cleared by start()), under the mutex: no connection is
    // taken and no listener called any more.
    std::atomic<bool> stopped{false};
    // Listener calls running, counted in slots each thread takes one of
    // (threads in turn), so that loop threads do not all write one count at
    // every request. A call counts itself before it reads stopped and
    // stop() sets stopped before it reads the counts, so one of the two
    // sees the other; an ending call takes the mutex only to wake stop().
    static const unsigned ListenerCallSlots = 16;
    struct alignas(64) ListenerCallSlot {
        std::atomic<uint32_t> running{0};
    };
    ListenerCallSlot listenerCalls[ListenerCallSlots];
    std::condition_variable listenerCallsEnded;
    uint32_t listenerCallsRunning() const;

    // One call of an application listener for the connection of info,
    // counted so that stop() can wait for it. entered() is false once the
    // server has stopped: the listener must not be called. Each thread
    // knows its own calls (CallbackScopes, with the server and the record as
    // scopes), so a listener that stops its server does not wait for
    // itself, nor for another listener stopping it at the same time.
    class ListenerCall {
    public:
        ListenerCall(ServerInternal& server, HTTPSessionInfo& info);
        ~ListenerCall();
        ListenerCall(const ListenerCall&) = delete;
        ListenerCall& operator=(const ListenerCall&) = delete;

        bool entered() const { return counted; }

    private:
        void end();

        ServerInternal& server;
        HTTPSessionInfo& info;
        std::atomic<uint32_t>* slot = nullptr;
        bool counted = false;
    };

    std::mutex timerMutex;
    std::shared_ptr<Public::Base::Timer> timer;
    std::shared_ptr<Public::Base::Timer> acceptRetryTimer;
    std::atomic<uint64_t> acceptFailedAt{0};
    // Sweep passes completed, counted once each has ended its connections,
    // so that tests wait for the sweep instead of for a time.
    std::atomic<uint64_t> sweepPasses{0};
    // Sweep passes begun: one begun and not yet counted above is under way.
    std::atomic<uint64_t> sweepPassesBegun{0};

    // The server's own share of its state, let go by its destructor; the
    // records of connections still open hold the others.
    std::shared_ptr<ServerInternal> serverHold;

    ServerInternal(const std::shared_ptr<IOWorker>& ioWorker, const std::string& agent);
    static ServerInternal& of(const HTTPServer& server) { return *server.internal; }
    // Empties the registries (what they hold destroyed outside the lock).
    void dropRegistries();

    std::shared_ptr<HTTPSessionInfo> findSession(Communication* communication);

    // The engine's calls for one connection (HTTPServer.cpp).
    bool headerArrived(HTTPSessionInfo& info, Communication* communication);
    void contentArrived(HTTPSessionInfo& info);
    void exchangeFinished(HTTPSessionInfo& info, Communication* communication);
    void connectionGone(HTTPSessionInfo& info);

    // Answers the request with code and text (the engine's answer, which
    // closes the connection). False.
    bool refuse(HTTPSessionInfo& info, uint32_t code, const char* text);
    // An upgrade head: to a WebSocket listener, or refused. False.
    bool takeUpgrade(HTTPSessionInfo& info, const std::shared_ptr<HTTPHeader>& head);

    // Routing (HTTPServerRouting.cpp).
    static bool compilePattern(const std::string& lowerPath, PathPattern& pattern);
    static bool pathMatches(const PathPattern& pattern, const std::string& path);
    static Listener makeListener(void* owner, const HTTPListenCallback& callback, HTTPCacheType cacheType);
    // The request's path resolved under the root, in place and in path;
    // false when it leaves the root.
    bool correctHttlUrl(HTTPHeader& head, std::string& path) const;
    // The listener of a request whose resolved path is path, or null.
    Listener findHttpCallback(const std::shared_ptr<HTTPHeader>& head, const std::string& path) const;
    WebSocketListenCallback findWebsocketCallback(const std::shared_ptr<HTTPHeader>& head);

    // The once-a-second sweep (HTTPServerSweep.cpp).
    void onPoolTimerProc(unsigned long param);
    // Ends connections the sweep found dead, finished or idle; tellSessions:
    // their live sessions hear "socket disconnect".
    void removeSessions(const std::vector<std::shared_ptr<HTTPSessionInfo>>& removed, bool tellSessions);
    // Ends the connection of info now, or, while a listener call of
    // another thread runs for it, as that call returns.
    static void closeConnection(HTTPSessionInfo& info);
    // Ends every connection, then waits (StopWaitMs at most) until no
    // listener call is running but the thread's own and those of other
    // threads stopping the server from inside theirs.
    void endConnectionsAndWait();
    // The application hears of a connection's end, as "socket disconnect".
    static void tellDisconnected(const HTTPSessionInfo::Live& live);
};

}  // namespace Network
}  // namespace Public

#endif
