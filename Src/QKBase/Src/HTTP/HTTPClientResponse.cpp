/*
 * Joins a received head to a readable body and passes the body's notifications back to the
 * connection engine. The record itself is the body's notify target, so the body holds a plain
 * pointer to it and must be released before it. Without an engine the notifications do nothing.
 */
#include "HTTPClientResponseInternal.h"

namespace Public {
namespace Network {

void HTTPClientResponse::ClientResponseInternal::WriteNotify()
{
    if (communication) communication->start(Public::Base::SharedBuffer());
}

void HTTPClientResponse::ClientResponseInternal::WriteFinishNotify()
{
    if (communication) communication->setSendContentFinish();
}

void HTTPClientResponse::ClientResponseInternal::takeHeader(const std::shared_ptr<HTTPHeader>& head,
                                                            HTTPCacheType type, const std::string& saveFile)
{
    // A null head becomes an empty one, so header() and the body have an object to work on even
    // without a connection.
    header = head ? head : std::make_shared<HTTPHeader>();
    content = std::make_shared<ReadContent>(header, this, type, saveFile);
}

HTTPClientResponse::HTTPClientResponse(const std::shared_ptr<Communication>& communication, HTTPCacheType type,
                                       const std::string& saveFile)
    : internal(new ClientResponseInternal)
{
    // Stored before the body is made, since the body's notifications go through this pointer.
    internal->communication = communication;
    internal->takeHeader(communication ? communication->recvHeader() : nullptr, type, saveFile);
}

HTTPClientResponse::~HTTPClientResponse()
{
    // The body goes first: it may still name the record as its target.
    internal->content.reset();
    delete internal;
}

std::shared_ptr<HTTPHeader> HTTPClientResponse::header() const { return internal->header; }

std::shared_ptr<ReadContent> HTTPClientResponse::content() const { return internal->content; }

}  // namespace Network
}  // namespace Public
