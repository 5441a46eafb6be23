#include "Socket/HTTPServerResponse.h"

#include "Base/WWW_Authenticate.h"

namespace Public {
namespace Network {

using Public::Base::WWW_Authenticate;

// The body stream's notify target. The body keeps it alive, so a body the
// application still holds after the response is gone never calls into a
// freed record; the response holds the body until it goes.
struct HTTPServerResponse::ServerResponseInternal : public WriteContenNotify {
    std::shared_ptr<HTTPHeader> header;
    std::shared_ptr<WriteContent> body;
    std::weak_ptr<WriteContent> bodyRef;
    std::weak_ptr<Communication> communication;

    void WriteNotify() override
    {
        std::shared_ptr<Communication> connection = communication.lock();
        std::shared_ptr<WriteContent> content = bodyRef.lock();
        if (connection && content) connection->setSendHeaderContentAndPostSend(header, content);
    }

    void WriteFinishNotify() override
    {
        std::shared_ptr<Communication> connection = communication.lock();
        if (connection) connection->setSendContentFinish();
    }

    void ReadReady() override {}
};

HTTPServerResponse::HTTPServerResponse(const std::shared_ptr<Communication>& communication, HTTPCacheType cache)
    : internal(std::make_shared<ServerResponseInternal>())
{
    internal->header = std::make_shared<HTTPHeader>();
    internal->communication = communication;
    std::shared_ptr<ServerResponseInternal> notify = internal;
    internal->body = std::shared_ptr<WriteContent>(new WriteContent(internal->header, notify.get(), cache),
                                                   [notify](WriteContent* content) mutable {
                                                       delete content;
                                                       // The deleter itself lives on while weak
                                                       // references do.
                                                       notify.reset();
                                                   });
    internal->bodyRef = internal->body;
    internal->header->statuscode = 200;
    internal->header->statusmsg = "OK";
}

HTTPServerResponse::~HTTPServerResponse()
{
    internal->WriteNotify();
    // From here the body alone keeps the record.
    internal->body.reset();
}

std::shared_ptr<HTTPHeader> HTTPServerResponse::header() { return internal->header; }

std::shared_ptr<WriteContent> HTTPServerResponse::content() { return internal->body; }

void HTTPServerResponse::buildWWWAuthenticate()
{
    if (!internal->communication.lock()) return;
    internal->header->statuscode = 401;
    internal->header->statusmsg = "";
    internal->header->add("WWW-Authenticate",
                          WWW_Authenticate::buildWWWAuthenticate(Public::Base::Authenticate_Digest, "", ""));
}

}  // namespace Network
}  // namespace Public
