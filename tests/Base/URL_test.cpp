// ctest-link: curl
#include "Base/URL.h"
#include "Base/URLEncoding.h"

#include "TestSupport.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <sstream>
#include <string>
#include <vector>

using Public::Base::NeedTrans;
using Public::Base::URL;
using Public::Base::URLEncoding;

namespace {

std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string tohex(const std::string& bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// Splits at sep, keeping empty pieces.
std::vector<std::string> splitAll(const std::string& text, char sep)
{
    std::vector<std::string> pieces;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, sep)) pieces.push_back(piece);
    if (!text.empty() && text.back() == sep) pieces.emplace_back();
    return pieces;
}

std::vector<std::string> outputLines(const std::string& output)
{
    std::vector<std::string> lines = splitAll(output, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

unsigned int defaultPortOf(const std::string& scheme)
{
    static const std::vector<std::pair<std::string, unsigned int>> kPorts = {
        {"http", 80}, {"https", 443}, {"ws", 80},  {"wss", 443}, {"rtsp", 554},
        {"ftp", 21},  {"telnet", 23}, {"ssh", 22}, {"scp", 22},
    };
    for (const auto& entry : kPorts)
        if (entry.first == scheme) return entry.second;
    return 0;
}

// For each URL: scheme, user name, password (both percent-decoded), host
// name, port (empty when none), path, query, fragment and the query items
// (key, value, had "=") as hex fields, one tab-separated line per URL.
const char* const kUrlSplitProgram = R"PY(
import sys
from urllib.parse import urlsplit, unquote_to_bytes

def h(b):
    if isinstance(b, str):
        b = b.encode('utf-8', 'surrogateescape')
    return b.hex()

for url in sys.argv[1:]:
    u = urlsplit(url)
    items = []
    # Text after the first "/" of a query is a verbatim tail, not items.
    proper = u.query.split('/', 1)[0]
    for piece in proper.split('&'):
        k, eq, v = piece.partition('=')
        items.append(h(unquote_to_bytes(k)) + ',' + h(unquote_to_bytes(v)) + ',' + ('1' if eq else '0'))
    print('\t'.join([
        h(u.scheme),
        h(unquote_to_bytes(u.username or '')),
        h(unquote_to_bytes(u.password or '')),
        h(u.hostname or ''),
        h(str(u.port) if u.port is not None else ''),
        h(u.path),
        h(u.query),
        h(u.fragment),
        ';'.join(items),
    ]))
)PY";

struct UrlRow {
    const char* href;
    // The fragment is not split off: it stays in the path or the last query
    // value, as an HTTP request target would carry it.
    bool fragmentStays;
};

const UrlRow kUrlTable[] = {
    {"http://user:pass@example.com/bucket", false},
    {"http://us%3Aer:pa%2Fss%40wd@example.com:9000/bucket", false},
    {"https://AKIA:se%2Fcr%40et%3A%2B@s3.example.com/bucket", false},
    {"http://u@example.com/x", false},
    {"http://:onlypass@example.com/x", false},
    {"http://user:pa;ss!*()@example.com/x", false},
    {"http://192.168.1.10:8080/path/to?x=1&y=2", false},
    {"http://10.0.0.1/", false},
    {"http://[::1]:8080/a", false},
    {"http://[2001:db8::7]/b", false},
    {"https://[2001:db8::7]:8443/b?k=v", false},
    {"HTTPS://example.com/x", false},
    {"ws://host.local/chat", false},
    {"wss://host.local:9443/chat", false},
    {"rtsp://cam.local/stream1", false},
    {"ftp://files.example/pub", false},
    {"telnet://router.example/", false},
    {"ssh://git.example/repo", false},
    {"scp://git.example/repo", false},
    {"custom://host.example/x", false},
    {"http://example.com:81/p", false},
    {"http://example.com/", false},
    {"http://example.com/%7Euser/a%20b", false},
    {"http://example.com/p?p=1&q&r=", false},
    {"http://example.com/p?a=%20b&c=d%26e", false},
    {"http://example.com/p?x=1/rest", false},
    {"http://example.com/p?&&", false},
    {"http://example.com/p#frag", true},
    {"http://example.com/p?q=1#frag", true},
    {"http://user:pw@[fe80::2]:554/live?a=1#f", true},
};

TEST(URLTest, ParsesLikePythonUrlsplit)
{
    std::vector<std::string> hrefs;
    for (const UrlRow& row : kUrlTable) hrefs.emplace_back(row.href);
    const std::vector<std::string> lines = outputLines(TestSupport::runPython(kUrlSplitProgram, hrefs));
    ASSERT_EQ(lines.size(), hrefs.size());

    for (size_t i = 0; i < hrefs.size(); ++i) {
        SCOPED_TRACE(hrefs[i]);
        const std::vector<std::string> f = splitAll(lines[i], '\t');
        ASSERT_EQ(f.size(), 9u);
        const std::string scheme = unhex(f[0]), user = unhex(f[1]), password = unhex(f[2]);
        const std::string hostname = unhex(f[3]), port = unhex(f[4]), path = unhex(f[5]);
        const std::string query = unhex(f[6]), fragment = unhex(f[7]);

        URL url(hrefs[i], false);
        EXPECT_EQ(url.getProtocol(true), scheme);
        EXPECT_EQ(url.getAuthenInfo().username, user);
        EXPECT_EQ(url.getAuthenInfo().password, password);
        EXPECT_EQ(url.getHostname(), hostname);
        // A URL without a port takes its protocol's default.
        EXPECT_EQ(url.getPort(0), port.empty() ? defaultPortOf(scheme) : std::stoul(port));

        std::string target = path;
        if (!query.empty()) target += "?" + query;
        if (kUrlTable[i].fragmentStays) {
            ASSERT_FALSE(fragment.empty());
            target += "#" + fragment;
            EXPECT_EQ(url.getPath(true), target);
            continue;
        }
        EXPECT_EQ(url.getPathName(), path);
        EXPECT_EQ(url.getPath(true), target);

        if (query.empty()) {
            EXPECT_TRUE(url.getQuery().empty());
            continue;
        }
        const std::vector<std::string> items = splitAll(f[8], ';');
        const std::vector<URL::QueryInfo> ours = url.getQuery();
        ASSERT_EQ(ours.size(), items.size());
        for (size_t k = 0; k < items.size(); ++k) {
            const std::vector<std::string> kv = splitAll(items[k], ',');
            ASSERT_EQ(kv.size(), 3u);
            EXPECT_EQ(ours[k].key, unhex(kv[0]));
            EXPECT_EQ(ours[k].value, unhex(kv[1]));
            EXPECT_EQ(ours[k].hasValue, kv[2] == "1");
        }
    }
}

TEST(URLTest, FieldsOfACommonAddress)
{
    URL url("http://admin:secret@example.com/index", false);
    EXPECT_EQ(url.getAuthenInfo().username, "admin");
    EXPECT_EQ(url.getAuthenInfo().password, "secret");
    EXPECT_EQ(url.getHostname(), "example.com");
    EXPECT_EQ(url.getPort(0), 80u);
    EXPECT_EQ(url.getHost(), "example.com:80");
    EXPECT_EQ(url.getPath(false), "/index");
    EXPECT_EQ(url.getProtocol(false), "http");
    // The filled-in default port is written back.
    EXPECT_EQ(url.href(false), "http://example.com:80/index");
    EXPECT_EQ(url.href(true), "http://admin:secret@example.com:80/index");
    EXPECT_TRUE(url.valid());
    EXPECT_FALSE(url.empty());
}

TEST(URLTest, ProtocolKeepsItsCaseUnlessAskedForLowerCase)
{
    URL url("HTTPS://example.com/x", false);
    EXPECT_EQ(url.getProtocol(false), "HTTPS");
    EXPECT_EQ(url.getProtocol(true), "https");
    url.setProtocol("wss");
    EXPECT_EQ(url.getPort(0), 443u);  // setProtocol leaves the port alone
}

TEST(URLTest, EscapedPasswordIsDecodedAndEncodedAgain)
{
    URL url("http://user:p%40ss%3Aw%2Frd@example.com/x", false);
    EXPECT_EQ(url.getAuthenInfo().password, "p@ss:w/rd");
    EXPECT_EQ(url.getAuhen(), "user:p%40ss%3Aw%2Frd");
    EXPECT_EQ(url.href(true), "http://user:p%40ss%3Aw%2Frd@example.com:80/x");
    // A colon in a user name alone is escaped as well: written plain it
    // would read back as the start of a password.
    URL alone;
    alone.setAuthen("a:b", "");
    EXPECT_EQ(alone.getAuhen(), "a%3Ab");
    URL both;
    both.setAuthen("a:b", "c");
    EXPECT_EQ(both.getAuhen(), "a%3Ab:c");
}

TEST(URLTest, QuotedUserInformation)
{
    struct Case {
        const char* href;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        // Everything before the opening quote is dropped.
        {"http://junk'us@er:pa:ss'@host.example/x", "us@er", "pa:ss"},
        {"http://\"us@er:pa:ss\"@host.example/x", "us@er", "pa:ss"},
        // A "/" is written escaped: a raw one ends the authority first.
        {"http://'us@er:p%2Fa:ss'@host.example/x", "us@er", "p/a:ss"},
        // Quoted text is percent-decoded as well.
        {"http://'u:p%41'@host.example/x", "u", "pA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.href);
        URL url(c.href, false);
        EXPECT_EQ(url.getAuthenInfo().username, c.user);
        EXPECT_EQ(url.getAuthenInfo().password, c.password);
        EXPECT_EQ(url.getHostname(), "host.example");
        EXPECT_EQ(url.getPathName(), "/x");
    }
}

// The host python's urlsplit reads, lower-cased, as hex; "-" when it
// refuses the text.
const char* const kHostnameProgram = R"PY(
import sys
from urllib.parse import urlsplit
for url in sys.argv[1:]:
    try:
        print((urlsplit(url).hostname or '').encode('utf-8', 'surrogateescape').hex())
    except ValueError:
        print('-')
)PY";

// The host libcurl reads, or nothing when it refuses the URL.
bool curlHostname(const std::string& href, std::string& host)
{
    CURLU* url = curl_url();
    char* part = nullptr;
    const bool read = curl_url_set(url, CURLUPART_URL, href.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                      curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK;
    if (read) host = part;
    curl_free(part);
    curl_url_cleanup(url);
    return read;
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Each field of a URL, for comparing two of them whole.
std::string fieldsOf(const URL& url)
{
    const URL::AuthenInfo authen = url.getAuthenInfo();
    return url.getProtocol(false) + "|" + authen.username + "|" + authen.password + "|" + url.getHost() + "|" +
           std::to_string(url.getPort(0)) + "|" + url.getPath(true);
}

// A quote opens quoted user information only when its closing quote and
// "@" stand inside the authority too; otherwise the host is the one curl
// and python take from the same text, never one named further on.
TEST(URLTest, QuotedUserInformationEndsInsideTheAuthority)
{
    const std::vector<std::string> hrefs = {
        "http://good.example.com'/x'@evil.example.net/p",
        "http://a'b/c'@evil/p",
        "http://good.example.com\"/x\"@evil.example.net/p",
        "http://good.example.com'?x'@evil.example.net/p",
        "http://good.example.com'#x'@evil.example.net/p",
        "http://'good.example.com/x'@evil.example.net/p",
        "https://good.example.com:8443'/'@evil.example.net/",
        "http://u'p@good.example.com/x'@evil.example.net/",
        "http://u'p@good.example.com'/x'@evil.example.net/",
        "http://a'b\"c/'@d\"@evil.example.net/",
        "http://':80/'@'/'@",
        "ws://good.example.com'/'@evil.example.net'@x/chat",
        // Quoted user information inside the authority still counts.
        "http://'u:p'@good.example.com/'@evil.example.net/",
        "http://\"u@v:w\"@good.example.com/\"@evil.example.net/",
        "http://'u'@x@good.example.com/",
    };
    const std::vector<std::string> lines = outputLines(TestSupport::runPython(kHostnameProgram, hrefs));
    ASSERT_EQ(lines.size(), hrefs.size());
    for (size_t i = 0; i < hrefs.size(); ++i) {
        SCOPED_TRACE(hrefs[i]);
        const URL url(hrefs[i], false);
        ASSERT_NE(lines[i], "-");
        EXPECT_EQ(lowerCase(url.getHostname()), unhex(lines[i]));
        std::string curlHost;
        if (curlHostname(hrefs[i], curlHost)) {
            EXPECT_EQ(url.getHostname(), curlHost);
        }
        EXPECT_EQ(url.getHostname().find("evil"), std::string::npos);

        const std::string written = url.href(true);
        const URL again(written, false);
        EXPECT_EQ(fieldsOf(again), fieldsOf(url)) << written;
        EXPECT_EQ(again.href(true), written);
    }
    const URL quoted("http://'u:p'@good.example.com/'@evil.example.net/", false);
    EXPECT_EQ(quoted.getAuthenInfo().username, "u");
    EXPECT_EQ(quoted.getAuthenInfo().password, "p");
}

// A URL written by the class reads back with the same fields and is written
// again the same.
TEST(URLTest, WrittenURLReadsBackTheSame)
{
    const char* const hrefs[] = {
        "http://':80/'@'/'@",
        "http://it's.example/x",
        "http://u:p@it's.example'/a'@b/",
        "http://h\rx/a",
        "http://h%0Dx/a",
        "http://a%41b\x01/",
        "http://[a/x",
        "http://[a]b:81/",
        "http://]]/x",
        "://h/x",
        ":///x",
        "ftp:///x",
        "HTTP:///x",
        "rtsp://@/x",
        "http://u:p@/x",
        "http://:8080/x",
        "http://@/x",
        "http://h#f",
        "http://#f",
        "x://#f",
        "#f",
        "x:///",
        "http://h?a=%41&b=c d&&/t/u",
        "h",
        "u:p@h:81/x?y",
    };
    for (const char* href : hrefs) {
        SCOPED_TRACE(href);
        const URL url(href, false);
        for (bool withAuthen : {true, false}) {
            const std::string written = url.href(withAuthen);
            const URL again(written, false);
            if (withAuthen) {
                EXPECT_EQ(fieldsOf(again), fieldsOf(url)) << written;
            } else {
                EXPECT_EQ(again.getHost(), url.getHost()) << written;
                EXPECT_EQ(again.getPath(true), url.getPath(true)) << written;
            }
            EXPECT_EQ(again.href(withAuthen), written);
        }
    }
    // A text starting with "://" names no protocol.
    EXPECT_EQ(URL("://h/x", false).href(false), "http://h:80/x");
    EXPECT_EQ(URL("ftp:///x", false).href(false), "ftp:///x");
    EXPECT_EQ(URL("/x", false).href(false), "/x");
}

// Cases where the grammar deliberately differs from urlsplit.
TEST(URLTest, LenientGrammarCases)
{
    {
        // User information is recognised without a path too.
        URL url("http://user:pass@host.example", false);
        EXPECT_EQ(url.getHostname(), "host.example");
        EXPECT_EQ(url.getPort(0), 80u);
        EXPECT_EQ(url.getAuthenInfo().username, "user");
        EXPECT_EQ(url.getAuthenInfo().password, "pass");
        EXPECT_EQ(url.getPathName(), "/");  // an empty path becomes "/"
    }
    {
        // An IPv6 address without brackets splits at its first colon.
        URL url("http://fe80::1/x", false);
        EXPECT_EQ(url.getHostname(), "fe80");
        EXPECT_EQ(url.getPort(0), 80u);
    }
    {
        URL url("http://[::1]:8080/a", false);
        EXPECT_EQ(url.getHostname(), "::1");
        EXPECT_EQ(url.getHost(), "[::1]:8080");
        EXPECT_FALSE(url.valid());
        EXPECT_EQ(url.href(false), "http://[::1]:8080/a");
    }
    {
        // No "://": protocol stays http, host, port and path still fill.
        URL url("example.com:8080/path", false);
        EXPECT_EQ(url.getProtocol(false), "http");
        EXPECT_EQ(url.getHostname(), "example.com");
        EXPECT_EQ(url.getPort(0), 8080u);
        EXPECT_EQ(url.getPathName(), "/path");
    }
    {
        // A "://" further on (here in the query) does not make a protocol.
        URL url("localhost:8080/a?r=http://b.example/c", false);
        EXPECT_EQ(url.getProtocol(false), "http");
        EXPECT_EQ(url.getHostname(), "localhost");
        EXPECT_EQ(url.getPort(0), 8080u);
        EXPECT_EQ(url.getPathName(), "/a");
    }
    {
        URL url("/index.html?x=1", false);
        EXPECT_EQ(url.getHostname(), "");
        EXPECT_EQ(url.getPort(0), 0u);
        EXPECT_EQ(url.getPathName(), "/index.html");
        EXPECT_EQ(url.getSearch(), "?x=1");
        EXPECT_EQ(url.href(false), "/index.html?x=1");
    }
    {
        // Ports are not range-checked; a port without digits is no port.
        EXPECT_EQ(URL("http://h.example:99999/x", false).getPort(0), 99999u);
        EXPECT_EQ(URL("http://h.example:abc/x", false).getPort(0), 80u);
        EXPECT_EQ(URL("custom://h.example/x", false).getPort(7), 7u);
    }
}

// A text starting with "/" (a request target) fills path and query only,
// whatever it holds that looks like an authority or user information.
TEST(URLTest, RequestTargetsFillOnlyPathAndQuery)
{
    struct Case {
        const char* target;
        const char* pathName;
        const char* search;
    } cases[] = {
        {"/", "/", ""},
        {"/hello", "/hello", ""},
        {"//evil.example/x", "//evil.example/x", ""},
        {"/'u:p'@h/x", "/'u:p'@h/x", ""},
        {"/a@b:81/c?d=1", "/a@b:81/c", "?d=1"},
        {"/?to=x@evil.example", "/", "?to=x@evil.example"},
        {"/#f", "/#f", ""},
        {"/p?q=1/tail", "/p", "?q=1/tail"},
    };
    for (const Case& c : cases) {
        URL url("http://user:secret@old.example:81/before?x=1", false);
        url.setHref(c.target, false);
        EXPECT_EQ(url.getPathName(), c.pathName) << c.target;
        EXPECT_EQ(url.getSearch(), c.search) << c.target;
        EXPECT_EQ(url.getProtocol(false), "http") << c.target;
        EXPECT_EQ(url.getAuhen(), "") << c.target;
        EXPECT_EQ(url.getPort(0), 0u) << c.target;
        // Cleaning keeps the host name: the target names none of its own.
        EXPECT_EQ(url.getHostname(), "old.example") << c.target;
    }
}

// The host is where the authority says, whatever the user information,
// path or query hold, and a URL written and read again names the same host.
TEST(URLTest, HostNeverComesFromUserInformationPathOrQuery)
{
    struct Case {
        const char* href;
        const char* user;
        const char* password;
        const char* host;
        const char* path;  // with the query
    };
    const Case cases[] = {
        // Quoted user information counts only where it opens the authority.
        {"http://good.example.com/r?to='x'@evil.example.net/p", "", "", "good.example.com",
         "/r?to='x'@evil.example.net/p"},
        {"http://good.example.com?to=\"x\"@evil.example.net/p", "", "", "good.example.com",
         "/?to=\"x\"@evil.example.net/p"},
        {"http://good.example.com#'x'@evil.example.net/p", "", "", "good.example.com", "/#'x'@evil.example.net/p"},
        // User information ends at the last "@" before the path, as in RFC 3986.
        {"https://user:pa@ss@host.example/x", "user", "pa@ss", "host.example", "/x"},
        {"http://a:b@c@host.example/x", "a", "b@c", "host.example", "/x"},
        {"http://good.example.com?x=1@evil.example.net", "", "", "good.example.com", "/?x=1@evil.example.net"},
        {"http://good.example.com#@evil.example.net/", "", "", "good.example.com", "/#@evil.example.net/"},
        {"@@a b@c/", "@@a b", "", "c", "/"},
        // After quoted user information the host still holds no "@".
        {"http://'u:p'@x@host.example/", "u", "p", "host.example", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.href);
        const URL url(c.href, false);
        EXPECT_EQ(url.getAuthenInfo().username, c.user);
        EXPECT_EQ(url.getAuthenInfo().password, c.password);
        EXPECT_EQ(url.getHostname(), c.host);
        EXPECT_EQ(url.getPath(true), c.path);

        const std::string written = url.href(true);
        const URL again(written, false);
        EXPECT_EQ(again.getHostname(), c.host) << written;
        EXPECT_EQ(again.getAuthenInfo().username, c.user) << written;
        EXPECT_EQ(again.getAuthenInfo().password, c.password) << written;
        EXPECT_EQ(again.getPath(true), c.path) << written;
        // Without user information nothing of the password shows.
        if (strlen(c.password) >= 3) {
            EXPECT_EQ(url.href(false).find(c.password), std::string::npos);
        }
    }
}

TEST(URLTest, QueryItemsAndTailRoundTrip)
{
    {
        URL url("http://example.com/p?p=1&q&r=", false);
        const auto items = url.getQuery();
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].key, "p");
        EXPECT_EQ(items[0].value, "1");
        EXPECT_TRUE(items[0].hasValue);
        EXPECT_EQ(items[1].key, "q");
        EXPECT_FALSE(items[1].hasValue);
        EXPECT_EQ(items[2].key, "r");
        EXPECT_EQ(items[2].value, "");
        EXPECT_TRUE(items[2].hasValue);
        EXPECT_EQ(url.getSearch(), "?p=1&q&r=");
    }
    {
        URL url("http://example.com/p?x=1/rest", false);
        ASSERT_EQ(url.getQuery().size(), 1u);
        EXPECT_EQ(url.getQuery()[0].value, "1");
        EXPECT_EQ(url.getSearch(), "?x=1/rest");
        EXPECT_EQ(url.href(false), "http://example.com:80/p?x=1/rest");
    }
    {
        // Escaped values are written back escaped; plain ones as they were,
        // unless the parse asked for encoding.
        URL url("http://example.com/p?a=%20b&c=d e", false);
        EXPECT_EQ(url.getQuery()[0].value, " b");
        EXPECT_TRUE(url.getQuery()[0].encode);
        EXPECT_FALSE(url.getQuery()[1].encode);
        EXPECT_EQ(url.getSearch(), "?a=%20b&c=d e");
        URL encoded("http://example.com/p?a=%20b&c=d e", true);
        EXPECT_EQ(encoded.getSearch(), "?a=%20b&c=d%20e");
    }
    {
        // The fragment stays in the last value and is written back as is.
        URL url("http://example.com/p?q=1#frag", false);
        EXPECT_EQ(url.getQuery()[0].value, "1#frag");
        EXPECT_EQ(url.href(false), "http://example.com:80/p?q=1#frag");
    }
    {
        URL url("http://example.com/p?a=1&Key=v", false);
        auto found = url.getQuery("KEY");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->value, "v");
        EXPECT_FALSE(url.getQuery("missing"));
        // A copy: changing it leaves the URL alone.
        found->value = "changed";
        EXPECT_EQ(url.getQuery("key")->value, "v");
    }
    {
        URL url("http://example.com/p?a=1", false);
        url.setPath("/other", false);  // no "?": the query stays
        EXPECT_EQ(url.getPath(true), "/other?a=1");
        url.setPath("/third?b=2", false);
        EXPECT_EQ(url.getPath(true), "/third?b=2");
        EXPECT_EQ(url.sampleHref(false), "http://example.com:80/third");
    }
}

TEST(URLTest, PathPiecesAreDecoded)
{
    URL url("http://example.com//a%20b/%C3%A9//c/", false);
    const auto pieces = url.getPathNameArray();
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].toString(), "a b");
    EXPECT_EQ(pieces[1].toString(), "\xC3\xA9");
    EXPECT_EQ(pieces[2].toString(), "c");
    EXPECT_EQ(url.getPathName(), "//a%20b/%C3%A9//c/");
}

TEST(URLTest, SettersAndReset)
{
    URL url("https://u:p@[::1]:9000/a?x=1", false);
    url.setAuthen("only%41");  // no colon: the password stays
    EXPECT_EQ(url.getAuthenInfo().username, "onlyA");
    EXPECT_EQ(url.getAuthenInfo().password, "p");

    url.setHost("example.org");  // parses the IPv6 flag afresh
    EXPECT_EQ(url.getHost(), "example.org:9000");
    url.setHost("[2001:db8::1]");
    EXPECT_EQ(url.getHost(), "[2001:db8::1]:9000");
    url.setHostname("plain.example");
    url.setPort(0);
    EXPECT_EQ(url.getHost(), "[plain.example]");

    URL copy(url);
    url.clean();
    EXPECT_EQ(url.getProtocol(false), "http");
    EXPECT_TRUE(url.getAuthenInfo().username.empty());
    EXPECT_EQ(url.getPort(0), 0u);
    EXPECT_TRUE(url.getQuery().empty());
    EXPECT_EQ(url.getHostname(), "plain.example");  // kept by clean
    // The copy is independent.
    EXPECT_EQ(copy.getProtocol(false), "https");
    EXPECT_EQ(copy.getQuery().size(), 1u);

    URL assigned;
    assigned = copy;
    EXPECT_EQ(assigned.href(true), copy.href(true));
    EXPECT_TRUE(URL().empty());
}

TEST(URLTest, AddressChecks)
{
    for (const char* host : {"Localhost", "LOCALHOST", "localhost", "192.168.1.10", "0.0.0.0", "255.255.255.255",
                             "s3.example.com", "minio-1.local", "a.b"})
        EXPECT_TRUE(URL(std::string("http://") + host + "/x", false).valid()) << host;
    for (const char* host : {"storage", "256.1.1.1", "1.2.3", "::1", "-bad.example", "a..b", "", "under_score.example"})
        EXPECT_FALSE(URL(std::string("http://") + host + "/x", false).valid()) << host;
    EXPECT_TRUE(URL::isVaildDomain(std::string(63, 'a') + ".com"));
    EXPECT_FALSE(URL::isVaildDomain(std::string(64, 'a') + ".com"));
    std::string longName;
    while (longName.size() < 256) longName += "abcdefghi.";
    EXPECT_FALSE(URL::isVaildDomain(longName + "com"));
    EXPECT_TRUE(URL::isValidIp("10.0.0.255"));
    EXPECT_FALSE(URL::isValidIp("10.0.0.256"));
}

// The storage plug-in gets http(s)://ACCESS:SECRET@host:port/bucket.
TEST(URLTest, StorageUrl)
{
    const std::string secret = "wJalr/XUtn+FEMI@K7MD:ENG";
    const std::string href = "https://AKIAEXAMPLE:" + URLEncoding::encode(secret, URLEncoding::UserInfoSafe) +
                             "@minio.example.com:9000/archive";
    ASSERT_EQ(href.find('/', 8), href.find("/archive"));  // the secret's "/" is escaped

    URL url(href, false);
    EXPECT_TRUE(url.valid());
    EXPECT_EQ(url.getHost(), "minio.example.com:9000");
    EXPECT_EQ(url.getAuthenInfo().username, "AKIAEXAMPLE");
    EXPECT_EQ(url.getAuthenInfo().password, secret);
    EXPECT_EQ(url.getPathName(), "/archive");
    ASSERT_EQ(url.getPathNameArray().size(), 1u);
    EXPECT_EQ(url.getPathNameArray()[0].toString(), "archive");

    // Forms without the user information carry no trace of the secret.
    for (const std::string& text : {url.href(false), url.sampleHref(false), url.getHost(), url.getPath(true)}) {
        EXPECT_EQ(text.find("wJalr"), std::string::npos) << text;
        EXPECT_EQ(text.find("AKIAEXAMPLE"), std::string::npos) << text;
    }
    // Written with the user information, it parses back to the same secret.
    EXPECT_EQ(URL(url.href(true), false).getAuthenInfo().password, secret);

    URL noPort("http://AK:SK@s3.example.com/bucket", false);
    EXPECT_EQ(noPort.getHost(), "s3.example.com:80");
    URL tls("https://AK:SK@s3.example.com/bucket", false);
    EXPECT_EQ(tls.getHost(), "s3.example.com:443");
    URL ip("http://AK:S%2FK@127.0.0.1:9000/bucket", false);
    EXPECT_TRUE(ip.valid());
    EXPECT_EQ(ip.getHostname(), "127.0.0.1");
    EXPECT_EQ(ip.getAuthenInfo().password, "S/K");
}

// Random byte strings (without "~", which python's quote always keeps) encode
// like quote_from_bytes with the same safe set; texts full of "%" decode like
// unquote_to_bytes, which keeps malformed escapes as text.
const char* const kQuoteProgram = R"PY(
import sys
from urllib.parse import quote_from_bytes, unquote_to_bytes
for arg in sys.argv[1:]:
    kind, safe, data = arg.split(':')
    b = bytes.fromhex(data)
    if kind == 'e':
        print(quote_from_bytes(b, safe=bytes.fromhex(safe)))
    else:
        print(unquote_to_bytes(b).hex())
)PY";

TEST(URLEncodingTest, MatchesPython)
{
    std::mt19937 rng(20240611);
    struct Job {
        char kind;
        const char* safe;
        std::string data;
    };
    std::vector<Job> jobs;
    for (int i = 0; i < 300; ++i) {
        std::string data;
        const int length = static_cast<int>(rng() % 40);
        for (int k = 0; k < length; ++k) {
            char c = static_cast<char>(rng() % 256);
            if (c == '~') c = '+';
            data.push_back(c);
        }
        jobs.push_back({'e', i % 2 ? URLEncoding::DefaultSafe : URLEncoding::UserInfoSafe, data});
    }
    const std::string alphabet = "%%%0123456789abcdefABCDEFgzZ+ /";
    for (int i = 0; i < 300; ++i) {
        std::string data;
        const int length = static_cast<int>(rng() % 12);
        for (int k = 0; k < length; ++k) data.push_back(alphabet[rng() % alphabet.size()]);
        jobs.push_back({'d', "", data});
    }
    for (const char* fixed : {"%zz", "100%", "%4", "%4g", "%%41", "%00", "%c3%A9", "a+b"})
        jobs.push_back({'d', "", fixed});

    std::vector<std::string> args;
    for (const Job& job : jobs) args.push_back(std::string(1, job.kind) + ":" + tohex(job.safe) + ":" + tohex(job.data));
    const std::string output = TestSupport::runPython(kQuoteProgram, args);
    const std::vector<std::string> lines = outputLines(output);
    ASSERT_EQ(lines.size(), jobs.size());

    for (size_t i = 0; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        SCOPED_TRACE(tohex(job.data));
        if (job.kind == 'e') {
            const std::string encoded = URLEncoding::encode(job.data, job.safe);
            EXPECT_EQ(encoded, lines[i]);
            EXPECT_EQ(URLEncoding::decode(encoded), job.data);
        } else {
            EXPECT_EQ(tohex(URLEncoding::decode(job.data)), lines[i]);
        }
    }
}

TEST(URLEncodingTest, KnownForms)
{
    EXPECT_EQ(URLEncoding::encode("a b/\xC3\xA9", nullptr), "a%20b%2F%C3%A9");
    EXPECT_EQ(URLEncoding::decode("a%20b%2F%C3%A9"), "a b/\xC3\xA9");
    EXPECT_EQ(URLEncoding::decode("%c3%a9"), "\xC3\xA9");
    EXPECT_EQ(URLEncoding::encode("k:v;!*()_-.~+", nullptr), "k:v;!*()_-.%7E%2B");
    EXPECT_EQ(URLEncoding::encode("k:v", URLEncoding::UserInfoSafe), "k%3Av");
    EXPECT_EQ(URLEncoding::encode(std::string("a\0b", 3), nullptr), "a%00b");

    // A malformed escape is kept as text, never turned into a byte.
    EXPECT_EQ(URLEncoding::decode("%zz"), "%zz");
    EXPECT_EQ(URLEncoding::decode("%4g%"), "%4g%");
    EXPECT_EQ(URLEncoding::decode("% 1"), "% 1");
    EXPECT_EQ(URLEncoding::decode("%+1"), "%+1");
    EXPECT_EQ(URLEncoding::decode("%00"), std::string(1, '\0'));

    std::string all;
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
    for (const char* safe : {URLEncoding::DefaultSafe, URLEncoding::UserInfoSafe, ""})
        EXPECT_EQ(URLEncoding::decode(URLEncoding::encode(all, safe)), all);
}

TEST(URLEncodingTest, NeedTrans)
{
    EXPECT_FALSE(NeedTrans('a', nullptr));
    EXPECT_FALSE(NeedTrans('Z', ""));
    EXPECT_FALSE(NeedTrans('7', ""));
    EXPECT_FALSE(NeedTrans(':', nullptr));
    EXPECT_TRUE(NeedTrans(':', URLEncoding::UserInfoSafe));
    EXPECT_TRUE(NeedTrans('/', nullptr));
    EXPECT_TRUE(NeedTrans('\0', "abc"));
    EXPECT_TRUE(NeedTrans(static_cast<char>(0xE4), nullptr));
}

}  // namespace
