#ifndef __QKBASE_HTTP_HTTPCLIENTREQUESTINTERNAL_H__
#define __QKBASE_HTTP_HTTPCLIENTREQUESTINTERNAL_H__

// Private: the record of HTTPClientRequest.

#include "Socket/HTTPClientRequest.h"

namespace Public {
namespace Network {

struct HTTPClientRequest::ClientRequestInternal {
    virtual ~ClientRequestInternal() {}

    // Replaces the head's "Content-Type" with the media type of path.
    virtual void setWriteFileName(const std::string& path);

    DisconnectCallback disconnectCallback;
    RecvCallback recvCallback;
    ConnectCallback connectCallback;
    std::shared_ptr<HTTPHeader> header;
    std::shared_ptr<WriteContent> content;
    unsigned int timeout = 60000;
    Public::Base::Authenticate_Type authenType = Public::Base::Authenticate_None;
};

}  // namespace Network
}  // namespace Public

#endif
