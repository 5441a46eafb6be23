// The HTTP server's check of a connection's first bytes (a dispatcher's
// recogniser). A dispatcher asks it again with every byte so far after each
// receive: bytes once claimed stay claimed as more arrive. What it claims is,
// after the empty lines the server's parser skips (CR LF or LF, at most
// HTTPParser::MaxEmptyLinesBefore), a line within the parser's line bound
// that the parser reads as an HTTP/1.0 or 1.1 request line of the same
// method; past the bound, bytes the parser refuses as too long (414). Every
// request the builder writes is claimed, in HTTP/1.1 and with the version
// written as HTTP/1.0.
#include "Base/PrintLog.h"
#include "FuzzCheck.h"
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPParser.h"
#include "Socket/HTTPServer.h"
#include "../../tests/support/HTTPHeadFeed.h"

using namespace Public::Network;

namespace {

bool claims(const std::string& bytes) { return HTTPServer::isHTTPProtocol(bytes.data(), (int)bytes.size()); }

TestSupport::HeadFeed requestHead(const std::string& bytes) { return TestSupport::parseInPieces(true, bytes, {}); }

// Where the request line starts: past the empty lines the parser skips.
size_t requestLineStart(const std::string& bytes)
{
    size_t at = 0;
    for (uint32_t lines = 0; lines < HTTPParser::MaxEmptyLinesBefore; ++lines) {
        if (bytes.compare(at, 1, "\n") == 0) {
            at += 1;
        } else if (bytes.compare(at, 2, "\r\n") == 0) {
            at += 2;
        } else {
            break;
        }
    }
    return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (Public::Base::setprintloglevel(Public::Base::LOG_Level_FATAL), true);
    (void)quiet;
    const std::string bytes = fuzzText(data, size);

    bool claimed = false;
    for (size_t n = 1; n <= bytes.size(); ++n) {
        const bool now = claims(bytes.substr(0, n));
        FUZZ_CHECK(now || !claimed, "claimed at fewer bytes, not at " + std::to_string(n));
        claimed = now;
    }
    if (claimed) {
        const size_t start = requestLineStart(bytes);
        const size_t lineEnd = bytes.find('\n', start);
        if (lineEnd != std::string::npos && lineEnd - start < HTTPParser::MaxLineBytes) {
            // With the empty lines before it: the parser skips as many.
            TestSupport::HeadFeed feed = requestHead(bytes.substr(0, lineEnd + 1) + "\r\n");
            FUZZ_CHECK(feed.head != nullptr, "the parser reads the claimed line");
            FUZZ_CHECK(feed.head->protocol == "HTTP" && (feed.head->version == "1.0" || feed.head->version == "1.1"),
                       "the parser reads HTTP/1.0 or 1.1: " + feed.head->protocol + "/" + feed.head->version);
            FUZZ_CHECK(feed.head->method == bytes.substr(start, bytes.find(' ', start) - start),
                       "the parser reads the same method");
            FUZZ_CHECK(feed.consumed == lineEnd + 3, "the parser takes the empty lines and the line");
        } else {
            FUZZ_CHECK(requestHead(bytes).limitStatus == 414, "a claim without a line end is one past the bound");
        }
    }

    TestSupport::HeadFeed feed = requestHead(bytes);
    if (!feed.head) return 0;
    HTTPHeader head = *feed.head;
    std::string written = HTTPBuilder::build(true, head);
    if (written.empty()) return 0;  // a method that is not a token
    const std::string version = " HTTP/1.1\r\n";
    const size_t lineEnd = written.find("\r\n") + 2;
    if (lineEnd < version.size() || written.compare(lineEnd - version.size(), version.size(), version) != 0) {
        return 0;  // another protocol's line ("RTSP/1.0")
    }
    FUZZ_CHECK(claims(written), "a written request is claimed\n" + written);
    written.replace(lineEnd - version.size(), version.size(), " HTTP/1.0\r\n");
    FUZZ_CHECK(claims(written), "a written HTTP/1.0 request is claimed\n" + written);
    return 0;
}
