// ctest-timeout: 900
// The HTTP server's check of a connection's first bytes, as a dispatcher
// asks it: an HTTP request is known by its request line, never by text
// inside a TLS hello or a later field. The dispatcher asks again with every
// byte so far after each receive, so a line still coming is not claimed
// yet, whatever cut the receives made.
#include "Socket/HTTPParser.h"
#include "Socket/HTTPServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Public::Network::HTTPParser;
using Public::Network::HTTPServer;

namespace {

bool claims(const std::string& bytes) { return HTTPServer::isHTTPProtocol(bytes.data(), (int)bytes.size()); }

std::string times(const std::string& text, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

// The ClientHello OpenSSL writes (through python's ssl module) offering the
// comma-separated ALPN names ("" for none).
std::string clientHello(const std::string& alpn)
{
    const std::string hex = TestSupport::runPython(R"PY(
import ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
if sys.argv[1]:
    context.set_alpn_protocols(sys.argv[1].split(","))
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
print(outgoing.read().hex(), end="")
)PY",
                                                   {alpn});
    return TestSupport::fromHex(hex);
}

struct FirstBytes {
    const char* what;
    std::string bytes;
    bool http;
};

}  // namespace

TEST(HTTPProtocolCheck, FirstBytesOfAConnection)
{
    const std::string hello = clientHello("http/1.1");
    ASSERT_NE(hello.find("http/1.1"), std::string::npos) << "the hello offers the name";
    const std::string longTarget(HTTPParser::MaxLineBytes + 100, 'a');
    const std::vector<FirstBytes> cases = {
        {"TLS hello offering http/1.1", hello, false},
        {"TLS hello offering h2 and http/1.1, as curl's", clientHello("h2,http/1.1"), false},
        {"HTTP/1.1 request", "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"HTTP/1.0 request", "GET /page HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 request line alone", "HEAD / HTTP/1.0\r\n", true},
        {"lines ending in LF alone", "GET / HTTP/1.0\n\n", true},
        {"asterisk target", "OPTIONS * HTTP/1.1\r\n", true},
        {"absolute target, token method", "M-SEARCH http://h:1/x?q=%20 HTTP/1.1\r\n", true},
        {"lower-case http/1.1 in a later field", "DESCRIBE rtsp://h/s RTSP/1.0\r\nUser-Agent: x http/1.1\r\n\r\n",
         false},
        {"another protocol naming it in its first line", "PING http/1.1\r\n", false},
        {"lower-case version", "GET / http/1.1\r\n", false},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false},
        {"a response line", "HTTP/1.1 200 OK\r\n\r\n", false},
        {"HTTP/0.9 line", "GET /\r\n", false},
        {"version then more text", "GET / HTTP/1.1x\r\n", false},
        {"CR not followed by LF", "GET / HTTP/1.1\rHost: x\r\n", false},
        {"line not ended yet", "GET /page HTTP/1.1", false},
        {"line end still coming", "GET /page HTTP/1.1\r", false},
        {"method alone", "GET", false},
        {"method and target", "GET /page", false},
        {"target longer than the server reads, still coming", "GET /" + longTarget, true},
        {"garbage after a long target", "GET /" + longTarget.substr(0, 50) + "\x01", false},
        {"binary", std::string("\0\x01\x02\x03 GET / HTTP/1.1\r\n", 21), false},
        // Empty lines the server's parser skips (eight at most) may come
        // first; the line after them is judged, and only once it is whole.
        {"CR LF, then a request line", "\r\nGET / HTTP/1.1\r\n", true},
        {"LF, then a request line", "\nGET / HTTP/1.1\r\n", true},
        {"mixed empty lines, then a request line", "\r\n\n\r\nPOST /p HTTP/1.0\n", true},
        {"eight CR LF, then a request line", times("\r\n", 8) + "GET / HTTP/1.1\r\n", true},
        {"eight LF, then a request line", times("\n", 8) + "GET / HTTP/1.1\r\n", true},
        {"nine CR LF, then a request line", times("\r\n", 9) + "GET / HTTP/1.1\r\n", false},
        {"nine LF, then a request line", times("\n", 9) + "GET / HTTP/1.1\r\n", false},
        {"a CR LF alone", "\r\n", false},
        {"eight CR LF alone", times("\r\n", 8), false},
        {"a lone CR", "\r", false},
        {"an empty line and a lone CR", "\r\n\r", false},
        {"a lone CR, then a request line", "\rGET / HTTP/1.1\r\n", false},
        {"CR CR LF, then a request line", "\r\r\nGET / HTTP/1.1\r\n", false},
        {"CR LF, then a line not ended yet", "\r\nGET /page HTTP/1.1", false},
        {"CR LF, then a TLS hello", "\r\n" + hello, false},
        {"CR LF, then another protocol's line", "\r\nDESCRIBE rtsp://h/s RTSP/1.0\r\n", false},
        {"CR LF, then a blank before the method", "\r\n GET / HTTP/1.1\r\n", false},
        // The line bound applies to the line after them.
        {"eight CR LF, then a target longer than the server reads", times("\r\n", 8) + "GET /" + longTarget, true},
        {"eight CR LF, then a line as long as the server reads, still coming",
         times("\r\n", 8) + "GET /" + std::string(HTTPParser::MaxLineBytes - 5, 'a'), false},
    };
    for (const FirstBytes& c : cases) EXPECT_EQ(claims(c.bytes), c.http) << c.what;
    EXPECT_FALSE(HTTPServer::isHTTPProtocol(nullptr, 10));
    EXPECT_FALSE(HTTPServer::isHTTPProtocol("GET / HTTP/1.1\r\n", 0));
    EXPECT_FALSE(HTTPServer::isHTTPProtocol("GET / HTTP/1.1\r\n", -1));
}

// The check's answer for every length of bytes, '1' where it claims them.
std::string answersByLength(const std::string& bytes)
{
    std::string out;
    for (size_t n = 1; n <= bytes.size(); ++n) out += claims(bytes.substr(0, n)) ? '1' : '0';
    return out;
}

// Each receive may end anywhere: a request is claimed from the byte that
// ends its request line on, and a TLS hello at no length at all (the TLS
// check asked after this one must get it).
TEST(HTTPProtocolCheck, ClaimedFromTheLineEndOnWhereverReceivesCut)
{
    // Empty lines before the request line are not claimed while they come.
    for (const std::string& request :
         {std::string("GET /p HTTP/1.1\r\nHost: x\r\n\r\n"), std::string("POST /p?q HTTP/1.0\nContent-Length: 0\n\n"),
          std::string("\r\nGET /p HTTP/1.1\r\nHost: x\r\n\r\n"),
          std::string("\n\r\nPOST /p?q HTTP/1.0\nContent-Length: 0\n\n"),
          times("\r\n", 8) + "GET /p HTTP/1.1\r\n\r\n"}) {
        const size_t lineEnd = request.find('\n', request.find_first_not_of("\r\n")) + 1;
        EXPECT_EQ(answersByLength(request), std::string(lineEnd - 1, '0') + std::string(request.size() - lineEnd + 1, '1'))
            << request;
    }
    // Nine never are, at any length.
    EXPECT_EQ(answersByLength(times("\r\n", 9) + "GET /p HTTP/1.1\r\n\r\n").find('1'), std::string::npos);
    EXPECT_EQ(answersByLength(times("\n", 9) + "GET /p HTTP/1.1\r\n\r\n").find('1'), std::string::npos);
    for (const std::string alpn : {"http/1.1", "h2,http/1.1", ""}) {
        const std::string hello = clientHello(alpn);
        ASSERT_GT(hello.size(), 100u);
        const size_t claimed = answersByLength(hello).find('1');
        EXPECT_EQ(claimed, std::string::npos) << "claimed from " << claimed + 1 << " of " << hello.size()
                                              << " bytes, ALPN " << alpn;
    }
}
