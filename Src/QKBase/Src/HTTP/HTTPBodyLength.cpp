#include "HTTP/HTTPBodyLength.h"

#include "Base/StringEx.h"

#include <cstring>

namespace Public {
namespace Network {

using Public::Base::StringEx;
using Public::Base::Value;

namespace {

// 1xx (an upgrade aside), 204 and 304 carry no body.
bool statusHasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool readDigits(const std::string& text, uint64_t& number)
{
    if (text.empty() || text.size() > 19) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (uint64_t)(c - '0');
    }
    return true;
}

// The values of the field named so (any case), read in place; null when
// there is none.
const std::vector<Value>* fieldValues(const HTTPHeader& head, const char* name)
{
    const HeaderInfo* field = head.headers.field(name, strlen(name));
    return field == nullptr ? nullptr : &field->values;
}

std::string firstValue(const HTTPHeader& head, const char* name)
{
    const std::vector<Value>* values = fieldValues(head, name);
    return values == nullptr || values->empty() ? std::string() : values->front().toString();
}

// Every value digits only, all alike. present: the field is there at all.
bool readContentLength(const HTTPHeader& head, bool& present, uint64_t& length)
{
    const std::vector<Value>* values = fieldValues(head, "Content-Length");
    present = values != nullptr && !values->empty();
    if (!present) return true;
    bool first = true;
    for (const Value& value : *values) {
        uint64_t number = 0;
        if (!readDigits(value.toString(), number)) return false;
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

// The rules shared by both directions, after the upgrade and no-body ones.
HTTPBodyLength byFields(const HTTPHeader& head, bool requestSide)
{
    HTTPBodyLength result;
    bool present = false;
    uint64_t length = 0;
    bool lengthRead = readContentLength(head, present, length);
    if (HTTPBodyLength::isChunked(head)) {
        result = framedAt(HTTPBodyLength::Unknown);
        result.broken = present;
        return result;
    }
    if (present) {
        result = framedAt(lengthRead ? length : 0);
        result.broken = !lengthRead;
        return result;
    }
    if (requestSide) {
        std::string method = StringEx::tolower(head.method);
        if (method == "post" || method == "put" || method == "delete") return result;
        return framedAt(0);
    }
    return result;
}

}  // namespace

bool HTTPBodyLength::isUpgrade(const HTTPHeader& head)
{
    return StringEx::indexOf(firstValue(head, "Connection"), "Upgrade") >= 0;
}

bool HTTPBodyLength::isChunked(const HTTPHeader& head)
{
    return StringEx::strcasecmp(firstValue(head, "Transfer-Encoding"), "chunked") == 0;
}

HTTPBodyLength HTTPBodyLength::ofReceived(const HTTPHeader* head, bool requestSide, bool answersHead)
{
    if (head == nullptr) return HTTPBodyLength();
    if (isUpgrade(*head)) return framedAt(Unknown);
    if (!requestSide && (answersHead || statusHasNoBody(head->statuscode))) return framedAt(0);
    return byFields(*head, requestSide);
}

HTTPBodyLength HTTPBodyLength::ofSent(const HTTPHeader* head, bool serverSide, bool answersHead)
{
    if (head == nullptr) return HTTPBodyLength();
    if (isUpgrade(*head)) return framedAt(Unknown);
    if (serverSide && (answersHead || statusHasNoBody(head->statuscode))) return framedAt(0);
    return byFields(*head, serverSide);
}

}  // namespace Network
}  // namespace Public
