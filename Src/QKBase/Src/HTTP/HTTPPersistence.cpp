/*
 * Decides from the protocol version and the Connection tokens whether a connection outlives the
 * current exchange. The token checks funnel into listsToken, which tries each value of a field as
 * a comma-separated list. The request is judged first, and the response can then only veto.
 */
#include "HTTP/HTTPPersistence.h"

#include "Base/AsciiCase.h"
#include "Base/ValueText.h"
#include "HTTP/FieldList.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Public {
namespace Network {

using Public::Base::Value;
using Public::Base::ValueText;

namespace {

// One comma-separated list: a token, blanks around it aside, equals token.
bool listHolds(std::string_view list, std::string_view token)
{
    // The callback returns false on a match to stop the walk, so the result is negated.
    return !forEachListElement(list, [token](std::string_view piece) {
        return !Public::Base::asciiEqualsIgnoringCase(piece, token);
    });
}

// atoi of text, its common form (a few digits, no sign or blank) read
// without the C library.
int leadingNumber(const char* text)
{
    int number = 0;
    // Nine digits always fit an int; longer runs go to atoi.
    for (int i = 0; i < 9; ++i) {
        const unsigned digit = (unsigned char)text[i] - (unsigned)'0';
        // The terminating NUL wraps to a large unsigned value, so it ends the loop like any other
        // non-digit. A first character that is no digit leaves signs and blanks to atoi.
        if (digit > 9) return i == 0 ? atoi(text) : number;
        number = number * 10 + (int)digit;
    }
    return atoi(text);
}

}  // namespace

bool HTTPPersistence::hasConnectionToken(const HTTPHeader& head, const char* token)
{
    return hasFieldToken(head, "Connection", token);
}

bool HTTPPersistence::hasFieldToken(const HTTPHeader& head, const char* name, const char* token)
{
    return listsToken(head.headers.field(name, strlen(name)), token);
}

bool HTTPPersistence::listsToken(const HeaderInfo* field, const char* token)
{
    if (field == nullptr) return false;
    std::string scratch;
    for (const Value& value : field->values) {
        if (listHolds(ValueText::text(value, scratch), token)) return true;
    }
    return false;
}

bool HTTPPersistence::atLeastHttp11(const HTTPHeader& head)
{
    const std::string& version = head.version;
    int major = leadingNumber(version.c_str());
    size_t dot = 0;
    while (dot < version.size() && version[dot] != '.') ++dot;
    // Without a dot the minor is 0: "2" passes on its major alone, "1" does not, and an empty
    // version reads as 0.0.
    int minor = dot == version.size() ? 0 : leadingNumber(version.c_str() + dot + 1);
    return major > 1 || (major == 1 && minor >= 1);
}

bool HTTPPersistence::requestKeepsAlive(const HTTPHeader& request)
{
    // Tested first, so "close" wins even when "keep-alive" is also listed.
    if (hasConnectionToken(request, "close")) return false;
    return atLeastHttp11(request) || hasConnectionToken(request, "keep-alive");
}

bool HTTPPersistence::keepsAlive(const HTTPHeader& request, const HTTPHeader& response)
{
    return requestKeepsAlive(request) && !hasConnectionToken(response, "close");
}

}  // namespace Network
}  // namespace Public
