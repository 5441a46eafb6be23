#include "HTTPClientInternal.h"

#include "HTTP/HTTPBodyLength.h"
#include "HTTP/HTTPClock.h"

#include "Base/PrintLog.h"
#include "Base/StringEx.h"
#include "Base/WWW_Authenticate.h"
#include "Socket/CallbackScope.h"
#include "Socket/HTTPBuilder.h"

namespace Public {
namespace Network {

using Public::Base::Function;
using Public::Base::Semaphore;
using Public::Base::StringEx;
using Public::Base::URL;
using Public::Base::WWW_Authenticate;

namespace {

// Every "WWW-Authenticate" value, as one list of challenges.
std::string challengesOf(const std::shared_ptr<HTTPHeader>& head)
{
    std::string all;
    if (!head) return all;
    for (const Public::Base::Value& value : head->_headers("WWW-Authenticate")) {
        std::string text = value.toString();
        if (text.empty()) continue;
        if (!all.empty()) all += ", ";
        all += text;
    }
    return all;
}

}  // namespace

HTTPClient::HTTPClient(const std::shared_ptr<IOWorker>& worker, const std::string& userAgent)
    : internal(new HTTPClientInternal(worker, nullptr, userAgent))
{
}

HTTPClient::HTTPClient(const std::shared_ptr<Socket>& socket, const std::string& userAgent)
    : internal(new HTTPClientInternal(nullptr, socket, userAgent))
{
}

HTTPClient::~HTTPClient()
{
    disconnect();
    internal->closeConnection(true);
    delete internal;
}

void HTTPClientInternal::closeConnection(bool releaseAll)
{
    // Not under clientMutex: a receive callback that ends the client holds
    // the engine's receive lock, which the start takes under clientMutex.
    // An engine made meanwhile is closed by its maker, which sees
    // disconnected once it has stored it.
    std::shared_ptr<Communication> engine = communication.getPtr();
    communication = nullptr;
    std::shared_ptr<Socket> sock = clientSocket.getPtr();
    if (releaseAll) {
        clientSocket = nullptr;
        currentRequest = nullptr;
        currentResponse = nullptr;
    }
    // Also a connect or TLS handshake under way: no completion follows.
    if (engine) engine->close();
    if (sock) sock->disconnect();
}

bool HTTPClientInternal::_claimRequest(const std::shared_ptr<HTTPClientRequest>& req)
{
    if (requestMade) {
        logerror("HTTP request to %s refused: this client has served its request", loggableURL(req->header()->url));
        return false;
    }
    requestMade = true;
    return true;
}

std::shared_ptr<HTTPClientResponse> HTTPClient::request(const std::shared_ptr<HTTPClientRequest>& req,
                                                        const std::string& saveFile)
{
    if (!req || !HTTPClientInternal::requestIsSendable(req)) return nullptr;
    std::weak_ptr<HTTPClient> self = shared_from_this();
    {
        std::lock_guard<std::mutex> guard(internal->clientMutex);
        if (!internal->_claimRequest(req)) return nullptr;
        // Set only by the one request a client makes, before its engine
        // exists: the engine's threads read them unlocked.
        internal->owner = self;
        internal->finishSemaphore = std::make_shared<Semaphore>(0);
        if (!internal->_start(req, saveFile)) return nullptr;
    }
    return internal->waitForResponse();
}

bool HTTPClient::request(const std::shared_ptr<HTTPClientRequest>& req, const HTTPCallback& callback,
                         const std::string& saveFile)
{
    if (!req || !HTTPClientInternal::requestIsSendable(req)) return false;
    std::weak_ptr<HTTPClient> self = shared_from_this();
    std::lock_guard<std::mutex> guard(internal->clientMutex);
    if (!internal->_claimRequest(req)) return false;

    std::shared_ptr<HTTPHeader> head = req->header();
    URL::AuthenInfo credentials = head->url.getAuthenInfo();
    if (!credentials.username.empty() && req->authenType() != Public::Base::Authenticate_None) {
        std::string authorization = WWW_Authenticate::buildAuthorizationByRandom(
            "http", req->authenType(), StringEx::toupper(head->method), credentials.username, credentials.password,
            HTTPBuilder::requestTarget(*head));
        if (!authorization.empty()) head->headers["Authorization"] = authorization;
    }

    std::shared_ptr<HTTPClientManager> registry = HTTPClientManager::clientManager();
    if (!registry) return false;
    internal->manager = registry;
    internal->owner = self;
    internal->finishCallback = callback;
    if (!internal->_start(req, saveFile)) {
        internal->manager = nullptr;
        internal->finishCallback = HTTPCallback();
        return false;
    }
    registry->add(this, self);
    return true;
}

std::shared_ptr<Socket> HTTPClient::getSocket() const { return internal->clientSocket.getPtr(); }

void HTTPClient::disconnect()
{
    // No callback starts from here on; the caller's own stops counting.
    // No lock of the client is taken here: the caller may be inside a
    // callback that holds one of the engine's.
    CallbackScope::quit(internal->callbacks);
    std::shared_ptr<HTTPClientManager> registry = internal->manager.getPtr();
    if (registry) {
        registry->remove(this);
        internal->manager = nullptr;
    }
    internal->disconnected = true;
    internal->closeConnection(false);
    // Nothing of this client's is held here: a callback under way may take
    // any of it, and may end this client too.
    internal->callbacks.waitAllOtherCallbackThreadUsedEnd();
}

bool HTTPClient::onPoolTimerProc() { return internal->onCheckSessionFinish(); }

bool HTTPClient::onRecvHeaderOk(Communication* engine)
{
    std::lock_guard<std::mutex> guard(internal->clientMutex);
    std::shared_ptr<Communication> current = internal->communication.getPtr();
    std::shared_ptr<HTTPClientRequest> req = internal->currentRequest.getPtr();
    if (!current || current.get() != engine || !req) return false;

    // With a receive callback the body is kept only in a save file, when
    // one is named (which wins over the type).
    bool toCallback = !req->recvCallback().empty();
    HTTPCacheType type = toCallback ? HTTPCacheType_None
                                    : (internal->saveFile.empty() ? HTTPCacheType_Mem : HTTPCacheType_File);
    std::shared_ptr<HTTPClientResponse> response = std::make_shared<HTTPClientResponse>(current, type, internal->saveFile);
    if (toCallback) {
        // A chunked body reaches the callback decoded, and the save file
        // too; a plain one comes through onRecvData.
        std::weak_ptr<HTTPClient> weakOwner = internal->owner;
        response->content()->setDataCallback(
            [weakOwner](const char* data, unsigned int len) {
                std::shared_ptr<HTTPClient> client = weakOwner.lock();
                if (client) client->internal->deliverBody(data, len);
            },
            true);
    }
    internal->currentResponse = response;
    current->setRecvContent(response->content());
    internal->responseHeader = response->header();
    return true;
}

void HTTPClient::onRecvContentOk(Communication* engine)
{
    if (internal->communication.getPtr().get() == engine) internal->responseComplete = true;
}

void HTTPClient::onDisconnect(Communication* engine)
{
    std::shared_ptr<Communication> current = internal->communication.getPtr();
    if (internal->reopening || current.get() != engine) return;
    std::weak_ptr<HTTPClient> weakOwner = internal->owner;
    internal->postToStrand(Function<void()>([weakOwner, engine]() {
        std::shared_ptr<HTTPClient> client = weakOwner.lock();
        if (client) client->doDisconnect(engine);
    }));
}

void HTTPClient::onSessionFinish(Communication* engine)
{
    std::lock_guard<std::mutex> guard(internal->clientMutex);
    internal->_sessionFinish(engine);
}

void HTTPClientInternal::_sessionFinish(Communication* engine)
{
    std::shared_ptr<HTTPHeader> sent = requestHeader.getPtr();
    std::shared_ptr<HTTPHeader> answer = responseHeader.getPtr();
    std::shared_ptr<Communication> current = communication.getPtr();
    // Already ended by the drop that came first, and the repetition is on its way.
    if (!sent || !answer || current.get() != engine || reopening) return;

    std::shared_ptr<HTTPHeader> received = current->recvHeader();
    URL::AuthenInfo credentials = sent->url.getAuthenInfo();
    std::string challenge = challengesOf(received);
    if (received && received->statuscode == 401 && !authRetried && !challenge.empty() &&
        (!credentials.username.empty() || !credentials.password.empty())) {
        std::string authorization = WWW_Authenticate::buildAuthorization(
            "http", StringEx::toupper(sent->method), credentials.username, credentials.password,
            HTTPBuilder::requestTarget(*sent), challenge);
        if (!authorization.empty()) {
            // A new head: the engine may still read the one it sent.
            std::shared_ptr<HTTPHeader> repeated = std::make_shared<HTTPHeader>(*sent);
            repeated->headers["Authorization"] = authorization;
            requestHeader = repeated;
            reopening = true;
            postToStrand(Function<void()>(&HTTPClient::doReopen, owner));
            return;
        }
        logwarn("HTTP 401 from %s delivered: its challenge cannot be answered", loggableURL(sent->url));
    }

    bool previous = exchangeDone.exchange(true);
    std::shared_ptr<Semaphore> waiter = finishSemaphore.getPtr();
    if (waiter) waiter->post();
    if (!previous) postToStrand(Function<void()>(&HTTPClient::doCheckSessionFinish, owner));
}

void HTTPClient::onRecvData(Communication* engine, const char* data, unsigned int len)
{
    internal->lastRecvTime = httpClock().now();
    std::shared_ptr<HTTPHeader> head = engine->recvHeader();
    // Chunked bytes still carry their framing: the decoded ones come
    // through the body's data callback.
    if (!head || HTTPBodyLength::isChunked(*head)) return;
    internal->deliverBody(data, len);
}

void HTTPClient::socketConnectCallback(const std::weak_ptr<Socket>& socket, bool connected, const std::string& message)
{
    if (internal->disconnected) return;
    std::shared_ptr<HTTPClientRequest> req = internal->currentRequest.getPtr();
    if (req) {
        HTTPClientRequest::ConnectCallback callback = req->connectCallback();
        CallbackScope scope(internal->callbacks);
        if (scope.entered()) callback(req);
    }
    std::lock_guard<std::mutex> guard(internal->clientMutex);
    internal->_socketConnectCallback(socket, connected, message);
}

void HTTPClient::doCheckSessionFinish()
{
    std::shared_ptr<HTTPClientRequest> req = internal->currentRequest.getPtr();
    std::shared_ptr<HTTPClientResponse> response = internal->currentResponse.getPtr();
    HTTPCallback callback;
    {
        std::lock_guard<std::mutex> guard(internal->clientMutex);
        callback = internal->finishCallback;
        internal->finishCallback = HTTPCallback();
    }
    std::shared_ptr<HTTPClient> client = internal->owner.lock();
    if (!req || !response || !client || !callback) return;
    CallbackScope scope(internal->callbacks);
    if (scope.entered()) callback(client, req, response);
}

void HTTPClient::doDisconnect(Communication* engine)
{
    if (internal->disconnected) return;
    // A drop of a connection the client has let go of since.
    if (internal->communication.getPtr().get() != engine) return;
    std::shared_ptr<HTTPClientRequest> req = internal->currentRequest.getPtr();
    if (req) {
        HTTPClientRequest::DisconnectCallback callback = req->disconnectCallback();
        CallbackScope scope(internal->callbacks);
        if (scope.entered()) callback(req, "disconnected");
    }
    std::lock_guard<std::mutex> guard(internal->clientMutex);
    // The engine may tell of the server's close before it has finished the
    // exchange whose response it received whole: that exchange ends here.
    if (internal->responseComplete) {
        internal->_sessionFinish(engine);
        return;
    }
    internal->markConnectionLost();
}

void HTTPClient::doReopen()
{
    std::shared_ptr<Communication> retired;
    {
        std::lock_guard<std::mutex> guard(internal->clientMutex);
        std::shared_ptr<HTTPClientRequest> req = internal->currentRequest.getPtr();
        if (internal->disconnected || !req || !internal->requestHeader.getPtr()) return;
        if (!internal->_start(req, internal->saveFile)) internal->markConnectionLost();
        internal->authRetried = true;
        internal->reopening = false;
        retired.swap(internal->retiredEngine);
    }
    if (retired) retired->close();
}

}  // namespace Network
}  // namespace Public
