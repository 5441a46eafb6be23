#include "Socket/Communication.h"

#include "Base/PrintLog.h"
#include "Base/SafeSharedPtr.h"
#include "Base/SharedBufferArray.h"
#include "Base/StringEx.h"
#include "HTTP/HTTPBodyLength.h"
#include "HTTP/HTTPClock.h"
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPErrorCode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;
using Public::Base::SharedBufferArray;
using Public::Base::StringEx;
using Public::Base::Value;

Public::Base::ReplaceableClock& httpClock()
{
    static Public::Base::ReplaceableClock clock;
    return clock;
}

namespace {

const uint64_t Unknown = HTTPBodyLength::Unknown;
const uint64_t EmptyBodyPauseMs = 4999;
const uint64_t IdleLimitMs = 179999;
const uint64_t LargestStoredBody = 0xffffffffull;

bool isHeadMethod(const std::shared_ptr<HTTPHeader>& head) { return head && StringEx::iequals(head->method, "HEAD"); }

}  // namespace

struct Communication::CommunicationInternal {
    enum class Step { Nothing, Header, Content, Broken };

    Communication* self;
    std::atomic<uint64_t> lastActiveTime{0};
    std::mutex recvMutex;
    std::mutex sendMutex;
    std::weak_ptr<HTTPCommunicationHandler> handler;
    bool isServer;
    SafeSharedPtr<Socket> socket;

    // Receive side, under recvMutex.
    SafeSharedPtr<HTTPHeader> recvHeader;
    SafeSharedPtr<IContent> recvContent;
    bool recvLengthFramed = false;
    uint64_t recvLastDataTime = 0;
    uint64_t recvLength = Unknown;
    uint64_t recvBytes = 0;
    SharedBufferArray recvQueue;
    bool peerClosed = false;
    bool recvPending = false;  // a socket receive is outstanding
    unsigned int recvAskBytes = SmallRecvBytes;
    bool recvRunning = false;  // a receive pass runs; recvAgain asks it to run once more
    bool recvAgain = false;
    bool recvPlainBody = false;  // a length or the connection's end bounds the body
    int brokenStatus = 0;        // the answer to a broken message; 0 while sound

    // Send side, under sendMutex.
    SafeSharedPtr<HTTPHeader> sendHeader;
    SafeSharedPtr<IContent> sendContent;
    uint64_t sendLength = Unknown;
    uint64_t sendHeaderBytes = 0;
    uint64_t sentBytes = 0;
    uint64_t bodyBytesTaken = 0;  // body bytes pulled from the source this message
    std::atomic<bool> sendContentFinished{false};
    bool sending = false;
    // The head waits as text until it goes out with the body bytes behind
    // it: a small answer is one buffer and one send.
    std::string sendHeadText;
    std::deque<SharedBuffer> sendPending;
    uint64_t sendPendingBytes = 0;  // the head's bytes included
    bool closeAfterSend = false;
    std::string userAgent;

    std::atomic<bool> sessionFinished{false};
    std::atomic<bool> headerDelivered{false};
    std::atomic<bool> contentDelivered{false};
    std::atomic<bool> disconnectReported{false};

    CommunicationInternal(Communication* owner, bool server) : self(owner), isServer(server) {}

    std::shared_ptr<HTTPCommunicationHandler> liveHandler() const { return handler.lock(); }

    // ---- receive ----

    // Asks the socket for the next bytes unless one receive is pending, the
    // stream ended, the message broke, or enough bytes wait already.
    void askReceive()
    {
        std::shared_ptr<Socket> sock = socket.getPtr();
        if (!sock) return;
        unsigned int askBytes;
        {
            std::lock_guard<std::mutex> guard(recvMutex);
            if (recvPending || peerClosed || brokenStatus != 0 || recvQueue.size() >= MaxQueuedBytes) return;
            recvPending = true;
            askBytes = recvAskBytes;
        }
        std::weak_ptr<Communication> weak = self->shared_from_this();
        bool asked = sock->async_recv(Socket::ReceivedCallback(&Communication::onSocketRecvCallback, weak),
                                      (int)askBytes);
        if (!asked) {
            std::lock_guard<std::mutex> guard(recvMutex);
            recvPending = false;
        }
    }

    void takeReceived(const SharedBuffer& data)
    {
        std::lock_guard<std::mutex> guard(recvMutex);
        recvPending = false;
        if (data.size() > 0) {
            recvAskBytes = data.size() >= SmallRecvBytes ? RecvUnitBytes : SmallRecvBytes;
            lastActiveTime = httpClock().now();
            recvQueue.append(data);
            return;
        }
        // The end of the stream: a body running to it ends here.
        peerClosed = true;
        if (recvHeader.getPtr() && !recvLengthFramed && recvLength == Unknown) recvLength = recvBytes;
    }

    void markBroken(int status, const char* why)
    {
        brokenStatus = status;
        logwarn("HTTP %s message broken (%s), the connection is ended", isServer ? "request" : "response", why);
    }

    // A head has just been parsed: decide where its body ends.
    Step takeHead(const std::shared_ptr<HTTPHeader>& head)
    {
        if (head->protocol.empty() || (isServer && head->method.empty())) {
            markBroken(400, "no start line");
            return Step::Broken;
        }
        bool answersHead = !isServer && isHeadMethod(sendHeader.getPtr());
        HTTPBodyLength body = HTTPBodyLength::ofReceived(head.get(), isServer, answersHead);
        if (body.broken) {
            markBroken(400, "bad Content-Length");
            return Step::Broken;
        }
        recvHeader = head;
        recvLengthFramed = body.framed;
        recvLength = body.length;
        recvBytes = 0;
        recvPlainBody = !HTTPBodyLength::isUpgrade(*head) && body.length != Unknown;
        if (!body.framed) recvPlainBody = true;
        recvLastDataTime = httpClock().now();
        if (isServer && recvQueue.size() == 0 && !recvLengthFramed && recvLength == Unknown) recvLength = 0;
        return Step::Header;
    }

    // One step of the receive state, under recvMutex.
    Step doHttpRecvDataParse()
    {
        if (sessionFinished || brokenStatus != 0) return Step::Nothing;
        std::shared_ptr<HTTPHeader> head = recvHeader.getPtr();
        if (!head) {
            if (recvQueue.size() == 0) return Step::Nothing;
            uint32_t used = 0;
            std::shared_ptr<HTTPHeader> parsed = self->parse(recvQueue, used);
            recvQueue.erase(used);
            if (self->limitStatus() != 0) {
                markBroken(self->limitStatus(), "head too large");
                return Step::Broken;
            }
            return parsed ? takeHead(parsed) : Step::Nothing;
        }

        while (true) {
            if (recvLength != Unknown && recvBytes >= recvLength) return bodyComplete();
            std::shared_ptr<IContent> sink = recvContent.getPtr();
            if (!sink) return Step::Nothing;

            uint64_t queued = recvQueue.size();
            uint64_t chunk = recvLength == Unknown ? queued : std::min<uint64_t>(recvLength - recvBytes, queued);
            if (chunk == 0) return endOfStream();

            // Offered in place when one received piece holds them all (it stays
            // listed until erased below); joined otherwise, since a decoder
            // takes a size line only whole.
            void* front = nullptr;
            unsigned long contiguous = 0;
            recvQueue.getAddr(0, (unsigned long)chunk, front, contiguous);
            SharedBuffer scratch;
            const char* bytes = static_cast<const char*>(front);
            if (contiguous < chunk) {
                char* joined = scratch.__reserve((unsigned long)chunk, __FUNCTION__, __LINE__);
                recvQueue.read(0, joined, (unsigned long)chunk);
                scratch.__resize((unsigned long)chunk, __FUNCTION__, __LINE__);
                bytes = joined;
            }

            bool finished = false;
            unsigned int taken = sink->append(bytes, (unsigned int)chunk, finished);
            if (taken > chunk) taken = (unsigned int)chunk;
            recvLastDataTime = httpClock().now();
            if (sink->broken() || (taken == 0 && recvPlainBody)) {
                markBroken(recvBytes + chunk > LargestStoredBody ? 413 : 400, "the body sink refused bytes");
                return Step::Broken;
            }
            std::shared_ptr<HTTPCommunicationHandler> owner = liveHandler();
            if (owner && taken > 0 && head->statuscode == 200) owner->onRecvData(self, bytes, taken);
            recvBytes += taken;
            recvQueue.erase(taken);
            if (recvLength == Unknown && finished) recvLength = recvBytes;

            if (recvLength != Unknown && recvBytes >= recvLength) return bodyComplete();
            if (taken == 0 || recvQueue.size() == 0) return endOfStream();
        }
    }

    Step bodyComplete() { return contentDelivered ? Step::Nothing : Step::Content; }

    // Nothing more to offer now: a body that runs to the end of the stream
    // ends when it did; a framed one cut short never completes.
    Step endOfStream()
    {
        if (!peerClosed || contentDelivered || recvLengthFramed) return Step::Nothing;
        recvLength = recvBytes;
        return Step::Content;
    }

    // Runs receive steps and tells the owner; one pass at a time per engine.
    void runReceive()
    {
        // The owner may let the engine go inside a callback.
        std::shared_ptr<Communication> alive = self->weak_from_this().lock();
        {
            std::lock_guard<std::mutex> guard(recvMutex);
            if (recvRunning) {
                recvAgain = true;
                return;
            }
            recvRunning = true;
        }
        while (true) {
            Step step;
            {
                std::lock_guard<std::mutex> guard(recvMutex);
                step = doHttpRecvDataParse();
            }
            std::shared_ptr<HTTPCommunicationHandler> owner = liveHandler();
            if (step == Step::Broken) {
                endBrokenExchange();
            } else if (step == Step::Header) {
                bool goOn = owner ? owner->onRecvHeaderOk(self) : true;
                headerDelivered = true;
                if (goOn) continue;
            } else if (step == Step::Content) {
                if (owner) owner->onRecvContentOk(self);
                contentDelivered = true;
                checksessionIsFinish();
            }
            std::lock_guard<std::mutex> guard(recvMutex);
            if (!recvAgain) {
                recvRunning = false;
                break;
            }
            recvAgain = false;
        }
        checksessionIsFinish();
    }

    void postReceivePass()
    {
        std::shared_ptr<Socket> sock = socket.getPtr();
        std::shared_ptr<IOWorker> worker = sock ? sock->ioWorker() : nullptr;
        if (!worker) return;
        std::weak_ptr<Communication> weak = self->shared_from_this();
        worker->postEvent(IOWorker::EventCallback([weak](const std::shared_ptr<IOWorker::EventParam>&) {
                              std::shared_ptr<Communication> engine = weak.lock();
                              if (!engine) return;
                              engine->internal->runReceive();
                              engine->internal->askReceive();
                          }),
                          nullptr);
    }

    // ---- broken messages and the end of the connection ----

    void endBrokenExchange()
    {
        int status;
        {
            std::lock_guard<std::mutex> guard(recvMutex);
            status = brokenStatus;
        }
        if (isServer && !sendHeader.getPtr()) {
            std::shared_ptr<HTTPHeader> answer = std::make_shared<HTTPHeader>();
            answer->statuscode = status;
            answer->statusmsg = HTTPErrorCode::getErrorMsg(status);
            postErrorAnswer(answer);
            return;
        }
        endConnection();
    }

    // Disconnects and tells the owner, once.
    void endConnection()
    {
        std::shared_ptr<Socket> sock = socket.getPtr();
        socket = nullptr;
        if (sock) sock->disconnect();
        reportDisconnect();
    }

    void reportDisconnect()
    {
        if (disconnectReported.exchange(true)) return;
        std::shared_ptr<Communication> alive = self->weak_from_this().lock();
        std::shared_ptr<HTTPCommunicationHandler> owner = liveHandler();
        if (owner) owner->onDisconnect(self);
    }

    // ---- send ----

    void postErrorAnswer(const std::shared_ptr<HTTPHeader>& answer)
    {
        if (answer->headerSize("Content-Length") == 0) answer->push("Content-Length", "0");
        if (answer->headerSize("Connection") == 0) answer->push("Connection", "close");
        {
            std::lock_guard<std::mutex> guard(sendMutex);
            if (sendHeader.getPtr()) return;
            sendHeader = answer;
            sendLength = 0;
            closeAfterSend = true;
        }
        poolCommuSend();
    }

    void buildSendDefaultHeader(HTTPHeader& head, const std::shared_ptr<IContent>& content)
    {
        bool upgrade = HTTPBodyLength::isUpgrade(head);
        bool chunked = HTTPBodyLength::isChunked(head);
        if (!chunked && !upgrade) {
            if (head.headerSize("Content-Length") == 0) head.push("Content-Length", Value(content->size()));
            if (head.headerSize("Connection") == 0) head.push("Connection", "keep-alive");
        }
        if (!userAgent.empty()) head.push("User-Agent", userAgent);
    }

    void appendPending(const SharedBuffer& piece)
    {
        sendPending.push_back(piece);
        sendPendingBytes += piece.size();
    }

    // The bytes for one socket write: the first pending piece, or all of
    // them joined behind the head.
    SharedBuffer pendingBuffer() const
    {
        if (sendHeadText.empty() && sendPending.size() == 1) return sendPending.front();
        SharedBuffer joined;
        char* at = joined.__reserve((unsigned long)sendPendingBytes, __FUNCTION__, __LINE__);
        memcpy(at, sendHeadText.data(), sendHeadText.size());
        uint64_t offset = sendHeadText.size();
        for (const SharedBuffer& piece : sendPending) {
            memcpy(at + offset, piece.buf(), piece.size());
            offset += piece.size();
        }
        joined.__resize((unsigned long)sendPendingBytes, __FUNCTION__, __LINE__);
        return joined;
    }

    void dropSent(uint64_t len)
    {
        sentBytes += len;
        if (!sendHeadText.empty()) {
            size_t headPart = (size_t)std::min<uint64_t>(len, sendHeadText.size());
            sendHeadText.erase(0, headPart);
            sendPendingBytes -= headPart;
            len -= headPart;
        }
        while (len > 0 && !sendPending.empty()) {
            SharedBuffer& front = sendPending.front();
            if (len >= front.size()) {
                len -= front.size();
                sendPendingBytes -= front.size();
                sendPending.pop_front();
                continue;
            }
            SharedBuffer rest(front.buf() + len, front.size() - (unsigned long)len);
            sendPendingBytes -= len;
            front = rest;
            len = 0;
        }
    }

    // Pulls body bytes, up to the body's length and MaxGatheredBytes.
    void pullBody()
    {
        std::shared_ptr<IContent> source = sendContent.getPtr();
        bool wanted = sendLength == Unknown || bodyBytesTaken < sendLength;
        while (source && wanted && sendPendingBytes < MaxGatheredBytes) {
            SharedBuffer piece = source->pop();
            if (piece.size() == 0) {
                if (sendLength == Unknown && sendContentFinished) sendLength = bodyBytesTaken;
                return;
            }
            if (sendLength != Unknown && bodyBytesTaken + piece.size() > sendLength) {
                logwarn("HTTP body longer than its Content-Length %llu: the rest is not sent",
                        Value((unsigned long long)sendLength));
                piece = SharedBuffer(piece.buf(), (unsigned long)(sendLength - bodyBytesTaken));
            }
            bodyBytesTaken += piece.size();
            appendPending(piece);
            wanted = sendLength == Unknown || bodyBytesTaken < sendLength;
        }
    }

    bool messageSent() const
    {
        return sendHeaderBytes != 0 && sendLength != Unknown && sendPendingBytes == 0 &&
               sentBytes - sendHeaderBytes == sendLength;
    }

    void poolCommuSend()
    {
        checksessionIsFinish();
        std::shared_ptr<Socket> sock = socket.getPtr();
        SharedBuffer toSend;
        bool endAfterSend = false;
        bool refused = false;
        {
            std::lock_guard<std::mutex> guard(sendMutex);
            if (sending || !sock) return;
            if (sendHeaderBytes == 0) {
                std::shared_ptr<HTTPHeader> head = sendHeader.getPtr();
                if (!head) return;
                if (head->statusmsg.empty()) head->statusmsg = HTTPErrorCode::getErrorMsg(head->statuscode);
                sendHeadText = HTTPBuilder::build(!isServer, *head);
                if (sendHeadText.empty()) {
                    refused = true;
                } else {
                    sendHeaderBytes = sendHeadText.size();
                    sendPendingBytes += sendHeaderBytes;
                }
            }
            if (!refused) {
                pullBody();
                if (sendPendingBytes > 0) {
                    sending = true;
                    toSend = pendingBuffer();
                } else {
                    endAfterSend = closeAfterSend && messageSent();
                }
            }
        }
        if (refused) {
            endConnection();
            return;
        }
        if (endAfterSend) {
            endConnection();
            return;
        }
        if (toSend.size() == 0) return;
        std::weak_ptr<Communication> weak = self->shared_from_this();
        if (!sock->async_send(toSend, Socket::SendedCallback(&Communication::onSocketSendCallback, weak))) {
            std::lock_guard<std::mutex> guard(sendMutex);
            sending = false;
        }
    }

    // ---- the exchange ----

    // Under sendMutex.
    bool sessionIsFinish() const { return headerDelivered && contentDelivered && messageSent(); }

    void checksessionIsFinish()
    {
        bool finished;
        bool before;
        {
            // Tested and stored under the lock restart() resets it under, so
            // a test made before a restart cannot finish the next exchange.
            std::lock_guard<std::mutex> guard(sendMutex);
            finished = sessionIsFinish();
            before = sessionFinished.exchange(finished);
        }
        if (before || !finished) return;
        std::shared_ptr<Communication> alive = self->weak_from_this().lock();
        std::shared_ptr<HTTPCommunicationHandler> owner = liveHandler();
        if (owner) owner->onSessionFinish(self);
    }

    bool checkCommunitcationNoLenght()
    {
        std::shared_ptr<HTTPHeader> sent = sendHeader.getPtr();
        std::shared_ptr<HTTPHeader> received = recvHeader.getPtr();
        if (!sent || !received) return true;
        for (const std::shared_ptr<HTTPHeader>& head : {sent, received}) {
            if (HTTPBodyLength::isUpgrade(*head) || HTTPBodyLength::isChunked(*head)) return true;
        }
        return false;
    }
};

Communication::Communication(bool isServer, const std::shared_ptr<Socket>& socket,
                             const std::shared_ptr<HTTPCommunicationHandler>& handler, const std::string& userAgent)
    : HTTPParser(isServer), internal(new CommunicationInternal(this, isServer))
{
    internal->socket = socket;
    internal->handler = handler;
    internal->userAgent = userAgent;
    internal->lastActiveTime = httpClock().now();
}

Communication::~Communication()
{
    close();
    delete internal;
}

void Communication::start(const SharedBuffer& data)
{
    std::shared_ptr<Socket> sock = internal->socket.getPtr();
    if (!sock) return;
    std::weak_ptr<Communication> weak = shared_from_this();
    sock->setDisconnectCallback(Socket::DisconnectedCallback(&Communication::onSocketDisconnectCallback, weak));
    if (data.size() > 0) {
        internal->takeReceived(data);
        internal->runReceive();
    }
    internal->askReceive();
    internal->poolCommuSend();
}

void Communication::close()
{
    std::shared_ptr<Socket> sock = internal->socket.getPtr();
    internal->socket = nullptr;
    if (sock) sock->disconnect();
}

void Communication::restart()
{
    bool queued;
    {
        std::lock_guard<std::mutex> guard(internal->recvMutex);
        internal->recvHeader = nullptr;
        internal->recvContent = nullptr;
        internal->recvLength = Unknown;
        internal->recvLengthFramed = false;
        internal->recvBytes = 0;
        internal->headerDelivered = false;
        internal->contentDelivered = false;
    }
    {
        std::lock_guard<std::mutex> guard(internal->sendMutex);
        internal->sendHeader = nullptr;
        internal->sendContent = nullptr;
        internal->sendLength = Unknown;
        internal->sendHeaderBytes = 0;
        internal->sentBytes = 0;
        internal->bodyBytesTaken = 0;
        internal->sendContentFinished = false;
        internal->sessionFinished = false;
    }
    // A pipelined request may already wait (also one that came in while
    // the exchange was still finished); reading may have paused for it.
    {
        std::lock_guard<std::mutex> guard(internal->recvMutex);
        queued = internal->recvQueue.size() > 0;
    }
    if (queued) internal->postReceivePass();
}

bool Communication::isTimeout()
{
    std::lock_guard<std::mutex> guard(internal->recvMutex);
    uint64_t now = httpClock().now();
    uint64_t last = internal->lastActiveTime;
    return now >= last && now - last > IdleLimitMs;
}

void Communication::onPoolTimerProc()
{
    internal->poolCommuSend();
    // Bytes left waiting while reading paused, or for a sink set later.
    bool idleQueue;
    {
        std::lock_guard<std::mutex> guard(internal->recvMutex);
        idleQueue = !internal->recvRunning && internal->recvQueue.size() > 0;
    }
    if (idleQueue && internal->socket.getPtr()) {
        internal->runReceive();
        internal->askReceive();
    }

    if (internal->checkCommunitcationNoLenght()) return;
    bool emptied = false;
    {
        std::lock_guard<std::mutex> guard(internal->recvMutex);
        uint64_t now = httpClock().now();
        if (internal->recvHeader.getPtr() && internal->recvBytes == 0 && !internal->recvLengthFramed &&
            internal->recvLength == Unknown && internal->recvLastDataTime != 0 && internal->recvLastDataTime <= now &&
            now - internal->recvLastDataTime > EmptyBodyPauseMs) {
            internal->recvLength = 0;
            emptied = true;
        }
    }
    std::shared_ptr<HTTPCommunicationHandler> owner = internal->liveHandler();
    if (emptied && owner) owner->onRecvContentOk(this);
}

std::shared_ptr<HTTPHeader> Communication::recvHeader() const { return internal->recvHeader.getPtr(); }

std::shared_ptr<HTTPHeader> Communication::sendHeader() const { return internal->sendHeader.getPtr(); }

std::shared_ptr<IContent> Communication::recvContent() const { return internal->recvContent.getPtr(); }

std::shared_ptr<Socket> Communication::socket() const { return internal->socket.getPtr(); }

void Communication::setRecvContent(const std::shared_ptr<IContent>& content) { internal->recvContent = content; }

void Communication::setSendContent(const std::shared_ptr<IContent>& content) { internal->sendContent = content; }

void Communication::setSendHeader(const std::shared_ptr<HTTPHeader>& header) { internal->sendHeader = header; }

void Communication::setSendHeaderContentAndPostSend(const std::shared_ptr<HTTPHeader>& header,
                                                    const std::shared_ptr<IContent>& content)
{
    {
        std::lock_guard<std::mutex> guard(internal->sendMutex);
        if (!internal->sendContent.getPtr()) internal->sendContent = content;
        if (!internal->sendHeader.getPtr() && header) {
            // The head is finished before it is published: the timer reads
            // the sent head without this lock.
            std::shared_ptr<IContent> source = internal->sendContent.getPtr();
            if (source) internal->buildSendDefaultHeader(*header, source);
            internal->sendHeader = header;
            bool answersHead = internal->isServer && isHeadMethod(internal->recvHeader.getPtr());
            HTTPBodyLength body = HTTPBodyLength::ofSent(header.get(), internal->isServer, answersHead);
            if (body.broken) logwarn("HTTP head to send has a bad Content-Length; no body is sent");
            internal->sendLength = body.broken || (!body.framed && body.length == Unknown) ? 0 : body.length;
        }
    }
    internal->poolCommuSend();
}

void Communication::setSendContentFinish()
{
    internal->sendContentFinished = true;
    internal->poolCommuSend();
}

void Communication::buildErrorResponse(unsigned int code, const std::string& text)
{
    if (internal->sendHeader.getPtr()) return;
    std::shared_ptr<HTTPHeader> answer = std::make_shared<HTTPHeader>();
    answer->statuscode = (int32_t)code;
    answer->statusmsg = text;
    internal->postErrorAnswer(answer);
}

void Communication::onSocketRecvCallback(const std::weak_ptr<Socket>&, const SharedBuffer& data)
{
    internal->takeReceived(data);
    internal->runReceive();
    internal->askReceive();
}

void Communication::onSocketSendCallback(const std::weak_ptr<Socket>&, const SharedBuffer&, int len)
{
    internal->lastActiveTime = httpClock().now();
    if (len < 0) return;
    bool answerWritten;
    {
        std::lock_guard<std::mutex> guard(internal->sendMutex);
        if (len > 0) internal->dropSent((uint64_t)len);
        internal->sending = false;
        answerWritten = internal->closeAfterSend && internal->messageSent();
    }
    // Decided here, before the owner can restart the exchange.
    if (answerWritten) {
        internal->endConnection();
        return;
    }
    internal->poolCommuSend();
}

void Communication::onSocketDisconnectCallback(const std::weak_ptr<Socket>&, const std::string&)
{
    std::shared_ptr<Socket> sock = internal->socket.getPtr();
    if (sock) {
        internal->takeReceived(SharedBuffer());
        internal->runReceive();
        internal->socket = nullptr;
        sock->disconnect();
    }
    internal->reportDisconnect();
}

}  // namespace Network
}  // namespace Public
