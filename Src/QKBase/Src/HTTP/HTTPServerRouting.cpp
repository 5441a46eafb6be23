/*
 * Keeps the listener registries and picks the listener for a request. Registration lowercases the
 * path, compiles it to a pattern and stores the listener under the exclusive lock; a lookup takes
 * the same lock shared. Lookups try filters first, in the order registered, then path patterns,
 * then the defaults, and the first that fits wins. For a plain HTTP request, correctHttlUrl()
 * yields the resolved path that findHttpCallback() matches, while the WebSocket lookup reads the
 * path from the head itself.
 */
#include "HTTP/HTTPServerInternal.h"

#include "Base/AsciiCase.h"
#include "Base/PrintLog.h"
#include "Base/StringEx.h"

#include <algorithm>

namespace Public {
namespace Network {

using Public::Base::RegEx;
using Public::Base::StringEx;

namespace {

// The characters every whole match of an expression starts with: up to its
// first special character, less the last one when that is quantified;
// none with an alternative anywhere.
std::string mandatoryPrefix(const std::string& expression)
{
    // With an alternative, as in "/a|/b", a match may begin with either side, so no common start
    // can be promised.
    if (expression.find('|') != std::string::npos) return std::string();
    size_t end = expression.find_first_of(".[]{}()*+?^$\\");
    if (end == std::string::npos) end = expression.size();
    // A quantifier may allow its character zero times: "/api/v1*" stops at index 7 and steps back
    // to "/api/v", while "/files/.*" keeps "/files/". The test for end > 0 keeps the unsigned
    // index from wrapping.
    if (end < expression.size() && std::string("*+?{").find(expression[end]) != std::string::npos && end > 0) --end;
    std::string prefix = expression.substr(0, end);
    for (size_t i = 0; i < prefix.size(); ++i) {
        // Cutting before the first non-ASCII byte leaves the letter case of such characters to the
        // expression. A shorter prefix only lets more paths through to the expression, it never
        // turns a match away.
        if ((unsigned char)prefix[i] >= 0x80) return prefix.substr(0, i);
    }
    return prefix;
}

using Public::Base::asciiEqualsIgnoringCase;

bool startsWithIgnoringCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && StringEx::strncasecmp(text, prefix, prefix.size()) == 0;
}

}  // namespace

// Sets exactly one of everyPath, literal or expression when it succeeds, which pathMatches()
// relies on. On false the caller must store nothing.
bool HTTPServer::ServerInternal::compilePattern(const std::string& lowerPath, PathPattern& pattern)
{
    // Clears what an earlier use left, so that no old flag outranks the new text.
    pattern = PathPattern();
    pattern.text = lowerPath;
    // Taken before the expression is built, because a lone "*" has nothing to repeat and is no
    // ordinary expression.
    if (lowerPath == "*") {
        pattern.everyPath = true;
        return true;
    }
    // Without special characters, and in ASCII, a pattern is its own text.
    pattern.literal = lowerPath.find_first_of(".[]{}()*+?^$|\\") == std::string::npos &&
                      std::all_of(lowerPath.begin(), lowerPath.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (pattern.literal) return true;
    // The expression's constructor reports bad syntax by throwing; it is caught here so that a bad
    // path gives the application a false instead of an exception.
    try {
        pattern.expression = std::make_shared<RegEx>(lowerPath, Public::Base::RegExType_InCase);
        pattern.prefix = mandatoryPrefix(lowerPath);
        return true;
    } catch (const std::exception& e) {
        logerror("HTTPServer: the path pattern \"%s\" is not a valid expression (%s); not registered",
                 lowerPath.c_str(), e.what());
        return false;
    }
}

// Tests run from cheapest to dearest. The expression is dereferenced unchecked, since it is set
// whenever both flags are false.
bool HTTPServer::ServerInternal::pathMatches(const PathPattern& pattern, const std::string& path)
{
    if (pattern.everyPath) return true;
    if (pattern.literal) return asciiEqualsIgnoringCase(path, pattern.text);
    if (!startsWithIgnoringCase(path, pattern.prefix)) return false;
    return RegEx::regex_match(path, *pattern.expression);
}

bool HTTPServer::httpListen(void* owner, const std::string& path, const std::string& method,
                            const HTTPListenCallback& callback, HTTPCacheType cacheType)
{
    // The lowercased path is the registry key, so "/Api" and "/api" share one route.
    std::string key = StringEx::tolower(path);
    ServerInternal::PathPattern pattern;
    // Compiling and building the listener come before the lock, so requests are not held up by
    // them and a bad pattern leaves the registry untouched.
    if (!ServerInternal::compilePattern(key, pattern)) return false;
    ServerInternal::Listener listener = ServerInternal::makeListener(owner, callback, cacheType);
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    ServerInternal::PathRoute& route = internal->httpListenMap[key];
    route.pattern = pattern;
    // Another method joins the path's route; the same method replaces its listener, while a
    // request already routed keeps the old one through its shared pointer.
    route.methods[StringEx::tolower(method)] = listener;
    return true;
}

bool HTTPServer::httpListen(void* owner, const std::string& path, const WebSocketListenCallback& callback)
{
    std::string key = StringEx::tolower(path);
    ServerInternal::PathPattern pattern;
    if (!ServerInternal::compilePattern(key, pattern)) return false;
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    // WebSocket paths have a map of their own without methods: registering a path again replaces
    // its callback, and an HTTP listener may use the same path.
    ServerInternal::WebsocketPathRoute& route = internal->websocketListenMap[key];
    route.pattern = pattern;
    route.info.owner = owner;
    route.info.filter = HTTPListenFilter();
    route.info.callback = callback;
    return true;
}

// Serves requests of this method that no filter and no path route took; one listener per method,
// the latest replacing the one before.
bool HTTPServer::defaultHttpListen(void* owner, const std::string& method, const HTTPListenCallback& callback,
                                   HTTPCacheType cacheType)
{
    ServerInternal::Listener listener = ServerInternal::makeListener(owner, callback, cacheType);
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    internal->defaultHttpListenMap[StringEx::tolower(method)] = listener;
    return true;
}

bool HTTPServer::defaultWebsocketListen(void* owner, const WebSocketListenCallback& callback)
{
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    internal->defaultWebsocketListen.owner = owner;
    internal->defaultWebsocketListen.callback = callback;
    return true;
}

// Filters are appended without a check for duplicates, so the earliest that accepts a request gets
// it.
bool HTTPServer::httpListenEx(void* owner, const HTTPListenFilter& filter, const HTTPListenCallback& callback,
                              HTTPCacheType cacheType)
{
    ServerInternal::FilterRoute route;
    route.filter = filter;
    route.listener = ServerInternal::makeListener(owner, callback, cacheType);
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    internal->httpListenExList.push_back(route);
    return true;
}

bool HTTPServer::httpListenEx(void* owner, const HTTPListenFilter& filter, const WebSocketListenCallback& callback)
{
    WebsocketListenInfo info;
    info.owner = owner;
    info.filter = filter;
    info.callback = callback;
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    internal->websocketListenExList.push_back(info);
    return true;
}

// What is removed depends on which arguments are empty: path and method remove one listener, a
// path alone its whole route, a method alone that default, and neither all HTTP defaults. Filter
// listeners stay, and the result is true even when nothing was found.
bool HTTPServer::cleanHttpListen(const std::string& path, const std::string& method)
{
    std::string key = StringEx::tolower(path);
    std::string verb = StringEx::tolower(method);
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    if (!key.empty()) {
        auto route = internal->httpListenMap.find(key);
        if (route == internal->httpListenMap.end()) return true;
        // The path stays, even without methods.
        if (!verb.empty()) {
            route->second.methods.erase(verb);
        } else {
            internal->httpListenMap.erase(route);
        }
    } else if (!verb.empty()) {
        internal->defaultHttpListenMap.erase(verb);
    } else {
        internal->defaultHttpListenMap.clear();
    }
    return true;
}

// An empty path resets the default listener only; registered paths and filters stay.
bool HTTPServer::cleanWebsocketListen(const std::string& path)
{
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    if (!path.empty()) {
        internal->websocketListenMap.erase(StringEx::tolower(path));
    } else {
        internal->defaultWebsocketListen = WebsocketListenInfo();
    }
    return true;
}

// Removes the owner's registrations from all six registries, not just the filter lists. Owners are
// compared as pointers, so null removes whatever was registered with a null owner.
bool HTTPServer::cleanHttpListenEx(void* owner)
{
    std::unique_lock<std::shared_mutex> guard(internal->routesMutex);
    internal->httpListenExList.remove_if(
        [owner](const ServerInternal::FilterRoute& route) { return route.listener->owner == owner; });
    internal->websocketListenExList.remove_if(
        [owner](const WebsocketListenInfo& info) { return info.owner == owner; });
    for (auto route = internal->httpListenMap.begin(); route != internal->httpListenMap.end();) {
        std::map<std::string, ServerInternal::Listener>& methods = route->second.methods;
        for (auto entry = methods.begin(); entry != methods.end();) {
            // erase() returns the entry after the removed one, so the loop never steps from an
            // invalid iterator.
            entry = entry->second->owner == owner ? methods.erase(entry) : std::next(entry);
        }
        // A route left without methods goes as well, including one that cleanHttpListen() had
        // emptied earlier.
        route = methods.empty() ? internal->httpListenMap.erase(route) : std::next(route);
    }
    for (auto route = internal->websocketListenMap.begin(); route != internal->websocketListenMap.end();) {
        route = route->second.info.owner == owner ? internal->websocketListenMap.erase(route) : std::next(route);
    }
    for (auto entry = internal->defaultHttpListenMap.begin(); entry != internal->defaultHttpListenMap.end();) {
        entry = entry->second->owner == owner ? internal->defaultHttpListenMap.erase(entry) : std::next(entry);
    }
    if (internal->defaultWebsocketListen.owner == owner) internal->defaultWebsocketListen = WebsocketListenInfo();
    return true;
}

void HTTPServer::ServerInternal::dropRegistries()
{
    // Destroying a callback may run destructors of objects the application captured; were the lock
    // still held, one that calls back into the registries would block on it.
    std::list<FilterRoute> filters;
    std::map<std::string, PathRoute> paths;
    std::map<std::string, Listener> defaults;
    std::list<WebsocketListenInfo> websocketFilters;
    std::map<std::string, WebsocketPathRoute> websocketPaths;
    WebsocketListenInfo websocketDefault;
    std::unique_lock<std::shared_mutex> guard(routesMutex);
    filters.swap(httpListenExList);
    paths.swap(httpListenMap);
    defaults.swap(defaultHttpListenMap);
    websocketFilters.swap(websocketListenExList);
    websocketPaths.swap(websocketListenMap);
    std::swap(websocketDefault, defaultWebsocketListen);
    guard.unlock();
}

HTTPServer::ServerInternal::Listener HTTPServer::ServerInternal::makeListener(void* owner,
                                                                           const HTTPListenCallback& callback,
                                                                           HTTPCacheType cacheType)
{
    std::shared_ptr<ListenRegistration> info = std::make_shared<ListenRegistration>();
    info->owner = owner;
    info->callback = callback;
    info->cacheType = cacheType;
    info->target = callback.callable();
    // Worked out once here, with the null test first, so a request can read one flag. The record
    // becomes const on return and is shared from then on.
    info->callable = info->target && !info->target->empty();
    return info;
}

bool HTTPServer::ServerInternal::correctHttlUrl(HTTPHeader& head, std::string& path) const
{
    const std::string given = head.url.getPathName();
    if (!rootPath.resolve(given, path)) return false;
    // The URL is rewritten only when resolving changed the path; if resolving fails it keeps what
    // the client sent.
    if (path != given) head.url.setPathName(path);
    return true;
}

HTTPServer::ServerInternal::Listener HTTPServer::ServerInternal::findHttpCallback(
    const std::shared_ptr<HTTPHeader>& head, const std::string& path) const
{
    std::shared_lock<std::shared_mutex> guard(routesMutex);
    for (const FilterRoute& route : httpListenExList) {
        // The filter runs under the shared lock, so it must not register or clean listeners: that
        // needs the same lock exclusively and would deadlock.
        if (route.filter(head)) return route.listener;
    }
    // The map goes by key order, not by registration: "/a.*" comes before "/a/b" because '.' sorts
    // before '/', so it gets a GET for /a/b if it has that method. If it lacks the method, the
    // search goes on to later routes and then to the defaults.
    for (const auto& route : httpListenMap) {
        if (!pathMatches(route.second.pattern, path)) continue;
        for (const auto& method : route.second.methods) {
            if (asciiEqualsIgnoringCase(head->method, method.first)) return method.second;
        }
    }
    for (const auto& method : defaultHttpListenMap) {
        if (asciiEqualsIgnoringCase(head->method, method.first)) return method.second;
    }
    return nullptr;
}

// Returns a copy of the callback, so the caller can use it after the lock is released and the
// registration is gone.
WebSocketListenCallback HTTPServer::ServerInternal::findWebsocketCallback(const std::shared_ptr<HTTPHeader>& head)
{
    const std::string path = head->url.getPathName();
    std::shared_lock<std::shared_mutex> guard(routesMutex);
    for (const WebsocketListenInfo& info : websocketListenExList) {
        if (info.filter(head)) return info.callback;
    }
    for (const auto& route : websocketListenMap) {
        if (pathMatches(route.second.pattern, path)) return route.second.info.callback;
    }
    // With no default registered this is a default-made callback, not a null pointer as in
    // findHttpCallback().
    return defaultWebsocketListen.callback;
}

}  // namespace Network
}  // namespace Public
