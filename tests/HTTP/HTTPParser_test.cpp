// Head parser: lines, start lines, fields, partial input, bounds, and heads
// written by real clients and servers.
#include "HTTP/HTTPBodyLength.h"
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPParser.h"

#include "HTTPHeadFeed.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using Public::Base::SharedBufferArray;
using TestSupport::describe;

namespace {

// Drives HTTPParser with whole, split and queued bytes and compares the heads it returns, mostly
// as the one-line text that describe makes of them. A parse call returns a head or null and sets
// used to the bytes it took; the caller drops those and offers the rest again with whatever
// arrives next. A limitStatus other than 0 means the head is refused with that HTTP status.
// Finished heads then go to HTTPBodyLength, whose result framingText turns into words, so a table
// row can name either kind of refusal.
std::shared_ptr<HTTPHeader> parseAll(HTTPParser& parser, const std::string& bytes, uint32_t& used)
{
    return parser.parse(bytes.data(), (uint32_t)bytes.size(), used);
}

// Where a body ends: "refused NNN", "unframed", "upgrade", "chunked",
// "none" or "length N".
std::string framingText(const HTTPBodyLength& body)
{
    // The order of these tests matters: a refusal outranks everything else, and the Unknown marker
    // has to be caught before the length is printed as a number.
    if (body.broken) return "refused " + std::to_string(body.refusal);
    if (!body.framed) return "unframed";
    if (body.upgrade) return "upgrade";
    if (body.length == HTTPBodyLength::Unknown) return "chunked";
    return body.length == 0 ? "none" : "length " + std::to_string(body.length);
}

}  // namespace

TEST(HTTPParser, RequestHeadThenBody)
{
    const std::string head = "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    HTTPParser parser(true);
    uint32_t used = 0;
    std::shared_ptr<HTTPHeader> parsed = parseAll(parser, head + "body bytes", used);
    ASSERT_TRUE(parsed != nullptr);
    // The count stops at the blank line, so "body bytes" stays with the caller.
    EXPECT_EQ(head.size(), used);
    EXPECT_EQ("GET", parsed->method);
    EXPECT_EQ("/a?b=1", parsed->url.getPath(true));
    EXPECT_EQ("HTTP", parsed->protocol);
    EXPECT_EQ("1.1", parsed->version);
    EXPECT_EQ(1u, parsed->headers.size());
    EXPECT_EQ("x", parsed->header("host").toString());
    // The flag tells that a start line was taken for a head still being read. It is down again
    // once the head is handed out, and the parser is ready for the next one.
    EXPECT_FALSE(parser.isFindFirstLine());
}

TEST(HTTPParser, HeadInTwoCalls)
{
    const std::string first = "GET /a HTTP/1.1\r\nHo";
    // The first call uses 17 bytes, the 15 of the request line and its CR LF. The unfinished "Ho"
    // is not taken, so it has to be offered again at the front of the second call.
    const std::string second = "Host: x\r\n\r\n";
    HTTPParser parser(true);
    uint32_t used = 0;
    EXPECT_TRUE(parseAll(parser, first, used) == nullptr);
    EXPECT_EQ(17u, used);
    EXPECT_TRUE(parser.isFindFirstLine());
    std::shared_ptr<HTTPHeader> parsed = parseAll(parser, second, used);
    ASSERT_TRUE(parsed != nullptr);
    EXPECT_EQ(second.size(), used);
    EXPECT_EQ("x", parsed->header("Host").toString());
}

// A head already queued in several pieces (a slow peer's bytes read in one
// pass) parses in one call as it does whole, at every pair of cuts, and
// leaves the body's bytes queued.
TEST(HTTPParser, HeadQueuedInPiecesParsesInOneCall)
{
    const struct {
        bool isRequest;
        std::string head;
    } heads[] = {
        {true, "POST /a%20b?q=1 HTTP/1.1\r\nHost: x\r\nX-Two: 1\r\nx-two:  2 \r\nContent-Length: 4\r\n\r\n"},
        {false, "HTTP/1.0 404 Not \t Found\r\nServer: t\r\nConnection: close\r\n\r\n"},
    };
    const std::string body = "body";
    for (const auto& c : heads) {
        const std::string bytes = c.head + body;
        HTTPParser wholeParser(c.isRequest);
        uint32_t wholeUsed = 0;
        std::shared_ptr<HTTPHeader> whole = parseAll(wholeParser, bytes, wholeUsed);
        ASSERT_TRUE(whole != nullptr) << c.head;
        EXPECT_EQ(c.head.size(), wholeUsed);
        // The contiguous overload sets the standard here, and the queue overload below must match
        // it at every cut.
        const std::string expected = describe(*whole);
        for (size_t first = 1; first < bytes.size(); ++first) {
            // Starting one past the first cut and stopping before the end keeps all three pieces
            // non-empty.
            for (size_t second = first + 1; second < bytes.size(); ++second) {
                SharedBufferArray queue;
                queue.append(SharedBuffer(bytes.data(), first));
                queue.append(SharedBuffer(bytes.data() + first, second - first));
                queue.append(SharedBuffer(bytes.data() + second, bytes.size() - second));
                HTTPParser parser(c.isRequest);
                uint32_t used = 0;
                std::shared_ptr<HTTPHeader> parsed = parser.parse(queue, used);
                ASSERT_TRUE(parsed != nullptr) << first << " " << second;
                EXPECT_EQ(expected, describe(*parsed)) << first << " " << second;
                EXPECT_EQ(c.head.size(), used) << first << " " << second;
                // Erasing exactly the used bytes must leave the body, also where a cut falls
                // inside the head's last line or inside the body.
                queue.erase(used);
                EXPECT_EQ(body, queue.toString()) << first << " " << second;
            }
        }
    }
}

TEST(HTTPParser, LinesTable)
{
    // The expected text is method, path, protocol, version, status and message between bars, then
    // a line for each field with its values in brackets. A request has no status, so the defaults
    // 200 and OK show there. A request line with a fourth word is not taken as a start line: the
    // parser goes on, and the "GET /b" after it becomes the request line. When reading an answer,
    // a lone CR LF ends a head that has no status line.
    struct Case {
        bool isRequest;
        std::string bytes;
        std::string described;  // empty: no head
    } cases[] = {
        {false, "HTTP/1.1 404 Not   Found\r\n\r\n", "||HTTP|1.1|404|Not Found"},
        {false, "HTTP/1.1 204\r\n\r\n", "||HTTP|1.1|204|"},
        {false, "HTTP/1.1 200 OK \t\t\r\n\r\n", "||HTTP|1.1|200|OK"},
        {false, "HTTP/1.1 200 OK \r\n\r\n", "||HTTP|1.1|200|OK"},
        {false, "HTTP/1.1 200 A \t B\r\n\r\n", "||HTTP|1.1|200|A B"},
        {false, "HTTP/1.1 200 \t OK\r\n\r\n", "||HTTP|1.1|200|OK"},
        {false, "HTTP/1.0 200 OK\n\n", "||HTTP|1.0|200|OK"},
        {false, "HTTP/1.1 200 OK\r\r\r\nA: b\r\r\n\r\n", "||HTTP|1.1|200|OK\nA:[b]"},
        {true, "GET /a HTTP/1.1 extra\r\n\r\n", "||||200|OK"},
        {true, "GET /a HTTP/1.1 extra\r\nGET /b HTTP/1.1\r\n\r\n", "GET|/b|HTTP|1.1|200|OK"},
        {false, "\r\n", "||||200|OK"},
        // Empty lines before a request line are skipped.
        {true, "\r\n", ""},
        {true, "\r\n\nGET / HTTP/1.1\r\n\r\n", "GET|/|HTTP|1.1|200|OK"},
        {true, "GET / RTSP\r\n\r\n", "GET|/|RTSP||200|OK"},
        {false, "HTTP/1.1 200 OK\r\nContent-Type :  text/html \r\n\r\n", "||HTTP|1.1|200|OK\nContent-Type:[text/html]"},
        // A response's folded line joins the field before it with one space;
        // one that follows no field continues nothing and is dropped.
        {false, "HTTP/1.1 200 OK\r\nX: a\r\n Content-Length: 3\r\n\r\n", "||HTTP|1.1|200|OK\nX:[a Content-Length: 3]"},
        {false, "HTTP/1.1 200 OK\r\nX:\r\n\t b \r\n  \r\n \tc\r\nY: 1\r\n\r\n", "||HTTP|1.1|200|OK\nX:[b c]\nY:[1]"},
        {false, "HTTP/1.1 200 OK\r\nX: a\r\nX: b\r\n\tc\r\n\r\n", "||HTTP|1.1|200|OK\nX:[a][b c]"},
        {false, "HTTP/1.1 200 OK\r\n Content-Length: 3\r\nY: 1\r\n\r\n", "||HTTP|1.1|200|OK\nY:[1]"},
        {false, "HTTP/1.1 200 OK\r\nX: a\r\nno colon\r\n Content-Length: 3\r\n\r\n", "||HTTP|1.1|200|OK\nX:[a]"},
        {false, "HTTP/1.1 200 OK\r\n: v\r\n\r\n", "||HTTP|1.1|200|OK\n:[v]"},
        {true, "GET / HTTP/1.1\r\nno colon here\r\nA: 1\r\n\r\n", "GET|/|HTTP|1.1|200|OK\nA:[1]"},
        {true, "GET / HTTP/1.1\r\nAccept: a\r\naccept: b\r\n\r\n", "GET|/|HTTP|1.1|200|OK\nAccept:[a][b]"},
        {true, "GET / HTTP/1.1\r\nX: a:b\r\n\r\n", "GET|/|HTTP|1.1|200|OK\nX:[a:b]"},
        {true, "GET / HTTP/1.1\r\nHost: x\r\n", ""},
    };
    for (const Case& c : cases) {
        HTTPParser parser(c.isRequest);
        uint32_t used = 0;
        std::shared_ptr<HTTPHeader> parsed = parseAll(parser, c.bytes, used);
        if (c.described.empty()) {
            EXPECT_TRUE(parsed == nullptr) << c.bytes;
            continue;
        }
        ASSERT_TRUE(parsed != nullptr) << c.bytes;
        // A finished head must use up its whole row, including lines it drops, such as one without
        // a colon.
        EXPECT_EQ(c.bytes.size(), used) << c.bytes;
        EXPECT_EQ(c.described, describe(*parsed)) << c.bytes;
    }
}

// Empty lines (CR LF or LF) before a request line are skipped, up to
// MaxEmptyLinesBefore, and taken as used: the CR LF some clients send after
// a body must not fail the next request on the connection. One more ends a
// head without a start line, which the engine refuses. A CR that ends no
// empty line is no empty line. Whole, split at every byte and a byte at a
// time alike.
TEST(HTTPParser, EmptyLinesBeforeARequestLine)
{
    const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string parsed = "GET|/a|HTTP|1.1|200|OK\nHost:[x]";
    auto times = [](const std::string& text, size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i) out += text;
        return out;
    };
    const size_t most = HTTPParser::MaxEmptyLinesBefore;
    // The rows below say "eight" and "nine" in words, so a change of the constant has to stop the
    // test here and not leave the names wrong.
    ASSERT_EQ(8u, most);
    // The mixed rows get their counts from pairs: 8 / 2 = 4 pairs make eight empty lines, and (8 +
    // 1) / 2 = 4 pairs with one more CR LF make nine.
    struct Case {
        const char* what;
        std::string before;
        // "request": the request as it parses alone, every byte used;
        // "no start line": a head without one, ending at the last empty
        // line; "refused 400".
        std::string outcome;
    } cases[] = {
        {"one CR LF", "\r\n", "request"},
        {"one LF", "\n", "request"},
        {"CR LF then LF", "\r\n\n", "request"},
        {"LF then CR LF", "\n\r\n", "request"},
        {"eight CR LF", times("\r\n", most), "request"},
        {"eight LF", times("\n", most), "request"},
        {"eight mixed", times("\n\r\n", most / 2), "request"},
        {"nine CR LF", times("\r\n", most + 1), "no start line"},
        {"nine LF", times("\n", most + 1), "no start line"},
        {"nine mixed", times("\r\n\n", (most + 1) / 2) + "\r\n", "no start line"},
        {"a lone CR", "\r", "refused 400"},
        {"CR CR LF", "\r\r\n", "refused 400"},
        {"an empty line, then a lone CR", "\r\n\r", "refused 400"},
    };
    for (const Case& c : cases) {
        const std::string bytes = c.before + request;
        std::vector<size_t> everyByte;
        for (size_t cut = 1; cut < bytes.size(); ++cut) everyByte.push_back(cut);
        // An empty list of cuts means the bytes arrive whole. The second entry cuts between all
        // bytes, and the loop adds one feed for each single cut.
        std::vector<std::vector<size_t>> feeds = {{}, everyByte};
        for (size_t cut = 1; cut < bytes.size(); ++cut) feeds.push_back({cut});
        for (const std::vector<size_t>& cuts : feeds) {
            const std::string how = cuts.empty() ? "whole" : cuts.size() > 1 ? "a byte at a time" : "cut at " + std::to_string(cuts[0]);
            TestSupport::HeadFeed feed = TestSupport::parseInPieces(true, bytes, cuts);
            if (c.outcome == "refused 400") {
                EXPECT_EQ(400, feed.limitStatus) << c.what << ", " << how;
                // A refusal comes with no head, so there is nothing to describe and the other
                // checks are skipped.
                EXPECT_TRUE(feed.head == nullptr) << c.what << ", " << how;
                continue;
            }
            EXPECT_EQ(0, feed.limitStatus) << c.what << ", " << how;
            ASSERT_TRUE(feed.head != nullptr) << c.what << ", " << how;
            if (c.outcome == "request") {
                EXPECT_EQ(parsed, describe(*feed.head)) << c.what << ", " << how;
                EXPECT_EQ(bytes.size(), feed.consumed) << c.what << ", " << how;
            } else {
                EXPECT_EQ("||||200|OK", describe(*feed.head)) << c.what << ", " << how;
                // The ninth empty line ends the head, so the request after it is left unread: nine
                // CR LF use 18 bytes.
                EXPECT_EQ(c.before.size(), feed.consumed) << c.what << ", " << how;
            }
        }
        // In one contiguous range, as the engine mostly reads it.
        HTTPParser parser(true);
        uint32_t used = 0;
        std::shared_ptr<HTTPHeader> head = parseAll(parser, bytes, used);
        // A head without a start line is still a head, so null is expected for the refused rows
        // alone.
        EXPECT_EQ(c.outcome == "refused 400", head == nullptr) << c.what;
        if (c.outcome == "request") {
            EXPECT_EQ(bytes.size(), used) << c.what;
        }
    }

    // Empty lines alone are taken and wait for the line after them.
    for (const std::string& before : {std::string("\r\n"), times("\n", most), times("\r\n", most) + "\r"}) {
        HTTPParser parser(true);
        uint32_t used = 0;
        EXPECT_TRUE(parseAll(parser, before, used) == nullptr) << before.size();
        EXPECT_EQ(0, parser.limitStatus()) << before.size();
        // Empty lines are used up without counting as a start line, so the parser still reports
        // that it has none.
        EXPECT_FALSE(parser.isFindFirstLine()) << before.size();
        // A CR at the very end may be the first half of a CR LF, so it is left for the next call:
        // of the 17 bytes in eight CR LF and a CR, 16 are used.
        EXPECT_EQ(before.back() == '\r' ? before.size() - 1 : before.size(), used) << before.size();
    }

    // One parser reads a connection's heads one after another: each may
    // have its own empty lines before it.
    {
        const std::string second = "GET /b HTTP/1.1\r\nHost: y\r\n\r\n";
        const std::string stream = times("\r\n", most) + request + times("\n", most) + second;
        HTTPParser parser(true);
        uint32_t used = 0;
        std::shared_ptr<HTTPHeader> first = parseAll(parser, stream, used);
        ASSERT_TRUE(first != nullptr);
        EXPECT_EQ(parsed, describe(*first));
        // The first head takes its own eight CR LF, 16 bytes, and stops before the empty lines
        // that belong to the second.
        EXPECT_EQ(2 * most + request.size(), used);
        uint32_t usedAfter = 0;
        // The same parser goes on, so its count of empty lines must start again with each head.
        // Carried over, the eight here would come on top of the earlier eight and pass the limit.
        std::shared_ptr<HTTPHeader> next = parseAll(parser, stream.substr(used), usedAfter);
        ASSERT_TRUE(next != nullptr);
        EXPECT_EQ("GET|/b|HTTP|1.1|200|OK\nHost:[y]", describe(*next));
        EXPECT_EQ(stream.size() - used, usedAfter);
    }

    // The skipped bytes count toward the head's bound: a head of exactly
    // MaxHeadBytes parses, and not with an empty line before it.
    {
        std::string fields;
        const std::string requestLine = "GET / HTTP/1.1\r\n";
        const size_t headBound = HTTPParser::MaxHeadBytes;
        // The fields get what the request line and the 2 bytes of the closing blank line leave
        // over.
        size_t left = headBound - requestLine.size() - 2;
        for (int i = 0; left > 0; ++i) {
            const std::string name = "X-" + std::to_string(i) + ": ";
            // Lines of at most 8000 bytes keep under the bound for a single line, so the bound for
            // the whole head is the one being tested.
            const size_t line = std::min<size_t>(left, 8000);
            // The last line gets whatever is left. If that were too short for its name and CR LF,
            // the unsigned subtraction below would wrap to a huge length, so the test stops first.
            ASSERT_GT(line, name.size() + 2);
            fields += name + std::string(line - name.size() - 2, 'v') + "\r\n";
            left -= line;
        }
        const std::string full = requestLine + fields + "\r\n";
        ASSERT_EQ(headBound, full.size());
        for (const std::string& before : {std::string(), std::string("\n"), std::string("\r\n"), times("\r\n", most)}) {
            const std::string bytes = before + full;
            for (size_t step : {bytes.size(), size_t(997)}) {
                std::vector<size_t> cuts;
                // With the step equal to the full size this loop adds no cut, and the bytes go in
                // whole.
                for (size_t at = step; at < bytes.size(); at += step) cuts.push_back(at);
                TestSupport::HeadFeed feed = TestSupport::parseInPieces(true, bytes, cuts);
                // Even one LF in front pushes the head a byte past its bound, which gives 431, the
                // answer for fields too large, and not 414.
                EXPECT_EQ(before.empty() ? 0 : 431, feed.limitStatus) << before.size() << " bytes before, step " << step;
                EXPECT_EQ(before.empty(), feed.head != nullptr) << before.size() << " bytes before, step " << step;
            }
        }
    }

    // The side reading answers skips nothing: a blank line there still ends
    // a head without a status line.
    for (const std::string before : {"\r\n", "\n"}) {
        TestSupport::HeadFeed answer = TestSupport::parseInPieces(false, before + "HTTP/1.1 200 OK\r\n\r\n", {});
        ASSERT_TRUE(answer.head != nullptr) << before.size();
        EXPECT_TRUE(answer.head->protocol.empty()) << before.size();
        EXPECT_EQ(before.size(), answer.consumed) << before.size();
    }
}

// Request heads that peers in front of a server could frame differently:
// the parser refuses the malformed ones, the body-length rules the rest,
// whole and split at every byte alike. Responses keep the lenient reading.
TEST(HTTPParser, RequestFramingTable)
{
    const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
    // Two fields that both say 5 count as one length, while the single value "5, 5" is refused.
    // Transfer codings are judged over all fields together, with empty elements skipped: a list
    // that ends in chunked after another coding gets 501, even beside a Content-Length, and one
    // that ends in anything else gets 400. A length beside a plain chunked is refused as well,
    // because the two could place the end of the body differently.
    struct Case {
        const char* what;
        // Some literals are split right after \x01 because a hex escape takes in every hex digit
        // that follows: an "A" or "c" joined to it would become part of the byte's value.
        std::string fields;  // after the request line and Host
        std::string framing;  // "refused NNN", "none", "length N" or "chunked"
    } cases[] = {
        {"no length fields", "", "none"},
        {"one length", "Content-Length: 5\r\n", "length 5"},
        {"two lengths alike", "Content-Length: 5\r\nContent-Length: 5\r\n", "length 5"},
        {"two lengths differing", "Content-Length: 5\r\nContent-Length: 6\r\n", "refused 400"},
        {"a list of lengths", "Content-Length: 5, 5\r\n", "refused 400"},
        {"a signed length", "Content-Length: +5\r\n", "refused 400"},
        {"length beside chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "refused 400"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "chunked"},
        {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", "chunked"},
        {"chunked among empty elements", "Transfer-Encoding: , chunked ,\r\n", "chunked"},
        {"gzip under chunked", "Transfer-Encoding: gzip, chunked\r\nContent-Length: 38\r\n", "refused 501"},
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "refused 501"},
        {"chunked then identity", "Transfer-Encoding: chunked, identity\r\nContent-Length: 38\r\n", "refused 400"},
        {"identity", "Transfer-Encoding: identity\r\nContent-Length: 38\r\n", "refused 400"},
        {"xchunked", "Transfer-Encoding: xchunked\r\nContent-Length: 38\r\n", "refused 400"},
        {"empty coding", "Transfer-Encoding: \r\n", "refused 400"},
        {"two fields, chunked then identity", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "refused 400"},
        {"two fields, gzip then chunked", "Transfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n", "refused 501"},
        {"blank before the colon", "Transfer-Encoding : chunked\r\n", "refused 400"},
        {"tab before the colon", "Content-Length\t: 38\r\n", "refused 400"},
        {"folded line", "X-A: a\r\n Transfer-Encoding: chunked\r\n", "refused 400"},
        {"folded with a tab", "X-A: a\r\n\tb\r\nContent-Length: 0\r\n", "refused 400"},
        {"empty name", ":Content-Length: 38\r\n", "refused 400"},
        {"empty name with a blank value", ": \r\n", "refused 400"},
        // The upgraded stream starts after the request: it carries no body.
        // "Connection" is a list of options in any letter case.
        {"upgrade", "Connection: Upgrade\r\nUpgrade: websocket\r\n", "upgrade"},
        {"upgrade in lower case", "Connection: upgrade\r\nUpgrade: websocket\r\n", "upgrade"},
        {"upgrade in capitals", "Connection: UPGRADE\r\nUpgrade: websocket\r\n", "upgrade"},
        {"upgrade in a list", "Connection: keep-alive, upgrade\r\nUpgrade: websocket\r\n", "upgrade"},
        {"upgrade in a second field", "Connection: keep-alive\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", "upgrade"},
        {"websocket among the offers", "Connection: upgrade\r\nUpgrade: h2c, WebSocket\r\n", "upgrade"},
        {"upgrade with length 0", "Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n", "upgrade"},
        {"upgrade with a length", "Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 11\r\n", "refused 400"},
        {"lower-case upgrade with a length", "Connection: upgrade\r\nUpgrade: websocket\r\nContent-Length: 11\r\n",
         "refused 400"},
        {"upgrade with a bad length", "Connection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: x\r\n", "refused 400"},
        {"upgrade with chunked", "Connection: Upgrade\r\nUpgrade: websocket\r\nTransfer-Encoding: chunked\r\n",
         "refused 400"},
        {"upgrade with an empty coding", "Connection: Upgrade\r\nUpgrade: websocket\r\nTransfer-Encoding: \r\n",
         "refused 400"},
        // nginx's usual WebSocket proxying sets the option on every request
        // and names a protocol only for an upgrade.
        {"upgrade option naming no protocol", "Connection: Upgrade\r\nContent-Length: 11\r\n", "length 11"},
        {"upgrade inside another option", "Connection: Upgraded\r\nUpgrade: websocket\r\n", "none"},
        // Offers of another protocol are ignored: the request is framed as
        // any other (curl --http2 and Java's HttpClient offer h2c).
        {"h2c offer with a length",
         "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n"
         "Content-Length: 5\r\n",
         "length 5"},
        {"other offer, chunked", "Connection: upgrade\r\nUpgrade: foo/1\r\nTransfer-Encoding: chunked\r\n", "chunked"},
        {"other offer, no body", "Connection: upgrade\r\nUpgrade: foo/1\r\n", "none"},
        {"websocket inside another name", "Connection: upgrade\r\nUpgrade: websockets\r\n", "none"},
        {"blank inside a name", "X A: b\r\n", "refused 400"},
        {"control byte in a name", "X-\x01" "A: b\r\n", "refused 400"},
        {"NUL in a name", std::string("X-\0A: b\r\n", 10), "refused 400"},
        {"DEL in a name", "X-\x7f: b\r\n", "refused 400"},
        {"NUL in a value", std::string("X-A: b\0c\r\n", 11), "refused 400"},
        {"bare CR in a value", "X-A: b\rc\r\n", "refused 400"},
        {"bare CR ending a field line", "X-A: b\rContent-Length: 38\r\n", "refused 400"},
        {"CR CR LF ending a field line", "X-A: b\r\r\n", "refused 400"},
        {"control byte in a value", "X-A: b\x01" "c\r\n", "none"},
        {"tab and high bytes in a value", "X-A: b\tc\xff\r\n", "none"},
        {"field lines ending in LF", "Content-Length: 5\nX-A: b\n", "length 5"},
    };
    for (const Case& c : cases) {
        const std::string bytes = post + c.fields + "\r\n";
        TestSupport::HeadFeed whole = TestSupport::parseInPieces(true, bytes, {});
        std::string framing;
        // A refusal by the parser leaves no head to measure, so its status becomes the row's
        // result directly. The body-length rules are asked just when the parser let the head
        // through.
        if (whole.limitStatus != 0) {
            framing = "refused " + std::to_string(whole.limitStatus);
        } else {
            ASSERT_TRUE(whole.head != nullptr) << c.what;
            EXPECT_EQ(bytes.size(), whole.consumed) << c.what;
            HTTPBodyLength body = HTTPBodyLength::ofReceived(whole.head.get(), true, false);
            framing = framingText(body);
            // isChunked looks at the same fields by another entry point, and the two must agree
            // wherever the head is neither refused nor an upgrade.
            if (!body.broken && !body.upgrade) {
                EXPECT_EQ(framing == "chunked", HTTPBodyLength::isChunked(*whole.head)) << c.what;
            }
        }
        EXPECT_EQ(c.framing, framing) << c.what;
        for (size_t cut = 1; cut < bytes.size(); ++cut) {
            TestSupport::HeadFeed split = TestSupport::parseInPieces(true, bytes, {cut});
            EXPECT_EQ(whole.limitStatus, split.limitStatus) << c.what << " cut at " << cut;
            // Splits are compared by status and by described head. Framing is not worked out
            // again, because it follows from the fields that the description already shows to be
            // alike.
            EXPECT_EQ(whole.head == nullptr, split.head == nullptr) << c.what << " cut at " << cut;
            if (whole.head && split.head) {
                EXPECT_EQ(describe(*whole.head), describe(*split.head)) << c.what;
            }
        }
    }

    // HTTP/1.0 knows no upgrade: an offer in it is ignored.
    TestSupport::HeadFeed offer = TestSupport::parseInPieces(
        true, "POST /echo HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\nContent-Length: 5\r\n\r\n", {});
    ASSERT_TRUE(offer.head != nullptr);
    // On HTTP/1.1 an upgrade to websocket with a length is refused in the table above. Here the
    // offer does not count, so the length of 5 holds.
    EXPECT_EQ("length 5", framingText(HTTPBodyLength::ofReceived(offer.head.get(), true, false)));

    // The same start line on HTTP/1.0 knows no transfer coding.
    TestSupport::HeadFeed old = TestSupport::parseInPieces(
        true, "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", {});
    ASSERT_TRUE(old.head != nullptr);
    HTTPBodyLength oldBody = HTTPBodyLength::ofReceived(old.head.get(), true, false);
    // The parser accepts this head; it is the body-length step that refuses it. Taking the coding
    // as absent would leave a chunked body to be read as the next request.
    EXPECT_TRUE(oldBody.broken);
    EXPECT_EQ(400, oldBody.refusal);

    // A response is read leniently: blanks trimmed, several CRs taken, a
    // fold joined to the field before it.
    const std::string responseBytes = "HTTP/1.1 200 OK\r\nContent-Length : 5\r\nX-A: b\r\r\n\tX-B: c\r\n\r\n";
    // The last turn cuts at the full length, which puts all the bytes in front of the cut.
    for (size_t cut = 1; cut <= responseBytes.size(); ++cut) {
        TestSupport::HeadFeed response = TestSupport::parseInPieces(false, responseBytes, {cut});
        ASSERT_TRUE(response.head != nullptr) << "cut at " << cut;
        // The folded "X-B: c" must end up inside the value of X-A. As a field of its own it would
        // let a continuation line add a header.
        EXPECT_EQ("||HTTP|1.1|200|OK\nContent-Length:[5]\nX-A:[b X-B: c]", describe(*response.head)) << "cut at " << cut;
    }
}

// Only a 101 switches protocols (RFC 9110 7.8): any other answer, also one
// offering an upgrade as Apache with h2c does, is framed by its fields, as
// a sent answer is.
TEST(HTTPParser, AnswersFramedAlikeWhetherOrNotTheyOfferAnUpgrade)
{
    const std::string offer = "Upgrade: h2,h2c\r\nConnection: Upgrade\r\n";
    // The 204 and 304 rows have no body whatever their fields say, so the Content-Length of 7 on
    // the 304 does not count. The 200 without a length stays "unframed", since nothing in its head
    // tells where the body ends.
    struct Case {
        const char* what;
        std::string head;
        std::string framing;
    } cases[] = {
        {"200 with a length", "HTTP/1.1 200 OK\r\n" + offer + "Content-Length: 5\r\n", "length 5"},
        {"200 chunked", "HTTP/1.1 200 OK\r\n" + offer + "Transfer-Encoding: chunked\r\n", "chunked"},
        {"200 without a length", "HTTP/1.1 200 OK\r\n" + offer, "unframed"},
        {"204", "HTTP/1.1 204 No Content\r\n" + offer, "none"},
        {"304", "HTTP/1.1 304 Not Modified\r\n" + offer + "Content-Length: 7\r\n", "none"},
        {"101", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", "upgrade"},
        {"101 in lower case", "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n",
         "upgrade"},
    };
    for (const Case& c : cases) {
        TestSupport::HeadFeed answer = TestSupport::parseInPieces(false, c.head + "\r\n", {});
        ASSERT_TRUE(answer.head != nullptr) << c.what;
        // The second argument is true for requests, as in the table above, and false for these
        // answers.
        EXPECT_EQ(c.framing, framingText(HTTPBodyLength::ofReceived(answer.head.get(), false, false))) << c.what;
        // A server's answer without a length is given one on its way out.
        if (c.framing == "unframed") continue;
        // Both ends have to reach the same framing for the same head, or they would disagree on
        // where the body stops.
        EXPECT_EQ(c.framing, framingText(HTTPBodyLength::ofSent(answer.head.get(), true, false))) << c.what << " sent";
    }
}

TEST(HTTPParser, EmptyInputDiscardsAPartialHead)
{
    HTTPParser parser(true);
    // A value other than 0 shows whether the call for empty input really writes the count.
    uint32_t used = 7;
    EXPECT_TRUE(parseAll(parser, "GET / HTTP/1.1\r\nA: 1\r\n", used) == nullptr);
    EXPECT_TRUE(parser.isFindFirstLine());
    // A null pointer counts as empty input whatever length comes with it. The call throws away the
    // request line and the "A" field read so far, so a caller must not pass empty input while it
    // merely waits for more bytes.
    EXPECT_TRUE(parser.parse(nullptr, 10, used) == nullptr);
    EXPECT_EQ(0u, used);
    EXPECT_FALSE(parser.isFindFirstLine());
    // After the reset this text stands where a start line belongs. "B: 2" is none, so the head
    // comes back without a protocol, and nothing of "A" is left in it.
    std::shared_ptr<HTTPHeader> parsed = parseAll(parser, "B: 2\r\n\r\n", used);
    ASSERT_TRUE(parsed != nullptr);
    EXPECT_TRUE(parsed->protocol.empty());
    EXPECT_EQ(0u, parsed->headerSize("A"));

    SharedBufferArray empty;
    // An empty queue behaves like the null pointer and also sets the count to 0, which still holds
    // the figure of the call before.
    EXPECT_TRUE(parser.parse(empty, used) == nullptr);
    EXPECT_EQ(0u, used);
}

TEST(HTTPParser, BoundsGiveTheAnswerAndTakeNothingMore)
{
    // One such line is 9 + 60 + 2 = 71 bytes. 101 of them make 7171 bytes, far below the bound for
    // the whole head, so the number of fields is what trips. They share one name, which shows that
    // lines are counted and not distinct names.
    const std::string field = "X-Field: " + std::string(60, 'v') + "\r\n";
    // Each row should hit one bound alone. The large head has 90 fields, fewer than 100, of under
    // 750 bytes each, yet comes to 67328 bytes in all. The longest request line that passes is 5 +
    // 8176 + 9 + 2 = 8192 bytes, so the bound includes the CR LF. A request line that is too long
    // gives 414, a status line or a field 431. The first row has no line feed at all, so the bound
    // must hold before a line is complete.
    struct Case {
        const char* what;
        bool isRequest;
        std::string bytes;
        int status;
    } cases[] = {
        {"request line of 1 MiB, no line feed", true, "GET /" + std::string(1 << 20, 'a'), 414},
        {"request line over 8 KiB", true, "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"field line over 8 KiB", true, "GET / HTTP/1.1\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", 431},
        {"101 fields", true, "GET / HTTP/1.1\r\n" + [&] { std::string s; for (int i = 0; i < 101; ++i) s += field; return s; }() + "\r\n", 431},
        {"65 KiB head", true, "GET / HTTP/1.1\r\n" + [] { std::string s; for (int i = 0; i < 90; ++i) s += "X-" + std::to_string(i) + ": " + std::string(740, 'v') + "\r\n"; return s; }() + "\r\n", 431},
        {"status line over 8 KiB", false, "HTTP/1.1 200 " + std::string(9000, 'k'), 431},
        {"100 fields", true, "GET / HTTP/1.1\r\n" + [&] { std::string s; for (int i = 0; i < 100; ++i) s += field; return s; }() + "\r\n", 0},
        {"line of 8 KiB", true, "GET /" + std::string(8192 - 16, 'a') + " HTTP/1.1\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        size_t consumed = 0;
        // Whole, and in 1000-byte pieces as a slow peer sends it.
        for (size_t step : {c.bytes.size(), size_t(1000)}) {
            std::vector<size_t> cuts;
            // For the whole feed this adds no cut; the full size pushed below then serves as the
            // end of its only piece.
            for (size_t at = step; at < c.bytes.size(); at += step) cuts.push_back(at);
            HTTPParser parser(c.isRequest);
            SharedBufferArray queue;
            std::shared_ptr<HTTPHeader> head;
            size_t from = 0;
            // The loop treats each entry as the end of a piece, so the end of the bytes has to be
            // in the list or the last piece would never be sent.
            cuts.push_back(c.bytes.size());
            for (size_t end : cuts) {
                queue.append(SharedBuffer(c.bytes.data() + from, end - from));
                from = end;
                uint32_t used = 0;
                head = parser.parse(queue, used);
                // Used bytes leave the queue and an unfinished line stays at its front, where the
                // next piece is joined to it.
                queue.erase(used);
                consumed += used;
                // The loop stops at the first outcome, be it a head or a refusal. More bytes after
                // a refusal would not change the status.
                if (head || parser.limitStatus() != 0) break;
            }
            EXPECT_EQ(c.status, parser.limitStatus()) << c.what;
            EXPECT_EQ(c.status == 0, head != nullptr) << c.what;
            if (c.status != 0) {
                // A refusal lasts: a further call with bytes still queued gives no head again and
                // takes nothing, which the 9 being overwritten with 0 shows.
                uint32_t used = 9;
                EXPECT_TRUE(parser.parse(queue, used) == nullptr) << c.what;
                EXPECT_EQ(0u, used) << c.what;
            }
        }
    }
}

// Heads written by curl, python's http.client and python's http.server,
// caught on a loopback socket, parse alike whole and split at every byte,
// and are built again into text that parses back the same.
TEST(HTTPParser, RealHeadsSplitAtEveryByteParseAlike)
{
    // The program prints one line for each head, "1" for a request or "0" for an answer, then the
    // bytes in hex. Port 0 lets the system choose a free port, so runs do not collide. Each
    // capture is cut right after the blank line: the body "x=1" of the POST and the page of the
    // error answer are dropped, and the parser is expected to use every byte.
    const char* program = R"PY(
import http.client, http.server, socket, subprocess, threading, sys

def catch_request(send):
    srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
    port = srv.getsockname()[1]
    t = threading.Thread(target=send, args=(port,)); t.start()
    conn, _ = srv.accept(); data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk: break
        data += chunk
    conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"); conn.close(); t.join(); srv.close()
    return data[:data.index(b"\r\n\r\n") + 4]

def curl(port):
    subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "X-Multi: a", "-H", "Cookie: c=1; d=2",
                    "http://127.0.0.1:%d/p/a%%20th/?q=1&r=%%2F" % port], check=False)

def client(port):
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/form", body=b"x=1", headers={"Content-Type": "application/x-www-form-urlencoded", "Accept": "*/*"})
    c.getresponse().read(); c.close()

class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass

def response_head():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    t = threading.Thread(target=srv.serve_forever); t.start()
    s = socket.create_connection(srv.server_address)
    s.sendall(b"GET /no-such-file HTTP/1.1\r\nHost: x\r\n\r\n"); data = b""
    while b"\r\n\r\n" not in data: data += s.recv(65536)
    s.close(); srv.shutdown(); t.join()
    return data[:data.index(b"\r\n\r\n") + 4]

print("1 " + catch_request(curl).hex())
print("1 " + catch_request(client).hex())
print("0 " + response_head().hex())
)PY";
    // Hex has no blanks or line ends in it, so the >> below can take the output apart by white
    // space although the heads themselves are full of both.
    std::istringstream lines(TestSupport::runPython(program));
    std::string kind, hex;
    int heads = 0;
    while (lines >> kind >> hex) {
        ++heads;
        const bool isRequest = kind == "1";
        const std::string bytes = TestSupport::fromHex(hex);
        TestSupport::HeadFeed feed = TestSupport::parseInPieces(isRequest, bytes, {});
        std::shared_ptr<HTTPHeader> whole = feed.head;
        // The failure message prints the head itself, since its exact text depends on the curl and
        // Python installed.
        ASSERT_TRUE(whole != nullptr) << bytes;
        EXPECT_EQ(bytes.size(), feed.consumed);
        EXPECT_FALSE(whole->protocol.empty());
        EXPECT_LT(0u, whole->headers.size());
        const std::string expected = describe(*whole);
        // A cut can fall between a CR and its LF or inside a name, and the result must not show
        // it.
        for (size_t cut = 1; cut < bytes.size(); ++cut) {
            TestSupport::HeadFeed split = TestSupport::parseInPieces(isRequest, bytes, {cut});
            ASSERT_TRUE(split.head != nullptr) << cut;
            EXPECT_EQ(expected, describe(*split.head)) << "cut at " << cut;
            EXPECT_EQ(bytes.size(), split.consumed);
        }
        std::vector<size_t> everyByte;
        for (size_t cut = 1; cut < bytes.size(); ++cut) everyByte.push_back(cut);
        // Here all cuts apply at once, so the parser has to carry its state over as many calls as
        // the head has bytes.
        std::shared_ptr<HTTPHeader> bytewise = TestSupport::parseInPieces(isRequest, bytes, everyByte).head;
        ASSERT_TRUE(bytewise != nullptr);
        EXPECT_EQ(expected, describe(*bytewise));

        // The builder gets a copy, and the comparison below describes that copy as it is after the
        // build, so the parsed head stays as it was.
        HTTPHeader copy = *whole;
        std::string rebuilt = HTTPBuilder::build(isRequest, copy);
        std::shared_ptr<HTTPHeader> back = TestSupport::parseInPieces(isRequest, rebuilt, {}).head;
        ASSERT_TRUE(back != nullptr);
        EXPECT_EQ(describe(copy), describe(*back));
    }
    // Without this count a program that printed nothing would let the test pass, because the loop
    // would not run at all.
    EXPECT_EQ(3, heads);
}
