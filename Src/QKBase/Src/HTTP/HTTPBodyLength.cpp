#include "HTTP/HTTPBodyLength.h"

#include "Base/AsciiCase.h"
#include "Base/ValueText.h"
#include "HTTP/FieldList.h"
#include "HTTP/FieldName.h"
#include "HTTP/HTTPPersistence.h"

#include <string_view>

namespace Public {
namespace Network {

using Public::Base::Value;
using Public::Base::ValueText;

namespace {

// 1xx (a switch of protocols aside), 204 and 304 carry no body.
bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool digitsOf(std::string_view text, uint64_t& number)
{
    if (text.empty() || text.size() > 19) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (uint64_t)(c - '0');
    }
    return true;
}

// A value's text read as digits: text in place, an integer's digits
// written on the stack (what toString gives either way).
bool readNumber(const Value& value, uint64_t& number)
{
    char digits[ValueText::DigitsRoom];
    const char* end = ValueText::integerDigits(value, digits);
    if (end != nullptr) return digitsOf(std::string_view(digits, (size_t)(end - digits)), number);
    std::string scratch;
    return digitsOf(ValueText::text(value, scratch), number);
}

// Every value digits only, all alike. present: the field is there at all.
bool readContentLength(const HeaderInfo* field, bool& present, uint64_t& length)
{
    present = field != nullptr && !field->values.empty();
    if (!present) return true;
    bool first = true;
    for (const Value& value : field->values) {
        uint64_t number = 0;
        if (!readNumber(value, number)) return false;
        if (!first && number != length) return false;
        length = number;
        first = false;
    }
    return true;
}

HTTPBodyLength framedAt(uint64_t length)
{
    HTTPBodyLength result;
    result.framed = true;
    result.length = length;
    return result;
}

bool isBodyMethod(const std::string& method)
{
    using Public::Base::asciiEqualsIgnoringCase;
    return asciiEqualsIgnoringCase(method, "post") || asciiEqualsIgnoringCase(method, "put") ||
           asciiEqualsIgnoringCase(method, "delete");
}

HTTPBodyLength refused(int status)
{
    HTTPBodyLength result;
    result.broken = true;
    result.refusal = status;
    return result;
}

// Chunked coding or a "Content-Length"; unframed without either.
HTTPBodyLength byFields(const HTTPBodyLength::Framing& framing)
{
    HTTPBodyLength result;
    bool present = false;
    uint64_t length = 0;
    bool lengthRead = readContentLength(framing.contentLength, present, length);
    if (framing.chunked) {
        result = framedAt(HTTPBodyLength::Unknown);
        result.broken = present;
    } else if (present) {
        result = framedAt(lengthRead ? length : 0);
        result.broken = !lengthRead;
    }
    if (result.broken) result.refusal = 400;
    return result;
}

// A request is framed by chunked coding alone or by one length, or has no
// body; read any other way, a proxy in front and this server could split
// one stream into different requests.
HTTPBodyLength ofRequest(const HTTPHeader& head, const HTTPBodyLength::Framing& framing)
{
    if (framing.transferEncoding != nullptr) {
        // HTTP/1.0 has no transfer codings; a peer may still frame by length.
        if (!HTTPPersistence::atLeastHttp11(head)) return refused(400);
        if (!framing.chunkedLast) return refused(400);
        // A coding under the chunked one (chunked twice included).
        if (framing.codings > 1) return refused(501);
    }
    HTTPBodyLength result = byFields(framing);
    return result.framed || result.broken ? result : framedAt(0);
}

// A response with a transfer coding is framed by the chunked coding alone;
// any other list runs to the end of the stream, whatever length it names
// beside it (read by that length, a client would end the body early and
// report it whole).
HTTPBodyLength ofResponse(const HTTPBodyLength::Framing& framing)
{
    if (framing.transferEncoding != nullptr) {
        if (!framing.chunkedLast) return HTTPBodyLength();
        // A coding under the chunked one: not decoded here.
        if (framing.codings > 1) return refused(501);
    }
    return byFields(framing);
}

HTTPBodyLength upgraded()
{
    HTTPBodyLength result = framedAt(HTTPBodyLength::Unknown);
    result.upgrade = true;
    return result;
}

// The new protocol starts after the request message: bytes that a proxy in
// front frames as the request's body would reach the upgraded stream unread
// by it, so an upgrade request carries no body.
HTTPBodyLength ofUpgradeRequest(const HTTPBodyLength::Framing& framing)
{
    if (framing.transferEncoding != nullptr) return refused(400);
    HTTPBodyLength body = byFields(framing);
    if (body.broken || (body.framed && body.length > 0)) return refused(400);
    return upgraded();
}

}  // namespace

HTTPBodyLength::Framing HTTPBodyLength::framingOf(const HTTPHeader& head, bool request)
{
    Framing framing;
    const HeaderInfo* upgradeField = nullptr;
    // Names are told apart by length first; the first match of each counts.
    for (const auto& entry : head.headers) {
        const HeaderInfo& field = entry.second;
        if (framing.connection == nullptr && sameFieldName(field.name, "Connection", 10)) {
            framing.connection = &field;
        } else if (framing.contentLength == nullptr && sameFieldName(field.name, "Content-Length", 14)) {
            framing.contentLength = &field;
        } else if (framing.transferEncoding == nullptr && sameFieldName(field.name, "Transfer-Encoding", 17)) {
            framing.transferEncoding = &field;
        } else if (upgradeField == nullptr && sameFieldName(field.name, "Upgrade", 7)) {
            upgradeField = &field;
        }
    }
    // The one switch this server makes is to WebSocket, asked by both
    // fields of an HTTP/1.1 request. Any other offer (h2c from curl or
    // Java, an "Upgrade" a proxy turns into "Connection: upgrade") is
    // ignored, as RFC 9110 7.8 lets a server do: the request is framed
    // and served as any other, and HTTP/1.0 knows no upgrade at all. An
    // answer switches by its 101 alone.
    if (request) {
        framing.upgrade = upgradeField != nullptr && HTTPPersistence::listsToken(framing.connection, "upgrade") &&
                          HTTPPersistence::listsToken(upgradeField, "websocket") &&
                          HTTPPersistence::atLeastHttp11(head);
    } else {
        framing.upgrade = head.statuscode == 101;
    }
    std::string scratch;
    if (framing.transferEncoding != nullptr) {
        for (const Value& value : framing.transferEncoding->values) {
            forEachListElement(ValueText::text(value, scratch), [&framing](std::string_view coding) {
                ++framing.codings;
                framing.chunkedLast = Public::Base::asciiEqualsIgnoringCase(coding, "chunked");
                return true;
            });
        }
        framing.chunked = framing.codings == 1 && framing.chunkedLast;
    }
    return framing;
}

bool HTTPBodyLength::isUpgrade(const HTTPHeader& head) { return framingOf(head, true).upgrade; }

bool HTTPBodyLength::isChunked(const HTTPHeader& head) { return framingOf(head, true).chunked; }

HTTPBodyLength HTTPBodyLength::ofReceived(const HTTPHeader* head, bool requestSide, bool answersHead)
{
    if (head == nullptr) return HTTPBodyLength();
    Framing framing = framingOf(*head, requestSide);
    if (framing.upgrade) return requestSide ? ofUpgradeRequest(framing) : upgraded();
    if (requestSide) return ofRequest(*head, framing);
    if (answersHead || statusHasNoBody(head->statuscode)) return framedAt(0);
    return ofResponse(framing);
}

HTTPBodyLength HTTPBodyLength::ofSent(const HTTPHeader* head, bool serverSide, bool answersHead)
{
    if (head == nullptr) return HTTPBodyLength();
    return ofSent(head, framingOf(*head, !serverSide), serverSide, answersHead);
}

HTTPBodyLength HTTPBodyLength::ofSent(const HTTPHeader* head, const Framing& framing, bool serverSide,
                                      bool answersHead)
{
    if (head == nullptr) return HTTPBodyLength();
    if (framing.upgrade) return upgraded();
    if (serverSide && (answersHead || statusHasNoBody(head->statuscode))) return framedAt(0);
    HTTPBodyLength result = byFields(framing);
    if (serverSide && !result.framed && !isBodyMethod(head->method)) return framedAt(0);
    return result;
}

}  // namespace Network
}  // namespace Public
