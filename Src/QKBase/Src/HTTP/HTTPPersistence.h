#ifndef __QKBASE_HTTP_HTTPPERSISTENCE_H__
#define __QKBASE_HTTP_HTTPPERSISTENCE_H__

// Private: whether a connection serves another exchange after this one.

#include "Socket/HTTPHeader.h"

namespace Public {
namespace Network {

struct HTTPPersistence {
    // One of the comma-separated tokens of the "Connection" fields equals
    // token without regard to case.
    static bool hasConnectionToken(const HTTPHeader& head, const char* token);
    // The same for the fields named name.
    static bool hasFieldToken(const HTTPHeader& head, const char* name, const char* token);
    // The same over one field's values (false for null).
    static bool listsToken(const HeaderInfo* field, const char* token);
    // The head's version is HTTP/1.1 or later.
    static bool atLeastHttp11(const HTTPHeader& head);
    // HTTP/1.1 and later stay unless "close"; older ones only with
    // "keep-alive".
    static bool requestKeepsAlive(const HTTPHeader& request);
    // The request lets the connection stay and the answer does not close it.
    static bool keepsAlive(const HTTPHeader& request, const HTTPHeader& response);
};

}  // namespace Network
}  // namespace Public

#endif
