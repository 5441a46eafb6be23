#include "HTTP/HTTPPersistence.h"

#include "Base/StringEx.h"

#include <cstdlib>

namespace Public {
namespace Network {

using Public::Base::StringEx;
using Public::Base::Value;

bool HTTPPersistence::hasConnectionToken(const HTTPHeader& head, const char* token)
{
    for (const Value& value : head._headers("Connection")) {
        for (const std::string& piece : StringEx::split(value.toString(), ",")) {
            if (StringEx::iequals(StringEx::trim_copy(piece, {' ', '\t'}), token)) return true;
        }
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
