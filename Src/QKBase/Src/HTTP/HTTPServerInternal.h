#ifndef __QKBASE_HTTP_HTTPSERVERINTERNAL_H__
#define __QKBASE_HTTP_HTTPSERVERINTERNAL_H__

// Private: the embedded server's state, its listener registries and sweep.

#include "Base/RegEx.h"
#include "Base/SafeSharedPtr.h"
#include "Base/Timer.h"
#include "HTTP/HTTPRootPath.h"
#include "HTTP/HTTPSessionInfo.h"
#include "Socket/HTTPServer.h"
#include "Socket/ListenExInfo.h"
#include "Socket/ListenInfo.h"
#include "Socket/WebsocketListenInfo.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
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
    };
    struct PathRoute {
        PathPattern pattern;
        std::map<std::string, ListenInfo> methods;
    };
    struct WebsocketPathRoute {
        PathPattern pattern;
        WebsocketListenInfo info;
    };

    static const uint64_t IdleLimitMs = 119999;
    static const uint64_t FinishedLingerMs = 4999;
    static const uint32_t SweepPeriodMs = 1000;
    static const uint64_t AcceptRetryMs = 100;

    SafeSharedPtr<IOWorker> worker;
    SafeSharedPtr<Socket> listener;
    std::atomic<uint32_t> port{0};
    std::string useragent;
    std::atomic<bool> acceptOnlyHttps{false};
    HTTPRootPath rootPath;

    std::mutex mutex;
    std::list<ListenExInfo> httpListenExList;
    std::map<std::string, PathRoute> httpListenMap;
    std::map<std::string, ListenInfo> defaultHttpListenMap;
    std::list<WebsocketListenInfo> websocketListenExList;
    std::map<std::string, WebsocketPathRoute> websocketListenMap;
    WebsocketListenInfo defaultWebsocketListen;
    std::map<Communication*, std::shared_ptr<HTTPSessionInfo>> sessions;

    std::mutex timerMutex;
    std::shared_ptr<Public::Base::Timer> timer;
    std::shared_ptr<Public::Base::Timer> acceptRetryTimer;
    std::atomic<uint64_t> acceptFailedAt{0};

    ServerInternal(const std::shared_ptr<IOWorker>& ioWorker, const std::string& agent);

    std::shared_ptr<HTTPSessionInfo> findSession(Communication* communication);

    // Routing (HTTPServerRouting.cpp).
    static bool compilePattern(const std::string& lowerPath, PathPattern& pattern);
    static bool pathMatches(const PathPattern& pattern, const std::string& path);
    bool correctHttlUrl(Communication* communication);
    ListenInfo findHttpCallback(const std::shared_ptr<Communication>& communication);
    WebSocketListenCallback findWebsocketCallback(const std::shared_ptr<Communication>& communication);

    // The once-a-second sweep (HTTPServerSweep.cpp).
    void onPoolTimerProc(unsigned long param);
    // Ends connections the sweep found dead, finished or idle; tellSessions:
    // their live sessions hear "socket disconnect".
    void removeSessions(const std::vector<std::shared_ptr<HTTPSessionInfo>>& removed, bool tellSessions);
    // The application hears of a connection's end, as "socket disconnect".
    static void tellDisconnected(const HTTPSessionInfo::Live& live);
};

}  // namespace Network
}  // namespace Public

#endif
