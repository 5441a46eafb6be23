#include "HTTP/HTTPPersistence.h"

#include "Base/StringEx.h"
#include "Base/ValueText.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace Public {
namespace Network {

using Public::Base::StringEx;
using Public::Base::Value;
using Public::Base::ValueText;

namespace {

// One comma-separated list: a token, blanks around it aside, equals token.
bool listHolds(std::string_view list, std::string_view token)
{
    while (true) {
        const size_t comma = list.find(',');
        std::string_view piece = list.substr(0, comma);
        const size_t first = piece.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
            if (StringEx::iequals(piece.data(), piece.size(), token.data(), token.size())) return true;
        }
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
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
    int major = atoi(request.version.c_str());
    size_t dot = request.version.find('.');
    int minor = dot == std::string::npos ? 0 : atoi(request.version.c_str() + dot + 1);
    bool persistentByDefault = major > 1 || (major == 1 && minor >= 1);
    return persistentByDefault || hasConnectionToken(request, "keep-alive");
}

bool HTTPPersistence::keepsAlive(const HTTPHeader& request, const HTTPHeader& response)
{
    return requestKeepsAlive(request) && !hasConnectionToken(response, "close");
}

}  // namespace Network
}  // namespace Public
