#ifndef __QKBASE_SOCKET_HTTPMEDIATYPE_H__
#define __QKBASE_SOCKET_HTTPMEDIATYPE_H__

#include "Base/Defs.h"

#include <string>

namespace Public {
namespace Network {

// Media types of file names and HTTP dates.
class BASE_API HTTPMediaType {
public:
    // The media type of the extension after the last "." of the whole text
    // (ignoring case); "application/octet-stream" when there is none or it
    // is not known.
    static std::string getFileMediaType(const std::string& fileName);
    // RFC 1123 date of seconds since 1970 UTC ("Sun, 06 Nov 1994 08:49:37
    // GMT"); "" when the time cannot be converted.
    static std::string getGMTTimeString(unsigned long seconds);
};

}  // namespace Network
}  // namespace Public

#endif
