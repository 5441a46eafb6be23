// Head text as it goes on the wire, and what never may.
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPParser.h"

#include "Base/StringEx.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

using namespace Public::Network;
using Public::Base::URL;
using Public::Base::Value;

namespace {

// Cuts before the first CRLF. Text without one, such as the empty result of a refused head, comes
// back whole.
std::string startLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

}  // namespace

TEST(HTTPBuilder, RequestLines)
{
    // The last two columns are what build() leaves in the head it is given. An empty protocol is
    // filled from the URL, or with "HTTP" if there is no URL; one already set keeps its spelling.
    // A trailing slash goes unless it is the root or a query follows: "/a/b/" becomes "/a/b",
    // "/a/b/?x=1" stays. For rtsp the target is the whole URL without user and password, and the
    // version is 1.0.
    struct Case {
        const char* method;
        const char* protocol;
        const char* url;
        const char* line;
        const char* protocolAfter;
        const char* versionAfter;
    } cases[] = {
        {"get", "", "http://h:8080/a/b/?x=1", "GET /a/b/?x=1 HTTP/1.1", "http", "1.1"},
        {"GET", "", "http://h/a/b/", "GET /a/b HTTP/1.1", "http", "1.1"},
        {"GET", "", "http://h/", "GET / HTTP/1.1", "http", "1.1"},
        {"GET", "", "http://h", "GET / HTTP/1.1", "http", "1.1"},
        {"GET", "", "ws://h/chat", "GET /chat HTTP/1.1", "ws", "1.1"},
        {"GET", "WSS", "wss://h/chat", "GET /chat HTTP/1.1", "WSS", "1.1"},
        {"OPTIONS", "rtsp", "rtsp://u:p@cam:554/live/", "OPTIONS rtsp://cam:554/live RTSP/1.0", "rtsp", "1.0"},
        {"GET", "", "", "GET / HTTP/1.1", "HTTP", "1.1"},
    };
    for (const Case& c : cases) {
        HTTPHeader head;
        head.method = c.method;
        head.protocol = c.protocol;
        head.url = URL(c.url);
        // This has to run before the two checks below, since build() is what fills in protocol and
        // version.
        EXPECT_EQ(c.line, startLine(HTTPBuilder::build(true, head))) << c.url;
        EXPECT_EQ(c.protocolAfter, head.protocol) << c.url;
        EXPECT_EQ(c.versionAfter, head.version) << c.url;
    }
}

TEST(HTTPBuilder, StatusLines)
{
    // For code 200 the text is always "OK", whatever the head says. Other codes write their own
    // text, and an empty one still leaves the blank after the code, as in "HTTP/1.1 404 ".
    struct Case {
        int code;
        const char* text;
        const char* line;
    } cases[] = {
        {200, "Ready", "HTTP/1.1 200 OK"},
        {404, "", "HTTP/1.1 404 "},
        {404, "Not Found", "HTTP/1.1 404 Not Found"},
        {101, "Switching Protocols", "HTTP/1.1 101 Switching Protocols"},
    };
    for (const Case& c : cases) {
        HTTPHeader head;
        head.statuscode = c.code;
        head.statusmsg = c.text;
        EXPECT_EQ(c.line, startLine(HTTPBuilder::build(false, head))) << c.code;
        EXPECT_EQ("HTTP", head.protocol);
    }
}

TEST(HTTPBuilder, FieldsWriteTheirFirstNonEmptyValueOnce)
{
    HTTPHeader head;
    // A head nobody has filled in is written as a plain 200 answer.
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", HTTPBuilder::build(false, head));

    // A repeated name gives one line with the first value, so the second cookie is not sent.
    head.add("Set-Cookie", "a=1");
    head.add("Set-Cookie", "b=2");
    // Indexing creates the name without any value, and such a field is left out altogether.
    head.headers["X-Empty"];
    // An empty value does not count as the first: the search goes on and writes "second".
    head.add("X-Later", Value());
    head.add("X-Later", "second");
    EXPECT_EQ("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Later: second\r\n\r\n", HTTPBuilder::build(false, head));
}

TEST(HTTPBuilder, TextThatWouldSplitTheHeadNeverReachesTheWire)
{
    TestSupport::LogCapture log;
    HTTPHeader head;
    head.method = "GET";
    // Characters a target cannot carry are percent-encoded instead of being refused: the blank
    // becomes %20 and the 0x01 byte %01.
    head.url = URL("http://h/a b\x01/c");
    head.add("X-Good", "fine");
    head.add("X-Bad", std::string("v\r\nInjected: 1"));
    // The length 6 keeps the NUL as the last byte of the name.
    head.add(std::string("X-Nul\0", 6), "v");
    head.add("X-Lf", "a\nb");
    std::string text = HTTPBuilder::build(true, head);
    EXPECT_EQ("GET /a%20b%01/c HTTP/1.1\r\nX-Good: fine\r\n\r\n", text);
    int warned = 0;
    for (const std::string& line : log.flush()) {
        if (line.find("left out: its name or value holds CR, LF or NUL") != std::string::npos) ++warned;
    }
    // One warning for each field left out: X-Bad, X-Nul and X-Lf.
    EXPECT_EQ(3, warned);

    HTTPHeader response;
    response.statuscode = 404;
    response.statusmsg = "Gone\r\nX-Injected: 1";
    // A status text is cleaned, not dropped. CR and LF together become a single blank, so the rest
    // of the text stays on the status line.
    EXPECT_EQ("HTTP/1.1 404 Gone X-Injected: 1\r\n\r\n", HTTPBuilder::build(false, response));
}

TEST(HTTPBuilder, RefusesAMethodThatIsNotAToken)
{
    // The cases are an empty method, a blank, a line break, parentheses, a NUL and a byte outside
    // ASCII. Each refuses the whole head, so the result is empty and no partial request comes out.
    for (const std::string& method : {std::string(), std::string("GE T"), std::string("GET\r\nX: 1"),
                                      std::string("G(ET)"), std::string("G\0ET", 4), std::string("G\xc9T")}) {
        HTTPHeader head;
        head.method = method;
        head.url = URL("http://h/");
        EXPECT_EQ("", HTTPBuilder::build(true, head)) << method;
    }
}

TEST(HTTPBuilder, BuiltHeadsParseBackEqual)
{
    HTTPHeader request;
    request.method = "POST";
    request.url = URL("http://h:81/up/load?name=a%20b&x=1");
    request.add("Host", "h:81");
    request.add("Content-Length", 12);
    request.add("accept", "*/*");

    HTTPHeader response;
    response.statuscode = 206;
    // The two blanks are deliberate input for the last check of the loop: the first build writes
    // both, the parser gives back one.
    response.statusmsg = "Partial  Content";
    response.add("Content-Range", "bytes 0-1/2");

    for (bool isRequest : {true, false}) {
        HTTPHeader& head = isRequest ? request : response;
        // Building comes first because it fills in the protocol and version that are compared
        // below.
        std::string text = HTTPBuilder::build(isRequest, head);
        HTTPParser parser(isRequest);
        uint32_t used = 0;
        std::shared_ptr<HTTPHeader> back = parser.parse(text.data(), (uint32_t)text.size(), used);
        ASSERT_TRUE(back != nullptr);
        // The parser reports how many bytes it took, and a head without a body must be taken to
        // its last byte.
        EXPECT_EQ(text.size(), used);
        EXPECT_EQ(head.method, back->method);
        EXPECT_EQ(head.url.getPath(true), back->url.getPath(true));
        // The builder leaves the URL's "http" in the head, while the parser gives the protocol as
        // it stands on the wire, in capitals.
        EXPECT_EQ(Public::Base::StringEx::toupper(head.protocol), back->protocol);
        EXPECT_EQ(head.version, back->version);
        EXPECT_EQ(head.statuscode, back->statuscode);
        EXPECT_EQ(head.headers.size(), back->headers.size());
        // The parser joins the status words with single blanks.
        std::string again = HTTPBuilder::build(isRequest, *back);
        EXPECT_EQ(isRequest ? text : Public::Base::StringEx::replace(text, "  ", " "), again);
    }
}

// A head read, written and read again is the same head: the status text,
// and the target's URL as the builder writes it (its host and port too when
// the protocol is not of the HTTP family and the URL names a host).
TEST(HTTPBuilder, HeadsReadAreWrittenBackAsTheyWereRead)
{
    struct Case {
        bool isRequest;
        std::string text;
        const char* statusText;  // as read, for answers
        const char* target;      // the URL as read, for requests
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {false, "HTTP/1.1 404 Not \0\r\n\r\n"s, "Not", nullptr},
        {false, "HTTP/1.1 404 Not\0Found\r\n\r\n"s, "Not Found", nullptr},
        {false, "HTTP/1.1 500 a\rb\r\n\r\n"s, "a b", nullptr},
        {false, "HTTP/1.1 404 \0\r\r\n\r\n"s, "", nullptr},
        {false, "HTTP/1.1\0 503 \0Busy\0 \t\0\r\n\r\n"s, "Busy", nullptr},
        {true, "GET ://h/x RTSP/1.0\r\n\r\n"s, nullptr, "http://h:80/x"},
        {true, "DESCRIBE ://cam:8554/live?a=1 RTSP/1.0\r\n\r\n"s, nullptr, "http://cam:8554/live?a=1"},
        {true, "GET ://h/x HTTP/1.1\r\n\r\n"s, nullptr, "/x"},
        // Without a host only the path is sent.
        {true, "GET x:/// RTSP/1.0\r\n\r\n"s, nullptr, "/"},
        {true, "GET ftp:///a/?b=1 RTSP/1.0\r\n\r\n"s, nullptr, "/a/?b=1"},
        // A request line naming no protocol is read over by the next one,
        // host name included.
        {true, "GET http://first.example/a /\r\nGET /b X/1\r\n\r\n"s, nullptr, "/b"},
        {true, "\t http://first.example/a /\r\nGET /b X/1\r\n\r\n"s, nullptr, "/b"},
        {true, "GET http://h\rx/a RTSP/1.0\r\n\r\n"s, nullptr, "http://h%0Dx:80/a"},
        {true, "GET rtsp://h\x01x\x7f/a\0b RTSP/1.0\r\n\r\n"s, nullptr, "rtsp://h%01x%7F:554/a%00b"},
        {true, "GET /a\0b\tc?q=\x01 HTTP/1.1\r\n\r\n"s, nullptr, "/a%00b%09c?q=%01"},
        {true, "GET http://u:p@h\0/x?k=%41 RTSP/1.0\r\n\r\n"s, nullptr, "http://h%00:80/x?k=A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HTTPParser parser(c.isRequest);
        uint32_t used = 0;
        std::shared_ptr<HTTPHeader> read = parser.parse(c.text.data(), (uint32_t)c.text.size(), used);
        // A request line holding a stray CR may also be refused whole, which
        // keeps the head from changing as well.
        if (read == nullptr && c.isRequest && c.text.find('\r') < c.text.find("\r\n")) {
            // Only a stray CR ahead of the first line end allows a refusal, and it must be
            // reported as 400. For any other case a null result fails the assertion below.
            EXPECT_EQ(parser.limitStatus(), 400);
            continue;
        }
        ASSERT_TRUE(read != nullptr);
        if (c.isRequest) {
            EXPECT_EQ(HTTPBuilder::requestTarget(*read), c.target);
        } else {
            EXPECT_EQ(read->statusmsg, c.statusText);
        }

        // build() changes the head it is given, so it works on a copy and the head as read stays
        // available for comparison.
        HTTPHeader built = *read;
        const std::string text = HTTPBuilder::build(c.isRequest, built);
        HTTPParser again(c.isRequest);
        std::shared_ptr<HTTPHeader> back = again.parse(text.data(), (uint32_t)text.size(), used);
        ASSERT_TRUE(back != nullptr) << text;
        EXPECT_EQ(back->statusmsg, read->statusmsg) << text;
        EXPECT_EQ(back->url.getPath(true), read->url.getPath(true)) << text;
        // An HTTP request line carries only the path, so scheme and host cannot be read back from
        // it. They are compared just where the whole URL was sent.
        if (!Public::Base::StringEx::iequals(built.protocol, "http") && !read->url.getHost().empty()) {
            EXPECT_EQ(back->url.getProtocol(false), read->url.getProtocol(false)) << text;
            EXPECT_EQ(back->url.getHost(), read->url.getHost()) << text;
            EXPECT_EQ(back->url.href(false), read->url.href(false)) << text;
        }
        HTTPHeader second = *back;
        // The second writing must equal the first: one pass settles the text and further ones
        // change nothing.
        EXPECT_EQ(HTTPBuilder::build(c.isRequest, second), text);
    }

    // A status text made by a program is written alike every time, also
    // when it holds bytes no status line can carry.
    for (const std::string& statusText : {"Not \0"s, "Not\0Found"s, "a\r\nb \t"s, "\0"s, "Not  Found"s}) {
        SCOPED_TRACE(statusText);
        HTTPHeader head;
        head.statuscode = 404;
        head.statusmsg = statusText;
        const std::string text = HTTPBuilder::build(false, head);
        HTTPParser parser(false);
        uint32_t used = 0;
        std::shared_ptr<HTTPHeader> back = parser.parse(text.data(), (uint32_t)text.size(), used);
        ASSERT_TRUE(back != nullptr);
        HTTPHeader again = *back;
        const std::string textAgain = HTTPBuilder::build(false, again);
        // Bytes that cannot be sent are already turned into blanks by the first build, so its text
        // is final. "Not  Found" is exempt: both blanks are written, the parser joins them, and
        // the second text is one blank shorter.
        if (statusText.find_first_of("\r\n"s + '\0') != std::string::npos) {
            EXPECT_EQ(textAgain, text);
        }
        HTTPParser third(false);
        // For every text, what is read from the second writing equals what was read from the
        // first.
        EXPECT_EQ(third.parse(textAgain.data(), (uint32_t)textAgain.size(), used)->statusmsg, back->statusmsg);
    }
}

TEST(HTTPBuilder, ValuesOfEveryTypeAreWrittenAsToStringGivesThem)
{
    // The list covers the limits of the 32-bit and unsigned 64-bit types, and strings stored under
    // a number type, "x" among them, which is no number. Zero must be written as well: it is a
    // value, not an empty one.
    const Value values[] = {
        Value(5u),
        Value(0u),
        Value(4294967295u),
        Value(-7),
        Value(2147483647),
        Value((long long)-9000000000000000000LL),
        Value(18446744073709551615ULL),
        Value((long)123456789012LL),
        Value((unsigned long)42),
        Value(3.5),
        Value(true),
        Value('c'),
        Value("text"),
        Value(std::string("12"), Value::Type_Int),
        Value(std::string("x"), Value::Type_Int),
        Value(std::string("99"), Value::Type_Uint64),
        Value(std::string("-3"), Value::Type_Int64),
    };
    for (const Value& value : values) {
        HTTPHeader head;
        head.add("X-Value", value);
        const std::string text = value.toString();
        // An empty text would make the builder leave the field out, and the expected line below
        // would then not apply.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ("HTTP/1.1 200 OK\r\nX-Value: " + text + "\r\n\r\n", HTTPBuilder::build(false, head)) << text;
    }
}

TEST(HTTPBuilder, ALineBreakAnywhereInALongFieldLeavesItOut)
{
    TestSupport::LogCapture log;
    // Low controls that split nothing (tab, 0x01, VT, FF) stay in the value.
    const std::string harmless = std::string("a\tb\x01 c\x0b\x0c") + std::string(30, 'v');
    // The name is twenty of the v characters: the 8 skips the mixed characters at the start, since
    // those controls are kept in values only.
    HTTPHeader kept;
    kept.add(harmless.substr(8, 20), harmless);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n" + harmless.substr(8, 20) + ": " + harmless + "\r\n\r\n",
              HTTPBuilder::build(false, kept));

    // Each of the three bytes is tried at all 38 positions of the value, so a scan for them may
    // not miss any offset, the first and last included.
    for (char lineBreak : {'\r', '\n', '\0'}) {
        for (size_t at = 0; at < harmless.size(); ++at) {
            std::string value = harmless;
            value[at] = lineBreak;
            std::string name = std::string(at + 1, 'N');
            name[at] = lineBreak;
            HTTPHeader head;
            head.add("X-Value", value);
            // The name is as long as the position requires and ends with the line break. At
            // position 0 it would be that one byte alone, so the case is skipped.
            if (at > 0) head.add(name, "v");
            EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", HTTPBuilder::build(false, head)) << at << " " << (int)lineBreak;
        }
    }
}

TEST(HTTPBuilder, ALongHeadIsWrittenWhole)
{
    HTTPHeader head;
    std::string expected = "HTTP/1.1 200 OK\r\n";
    // Lengths run from 0 up to below 300. Only i = 0 gives an empty value, replaced by "v" because
    // an empty field would not be written. The three-digit names, with X-Huge after them, have the
    // same order sorted as added.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "X-Field-" + std::to_string(100 + i);
        const std::string value = std::string(i * 37 % 300, 'a' + i % 26);
        head.add(name, value.empty() ? std::string("v") : value);
        expected += name + ": " + (value.empty() ? std::string("v") : value) + "\r\n";
    }
    head.add("X-Huge", std::string(5000, 'h'));
    expected += "X-Huge: " + std::string(5000, 'h') + "\r\n\r\n";
    std::string text = "kept:";
    // This form of build() appends to the caller's string, so what stood there before must still
    // be in front of the head.
    ASSERT_TRUE(HTTPBuilder::build(false, head, text));
    EXPECT_EQ("kept:" + expected, text);
}
