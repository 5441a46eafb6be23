/*
 * Keeps everything a caller sets for one client exchange in a heap record that the constructor
 * makes and the destructor frees. Head and body are joined at construction. The accessors then
 * hand out shared pointers or references into that record, so a change made through them lands in
 * the request itself.
 */
#include "HTTPClientRequestInternal.h"

#include "Socket/HTTPMediaType.h"

namespace Public {
namespace Network {

void HTTPClientRequest::ClientRequestInternal::setWriteFileName(const std::string& path)
{
    // Only the text after the last dot counts and the file is not opened: "a/b.PNG" gives
    // "image/png".
    if (header) header->push("Content-Type", HTTPMediaType::getFileMediaType(path));
}

HTTPClientRequest::HTTPClientRequest(const std::string& method, const Public::Base::URL& url, HTTPCacheType type)
    : internal(new ClientRequestInternal)
{
    // Made first, because the body's constructor is handed this same head.
    internal->header = std::make_shared<HTTPHeader>();
    // Nobody is told of writes: the client sends once the request is
    // submitted.
    internal->content = std::make_shared<WriteContent>(internal->header, nullptr, type);
    internal->header->method = method;
    internal->header->url = url;
}

HTTPClientRequest::HTTPClientRequest(HTTPCacheType type) : HTTPClientRequest("GET", Public::Base::URL(), type) {}

HTTPClientRequest::~HTTPClientRequest() { delete internal; }

std::shared_ptr<HTTPHeader> HTTPClientRequest::header() { return internal->header; }

std::shared_ptr<WriteContent> HTTPClientRequest::content() { return internal->content; }

// The reference is into the record, so it must not outlive the request. The connect step raises
// small values: 0 becomes 1000 ms.
unsigned int& HTTPClientRequest::timeout() { return internal->timeout; }

Public::Base::Authenticate_Type HTTPClientRequest::authenType() { return internal->authenType; }

void HTTPClientRequest::setAuthenType(Public::Base::Authenticate_Type type) { internal->authenType = type; }

HTTPClientRequest::DisconnectCallback& HTTPClientRequest::disconnectCallback() { return internal->disconnectCallback; }

HTTPClientRequest::RecvCallback& HTTPClientRequest::recvCallback() { return internal->recvCallback; }

HTTPClientRequest::ConnectCallback& HTTPClientRequest::connectCallback() { return internal->connectCallback; }

}  // namespace Network
}  // namespace Public
