// ctest-timeout: 900
// Choosing the listener of a request, and confining its path under the
// executable's folder; requests come from python's http.client and curl.
#include "ServerTestKit.h"

#include "HTTP/HTTPRootPath.h"
#include "HTTP/HTTPServerInternal.h"
#include "LogCapture.h"

#include <unistd.h>

#include <regex>

using namespace Public::Network;
using ServerTestKit::Server;
using TestSupport::runCommand;

namespace {

// Sends requests to a server started for the test and checks which listener replied and with which
// path. Listeners made here answer with their own name and the path they were handed, so a reply
// such as "200 api-any /api/x" shows both the choice made and the normalised path. A batch of
// requests goes through one python run and comes back as a list in request order, so tests compare
// by index. Two tests start no server: one holds compiled patterns against std::regex, the other
// resolves paths over a folder tree with symbolic links.
struct Routed {
    int status = 0;
    std::string body;
};

// One request per (method, raw path), over as few connections as the
// server allows (http.client opens another after a close).
std::vector<Routed> requests(uint16_t port, const std::vector<std::pair<std::string, std::string>>& list)
{
    // The port comes first, then method and path alternate; the script pairs them again by taking
    // even and odd positions.
    std::vector<std::string> args = {std::to_string(port)};
    for (const auto& item : list) {
        args.push_back(item.first);
        args.push_back(item.second);
    }
    // Prints one line per answer, "status body", so a body must not contain a line break. The body
    // is read to its end before the next request because both may share the connection.
    const char* program = R"PY(
import http.client, sys
port, rest = int(sys.argv[1]), sys.argv[2:]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
for method, path in zip(rest[0::2], rest[1::2]):
    conn.putrequest(method, path, skip_accept_encoding=True)
    conn.endheaders()
    r = conn.getresponse()
    body = r.read().decode()
    print(r.status, body)
    if r.will_close:
        conn.close()
)PY";
    std::istringstream lines(TestSupport::runPython(program, args));
    std::vector<Routed> routed;
    std::string line;
    while (std::getline(lines, line)) {
        Routed one;
        // atoi stops at the blank after the status: "200 api /api" gives 200, and the text after
        // the first blank is the body, "api /api".
        one.status = atoi(line.c_str());
        size_t blank = line.find(' ');
        one.body = blank == std::string::npos ? "" : line.substr(blank + 1);
        routed.push_back(one);
    }
    // If the script ended early, the missing answers become entries with status 0, so callers can
    // index by request without running past the end and the comparison fails instead.
    routed.resize(list.size());
    return routed;
}

// A listener answering with its name and the path it was given.
HTTPListenCallback named(const std::string& name)
{
    // The name is captured by value, since the callback runs long after the caller's argument is
    // gone.
    return HTTPListenCallback([name](const std::shared_ptr<HTTPServerSession>& session) {
        ServerTestKit::answer(session, name + " " + session->request->header()->url.getPathName());
    });
}

// Only the addresses are used, as two distinct owner keys; the values are never read.
int owner1, owner2;

}  // namespace

TEST(HTTPServerRouting, ChoosesFiltersThenPatternsInByteOrderThenDefaults)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    HTTPServer& server = *s.server;
    // Registered in mixed case and requested as /status and /STATUS: both must match, and the
    // listener must see the path in the case the client sent.
    ASSERT_TRUE(server.httpListen(&owner1, "/Status", "GET", named("status"), HTTPCacheType_Mem));
    ASSERT_TRUE(server.httpListen(&owner1, "/api", "GET", named("api"), HTTPCacheType_Mem));
    ASSERT_TRUE(server.httpListen(&owner1, "/api/.*", "GET", named("api-any"), HTTPCacheType_Mem));
    // Both this and "/ob" match the path /ob. They differ at the third character, where '.' (0x2E)
    // sorts before 'b' (0x62), so this one wins.
    ASSERT_TRUE(server.httpListen(&owner1, "/o.*", "GET", named("o-any"), HTTPCacheType_Mem));
    ASSERT_TRUE(server.httpListen(&owner1, "/ob", "GET", named("ob"), HTTPCacheType_Mem));
    // The pattern text is \D+, which would match non-digits if its case were kept. Lower-cased it
    // is \d+, hence /n/12 is answered and /n/xy gets 405.
    ASSERT_TRUE(server.httpListen(&owner1, "/n/\\D+", "GET", named("digits"), HTTPCacheType_Mem));
    ASSERT_TRUE(server.httpListen(&owner1, "/post", "POST", named("post"), HTTPCacheType_Mem));
    // Upper case replaces the entry registered in lower case.
    ASSERT_TRUE(server.httpListen(&owner1, "/twice", "get", named("first"), HTTPCacheType_Mem));
    ASSERT_TRUE(server.httpListen(&owner2, "/TWICE", "GET", named("second"), HTTPCacheType_Mem));
    // A lone star is not a valid regular expression; it is expected to take any path for its
    // method.
    ASSERT_TRUE(server.httpListen(&owner2, "*", "PUT", named("star-put"), HTTPCacheType_Mem));
    ASSERT_TRUE(server.defaultHttpListen(&owner2, "DELETE", named("default-delete"), HTTPCacheType_Mem));
    // The python client sends no X-Take header, so this filter declines every request of the table
    // and only the curl call at the end reaches it.
    ASSERT_TRUE(server.httpListenEx(
        &owner2,
        HTTPListenFilter([](const std::shared_ptr<HTTPHeader>& head) { return head->header("X-Take").toString() == "1"; }),
        named("filter"), HTTPCacheType_Mem));

    // A 405 means the path was acceptable but nothing listens there for the method; a 400 means
    // the path itself was refused. So /a/../b gives 405, as /b has no listener, while /../x gives
    // 400 because it climbs above the root.
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/status", 200, "status /status"},
        {"GET", "/STATUS", 200, "status /STATUS"},
        {"get", "/status", 200, "status /status"},
        {"POST", "/status", 405, ""},  // no POST there and no default POST
        {"GET", "/api", 200, "api /api"},
        {"GET", "/api/x", 200, "api-any /api/x"},
        {"GET", "/ob", 200, "o-any /ob"},  // "/o.*" comes first in byte order
        {"GET", "/n/12", 200, "digits /n/12"},  // \D was stored as \d
        {"GET", "/n/xy", 405, ""},
        {"POST", "/post", 200, "post /post"},
        {"GET", "/twice", 200, "second /twice"},
        {"PUT", "/anything/at/all", 200, "star-put /anything/at/all"},
        {"DELETE", "/whatever", 200, "default-delete /whatever"},
        {"GET", "/nothing", 405, ""},
        {"GET", "/api/list/users", 200, "api-any /api/list/users"},
        {"GET", "/a/../b", 405, ""},  // routed as /b
        {"GET", "/api/./b//", 200, "api-any /api/b"},
        {"GET", "/../x", 400, ""},
        {"GET", "/%2e%2e/x", 400, ""},
        {"GET", "/a%2fb", 400, ""},
        {"GET", "/a%5cb", 400, ""},
        {"GET", "/a%00b", 400, ""},
        {"GET", "/a\\b", 400, ""},
    };
    std::vector<std::pair<std::string, std::string>> list;
    for (const Case& c : cases) list.emplace_back(c.method, c.path);
    std::vector<Routed> routed = requests(s.port, list);
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(cases[i].status, routed[i].status) << cases[i].method << " " << cases[i].path;
        EXPECT_EQ(cases[i].body, routed[i].body) << cases[i].method << " " << cases[i].path;
    }

    // A filter takes what it wants before any path.
    std::string out = runCommand("curl -s -H 'X-Take: 1' " + s.url("/status"));
    EXPECT_EQ("filter /status", out);
}

// The steps build on one another: each expectation depends on the removals before it, so they
// cannot be reordered on their own.
TEST(HTTPServerRouting, RemovalsByPathMethodAndOwner)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    HTTPServer& server = *s.server;
    server.httpListen(&owner1, "/p", "GET", named("p-get"), HTTPCacheType_Mem);
    server.httpListen(&owner1, "/p", "POST", named("p-post"), HTTPCacheType_Mem);
    server.httpListen(&owner2, "/q", "GET", named("q"), HTTPCacheType_Mem);
    server.defaultHttpListen(&owner2, "GET", named("default-get"), HTTPCacheType_Mem);
    server.defaultHttpListen(&owner1, "POST", named("default-post"), HTTPCacheType_Mem);
    server.httpListenEx(&owner1, HTTPListenFilter([](const std::shared_ptr<HTTPHeader>& head) {
                            return head->url.getPathName() == "/f";
                        }),
                        named("filter"), HTTPCacheType_Mem);

    // Turns each answer into "status body"; a refusal with no body becomes "405 " with its
    // trailing blank.
    auto bodies = [&](const std::vector<std::pair<std::string, std::string>>& list) {
        std::vector<std::string> got;
        for (const Routed& r : requests(s.port, list)) got.push_back(std::to_string(r.status) + " " + r.body);
        return got;
    };
    // The expected lists below follow this order. /f is reached only through the filter, and POST
    // /z only through the default for POST.
    const std::vector<std::pair<std::string, std::string>> probe = {
        {"GET", "/p"}, {"POST", "/p"}, {"GET", "/q"}, {"GET", "/f"}, {"POST", "/z"}};

    // Path and method: the path stays with its other method; the request
    // falls through to the default.
    server.cleanHttpListen("/P", "get");
    EXPECT_EQ((std::vector<std::string>{"200 default-get /p", "200 p-post /p", "200 q /q", "200 filter /f",
                                        "200 default-post /z"}),
              bodies(probe));
    // Neither: every default, nothing else.
    server.cleanHttpListen("", "");
    EXPECT_EQ((std::vector<std::string>{"405 ", "200 p-post /p", "200 q /q", "200 filter /f", "405 "}),
              bodies(probe));
    // An owner: its filter, its methods, and paths left without methods.
    server.cleanHttpListen("/p", "post");
    // Gives the first owner a default for GET to lose. Were it to survive the next call, GET /p
    // would answer "200 default-get-1 /p" instead of 405.
    server.defaultHttpListen(&owner1, "GET", named("default-get-1"), HTTPCacheType_Mem);
    server.cleanHttpListenEx(&owner1);
    EXPECT_EQ((std::vector<std::string>{"405 ", "405 ", "200 q /q", "405 ", "405 "}), bodies(probe));
    // A path without a method.
    server.cleanHttpListen("/q", "");
    EXPECT_EQ("405 ", bodies({{"GET", "/q"}})[0]);
}

TEST(HTTPServerRouting, InvalidPatternIsRefusedAtRegistration)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    // Has to exist before the registrations, or the message naming the refused pattern would not
    // be captured.
    TestSupport::LogCapture log;
    EXPECT_FALSE(s.server->httpListen(&owner1, "/broken(", "GET", named("broken"), HTTPCacheType_Mem));
    // The same refusal through the WebSocket overload, here for an unclosed bracket.
    EXPECT_FALSE(s.server->httpListen(&owner1, "[", WebSocketListenCallback()));
    EXPECT_TRUE(log.contains("/broken("));
    s.server->httpListen(&owner1, "/ok", "GET", named("ok"), HTTPCacheType_Mem);
    // The refused pattern must leave no entry behind, and a valid one registered after it must
    // still work.
    std::vector<Routed> routed = requests(s.port, {{"GET", "/broken("}, {"GET", "/ok"}});
    EXPECT_EQ(405, routed[0].status);
    EXPECT_EQ("ok /ok", routed[1].body);
}

// A compiled pattern matches exactly the paths the standard library's own
// case-blind expression matches, whatever text it starts with.
TEST(HTTPServerRouting, CompiledPatternsMatchAsTheExpression)
{
    // Several patterns match paths that lack their leading literal text: "/ab?c" takes /ac,
    // "/x{0}y" takes /y and "/a|/b" takes /b. A shortcut that compared the text before the first
    // special character as a prefix would wrongly reject these.
    const char* patterns[] = {"/files/.*", "/ab?c",     "/ab*c",      "/ab+c",   "/x{0}y", "/a|/b",
                              "/api/(v1|v2)/x", "/a.c", "^/hello$", "/h[ae]llo", "/d/\\d+", "/s/[^/]*/t"};
    // Includes near misses, such as /files without its last slash and /abc/ with one too many,
    // because a match must cover the whole path.
    const char* paths[] = {"/files/x", "/FILES/x", "/files", "/ac", "/abc", "/abbc", "/y", "/xy", "/a", "/b",
                           "/api/v2/x", "/API/V1/X", "/abc/", "/hello", "/HALLO", "/d/12", "/d/x", "/s/q/t", "/"};
    for (const char* text : patterns) {
        HTTPServer::ServerInternal::PathPattern pattern;
        ASSERT_TRUE(HTTPServer::ServerInternal::compilePattern(text, pattern)) << text;
        const std::regex expected(text, std::regex::ECMAScript | std::regex::icase);
        for (const char* path : paths) {
            // Compares the two results rather than expecting a match, so a path wrongly accepted
            // fails just like one wrongly rejected.
            EXPECT_EQ(std::regex_match(path, expected), HTTPServer::ServerInternal::pathMatches(pattern, path))
                << text << " against " << path;
        }
    }
}

// Path resolution under a folder of our own, with links in and out.
TEST(HTTPServerRouting, PathsResolveUnderTheRootOnly)
{
    TestSupport::TempDir dir;
    const std::string root = dir.file("app");
    runCommand("mkdir -p " + root + "/sub/deeper " + dir.file("app2") + " " + dir.file("outside"));
    ASSERT_EQ(0, ::symlink((dir.path() + "/outside").c_str(), (root + "/out").c_str()));
    // Relative link targets count from the folder holding the link, so /in leads to /sub/deeper;
    // likewise "../app2" below leaves the root.
    ASSERT_EQ(0, ::symlink("sub/deeper", (root + "/in").c_str()));
    ASSERT_EQ(0, ::symlink("../app2", (root + "/sibling").c_str()));
    ASSERT_EQ(0, ::symlink(".", (root + "/self").c_str()));
    HTTPRootPath paths(root);

    // Results are written relative to the root. For /in/../y the link gives /sub/deeper, ".."
    // gives /sub, and the result is /sub/y; collapsing the text first would give /y. Encoded dots,
    // slashes, backslashes and NUL are refused, while other escapes such as %20 and %41 pass
    // through undecoded.
    struct Case {
        const char* path;
        const char* resolved;  // nullptr: refused
    } cases[] = {
        {"/", "/"},
        {"", "/"},
        {"/a/../b", "/b"},
        {"/a/./b//", "/a/b"},
        {"//sub///deeper/", "/sub/deeper"},
        {"/api/list/users", "/api/list/users"},
        {"/in/x", "/sub/deeper/x"},
        {"/in/../y", "/sub/y"},  // ".." after a link applies to its target
        {"/sub/../in/x", "/sub/deeper/x"},
        {"/sub/deeper/../../../app/in", "/sub/deeper"},
        {"/self/self/sub", "/sub"},
        {"/missing/x/../../sub/./deeper", "/sub/deeper"},
        {"/../x", nullptr},
        {"/../app/x", "/x"},
        {"/../app2/x", nullptr},  // a sibling folder sharing the root's name as prefix
        {"/sibling/x", nullptr},
        {"/out", nullptr},
        {"/out/../app/z", "/z"},  // back inside through the link's parent
        {"/out/../x", nullptr},
        {"/missing/../out/x", nullptr},
        {"/Sub", "/Sub"},
        {"/%2e%2e/x", nullptr},
        {"/%2E/x", nullptr},
        {"/.%2e/x", nullptr},
        {"/a%2fb", nullptr},
        {"/a%2Fb", nullptr},
        {"/a%5cb", nullptr},
        {"/a\\b", nullptr},
        {"/a%00b", nullptr},
        {"/a%20b", "/a%20b"},
        {"/%41", "/%41"},
    };
    for (const Case& c : cases) {
        // Shows up in the failure message if resolve accepted a path without writing a result.
        std::string resolved = "unset";
        bool ok = paths.resolve(c.path, resolved);
        if (c.resolved == nullptr) {
            EXPECT_FALSE(ok) << c.path << " gave " << resolved;
        } else {
            EXPECT_TRUE(ok) << c.path;
            EXPECT_EQ(c.resolved, resolved) << c.path;
        }
    }
    // Case matters: another folder is not the root.
    HTTPRootPath upper(dir.file("APP"));
    std::string resolved;
    EXPECT_TRUE(upper.resolve("/x", resolved));
    EXPECT_EQ("/x", resolved);
    // The system's root as the root: nothing climbs above it.
    HTTPRootPath top("/");
    EXPECT_TRUE(top.resolve("/../..", resolved));
    EXPECT_EQ("/", resolved);
    // With "/" as root the whole temporary path is walked, links included: in becomes sub/deeper,
    // ".." leaves sub, then z. The expectation holds only if the temporary folder's own path
    // contains no links.
    EXPECT_TRUE(top.resolve(root + "/in/../z", resolved));
    EXPECT_EQ(root + "/sub/z", resolved);
}

// curl sends the probes as written; a link in the executable's folder that
// leads out of it is refused like a climb.
TEST(HTTPServerRouting, CurlPathProbes)
{
    SKIP_WITHOUT_PRIVATE_NETWORK();
    Server s;
    // Takes any GET path, so a 400 below can only come from the path check and not from a missing
    // listener.
    s.server->defaultHttpListen(&owner1, "GET", named("any"), HTTPCacheType_Mem);
    char exe[4096] = {0};
    // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    std::string folder(exe);
    folder = folder.substr(0, folder.rfind('/'));
    TestSupport::TempDir outside;
    // The process id keeps test processes running from the same folder from colliding on the
    // link's name, as symlink fails if the name exists.
    const std::string link = folder + "/routing-test-link-" + std::to_string(::getpid());
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), link.c_str()));
    // Keeps the leading slash, so the result can be used directly as a request path.
    const std::string linkName = link.substr(link.rfind('/'));

    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/a/../b", "200 any /b"},
        {"/a/./b//", "200 any /a/b"},
        {"/../x", "400 "},
        {"/%2e%2e/x", "400 "},
        {linkName + "/x", "400 "},
    };
    for (const Case& c : cases) {
        // Without --path-as-is curl would collapse the dot segments itself and the server would
        // never see them. The -w format appends a blank and the status after the body.
        std::string out = runCommand("curl -s --path-as-is -w ' %{http_code}' " + TestSupport::shellQuote(s.url(c.path)));
        // "body code" -> "code body"
        size_t blank = out.rfind(' ');
        // Splits at the last blank because the body has one of its own: "any /b 200" becomes "200
        // any /b", and " 400" becomes "400 ".
        std::string got = out.substr(blank + 1) + " " + out.substr(0, blank);
        EXPECT_EQ(c.expected, got) << c.path;
    }
    ::unlink(link.c_str());
}
