// HTTP head parser: the first byte picks the side. A head that parses stays
// within the bounds, parses alike when its bytes arrive in two pieces, and,
// built again, parses back as the same head: the same status code, status
// text and version, the method (in upper case), the target's URL as the
// builder writes it, and the same fields (less those the builder refuses);
// a second round changes nothing. A request that parses has no empty field
// name, no blank or control byte in one and no NUL or CR in a value, frames
// its body (or is refused) and frames it the same way once built again.
#include "Base/PrintLog.h"
#include "Base/SharedBufferArray.h"
#include "Base/StringEx.h"
#include "FuzzCheck.h"
#include "HTTP/HTTPBodyLength.h"
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPParser.h"
#include "../../tests/support/HTTPHeadFeed.h"

using namespace Public::Network;
using Public::Base::SharedBuffer;
using Public::Base::SharedBufferArray;
using TestSupport::describe;

namespace {

bool refused(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Field names with their first non-empty value, as the builder writes them.
std::string writtenFields(const HTTPHeader& head)
{
    std::string out;
    for (const auto& field : head.headers) {
        for (const auto& value : field.second.values) {
            if (value.empty()) continue;
            std::string text = value.toString();
            if (!text.empty() && !refused(field.second.name) && !refused(text)) {
                out += field.second.name + ":" + text + "\n";
            }
            break;
        }
    }
    return out;
}

bool isHttpFamily(const std::string& protocol)
{
    for (const char* name : {"http", "https", "ws", "wss"}) {
        if (Public::Base::StringEx::iequals(protocol, name)) return true;
    }
    return false;
}

// The URL of a request as the builder writes it: path and query for the
// HTTP family or a URL without a host, the whole URL (with host and port,
// without user information) otherwise; trailing "/" dropped, as the builder
// drops them.
std::string targetURL(const HTTPHeader& head, bool httpFamily)
{
    const bool pathOnly = httpFamily || head.url.getHost().empty();
    std::string target = pathOnly ? head.url.getPath(true) : head.url.href(false);
    const size_t end = target.find_last_not_of('/');
    return end == std::string::npos ? "/" : target.substr(0, end + 1);
}

std::shared_ptr<HTTPHeader> parseInTwo(bool isRequest, const std::string& bytes, size_t cut, size_t& consumed,
                                       int& limit)
{
    TestSupport::HeadFeed feed = TestSupport::parseInPieces(isRequest, bytes, {cut});
    consumed = feed.consumed;
    limit = feed.limitStatus;
    return feed.head;
}

// Where a request's body ends, as text.
std::string requestFraming(const HTTPHeader& head)
{
    HTTPBodyLength body = HTTPBodyLength::ofReceived(&head, true, false);
    if (body.broken) return "refused " + std::to_string(body.refusal);
    if (!body.framed) return "unframed";
    return body.upgrade ? "upgrade" : "length " + std::to_string(body.length);
}

bool soundRequestFields(const HTTPHeader& head)
{
    for (const auto& field : head.headers) {
        if (field.second.name.empty()) return false;
        for (char c : field.second.name) {
            if ((unsigned char)c <= ' ' || c == 0x7f) return false;
        }
        for (const auto& value : field.second.values) {
            if (value.toString().find_first_of(std::string("\r\0", 2)) != std::string::npos) return false;
        }
    }
    return true;
}

// Every field holds one value and the builder writes it: built again, the
// head says all it said.
bool writtenWhole(const HTTPHeader& head)
{
    for (const auto& field : head.headers) {
        if (field.second.values.size() != 1) return false;
        const std::string text = field.second.values.front().toString();
        if (text.empty() || refused(field.second.name) || refused(text)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The builder's WARN lines for refused fields would dominate the run.
    static const bool quiet = (Public::Base::setprintloglevel(Public::Base::LOG_Level_FATAL), true);
    (void)quiet;
    if (size == 0) return 0;
    const bool isRequest = (data[0] & 1) != 0;
    const std::string bytes = fuzzText(data + 1, size - 1);

    size_t consumed = 0;
    int limit = 0;
    std::shared_ptr<HTTPHeader> head = parseInTwo(isRequest, bytes, bytes.size(), consumed, limit);
    FUZZ_CHECK(consumed <= HTTPParser::MaxHeadBytes, "head bound");
    FUZZ_CHECK(limit == 0 || head == nullptr, "a head past its bounds is not returned");
    FUZZ_CHECK(limit == 0 || limit == 414 || limit == 431 || (limit == 400 && isRequest), "limit status");

    size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
    size_t consumedSplit = 0;
    int limitSplit = 0;
    std::shared_ptr<HTTPHeader> split = parseInTwo(isRequest, bytes, cut, consumedSplit, limitSplit);
    FUZZ_CHECK((head == nullptr) == (split == nullptr), "split input parses alike");
    FUZZ_CHECK(limit == limitSplit, "split input meets the same bound");
    if (!head) return 0;
    FUZZ_CHECK(describe(*head) == describe(*split) && consumed == consumedSplit, "split input parses alike");
    FUZZ_CHECK(head->headers.size() <= HTTPParser::MaxFields, "field bound");
    std::string framing;
    if (isRequest) {
        FUZZ_CHECK(soundRequestFields(*head), "request fields hold no byte peers read differently");
        framing = requestFraming(*head);
        FUZZ_CHECK(framing != "unframed", "a request's body never runs to the end of the stream");
    }

    HTTPHeader built = *head;
    const std::string text = HTTPBuilder::build(isRequest, built);
    if (text.empty()) return 0;  // a method that is not a token
    int textLimit = 0;
    std::shared_ptr<HTTPHeader> back = parseInTwo(isRequest, text, text.size(), consumed, textLimit);
    if (textLimit != 0) return 0;  // percent-encoding grew a line past its bound
    FUZZ_CHECK(back != nullptr && consumed == text.size(), "built head parses whole");
    FUZZ_CHECK(writtenFields(built) == writtenFields(*back), "fields parse back equal\n" + text);
    FUZZ_CHECK(back->statuscode == built.statuscode, "status code parses back");
    FUZZ_CHECK(back->version == built.version, "version parses back");
    if (isRequest) {
        FUZZ_CHECK(back->method == Public::Base::StringEx::toupper(head->method), "method parses back\n" + text);
        const bool httpFamily = isHttpFamily(built.protocol);
        FUZZ_CHECK(targetURL(*back, httpFamily) == targetURL(*head, httpFamily), "target parses back\n" + text);
        if (writtenWhole(*head) && back->version == head->version) {
            FUZZ_CHECK(requestFraming(*back) == framing, "built again, the request frames its body alike\n" + text);
        }
    } else if (built.statuscode != 200) {
        FUZZ_CHECK(back->statusmsg == head->statusmsg, "status text parses back\n" + text);
    }

    HTTPHeader again = *back;
    const std::string secondText = HTTPBuilder::build(isRequest, again);
    std::shared_ptr<HTTPHeader> third = parseInTwo(isRequest, secondText, secondText.size(), consumed, textLimit);
    if (textLimit != 0) return 0;  // percent-encoding grew a line past its bound
    FUZZ_CHECK(third != nullptr && describe(*back) == describe(*third), "second round parses back equal");
    FUZZ_CHECK(back->url.href(true) == third->url.href(true), "second round parses back the same URL");
    return 0;
}
