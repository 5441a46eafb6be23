// The start of a client exchange: the connection, TLS, and handing the
// request to the engine.
#include "HTTPClientInternal.h"

#include "HTTP/HTTPClock.h"
#include "ReplayContent.h"

#include "Base/PrintLog.h"
#include "Base/StringEx.h"
#include "Socket/SSLSocketConnect.h"
#include "Socket/TCPClient.h"

#include <algorithm>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;
using Public::Base::StringEx;
using Public::Base::URL;

namespace {

const unsigned int MinConnectTimeoutMs = 1000;
const unsigned int HandshakeTimeoutMs = 10000;

bool saysKeepAlive(const std::shared_ptr<HTTPHeader>& head)
{
    return head && head->header("Connection").toString() == "keep-alive";
}

}  // namespace

HTTPClientInternal::HTTPClientInternal(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Socket>& socket,
                                       const std::string& userAgent)
    : userAgentText(userAgent)
{
    ioWorker = socket ? socket->ioWorker() : worker;
    clientSocket = socket;
    givenSocket = socket != nullptr;
    lastRecvTime = httpClock().now();
}

bool HTTPClientInternal::_start(const std::shared_ptr<HTTPClientRequest>& req, const std::string& file)
{
    if (!req) return false;
    saveFile = file;
    std::shared_ptr<HTTPClientRequest> previous = currentRequest.getPtr();
    if (!requestHeader.getPtr()) {
        requestHeader = req->header();
        requestContent = req->content();
    }
    std::shared_ptr<HTTPHeader> head = requestHeader.getPtr();
    URL newURL = head ? head->url : URL();
    URL oldURL = newURL;
    if (previous && previous != req && previous->header()) oldURL = previous->header()->url;

    socketFactory = SocketFactory();
    if (StringEx::iequals(newURL.getProtocol(false), "https")) {
        std::string host = newURL.getHostname();
        socketFactory = SocketFactory(
            [host](const std::shared_ptr<Socket>& connected) { return SSLSocketConnect(connected, host); });
    }

    std::shared_ptr<Socket> sock = clientSocket.getPtr();
    if (!givenSocket) {
        std::shared_ptr<Communication> engine = communication.getPtr();
        bool keep = !connectionLost && sock && sock->getStatus() == NetStatus_connected &&
                    newURL.getHostname() == oldURL.getHostname() && engine && saysKeepAlive(engine->sendHeader()) &&
                    saysKeepAlive(engine->recvHeader());
        if (!keep) {
            // Released by the next finish check, never inside one of the
            // socket's own callbacks.
            if (sock) retiredSockets.push_back(sock);
            clientSocket = nullptr;
            currentResponse = nullptr;
            // Closed by the caller once clientMutex is let go: the close
            // waits for the socket's callbacks, which take it.
            if (engine) retiredEngine = engine;
            communication = nullptr;
            connectionLost = false;
        }
        if (!clientSocket.getPtr()) clientSocket = TCPClient::create(ioWorker.getPtr(), INET_IPV4);
        sock = clientSocket.getPtr();
    }
    if (!sock) return false;

    unsigned int timeout = req->timeout();
    currentRequest = req;
    responseComplete = false;
    if (sock->getStatus() == NetStatus_connected) {
        _socketConnectCallback(sock, true, "");
        return true;
    }
    bool asked = sock->async_connect(NetAddr(newURL.getHostname(), (int)newURL.getPort(80)),
                                     Socket::ConnectedCallback(&HTTPClient::socketConnectCallback, owner),
                                     std::max(timeout, MinConnectTimeoutMs));
    // No completion comes for a connect that did not start.
    if (!asked) markConnectionLost();
    return true;
}

void HTTPClientInternal::_socketConnectCallback(const std::weak_ptr<Socket>&, bool connected, const std::string&)
{
    if (disconnected) return;
    if (!connected) {
        markConnectionLost();
        return;
    }
    if (communication.getPtr() || !socketFactory) {
        doHttpConnectSuccessAndStart();
        return;
    }
    std::shared_ptr<Socket> wrapped = socketFactory(clientSocket.getPtr());
    if (!wrapped) {
        markConnectionLost();
        return;
    }
    clientSocket = wrapped;
    std::weak_ptr<HTTPClient> weakOwner = owner;
    std::weak_ptr<IOWorker> weakWorker = ioWorker.getPtr();
    // The TLS socket reports under its own lock, which this client takes
    // under clientMutex to start the handshake: the step goes to the strand
    // so the two are never taken the other way round. Nor is the client held
    // here: the last holder's release would run its destructor, and so its
    // lock, under the socket's.
    Socket::HandshakeCallback done([weakOwner, weakWorker](const std::weak_ptr<Socket>&, bool ok, const std::string&) {
        if (weakOwner.expired()) return;
        std::shared_ptr<IOWorker> worker = weakWorker.lock();
        if (!worker) return;
        worker->postStrandFunc(Public::Base::Function<void()>([weakOwner, ok]() {
            std::shared_ptr<HTTPClient> alive = weakOwner.lock();
            if (!alive) return;
            HTTPClientInternal* self = alive->internal;
            std::lock_guard<std::mutex> guard(self->clientMutex);
            if (ok) {
                self->doHttpConnectSuccessAndStart();
            } else {
                self->markConnectionLost();
            }
        }));
    });
    if (!wrapped->asyncHandshake(done, HandshakeTimeoutMs)) markConnectionLost();
}

void HTTPClientInternal::doHttpConnectSuccessAndStart()
{
    if (disconnected) return;
    std::shared_ptr<Communication> engine = communication.getPtr();
    std::shared_ptr<Socket> sock = clientSocket.getPtr();
    if (engine) {
        engine->restart();
    } else if (sock) {
        engine = std::make_shared<Communication>(false, sock, owner.lock(), userAgentText);
        communication = engine;
        // disconnect() may have taken the engine off before this one was
        // stored: then it is this step's to close.
        if (disconnected) {
            communication = nullptr;
            engine->close();
            return;
        }
        engine->start(SharedBuffer());
    }
    std::shared_ptr<HTTPClientRequest> req = currentRequest.getPtr();
    std::shared_ptr<HTTPHeader> head = requestHeader.getPtr();
    if (!req || !engine || !head) return;
    if (head->header("Accept").empty()) head->add("Accept", "*/*");
    if (head->header("Host").empty()) head->add("Host", head->url.getHost());
    engine->setSendHeaderContentAndPostSend(head, std::make_shared<ReplayContent>(requestContent.getPtr()));
    // The body was complete when the request was submitted.
    engine->setSendContentFinish();
}

void HTTPClientInternal::markConnectionLost()
{
    connectionLost = true;
    std::shared_ptr<Public::Base::Semaphore> waiter = finishSemaphore.getPtr();
    if (waiter) waiter->post();
}

}  // namespace Network
}  // namespace Public
