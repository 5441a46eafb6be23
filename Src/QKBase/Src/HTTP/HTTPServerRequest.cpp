#include "Socket/HTTPServerRequest.h"

namespace Public {
namespace Network {

struct HTTPServerRequest::HTTPServerRequestInternal {
    DisconnectCallback discallback;
    std::shared_ptr<HTTPHeader> header;
    std::shared_ptr<ReadContent> content;
    std::weak_ptr<Socket> socket;
};

HTTPServerRequest::HTTPServerRequest(const std::shared_ptr<HTTPHeader>& header,
                                     const std::shared_ptr<ReadContent>& content,
                                     const std::shared_ptr<Socket>& socket)
    : internal(new HTTPServerRequestInternal)
{
    internal->header = header;
    internal->content = content;
    internal->socket = socket;
}

HTTPServerRequest::~HTTPServerRequest() { delete internal; }

std::shared_ptr<HTTPHeader> HTTPServerRequest::header() const { return internal->header; }

std::shared_ptr<ReadContent> HTTPServerRequest::content() const { return internal->content; }

NetAddr HTTPServerRequest::remoteAddr() const
{
    std::shared_ptr<Socket> socket = internal->socket.lock();
    return socket ? socket->getOtherAddr() : NetAddr();
}

NetAddr HTTPServerRequest::myAddr() const
{
    std::shared_ptr<Socket> socket = internal->socket.lock();
    return socket ? socket->getMyAddr() : NetAddr();
}

HTTPServerRequest::DisconnectCallback& HTTPServerRequest::discallback() { return internal->discallback; }

}  // namespace Network
}  // namespace Public
