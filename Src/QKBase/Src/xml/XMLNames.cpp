/*
 * Splits XML names at their first colon and compares them, letting a name without a prefix match
 * any prefix.
 */
#include "xml/XMLChildInternal.h"

#include <cstring>

namespace Public {
namespace Base {

void parseKey(const std::string& key, std::string& prefix, std::string& name)
{
    name = key;
    const std::string::size_type colon = key.find(':');
    // prefix keeps what the caller passed in, so it must start empty, as both do in
    // xmlNameMatches.
    if (colon == std::string::npos) return;
    prefix = key.substr(0, colon);
    const char* local = key.c_str() + colon + 1;
    name.assign(local, strlen(local));
}

bool xmlNameMatches(const std::string& key, const std::string& name)
{
    std::string keyPrefix, keyLocal, namePrefix, nameLocal;
    parseKey(key, keyPrefix, keyLocal);
    parseKey(name, namePrefix, nameLocal);
    if (keyLocal != nameLocal) return false;
    return keyPrefix.empty() || namePrefix.empty() || keyPrefix == namePrefix;
}

}  // namespace Base
}  // namespace Public
