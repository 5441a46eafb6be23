#include "Socket/HTTPServerResponse.h"

#include "Base/WWW_Authenticate.h"
#include "ExchangeArena.h"
#include "HTTP/HTTPPersistence.h"
#include "HTTP/HTTPSessionInfo.h"

#include <atomic>

namespace Public {
namespace Network {

using Public::Base::WWW_Authenticate;

// The body stream's notify target, and the body's home: the body handed
// out shares the record, so a body the application still holds after the
// response is gone never calls into a freed record; the response holds
// the body until it goes.
//
// The connection serves one exchange after another: a response answers
// the request whose head the engine held when it was made, and once the
// engine has moved on to another request the response reaches nothing.
struct HTTPServerResponse::ServerResponseInternal : public WriteContenNotify {
    static const unsigned int WholeBodyBytes = 16384;

    ServerResponseInternal(ExchangeArena& arena, std::shared_ptr<HTTPHeader>&& head, HTTPCacheType cache)
        : header(std::move(head)), bodyStream(arena, header, this, cache)
    {
    }

    std::shared_ptr<HTTPHeader> header;
    WriteContent bodyStream;
    std::shared_ptr<WriteContent> body;
    std::weak_ptr<WriteContent> bodyRef;
    // Made alone: the connection, and the request answered (null when made
    // outside an exchange).
    std::weak_ptr<Communication> communication;
    std::shared_ptr<HTTPHeader> request;
    // Head and body were handed to the engine.
    std::atomic<bool> posted{false};

    // Made by the server: the connection's record, and the number of
    // exchanges it had finished when this one began.
    std::weak_ptr<HTTPSessionInfo> record;
    uint64_t exchange = 0;
    bool byServer = false;

    // The response answers a request (rather than stands alone).
    bool inExchange() const { return byServer || request; }

    bool connected() const
    {
        if (!byServer) return !communication.expired();
        std::shared_ptr<HTTPSessionInfo> connectionRecord = record.lock();
        return connectionRecord && connectionRecord->communication;
    }

    // The engine, while it still serves this response's exchange; the
    // connection's record too when the server made the response.
    std::shared_ptr<Communication> exchangeEngine(std::shared_ptr<HTTPSessionInfo>& connectionRecord) const
    {
        if (byServer) {
            connectionRecord = record.lock();
            if (!connectionRecord || connectionRecord->exchangesDone.load(std::memory_order_acquire) != exchange)
                return nullptr;
            return connectionRecord->communication;
        }
        std::shared_ptr<Communication> connection = communication.lock();
        if (connection && request && connection->recvHeader() != request) return nullptr;
        return connection;
    }

    // Tells the record, before the head goes, whether it closes the
    // connection (the engine adds "keep-alive" to a head without the field).
    void noteAnswer(const std::shared_ptr<HTTPSessionInfo>& connectionRecord) const
    {
        if (!connectionRecord) return;
        connectionRecord->noteAnswer(header->headers.field("Connection", 10) != nullptr &&
                                     HTTPPersistence::hasConnectionToken(*header, "close"));
    }

    void WriteNotify() override
    {
        std::shared_ptr<HTTPSessionInfo> connectionRecord;
        std::shared_ptr<Communication> connection = exchangeEngine(connectionRecord);
        std::shared_ptr<WriteContent> content = bodyRef.lock();
        if (!connection || !content) return;
        posted = true;
        noteAnswer(connectionRecord);
        connection->setSendHeaderContentAndPostSend(header, content);
    }

    // A small first write in an exchange, with no framing of the
    // application's own, goes out with the head in one buffer without
    // passing through the body stream; anything else takes the stream.
    bool WriteWholeNotify(const char* data, unsigned int len) override
    {
        if (len > WholeBodyBytes || posted || !inExchange() || header->headers.field("Content-Length", 14) != nullptr ||
            header->headers.field("Transfer-Encoding", 17) != nullptr) {
            return false;
        }
        std::shared_ptr<HTTPSessionInfo> connectionRecord;
        std::shared_ptr<Communication> connection = exchangeEngine(connectionRecord);
        if (!connection || posted.exchange(true)) return false;
        noteAnswer(connectionRecord);
        connection->setSendHeaderBodyAndPostSend(header, data, len);
        return true;
    }

    void WriteFinishNotify() override
    {
        std::shared_ptr<HTTPSessionInfo> connectionRecord;
        std::shared_ptr<Communication> connection = exchangeEngine(connectionRecord);
        if (connection) connection->setSendContentFinish();
    }

    void ReadReady() override {}

    // An HTTP/1.0 reader takes no chunked coding; the engine sends such an
    // answer without it and closes behind the body.
    bool ChunksGoPlain() override
    {
        std::shared_ptr<HTTPSessionInfo> connectionRecord;
        std::shared_ptr<Communication> connection = exchangeEngine(connectionRecord);
        std::shared_ptr<HTTPHeader> answered = connection ? connection->recvHeader() : request;
        return answered && !HTTPPersistence::atLeastHttp11(*answered);
    }
};

HTTPServerResponse::HTTPServerResponse(const std::shared_ptr<Communication>& communication, HTTPCacheType cache)
    : HTTPServerResponse(*ExchangeArena::Hold().arena, communication,
                         communication ? communication->recvHeader() : nullptr, cache)
{
}

HTTPServerResponse::HTTPServerResponse(ExchangeArena& arena, const std::shared_ptr<Communication>& communication,
                                       const std::shared_ptr<HTTPHeader>& request, HTTPCacheType cache)
    : internal(makeShared<ServerResponseInternal>(&arena, arena, makeShared<HTTPHeader>(&arena), cache))
{
    internal->communication = communication;
    internal->request = request;
    internal->body = std::shared_ptr<WriteContent>(internal, &internal->bodyStream);
    internal->bodyRef = internal->body;
}

HTTPServerResponse::HTTPServerResponse(ExchangeArena& arena, HTTPSessionInfo& connection, HTTPCacheType cache)
    : internal(makeShared<ServerResponseInternal>(&arena, arena, makeShared<HTTPHeader>(&arena), cache))
{
    internal->record = connection.weak_from_this();
    internal->exchange = connection.exchangesDone.load(std::memory_order_acquire);
    internal->byServer = true;
    internal->body = std::shared_ptr<WriteContent>(internal, &internal->bodyStream);
    internal->bodyRef = internal->body;
}

HTTPServerResponse::~HTTPServerResponse()
{
    // A response never written goes out now (its head, an empty body);
    // one written is in the engine's hands already.
    if (!internal->posted) internal->WriteNotify();
    // From here the body alone keeps the record.
    internal->body.reset();
}

std::shared_ptr<HTTPHeader> HTTPServerResponse::header() { return internal->header; }

std::shared_ptr<WriteContent> HTTPServerResponse::content() { return internal->body; }

void HTTPServerResponse::buildWWWAuthenticate()
{
    if (!internal->connected()) return;
    internal->header->statuscode = 401;
    internal->header->statusmsg = "";
    internal->header->add("WWW-Authenticate",
                          WWW_Authenticate::buildWWWAuthenticate(Public::Base::Authenticate_Digest, "", ""));
}

}  // namespace Network
}  // namespace Public
