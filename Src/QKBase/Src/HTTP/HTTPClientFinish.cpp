// The end of a client exchange: the finish check, made-up responses and
// the blocking wait.
#include "HTTPClientInternal.h"

#include "HTTP/HTTPClock.h"
#include "HTTPClientResponseInternal.h"

#include "Base/PrintLog.h"
#include "Socket/CallbackScope.h"

#include <cstring>

namespace Public {
namespace Network {

using Public::Base::URL;

namespace {

// Longest pause between two checks of the blocking wait, and so about how late it may notice a
// timeout.
const uint32_t WaitStepMs = 1000;

// The explicit length 3 keeps the NUL in the set; built from the literal alone, the string would
// stop before it.
bool holdsLineBreak(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

// One step of the finish check, run by the pool timer and by the blocking wait. It lets the engine
// work, then makes up a 408 or 500 response if the exchange cannot end by itself.
HTTPClientInternal::Verdict HTTPClientInternal::checkSessionFinish()
{
    if (exchangeDone) return Verdict::Done;
    // Outside clientMutex: the engine's step may call the handler.
    std::shared_ptr<Communication> engine = communication.getPtr();
    if (engine) engine->onPoolTimerProc();
    std::shared_ptr<HTTPClientRequest> req = currentRequest.getPtr();
    if (!req) return Verdict::Done;

    // Filled under the lock but destroyed on return, so the references to these sockets are
    // dropped without clientMutex held.
    std::list<std::shared_ptr<Socket>> retired;
    std::shared_ptr<HTTPClientResponse> response;
    HTTPClient::HTTPCallback callback;
    {
        std::lock_guard<std::mutex> guard(clientMutex);
        retired.swap(retiredSockets);
        uint64_t now = httpClock().now();
        uint64_t last = lastRecvTime;
        // Another thread may store a newer time after now was read: with now 5000 and last 5003
        // the unsigned difference would wrap to a huge value and look like a timeout.
        uint64_t elapsed = now > last ? now - last : 0;
        // Measures silence, not total duration: arriving data moves lastRecvTime, so a long
        // download may outlast the timeout. Tested first, so a lost connection that is also
        // overdue reports 408.
        if (elapsed >= req->timeout()) {
            response = errorResponse(408, "Request Timeout");
        } else if (connectionLost) {
            response = errorResponse(500, "Socket Disconnect");
        }
        if (response) {
            currentResponse = response;
            // Taken out under the lock, so doCheckSessionFinish finds it empty and the caller is
            // not called a second time.
            callback = finishCallback;
            finishCallback = HTTPClient::HTTPCallback();
        }
    }
    if (!response) return Verdict::Pending;
    std::shared_ptr<HTTPClient> client = owner.lock();
    // The blocking form sets no callback; waitForResponse picks up the stored response instead.
    if (!callback || !client) return Verdict::MadeUp;
    {
        // Entered without clientMutex, so the callback may use client methods that lock it. After
        // disconnect() the scope is not entered and the call is skipped.
        CallbackScope scope(callbacks);
        if (scope.entered()) callback(client, req, response);
    }
    return Verdict::Done;
}

std::shared_ptr<HTTPClientResponse> HTTPClientInternal::errorResponse(unsigned int code, const std::string& text)
{
    std::shared_ptr<Communication> engine = communication.getPtr();
    // Before a head has arrived, a default one carries the code and text.
    std::shared_ptr<HTTPHeader> received = engine ? engine->recvHeader() : nullptr;
    // A copy: the engine's threads may still read the received head.
    std::shared_ptr<HTTPHeader> head = received ? std::make_shared<HTTPHeader>(*received) : std::make_shared<HTTPHeader>();
    head->statuscode = (int32_t)code;
    head->statusmsg = text;
    std::shared_ptr<HTTPClientResponse> response = std::make_shared<HTTPClientResponse>(nullptr, HTTPCacheType_Mem, "");
    response->internal->communication = engine;
    response->internal->takeHeader(head, HTTPCacheType_Mem, "");
    return response;
}

std::shared_ptr<HTTPClientResponse> HTTPClientInternal::waitForResponse()
{
    // Ends when the exchange is done or a check makes up an answer: a body
    // still arriving keeps it going, a lost connection ends it at once.
    while (checkSessionFinish() == Verdict::Pending) {
        std::shared_ptr<Public::Base::Semaphore> waiter = finishSemaphore.getPtr();
        if (!waiter) break;
        // The post in _sessionFinish ends this pause early; otherwise the next check follows after
        // the step.
        waiter->pend(WaitStepMs);
    }
    std::lock_guard<std::mutex> guard(clientMutex);
    std::shared_ptr<HTTPClientResponse> result = currentResponse.getPtr();
    // The exchange can end with no response stored, for example when the request was cleared: the
    // caller then gets a 408 instead of null.
    if (!result) result = errorResponse(408, "Request Timeout");
    return result;
}

// Reached from onRecvData for plain bodies and from the content's data callback for chunked ones,
// so the callback gets body bytes without chunk framing.
void HTTPClientInternal::deliverBody(const char* data, unsigned int len)
{
    std::shared_ptr<HTTPHeader> head = responseHeader.getPtr();
    // The body of any other status, such as a 401 about to be repeated, does not reach the receive
    // callback.
    if (!head || head->statuscode != 200) return;
    lastRecvTime = httpClock().now();
    std::shared_ptr<HTTPClientRequest> req = currentRequest.getPtr();
    if (!req) return;
    HTTPClientRequest::RecvCallback callback = req->recvCallback();
    if (!callback) return;
    std::shared_ptr<Communication> engine = communication.getPtr();
    std::weak_ptr<Socket> socket = engine ? engine->socket() : nullptr;
    CallbackScope scope(callbacks);
    if (scope.entered()) callback(socket, head, data, len);
}

void HTTPClientInternal::postToStrand(const Public::Base::Function<void()>& step)
{
    std::shared_ptr<IOWorker> worker = ioWorker.getPtr();
    // Without a worker the step is dropped.
    if (worker) worker->postStrandFunc(step);
}

// Both request forms call this before _claimRequest, so a refused request does not use up the one
// the client may make. The first reason found is logged.
bool HTTPClientInternal::requestIsSendable(const std::shared_ptr<HTTPClientRequest>& req)
{
    std::shared_ptr<HTTPHeader> head = req->header();
    const char* refused = nullptr;
    if (!head) {
        refused = "it has no head";
    } else if (req->content() && req->content()->broken()) {
        refused = "its body is incomplete (bytes or a form part were refused)";
    } else if (holdsLineBreak(head->method)) {
        refused = "its method holds CR, LF or NUL";
    } else if (holdsLineBreak(head->url.href(true))) {
        refused = "its URL holds CR, LF or NUL";
    } else {
        for (const auto& field : head->headers) {
            bool broken = holdsLineBreak(field.second.name);
            // A field can hold several values, and a line break in one of them would split the
            // request head into extra lines.
            for (const Public::Base::Value& value : field.second.values) broken = broken || holdsLineBreak(value.toString());
            if (broken) {
                refused = "a header field holds CR, LF or NUL";
                break;
            }
        }
    }
    if (refused == nullptr) return true;
    logerror("HTTP request to %s not sent: %s", head ? loggableURL(head->url) : std::string("nowhere"),
             std::string(refused));
    return false;
}

std::string HTTPClientInternal::loggableURL(const URL& url)
{
    std::string text = url.getProtocol(false) + "://";
    std::string user = url.getAuthenInfo().username;
    // User "bob" becomes "bob:***@". Text with a line break is replaced, so one entry stays on one
    // log line.
    if (!user.empty()) text += (holdsLineBreak(user) ? std::string("***") : user) + ":***@";
    std::string host = url.getHost();
    return text + (holdsLineBreak(host) ? std::string("?") : host);
}

}  // namespace Network
}  // namespace Public
