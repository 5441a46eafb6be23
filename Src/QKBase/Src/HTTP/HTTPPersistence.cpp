#include "HTTP/HTTPPersistence.h"

#include "Base/AsciiCase.h"
#include "Base/ValueText.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Public {
namespace Network {

using Public::Base::Value;
using Public::Base::ValueText;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One comma-separated list: a token, blanks around it aside, equals token.
// Read byte by byte: lists are a word or two.
bool listHolds(std::string_view list, std::string_view token)
{
    const char* at = list.data();
    const char* const end = at + list.size();
    while (true) {
        while (at != end && isBlank(*at)) ++at;
        const char* const first = at;
        while (at != end && *at != ',') ++at;
        const char* last = at;
        while (last != first && isBlank(last[-1])) --last;
        const std::string_view piece(first, (size_t)(last - first));
        if (!piece.empty() && Public::Base::asciiEqualsIgnoringCase(piece, token)) return true;
        if (at == end) return false;
        ++at;
    }
}

// atoi of text, its common form (a few digits, no sign or blank) read
// without the C library.
int leadingNumber(const char* text)
{
    int number = 0;
    for (int i = 0; i < 9; ++i) {
        const unsigned digit = (unsigned char)text[i] - (unsigned)'0';
        if (digit > 9) return i == 0 ? atoi(text) : number;
        number = number * 10 + (int)digit;
    }
    return atoi(text);
}

}  // namespace

bool HTTPPersistence::hasConnectionToken(const HTTPHeader& head, const char* token)
{
    const HeaderInfo* field = head.headers.field("Connection", strlen("Connection"));
    if (field == nullptr) return false;
    std::string scratch;
    for (const Value& value : field->values) {
        if (listHolds(ValueText::text(value, scratch), token)) return true;
    }
    return false;
}

bool HTTPPersistence::requestKeepsAlive(const HTTPHeader& request)
{
    if (hasConnectionToken(request, "close")) return false;
    const std::string& version = request.version;
    int major = leadingNumber(version.c_str());
    size_t dot = 0;
    while (dot < version.size() && version[dot] != '.') ++dot;
    int minor = dot == version.size() ? 0 : leadingNumber(version.c_str() + dot + 1);
    bool persistentByDefault = major > 1 || (major == 1 && minor >= 1);
    return persistentByDefault || hasConnectionToken(request, "keep-alive");
}

bool HTTPPersistence::keepsAlive(const HTTPHeader& request, const HTTPHeader& response)
{
    return requestKeepsAlive(request) && !hasConnectionToken(response, "close");
}

}  // namespace Network
}  // namespace Public
