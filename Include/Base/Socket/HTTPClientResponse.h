#ifndef __QKBASE_SOCKET_HTTPCLIENTRESPONSE_H__
#define __QKBASE_SOCKET_HTTPCLIENTRESPONSE_H__

#include "Base/Defs.h"
#include "Socket/HTTPCacheType.h"
#include "Socket/HTTPHeader.h"
#include "Socket/ReadContent.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

class Communication;
struct HTTPClientInternal;

// What HTTPClient hands back: the received head and body, or a response of
// the client's own making (408 "Request Timeout", 500 "Socket
// Disconnect"). Read it once the client has called back or returned.
class BASE_API HTTPClientResponse {
public:
    // communication may be null; its received head becomes this head, else
    // a new 200 "OK" one. A non-empty saveFile wins over type.
    HTTPClientResponse(const std::shared_ptr<Communication>& communication, HTTPCacheType type,
                       const std::string& saveFile);
    virtual ~HTTPClientResponse();

    HTTPClientResponse(const HTTPClientResponse&) = delete;
    HTTPClientResponse& operator=(const HTTPClientResponse&) = delete;

    std::shared_ptr<HTTPHeader> header() const;
    std::shared_ptr<ReadContent> content() const;

    struct ClientResponseInternal;

private:
    friend struct HTTPClientInternal;
    ClientResponseInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
