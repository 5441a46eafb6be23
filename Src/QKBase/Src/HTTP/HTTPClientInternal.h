#ifndef __QKBASE_HTTP_HTTPCLIENTINTERNAL_H__
#define __QKBASE_HTTP_HTTPCLIENTINTERNAL_H__

// Private: the record of HTTPClient and the steps of its exchange.

#include "Base/Function.h"
#include "Base/SafeSharedPtr.h"
#include "Base/Semaphore.h"
#include "Base/URL.h"
#include "Socket/Communication.h"
#include "Socket/HTTPClient.h"
#include "Socket/HTTPClientManager.h"
#include "Socket/ThreadUsed.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace Public {
namespace Network {

struct HTTPClientInternal {
    // What a finish check found.
    enum class Verdict {
        Pending,  // the exchange goes on
        Done,     // finished, no request, or the callback has had a made-up response
        MadeUp,   // a made-up response is stored, nobody was called
    };

    typedef Public::Base::Function<std::shared_ptr<Socket>(const std::shared_ptr<Socket>&)> SocketFactory;

    HTTPClientInternal(const std::shared_ptr<IOWorker>& worker, const std::shared_ptr<Socket>& socket,
                       const std::string& userAgent);

    // Takes the engine off the client (with releaseAll the socket, request
    // and response too) and closes engine and socket; takes no lock of the
    // client.
    void closeConnection(bool releaseAll);
    // Under clientMutex: claims the one request a client makes; false, with
    // an ERROR line, when it has been made already.
    bool _claimRequest(const std::shared_ptr<HTTPClientRequest>& req);
    // Under clientMutex: takes the request and connects, or sends at once
    // over a connection that stays in use.
    bool _start(const std::shared_ptr<HTTPClientRequest>& req, const std::string& file);
    // Under clientMutex.
    void _socketConnectCallback(const std::weak_ptr<Socket>& socket, bool connected, const std::string& message);
    // Under clientMutex: makes or restarts the engine and hands it the head
    // and body.
    void doHttpConnectSuccessAndStart();
    // Under clientMutex: the exchange cannot go on; wakes a blocking waiter.
    void markConnectionLost();
    // Under clientMutex: the end of the exchange on engine, or the
    // repetition after a 401 that can be answered.
    void _sessionFinish(Communication* engine);

    Verdict checkSessionFinish();
    bool onCheckSessionFinish() { return checkSessionFinish() == Verdict::Done; }
    // Under clientMutex: a response of the client's own making over the
    // head received so far (a copy, status replaced).
    std::shared_ptr<HTTPClientResponse> errorResponse(unsigned int code, const std::string& text);
    // The end of the blocking form.
    std::shared_ptr<HTTPClientResponse> waitForResponse();

    // Body bytes of a 200 response for the request's receive callback.
    void deliverBody(const char* data, unsigned int len);
    void postToStrand(const Public::Base::Function<void()>& step);

    // False, with an ERROR line, for a request that must not be sent.
    static bool requestIsSendable(const std::shared_ptr<HTTPClientRequest>& req);
    // The URL for log lines: no password, no path.
    static std::string loggableURL(const Public::Base::URL& url);

    std::weak_ptr<HTTPClient> owner;
    SafeSharedPtr<HTTPClientManager> manager;
    std::mutex clientMutex;
    SafeSharedPtr<IOWorker> ioWorker;
    SafeSharedPtr<Socket> clientSocket;
    SafeSharedPtr<Communication> communication;
    SafeSharedPtr<HTTPClientRequest> currentRequest;
    SafeSharedPtr<HTTPClientResponse> currentResponse;
    std::string userAgentText;
    bool connectionLost = false;
    std::string saveFile;
    HTTPClient::HTTPCallback finishCallback;
    std::atomic<bool> exchangeDone{false};
    SafeSharedPtr<Public::Base::Semaphore> finishSemaphore;
    bool authRetried = false;
    std::atomic<uint64_t> lastRecvTime{0};
    std::list<std::shared_ptr<Socket>> retiredSockets;
    // The engine a new start let go, under clientMutex; closed after it.
    std::shared_ptr<Communication> retiredEngine;
    SocketFactory socketFactory;
    SafeSharedPtr<HTTPHeader> requestHeader;
    SafeSharedPtr<IContent> requestContent;
    SafeSharedPtr<HTTPHeader> responseHeader;
    std::atomic<bool> reopening{false};
    // The current engine has received the whole response: a drop after it
    // is the server's close, not a loss.
    std::atomic<bool> responseComplete{false};
    bool givenSocket = false;
    // A request has been made on this object: the next one is refused.
    bool requestMade = false;
    // disconnect() has run: later steps start nothing.
    std::atomic<bool> disconnected{false};
    // Every call of a caller's callback runs inside it (CallbackScope):
    // disconnect() quits it and waits for the calls under way.
    ThreadUsed callbacks;
};

}  // namespace Network
}  // namespace Public

#endif
