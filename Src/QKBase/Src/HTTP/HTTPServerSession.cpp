#include "Socket/HTTPServerSession.h"

#include "ExchangeArena.h"

#include <atomic>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

struct HTTPServerSession::HTTPServerSessionInternal {
    explicit HTTPServerSessionInternal(ExchangeArena* owner) : arena(owner) {}

    ExchangeArena* const arena;
    std::weak_ptr<Communication> communication;
    // The server may hear of the drop twice (its sweep and the engine).
    std::atomic<bool> disconnectTold{false};
};

HTTPServerSession::HTTPServerSession(const std::shared_ptr<Communication>& communication, HTTPCacheType cache)
    : HTTPServerSession(*ExchangeArena::Hold().arena, communication, communication->recvHeader(), cache)
{
}

HTTPServerSession::HTTPServerSession(ExchangeArena& arena, const std::shared_ptr<Communication>& communication,
                                     const std::shared_ptr<HTTPHeader>& head, HTTPCacheType cache)
    : internal(ExchangeArena::place<HTTPServerSessionInternal>(&arena, &arena))
{
    internal->communication = communication;
    std::shared_ptr<ReadContent> body = makeShared<ReadContent>(&arena, head, nullptr, cache);
    communication->setRecvContent(body);
    request = makeShared<HTTPServerRequest>(&arena, arena, head, body, communication);
    response = makeShared<HTTPServerResponse>(&arena, arena, communication, head, cache);
}

HTTPServerSession::~HTTPServerSession()
{
    request.reset();
    response.reset();
    ExchangeArena::unplace(internal->arena, internal);
}

bool HTTPServerSession::isHttps() const
{
    std::shared_ptr<Communication> connection = internal->communication.lock();
    std::shared_ptr<Socket> socket = connection ? connection->socket() : nullptr;
    return socket && socket->isSSLSocket();
}

void HTTPServerSession::disconnected()
{
    if (!request || internal->disconnectTold.exchange(true)) return;
    HTTPServerRequest::DisconnectCallback callback = request->discallback();
    callback(request, "socket disconnect");
}

void HTTPServerSession::buildSusccessResponse(const SharedBuffer& body)
{
    if (!response) return;
    response->header()->statuscode = 200;
    response->header()->push("Connection", "Close");
    response->content()->write(body);
}

void HTTPServerSession::buildErrorResponse(uint32_t code, const std::string& text)
{
    if (!response) return;
    if (code == 401) response->buildWWWAuthenticate();
    response->header()->statuscode = (int32_t)code;
    response->header()->statusmsg = text;
    response->header()->push("Connection", "Close");
    response->content()->write(SharedBuffer());
}

}  // namespace Network
}  // namespace Public
