/*
 * Runs a loopback HTTP server inside the test process and answers every request through a function
 * the test supplies. The accept callback pairs each connected socket with a protocol engine and a
 * handler, lists the pair in the shared state and then starts the engine. The handler picks a
 * place for the request body, records the exchange, sends the answer, and then either restarts the
 * engine for the next request or closes it. One mutex guards the connection list and the recorded
 * exchanges, and engines are started, stepped and closed outside it because their callbacks may
 * take it.
 */
#include "HTTPTestServer.h"

#include "Socket/ReadContent.h"
#include "Socket/TCPServer.h"
#include "Socket/WriteContent.h"
#include "SocketPeers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <list>

using namespace Public::Network;
using Public::Base::SharedBuffer;

namespace TestSupport {

// ---- server ----

namespace {

// Handles one connection over its whole life, so request, response and sink are replaced with each
// exchange on a kept connection.
class Connection : public HTTPCommunicationHandler {
public:
    Connection(const std::shared_ptr<HTTPTestServer::State>& state, uint64_t id) : state(state), id(id) {}

    bool onRecvHeaderOk(Communication* engine) override;
    void onRecvContentOk(Communication* engine) override;
    void onDisconnect(Communication* engine) override;
    void onSessionFinish(Communication* engine) override;

    // Held for the connection's life: every loop thread would otherwise
    // count references on the one shared block at each step. The server
    // lets go of its connections (and so of this) as it ends.
    std::shared_ptr<HTTPTestServer::State> state;
    uint64_t id;
    std::shared_ptr<ReadContent> sink;
    // The exchange's heads, kept from the steps that see them first.
    std::shared_ptr<HTTPHeader> request;
    std::shared_ptr<HTTPHeader> response;
    int bodies = 0;
};

}  // namespace

// Shared by the server object, the accept callback and the connections. The mutex guards
// exchanges, connections and ended; the atomics are used without it. Responder and bodyFolder are
// set before the listener exists and not changed later, so they are read without a lock.
struct HTTPTestServer::State {
    Responder responder;
    std::string bodyFolder;
    mutable std::mutex mutex;
    std::vector<Exchange> exchanges;
    std::atomic<bool> recording{true};
    // An entry leaves through drop or through the swap in the server's destructor, which also
    // breaks the cycle of state, connection and state.
    std::list<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Communication>>> connections;
    std::atomic<int> accepted{0};
    std::atomic<int> disconnected{0};
    std::atomic<uint64_t> bodyCount{0};
    // Set as the server ends (under mutex): no connection is listed after.
    bool ended = false;

    // Counts each connection gone once, whichever way it went.
    void drop(Connection* connection)
    {
        // Declared outside the locked block so that the references taken from the list are let go
        // only after the mutex is unlocked.
        std::shared_ptr<Communication> engine;
        std::shared_ptr<Connection> handler;
        {
            std::lock_guard<std::mutex> guard(mutex);
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                if (it->first.get() != connection) continue;
                handler = it->first;
                engine = it->second;
                connections.erase(it);
                // Counted only when the entry was found: a second call for the same connection, or
                // one after the destructor emptied the list, changes nothing.
                ++disconnected;
                break;
            }
        }
        // Released here, inside the engine's own callback.
    }
};

bool Connection::onRecvHeaderOk(Communication* engine)
{
    HTTPTestServer::State* shared = state.get();
    std::string path;
    if (!shared->bodyFolder.empty()) {
        // The count runs across all connections, so names do not repeat: if connection 3 brings
        // the fifth request, its file is body-3-5.
        path = shared->bodyFolder + "/body-" + std::to_string(id) + "-" + std::to_string(++shared->bodyCount);
    }
    request = engine->recvHeader();
    // Clears the previous exchange's answer, whose "Connection: close" would otherwise still count
    // in onSessionFinish.
    response.reset();
    // A request framed by neither field has no body: no memory store for it.
    const bool framed = request->headers.field("Content-Length", 14) != nullptr ||
                        request->headers.field("Transfer-Encoding", 17) != nullptr;
    if (!framed && path.empty()) {
        // Drops the sink of an earlier request, or onRecvContentOk would report that body again.
        sink.reset();
        return true;
    }
    sink = std::make_shared<ReadContent>(request, nullptr, HTTPCacheType_Mem, path);
    engine->setRecvContent(sink);
    return true;
}

void Connection::onRecvContentOk(Communication* engine)
{
    HTTPTestServer::State* shared = state.get();
    HTTPTestServer::Exchange exchange;
    exchange.request = request;
    exchange.connection = id;
    if (sink) {
        exchange.bodyFile = sink->cacheFileName();
        if (exchange.bodyFile.empty()) exchange.body = sink->read().toStdString();
    }
    if (shared->recording) {
        std::lock_guard<std::mutex> guard(shared->mutex);
        // Stored before the answer is sent, so a client that has its answer already finds the
        // exchange in exchanges().
        shared->exchanges.push_back(exchange);
    }
    // Called without the mutex, so a responder may itself use the server's accessors.
    HTTPTestServer::Answer answer = shared->responder(*exchange.request, exchange);
    if (answer.errorResponse) {
        engine->buildErrorResponse(answer.status, answer.reason);
        // The engine built this head itself; it is fetched so that onSessionFinish can look at its
        // Connection field.
        response = engine->sendHeader();
        return;
    }
    std::shared_ptr<HTTPHeader> head = std::make_shared<HTTPHeader>();
    head->statuscode = answer.status;
    head->statusmsg = answer.reason;
    response = head;
    for (const auto& field : answer.fields) head->add(field.first, field.second);
    // A file takes precedence over chunkSize, and past the file branch below chunkSize is never 0,
    // so the chunk loop advances.
    if (answer.file.empty() && answer.chunkSize == 0) {
        // Held whole: no body stream.
        engine->setSendHeaderBodyAndPostSend(head, answer.body.data(), (unsigned int)answer.body.size());
        return;
    }
    std::shared_ptr<WriteContent> source = std::make_shared<WriteContent>(head, nullptr, HTTPCacheType_Mem);
    if (!answer.file.empty()) {
        source->writeFromFile(answer.file, false);
        engine->setSendHeaderContentAndPostSend(head, source);
        return;
    }
    for (size_t at = 0; at < answer.body.size(); at += answer.chunkSize) {
        // The last chunk takes what is left: 10 bytes with a chunkSize of 4 go out as 4, 4 and 2.
        // An empty body gives no chunk, just the end mark.
        size_t len = std::min(answer.chunkSize, answer.body.size() - at);
        source->writeChunk(answer.body.data() + at, (unsigned int)len);
    }
    source->writeChunkEnd();
    engine->setSendHeaderContentAndPostSend(head, source);
    engine->setSendContentFinish();
}

void Connection::onDisconnect(Communication*)
{
    // The server's state may go with this connection, inside drop.
    std::shared_ptr<HTTPTestServer::State> shared = state;
    shared->drop(this);
}

namespace {

// "Connection: close", the field read in place.
bool saysClose(const std::shared_ptr<HTTPHeader>& head)
{
    // A missing head, field or value counts as not asking to close.
    const HeaderInfo* field = head ? head->headers.field("Connection", 10) : nullptr;
    return field != nullptr && !field->values.empty() && field->values.front().toString() == "close";
}

}  // namespace

void Connection::onSessionFinish(Communication* engine)
{
    // Either side can end the connection; otherwise the engine is restarted for another request.
    bool close = saysClose(request) || saysClose(response);
    if (!close) {
        engine->restart();
        return;
    }
    engine->close();
    std::shared_ptr<HTTPTestServer::State> shared = state;
    shared->drop(this);
}

HTTPTestServer::HTTPTestServer(Responder responder, const std::string& bodyFolder, int threads)
    : state(std::make_shared<State>())
{
    state->responder = responder;
    state->bodyFolder = bodyFolder;
    worker = std::make_shared<IOWorker>("httptest", IOWorker::ThreadNum(threads));
    // The port may be taken between finding it and listening on it, so a failed attempt tries
    // again with a newly picked one.
    for (int attempt = 0; attempt < 5 && !listener; ++attempt) {
        listenPort = freeLoopbackPort();
        listener = TCPServer::create(worker, NetAddr("127.0.0.1", listenPort));
    }
    EXPECT_TRUE(listener != nullptr);
    if (!listener) return;
    std::weak_ptr<State> weakState = state;
    std::shared_ptr<std::atomic<uint64_t>> ids = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<Socket::AcceptedCallback> onAccept = std::make_shared<Socket::AcceptedCallback>();
    // The callback reaches itself through a weak pointer; a strong capture would make it own
    // itself and never be freed. The acceptCallback member keeps it alive.
    std::weak_ptr<Socket::AcceptedCallback> weakAccept = onAccept;
    *onAccept = Socket::AcceptedCallback(
        [weakState, ids, weakAccept](const Socket::WeakSocket& listening, const std::shared_ptr<Socket>& socket) {
            std::shared_ptr<State> shared = weakState.lock();
            std::shared_ptr<Socket> server = listening.lock();
            std::shared_ptr<Socket::AcceptedCallback> again = weakAccept.lock();
            if (!shared || !server || !again) return;
            // The next accept is posted first, so the early returns below don't stop the server
            // from accepting.
            server->async_accept(*again);
            if (!socket || socket->getStatus() != NetStatus_connected) return;
            ++shared->accepted;
            std::shared_ptr<Connection> connection = std::make_shared<Connection>(shared, ++*ids);
            std::shared_ptr<Communication> engine = std::make_shared<Communication>(true, socket, connection, "");
            {
                std::lock_guard<std::mutex> guard(shared->mutex);
                // The destructor has already emptied the list, so this pair is released without
                // being started.
                if (shared->ended) return;
                shared->connections.emplace_back(connection, engine);
            }
            // Started after it is listed, so that a drop from its callbacks finds the entry, and
            // after the mutex is released, since drop locks it.
            engine->start(SharedBuffer());
        });
    acceptCallback = onAccept;
    listener->async_accept(*onAccept);
}

HTTPTestServer::~HTTPTestServer()
{
    if (listener) listener->disconnect();
    std::list<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Communication>>> left;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        // Set under the same lock as the swap: a connection being accepted is either in the
        // swapped list or sees ended.
        state->ended = true;
        left.swap(state->connections);
    }
    for (auto& connection : left) connection.second->close();
    left.clear();
    listener.reset();
    acceptCallback.reset();
    // Watches the worker's content through a weak reference and waits, up to kHangMs, until its
    // last holder has let go. The state member outlives this wait.
    std::weak_ptr<IOWorker::IOWorkerContent> content = worker->getIOContext();
    worker.reset();
    eventually([&] { return content.expired(); }, kHangMs, 10);
}

std::string HTTPTestServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(listenPort) + path;
}

std::vector<HTTPTestServer::Exchange> HTTPTestServer::exchanges() const
{
    std::lock_guard<std::mutex> guard(state->mutex);
    return state->exchanges;
}

void HTTPTestServer::recordExchanges(bool record) { state->recording = record; }

int HTTPTestServer::accepted() const { return state->accepted; }

int HTTPTestServer::disconnected() const { return state->disconnected; }

int HTTPTestServer::live() const
{
    std::lock_guard<std::mutex> guard(state->mutex);
    return (int)state->connections.size();
}

void HTTPTestServer::tick()
{
    // Holds references of its own, so an engine dropped from the list during its step lives until
    // the loop is done.
    std::vector<std::shared_ptr<Communication>> engines;
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        for (auto& connection : state->connections) engines.push_back(connection.second);
    }
    for (auto& engine : engines) engine->onPoolTimerProc();
}

}  // namespace TestSupport
