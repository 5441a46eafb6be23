#include "Socket/Communication.h"

#include "Base/AsciiCase.h"
#include "Base/PrintLog.h"
#include "Base/SpinLock.h"
#include "HTTP/AfterSendLock.h"
#include "HTTP/HTTPBodyLength.h"
#include "HTTP/HTTPClock.h"
#include "HTTP/HTTPPersistence.h"
#include "HTTP/HTTPServerSeam.h"
#include "HTTP/PeerProgress.h"
#include "HTTP/ReceiveQueue.h"
#include "Socket/HTTPBuilder.h"
#include "Socket/HTTPErrorCode.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;
using Public::Base::SpinLock;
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
// A body posted whole up to this size rides in the head's buffer.
const uint64_t SmallBodyBytes = 16384;

bool isHeadMethod(const std::shared_ptr<HTTPHeader>& head)
{
    return head && Public::Base::asciiEqualsIgnoringCase(head->method, "HEAD");
}

std::atomic<uint64_t> gPeerEndsWeighed{0};

}  // namespace

uint64_t HTTPServerSeam::peerEndsWeighed()
{
    return gPeerEndsWeighed.load(std::memory_order_acquire);
}

struct Communication::CommunicationInternal {
    enum class Step { Nothing, Header, Content, Broken };

    Communication* self;
    std::atomic<uint64_t> lastActiveTime{0};
    // The peer's acknowledged bytes at the owner's last look while a write
    // was under way or the peer still owed (read from its timer only).
    std::atomic<uint64_t> peerTakenBytes{0};
    // The peer had bytes still to take at the last look; a write ended
    // since it (the next look asks).
    std::atomic<bool> peerOwed{false};
    std::atomic<bool> peerToLook{false};
    // At the last look the peer had bytes of ours to take, in the kernel or
    // in a write under way (peerInDebt), and since peerProgressTime it has
    // taken none: the time-out counts from then while it owes, whatever it
    // sends meanwhile.
    std::atomic<bool> peerInDebt{false};
    std::atomic<uint64_t> peerProgressTime{0};
    // Taken in this order when nested: recvMutex, sendMutex, pointerLock.
    std::mutex recvMutex;
    std::mutex sendMutex;
    // The pointers the getters hand out are written under pointerLock and
    // their side's mutex (the socket: sendMutex), so the engine reads them
    // under the side's mutex it holds anyway, and the getters under
    // pointerLock alone (an owner may call them from onRecvData, which runs
    // under recvMutex). It guards pointer copies and swaps only (what a swap
    // lets go of is released after it), so it is a spin lock.
    mutable SpinLock pointerLock;
    std::weak_ptr<HTTPCommunicationHandler> handler;
    bool isServer;
    std::shared_ptr<Socket> socket;

    // Receive side, under recvMutex.
    std::shared_ptr<HTTPHeader> recvHeader;
    std::shared_ptr<IContent> recvContent;
    bool recvLengthFramed = false;
    uint64_t recvLastDataTime = 0;
    uint64_t recvLength = Unknown;
    uint64_t recvBytes = 0;
    ReceiveQueue recvQueue;
    // Also read by the send side, which needs a pass only after the end.
    std::atomic<bool> peerClosed{false};
    // A server's socket hands the peer's end of its side over as an empty
    // receive (set at start): the connection then ends once every request
    // read whole is answered, not at once.
    std::atomic<bool> endReceived{false};
    // A pass has weighed that end (counted for the tests once it is over).
    bool peerEndWeighed = false;
    bool recvUpgrade = false;  // the received head switches protocols
    bool recvPending = false;  // a socket receive is outstanding
    unsigned int recvAskBytes = SmallRecvBytes;
    // Whether a receive pass runs: PassIdle, PassRunning, or PassAgain when
    // another asked it to run once more. Entered under recvMutex; a pass that
    // ends with a body handed over leaves without taking it again. Read
    // without the lock by the send side (a pass marks the connection active).
    enum { PassIdle, PassRunning, PassAgain };
    std::atomic<int> passState{PassIdle};
    uint64_t passTime = 0;  // the clock when the pass (or the last one) began
    bool recvPlainBody = false;  // a length or the connection's end bounds the body
    int brokenStatus = 0;        // the answer to a broken message; 0 while sound
    // The received request is a HEAD one (read by the send side).
    std::atomic<bool> answeringHead{false};

    // Send side, under sendMutex.
    std::shared_ptr<HTTPHeader> sendHeader;
    std::shared_ptr<IContent> sendContent;
    uint64_t sendLength = Unknown;
    uint64_t sendHeaderBytes = 0;
    uint64_t sentBytes = 0;
    uint64_t bodyBytesTaken = 0;  // body bytes pulled from the source this message
    std::atomic<bool> sendContentFinished{false};
    bool sending = false;
    // The head waits as text until it goes out with the body bytes behind
    // it: a small answer is one buffer and one send. Its room is kept from
    // message to message.
    std::string sendHeadText;
    // Bytes of an interim answer ("100 Continue") not yet written: they
    // lead sendHeadText, ahead of the head, and are no part of the
    // message's count.
    uint64_t sendInterimBytes = 0;
    // The block the last small joined send went out in, written again once
    // the socket has let it go (an idle connection keeps at most a small one).
    SharedBuffer sendJoined;
    std::deque<SharedBuffer> sendPending;
    uint64_t sendPendingBytes = 0;  // the head's bytes included
    // The default fields' values, made at the first answer that needs them.
    // A value's held object never changes, so the heads of the connection's
    // exchanges share it; kept per connection, so answers made on different
    // cores count no references on one shared line.
    Value keepAliveValue;
    Value lengthValue;
    uint64_t lengthValueOf = Unknown;
    bool closeAfterSend = false;
    // The peer's side of a switched connection has ended and every byte it
    // sent is handed to the sink: the connection ends once the pump has
    // written what the source holds.
    bool endOnceWritten = false;
    std::string userAgent;

    // The exchange's progress in one word: its head and body handed to the
    // owner, its answer (request) all written, its end reported, and above
    // these bits the exchange's number, which restart() moves on. The end is
    // claimed by a compare-and-swap on the whole word, so a test made before
    // a restart can never finish the next exchange, and no lock is taken.
    enum : uint64_t {
        HeaderDelivered = 1,
        ContentDelivered = 2,
        MessageOut = 4,
        SessionFinished = 8,
        ProgressBits = 15,
    };
    std::atomic<uint64_t> progress{0};
    std::atomic<bool> disconnectReported{false};
    // The socket has been dropped (set under the locks that drop it).
    std::atomic<bool> socketDropped{false};

    // The socket callbacks, bound to the engine once (it must be held by a
    // shared_ptr by then) and handed to every receive and send.
    std::once_flag callbacksMade;
    std::atomic<bool> callbacksReady{false};
    Socket::ReceivedCallback recvCallback;
    Socket::SendedCallback sendCallback;

    CommunicationInternal(Communication* owner, bool server) : self(owner), isServer(server) {}

    std::shared_ptr<HTTPCommunicationHandler> liveHandler() const { return handler.lock(); }

    void makeCallbacks()
    {
        if (callbacksReady.load(std::memory_order_acquire)) return;
        std::call_once(callbacksMade, [this] {
            std::weak_ptr<Communication> weak = self->shared_from_this();
            recvCallback = Socket::ReceivedCallback(&Communication::onSocketRecvCallback, weak);
            sendCallback = Socket::SendedCallback(&Communication::onSocketSendCallback, weak);
            callbacksReady.store(true, std::memory_order_release);
        });
    }

    std::shared_ptr<Socket> currentSocket() const
    {
        std::lock_guard<SpinLock> guard(pointerLock);
        return socket;
    }

    std::shared_ptr<Socket> dropSocket()
    {
        std::shared_ptr<Socket> sock;
        std::lock_guard<std::mutex> sendGuard(sendMutex);
        std::lock_guard<SpinLock> guard(pointerLock);
        sock.swap(socket);
        socketDropped = true;
        return sock;
    }

    // ---- receive ----

    // Under recvMutex: whether to ask the socket for the next bytes (then
    // marked pending). Not while one receive is pending, the stream ended,
    // the message broke, or enough bytes wait already.
    bool claimReceive()
    {
        if (recvPending || peerClosed || brokenStatus != 0 || recvQueue.size() >= MaxQueuedBytes) return false;
        recvPending = true;
        return true;
    }

    // from: the socket whose receive just completed (null: none), asked
    // again without reading the engine's pointer under its lock.
    void issueReceive(unsigned int askBytes, const std::weak_ptr<Socket>* from = nullptr)
    {
        std::shared_ptr<Socket> sock = from != nullptr && !socketDropped ? from->lock() : currentSocket();
        bool asked = false;
        if (sock) {
            makeCallbacks();
            asked = sock->async_recv(recvCallback, (int)askBytes);
        }
        if (!asked) {
            std::lock_guard<std::mutex> guard(recvMutex);
            recvPending = false;
        }
    }

    void askReceive()
    {
        unsigned int askBytes;
        {
            std::lock_guard<std::mutex> guard(recvMutex);
            if (!claimReceive()) return;
            askBytes = recvAskBytes;
        }
        issueReceive(askBytes);
    }

    // Under recvMutex.
    void takeReceived(const SharedBuffer& data)
    {
        recvPending = false;
        if (data.size() > 0) {
            recvAskBytes = data.size() >= SmallRecvBytes ? RecvUnitBytes : SmallRecvBytes;
            lastActiveTime = passTime;
            recvQueue.append(data);
            return;
        }
        // The end of the stream: a body running to it ends here.
        peerClosed = true;
        if (recvHeader && !recvLengthFramed && recvLength == Unknown) recvLength = recvBytes;
    }

    void markBroken(int status, const char* why)
    {
        brokenStatus = status;
        logwarn("HTTP %s message broken (%s), the connection is ended", isServer ? "request" : "response", why);
    }

    // A 1xx response other than 101 (which switches the connection to
    // another protocol).
    bool isInterimAnswer(const HTTPHeader& head) const
    {
        return !isServer && !head.protocol.empty() && head.statuscode >= 100 && head.statuscode < 200 &&
               head.statuscode != 101;
    }

    // A head has just been parsed: decide where its body ends.
    Step takeHead(const std::shared_ptr<HTTPHeader>& head)
    {
        if (head->protocol.empty() || (isServer && head->method.empty())) {
            markBroken(400, "no start line");
            return Step::Broken;
        }
        bool answersHead = false;
        if (!isServer) {
            std::shared_ptr<HTTPHeader> sent;
            {
                std::lock_guard<SpinLock> guard(pointerLock);
                sent = sendHeader;
            }
            answersHead = isHeadMethod(sent);
        }
        HTTPBodyLength body = HTTPBodyLength::ofReceived(head.get(), isServer, answersHead);
        if (body.broken) {
            markBroken(body.refusal, "its body is framed no single way");
            return Step::Broken;
        }
        // Refused before the owner hears of it: no 100 Continue invites the
        // body, and no byte of it is stored.
        if (isServer && body.framed && body.length != Unknown && body.length > LargestStoredBody) {
            markBroken(413, "its Content-Length is past the largest body held");
            return Step::Broken;
        }
        {
            std::lock_guard<SpinLock> guard(pointerLock);
            recvHeader = head;
        }
        if (isServer) answeringHead = isHeadMethod(head);
        recvLengthFramed = body.framed;
        recvUpgrade = body.upgrade;
        recvLength = body.length;
        recvBytes = 0;
        recvPlainBody = !body.upgrade && body.length != Unknown;
        if (!body.framed) recvPlainBody = true;
        recvLastDataTime = passTime;
        if (isServer && recvQueue.size() == 0 && !recvLengthFramed && recvLength == Unknown) recvLength = 0;
        return Step::Header;
    }

    // One step of the receive state, under recvMutex; owner (or null) hears
    // of body bytes.
    Step doHttpRecvDataParse(HTTPCommunicationHandler* owner)
    {
        if (reached(SessionFinished) || brokenStatus != 0) return Step::Nothing;
        while (!recvHeader) {
            if (recvQueue.size() == 0) return Step::Nothing;
            // Read in place when the queued bytes sit in one piece.
            uint32_t used = 0;
            uint64_t inPlace = 0;
            const char* front = recvQueue.front(recvQueue.size(), inPlace);
            std::shared_ptr<HTTPHeader> parsed =
                inPlace == recvQueue.size() ? self->parse(front, (uint32_t)inPlace, used)
                                            : self->parse(static_cast<const IHTTPParserBuffer&>(recvQueue), used);
            recvQueue.erase(used);
            if (self->limitStatus() != 0) {
                markBroken(self->limitStatus(), self->limitStatus() == 400 ? "malformed head" : "head too large");
                return Step::Broken;
            }
            if (!parsed) return Step::Nothing;
            // An interim answer has no body and the final one follows it.
            if (isInterimAnswer(*parsed)) continue;
            return takeHead(parsed);
        }

        while (true) {
            if (recvLength != Unknown && recvBytes >= recvLength) return bodyComplete();
            IContent* sink = recvContent.get();
            if (sink == nullptr) return Step::Nothing;

            uint64_t queued = recvQueue.size();
            uint64_t chunk = recvLength == Unknown ? queued : std::min<uint64_t>(recvLength - recvBytes, queued);
            if (chunk == 0) return endOfStream();

            // Offered in place when one received piece holds them all (it stays
            // listed until erased below); joined otherwise, since a decoder
            // takes a size line only whole.
            uint64_t contiguous = 0;
            const char* bytes = recvQueue.front(chunk, contiguous);
            SharedBuffer scratch;
            if (contiguous < chunk) {
                char* joined = scratch.__reserve((unsigned long)chunk, __FUNCTION__, __LINE__);
                recvQueue.copyFront(joined, chunk);
                scratch.__resize((unsigned long)chunk, __FUNCTION__, __LINE__);
                bytes = joined;
            }

            bool finished = false;
            unsigned int taken = sink->append(bytes, (unsigned int)chunk, finished);
            if (taken > chunk) taken = (unsigned int)chunk;
            recvLastDataTime = passTime;
            if (sink->broken() || (taken == 0 && recvPlainBody)) {
                markBroken(recvBytes + chunk > LargestStoredBody ? 413 : 400, "the body sink refused bytes");
                return Step::Broken;
            }
            if (owner != nullptr && taken > 0 && recvHeader->statuscode == 200) owner->onRecvData(self, bytes, taken);
            recvBytes += taken;
            recvQueue.erase(taken);
            if (recvLength == Unknown && finished) recvLength = recvBytes;

            if (recvLength != Unknown && recvBytes >= recvLength) return bodyComplete();
            if (taken == 0 || recvQueue.size() == 0) return endOfStream();
        }
    }

    Step bodyComplete() { return reached(ContentDelivered) ? Step::Nothing : Step::Content; }

    // Nothing more to offer now: a body that runs to the end of the stream
    // ends when it did; a framed one cut short never completes.
    Step endOfStream()
    {
        if (!peerClosed || reached(ContentDelivered) || recvLengthFramed) return Step::Nothing;
        recvLength = recvBytes;
        return Step::Content;
    }

    // Under recvMutex, inside a pass: the peer has ended its side and
    // nothing more is owed to it, so the connection is to end now. Every
    // request read whole is answered first, in order: the owner restarts a
    // finished exchange (its pass comes here again with the next request),
    // and an answer under way is written whole. A request cut short can
    // never be served. A switched connection ends with its peer's side once
    // the bytes that came with it are handed to its sink, after its answer
    // and what the sink's owner sent back (endOnceWritten).
    bool nothingOwedAfterPeerEnd()
    {
        if (!endReceived.load(std::memory_order_relaxed) || !peerClosed) return false;
        std::lock_guard<std::mutex> sendGuard(sendMutex);
        // Read under sendMutex: an answer marked out after this sees the end
        // and asks for a pass itself.
        const uint64_t seen = progress.load(std::memory_order_acquire);
        if ((seen & SessionFinished) != 0) return false;
        // Its last byte out, the answer ends the connection itself.
        if (closeAfterSend) return false;
        if (recvUpgrade) {
            if (!recvContent || recvQueue.size() > 0) return false;
            endOnceWritten = true;
            return true;
        }
        if (sendHeader && (seen & MessageOut) == 0) return false;
        // Out before its request was read whole: that one never will be.
        if ((seen & MessageOut) != 0) return (seen & ContentDelivered) == 0;
        // Read whole, its answer still to come from the owner.
        return !(recvHeader && (seen & ContentDelivered) != 0);
    }

    // Takes received bytes (null: none), runs receive steps telling the
    // owner, then asks for the next bytes. One pass at a time per engine: a
    // pass that finds another running leaves its bytes to that one.
    // waitForLock false: no pass runs while the receive side is held; false
    // is returned then.
    bool receivePass(const SharedBuffer* received, const std::weak_ptr<Socket>* from = nullptr, bool waitForLock = true)
    {
        // The owner may let the engine go inside a callback. Both are held
        // through the pass and released after the lock.
        std::shared_ptr<Communication> alive = self->weak_from_this().lock();
        std::shared_ptr<HTTPCommunicationHandler> owner = liveHandler();
        std::unique_lock<std::mutex> lock(recvMutex, std::defer_lock);
        if (waitForLock) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return false;
        }
        // One clock read a pass: its steps are microseconds apart, and the
        // pauses and idle limit it serves count in seconds.
        passTime = httpClock().now();
        if (received != nullptr) takeReceived(*received);
        if (!enterPass()) return true;
        // The next receive, claimed before a body is handed over: a pass
        // that ends there asks for it without locking again.
        bool ask = false;
        bool endNow = false;
        bool weighedNow = false;
        unsigned int askBytes = recvAskBytes;
        while (true) {
            Step step = doHttpRecvDataParse(owner.get());
            bool stepAgain = false;
            if (step != Step::Nothing) {
                if (step == Step::Content && !ask) {
                    ask = claimReceive();
                    askBytes = recvAskBytes;
                }
                lock.unlock();
                if (step == Step::Broken) {
                    endBrokenExchange();
                } else if (step == Step::Header) {
                    stepAgain = owner ? owner->onRecvHeaderOk(self) : true;
                    mark(HeaderDelivered);
                } else {
                    if (owner) owner->onRecvContentOk(self);
                    mark(ContentDelivered);
                    if (leavePass()) break;
                    // Asked to run once more: the next step is taken at once.
                    stepAgain = true;
                }
                lock.lock();
            }
            if (stepAgain) continue;
            endNow = nothingOwedAfterPeerEnd();
            if (peerClosed && endReceived.load(std::memory_order_relaxed) && !peerEndWeighed)
                peerEndWeighed = weighedNow = true;
            if (leavePass()) {
                if (!ask) {
                    ask = claimReceive();
                    askBytes = recvAskBytes;
                }
                lock.unlock();
                break;
            }
        }
        if (claimFinish() && owner) owner->onSessionFinish(self);
        if (ask) issueReceive(askBytes, from);
        if (endNow) endOwingNothing();
        if (weighedNow) gPeerEndsWeighed.fetch_add(1, std::memory_order_release);
        return true;
    }

    // Under recvMutex: true when this pass is to run; false when one runs
    // already (it is asked to run once more and takes this pass's bytes).
    bool enterPass()
    {
        int state = passState.load(std::memory_order_acquire);
        while (true) {
            const int next = state == PassIdle ? PassRunning : PassAgain;
            if (passState.compare_exchange_weak(state, next, std::memory_order_acq_rel)) return state == PassIdle;
        }
    }

    // Ends the running pass unless another asked it to run once more (then
    // it stays running and false is returned).
    bool leavePass()
    {
        int running = PassRunning;
        if (passState.compare_exchange_strong(running, PassIdle, std::memory_order_acq_rel)) return true;
        passState.store(PassRunning, std::memory_order_release);
        return false;
    }

    // Runs step on the engine on sock's worker while the engine lives;
    // false when there is no worker to run it.
    bool postToWorker(const std::shared_ptr<Socket>& sock, void (*step)(CommunicationInternal&))
    {
        std::shared_ptr<IOWorker> worker = sock ? sock->ioWorker() : nullptr;
        if (!worker) return false;
        std::weak_ptr<Communication> weak = self->shared_from_this();
        return worker->postEvent(IOWorker::EventCallback([weak, step](const std::shared_ptr<IOWorker::EventParam>&) {
                                     std::shared_ptr<Communication> engine = weak.lock();
                                     if (engine) step(*engine->internal);
                                 }),
                                 nullptr);
    }

    void postReceivePass()
    {
        postToWorker(currentSocket(), [](CommunicationInternal& engine) { engine.receivePass(nullptr); });
    }

    // ---- broken messages and the end of the connection ----

    void endBrokenExchange()
    {
        int status;
        {
            std::lock_guard<std::mutex> guard(recvMutex);
            status = brokenStatus;
        }
        if (isServer) {
            std::shared_ptr<HTTPHeader> answer = std::make_shared<HTTPHeader>();
            answer->statuscode = status;
            answer->statusmsg = HTTPErrorCode::getErrorMsg(status);
            if (postErrorAnswer(answer)) return;
        }
        endConnection();
    }

    // Nothing is owed after the peer's end: a switched connection ends once
    // the pump has written what is queued, any other now.
    void endOwingNothing()
    {
        std::unique_lock<std::mutex> lock(sendMutex);
        if (endOnceWritten) {
            pumpLocked(lock);
            return;
        }
        lock.unlock();
        endConnection();
    }

    // Disconnects and tells the owner, once.
    void endConnection()
    {
        std::shared_ptr<Socket> sock = dropSocket();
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

    // False when a head to send is set already.
    bool postErrorAnswer(const std::shared_ptr<HTTPHeader>& answer)
    {
        if (answer->headerSize("Content-Length") == 0) answer->push("Content-Length", "0");
        if (answer->headerSize("Connection") == 0) answer->push("Connection", "close");
        std::unique_lock<std::mutex> lock(sendMutex);
        if (sendHeader) return false;
        {
            std::lock_guard<SpinLock> guard(pointerLock);
            sendHeader = answer;
        }
        sendLength = 0;
        closeAfterSend = true;
        pumpLocked(lock);
        return true;
    }

    // Under sendMutex: completes a head posted with a body of bodySize
    // bytes (Unknown: no body source) and takes its body length.
    void adoptSendHeader(const std::shared_ptr<HTTPHeader>& header, uint64_t bodySize)
    {
        HTTPBodyLength::Framing framing = HTTPBodyLength::framingOf(*header, !isServer);
        if (bodySize != Unknown) buildSendDefaultHeader(*header, framing, bodySize);
        HTTPBodyLength body = HTTPBodyLength::ofSent(header.get(), framing, isServer, isServer && answeringHead);
        if (body.broken) logwarn("HTTP head to send has a bad Content-Length; no body is sent");
        sendLength = body.broken || (!body.framed && body.length == Unknown) ? 0 : body.length;
        if (framing.chunked && !body.broken && !requestTakesChunks()) sendWithoutCoding(*header);
    }

    // A server's answer carries a transfer coding only to an HTTP/1.1 (or
    // later) request.
    bool requestTakesChunks() const
    {
        if (!isServer) return true;
        std::shared_ptr<HTTPHeader> request;
        {
            std::lock_guard<SpinLock> guard(pointerLock);
            request = recvHeader;
        }
        return !request || HTTPPersistence::atLeastHttp11(*request);
    }

    // Under sendMutex: a chunked answer to an older request goes without
    // the coding, its body (which its source gives plain) ended by the
    // connection's end once the source is finished.
    void sendWithoutCoding(HTTPHeader& head)
    {
        head.remove("Transfer-Encoding");
        head.push("Connection", "close");
        closeAfterSend = true;
    }

    void buildSendDefaultHeader(HTTPHeader& head, HTTPBodyLength::Framing& framing, uint64_t bodySize)
    {
        if (!framing.chunked && !framing.upgrade) {
            // A 1xx or 204 answer must not carry a length at all.
            const bool lengthForbidden =
                isServer && ((head.statuscode >= 100 && head.statuscode < 200) || head.statuscode == 204);
            if (framing.contentLength == nullptr && !lengthForbidden) {
                if (bodySize != lengthValueOf) {
                    lengthValue = Value((unsigned int)bodySize);
                    lengthValueOf = bodySize;
                }
                head.add("Content-Length", lengthValue);
                framing.contentLength = head.headers.field("Content-Length", 14);
            }
            if (framing.connection == nullptr) {
                if (keepAliveValue.empty()) keepAliveValue = Value("keep-alive");
                head.add("Connection", keepAliveValue);
            }
        }
        if (!userAgent.empty()) head.push("User-Agent", userAgent);
    }

    void appendPending(const SharedBuffer& piece)
    {
        sendPending.push_back(piece);
        sendPendingBytes += piece.size();
    }

    // Under sendMutex: body bytes pulled so far, limited to the body's
    // length (a WARN line for bytes past it).
    uint64_t bodyRoom(uint64_t offered)
    {
        if (sendLength == Unknown || bodyBytesTaken + offered <= sendLength) return offered;
        logwarn("HTTP body longer than its Content-Length %llu: the rest is not sent",
                Value((unsigned long long)sendLength));
        return sendLength - bodyBytesTaken;
    }

    // The bytes for one socket write: the first pending piece, or the head
    // and the pieces behind it joined, up to MaxGatheredBytes. A larger
    // piece (a body written whole) goes a part at a time: a write ends once
    // the peer has taken enough of it, and its end is the only sign that the
    // peer takes bytes (the time-out counts from it).
    SharedBuffer pendingBuffer()
    {
        uint64_t total = sendHeadText.size();
        size_t count = 0;
        for (const SharedBuffer& piece : sendPending) {
            if (total > 0 && total + piece.size() > MaxGatheredBytes) break;
            total += piece.size();
            ++count;
        }
        if (sendHeadText.empty() && count == 1) {
            const SharedBuffer& front = sendPending.front();
            return front.size() <= MaxGatheredBytes ? front : SharedBuffer(front.buf(), MaxGatheredBytes);
        }
        SharedBuffer fresh;
        SharedBuffer& joined = total <= SmallRecvBytes ? sendJoined : fresh;
        char* at = nullptr;
        if (joined.unique() && joined.setOffset(0).capacity() >= total) {
            at = joined.buf();
        } else {
            at = joined.__reserve((unsigned long)total, __FUNCTION__, __LINE__);
        }
        memcpy(at, sendHeadText.data(), sendHeadText.size());
        uint64_t offset = sendHeadText.size();
        for (size_t i = 0; i < count; ++i) {
            memcpy(at + offset, sendPending[i].buf(), sendPending[i].size());
            offset += sendPending[i].size();
        }
        joined.__resize((unsigned long)total, __FUNCTION__, __LINE__);
        return joined;
    }

    void dropSent(uint64_t len)
    {
        const uint64_t interim = std::min<uint64_t>(len, sendInterimBytes);
        sendInterimBytes -= interim;
        sentBytes += len - interim;
        if (!sendHeadText.empty()) {
            size_t headPart = (size_t)std::min<uint64_t>(len, sendHeadText.size());
            if (headPart == sendHeadText.size()) {
                sendHeadText.clear();
            } else {
                sendHeadText.erase(0, headPart);
            }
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
            sendPendingBytes -= len;
            // Held here alone (the part sent was a copy), the rest stays in
            // place.
            if (front.unique()) {
                front.setOffset(front.offset() + (unsigned long)len);
            } else {
                front = SharedBuffer(front.buf() + len, front.size() - (unsigned long)len);
            }
            len = 0;
        }
    }

    bool bodyWanted() const { return sendLength == Unknown || bodyBytesTaken < sendLength; }

    // Pulls body bytes, up to the body's length and MaxGatheredBytes.
    void pullBody()
    {
        IContent* source = sendContent.get();
        while (bodyWanted() && sendPendingBytes < MaxGatheredBytes) {
            SharedBuffer piece = source != nullptr ? source->pop() : SharedBuffer();
            if (piece.size() == 0) {
                if (sendLength == Unknown && sendContentFinished) sendLength = bodyBytesTaken;
                return;
            }
            uint64_t room = bodyRoom(piece.size());
            if (room < piece.size()) piece = SharedBuffer(piece.buf(), (unsigned long)room);
            bodyBytesTaken += piece.size();
            appendPending(piece);
        }
    }

    bool messageSent() const
    {
        return sendHeaderBytes != 0 && sendLength != Unknown && sendPendingBytes == 0 &&
               sentBytes - sendHeaderBytes == sendLength;
    }

    // Under sendMutex: the text of head (the head to send) goes in front of
    // the pending bytes.
    bool startHead(HTTPHeader& head)
    {
        if (head.statusmsg.empty()) head.statusmsg = HTTPErrorCode::getErrorMsg(head.statuscode);
        // An interim answer not yet written stays in front.
        sendHeadText.resize((size_t)sendInterimBytes);
        if (!HTTPBuilder::build(!isServer, head, sendHeadText)) return false;
        sendHeaderBytes = sendHeadText.size();
        sendPendingBytes += sendHeaderBytes;
        return true;
    }

    // A write that a slow reader takes for minutes ends late: the time-out
    // counts from the last byte the peer took, not from the last write's
    // end. Asked once a second, while a write is under way and after it for
    // as long as the peer has bytes still to take (the socket notes each
    // answer, and a close hands its time to the closing keeper), so the
    // exchanges whose peer takes them at once pay nothing.
    void notePeerProgress()
    {
        std::shared_ptr<Socket> sock;
        bool writing;
        {
            std::lock_guard<std::mutex> guard(sendMutex);
            writing = sending;
            if (!writing && !peerInDebt.load() && !peerToLook.load()) return;
            sock = socket;
        }
        peerToLook.store(false);
        uint64_t taken = 0;
        bool owed = false;
        if (!sock || !peerAcknowledgedBytes(*sock, taken, owed)) return;
        // The first look after a write only sets the count: the bytes it
        // finds taken may have gone with the write itself.
        const bool counted = peerOwed.exchange(owed) || writing;
        const bool moved = peerTakenBytes.exchange(taken) != taken;
        const bool inDebt = owed || writing;
        // A debt counts from the look that first finds it.
        if (moved || (inDebt && !peerInDebt.load())) {
            const uint64_t now = httpClock().now();
            peerProgressTime = now;
            if (moved && counted) lastActiveTime = now;
        }
        peerInDebt.store(inDebt);
    }

    void poolCommuSend()
    {
        checksessionIsFinish();
        std::unique_lock<std::mutex> lock(sendMutex);
        pumpLocked(lock);
    }

    // Under sendMutex: len bytes of the write under way have gone. True
    // when the connection ends now (its closing message is out); decided
    // here, before the owner can restart the exchange.
    bool takeSent(uint64_t len)
    {
        if (len > 0) dropSent(len);
        sending = false;
        // The kernel may hold much of it yet: the owner's next look asks.
        peerToLook.store(true, std::memory_order_relaxed);
        if (messageSent()) mark(MessageOut);
        return closeAfterSend && messageSent();
    }

    // The send pump, entered under sendMutex (lock), which it releases:
    // writes the head and the body bytes pulled, or ends the exchange
    // (finished, or its answer to a broken message written). What the body
    // source held back (AfterSendLock: a caller's callbacks, which may close
    // this connection) runs here once the lock is let go.
    void pumpLocked(std::unique_lock<std::mutex>& lock, bool inReport = false)
    {
        AfterSendLock later;
        pumpUnderLock(lock, inReport);
        if (lock.owns_lock()) lock.unlock();
        later.runHeldBack();
    }

    // The first write of a call may go out whole in the call (the socket
    // writes at once when it can); the pump then goes on as a send's report
    // would, but what that tells the owner (the exchange's end, the
    // connection's) goes to the worker, never into the caller's call.
    // inReport: called from a send's report, which may tell the owner.
    void pumpUnderLock(std::unique_lock<std::mutex>& lock, bool inReport)
    {
        bool atOnce = true;
        bool wroteAtOnce = false;
        std::shared_ptr<Socket> sock;
        while (true) {
            if (sock.get() != socket.get()) sock = socket;
            if (sending || !sock) return;
            if (sendHeaderBytes == 0 && sendHeader) {
                if (!startHead(*sendHeader)) {
                    lock.unlock();
                    endConnection();
                    return;
                }
            }
            // Only an interim answer to write yet.
            if (sendHeaderBytes == 0 && sendInterimBytes == 0) return;
            if (sendHeaderBytes != 0) pullBody();
            if (sendPendingBytes == 0) {
                if (messageSent()) mark(MessageOut);
                bool endAfterSend = (closeAfterSend && messageSent()) || endOnceWritten;
                bool finishedNow = !endAfterSend && claimFinish();
                // Out before its request was read whole: once the peer's
                // side has ended, nothing may be owed any more. Only an end
                // already taken needs a pass here: a pass that takes it later
                // checks under sendMutex and sees this answer out. (Most
                // answers go out before their request is marked read whole;
                // a pass for each cost a post and a loop turn a request.)
                bool endMaybeOwed = endReceived.load(std::memory_order_relaxed) &&
                                    peerClosed.load(std::memory_order_relaxed) && !endAfterSend && !finishedNow &&
                                    messageSent() && !reached(ContentDelivered);
                lock.unlock();
                if (endMaybeOwed) postReceivePass();
                if (wroteAtOnce && !inReport && (endAfterSend || finishedNow)) {
                    postSendEnd(sock, endAfterSend);
                    return;
                }
                if (endAfterSend) endConnection();
                if (finishedNow) reportSessionFinish();
                return;
            }
            sending = true;
            const bool tryAtOnce = atOnce && !closeAfterSend;
            atOnce = false;
            SharedBuffer toSend = pendingBuffer();
            lock.unlock();
            makeCallbacks();
            Socket::SendAtOnce sent = Socket::SendAtOnce_Refused;
            if (tryAtOnce) {
                sent = sock->async_send_at_once(toSend, sendCallback);
            } else if (sock->async_send(toSend, sendCallback)) {
                sent = Socket::SendAtOnce_Queued;
            }
            if (sent == Socket::SendAtOnce_Queued) return;
            // A receive pass under way has just marked the connection active
            // (an answer written from its callbacks needs no clock read).
            if (sent == Socket::SendAtOnce_Written && passState.load(std::memory_order_relaxed) == PassIdle) lastActiveTime = httpClock().now();
            lock.lock();
            if (sent == Socket::SendAtOnce_Refused) {
                sending = false;
                return;
            }
            wroteAtOnce = true;
            if (takeSent(toSend.size())) {
                lock.unlock();
                if (inReport) {
                    endConnection();
                } else {
                    postSendEnd(sock, true);
                }
                return;
            }
        }
    }

    // Runs what the end of a write tells the owner (the connection's end,
    // else the exchange's) on the socket's worker; in place when none runs.
    void postSendEnd(const std::shared_ptr<Socket>& sock, bool endAfterSend)
    {
        void (*step)(CommunicationInternal&) = [](CommunicationInternal& engine) { engine.reportSessionFinish(); };
        if (endAfterSend) step = [](CommunicationInternal& engine) { engine.endConnection(); };
        if (postToWorker(sock, step)) return;
        if (endAfterSend) {
            endConnection();
        } else {
            reportSessionFinish();
        }
    }

    // ---- the exchange ----

    bool reached(uint64_t bit) const { return (progress.load(std::memory_order_acquire) & bit) != 0; }
    void mark(uint64_t bit) { progress.fetch_or(bit, std::memory_order_acq_rel); }

    // True once, when the exchange has just finished: both halves handed
    // over and the message out. The message is marked out where its last
    // byte is taken, under sendMutex, before anyone can restart.
    bool claimFinish()
    {
        const uint64_t done = HeaderDelivered | ContentDelivered | MessageOut;
        uint64_t seen = progress.load(std::memory_order_acquire);
        while ((seen & ProgressBits) == done) {
            if (progress.compare_exchange_weak(seen, seen | SessionFinished, std::memory_order_acq_rel)) return true;
        }
        return false;
    }

    // The next exchange: its number moves on, its progress starts empty.
    void nextExchange()
    {
        uint64_t seen = progress.load(std::memory_order_relaxed);
        while (!progress.compare_exchange_weak(seen, (seen | ProgressBits) + 1, std::memory_order_acq_rel)) {
        }
    }

    void reportSessionFinish()
    {
        std::shared_ptr<Communication> alive = self->weak_from_this().lock();
        std::shared_ptr<HTTPCommunicationHandler> owner = liveHandler();
        if (owner) owner->onSessionFinish(self);
    }

    void checksessionIsFinish()
    {
        if (claimFinish()) reportSessionFinish();
    }

    bool checkCommunitcationNoLenght()
    {
        std::shared_ptr<HTTPHeader> sent, received;
        {
            std::lock_guard<SpinLock> guard(pointerLock);
            sent = sendHeader;
            received = recvHeader;
        }
        if (!sent || !received) return true;
        // Each head read as a request or an answer: one that only offers
        // an upgrade switches nothing.
        const std::pair<const HTTPHeader*, bool> heads[] = {{sent.get(), !isServer}, {received.get(), isServer}};
        for (const auto& head : heads) {
            HTTPBodyLength::Framing framing = HTTPBodyLength::framingOf(*head.first, head.second);
            if (framing.upgrade || framing.chunked) return true;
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
    std::shared_ptr<Socket> sock = internal->currentSocket();
    if (!sock) return;
    std::weak_ptr<Communication> weak = shared_from_this();
    sock->setDisconnectCallback(Socket::DisconnectedCallback(&Communication::onSocketDisconnectCallback, weak));
    // A client's end of its side ends its requests, not the answers it is
    // owed (a socket that cannot tell it apart reports a lost connection).
    if (internal->isServer && !internal->endReceived) internal->endReceived = sock->setPeerEndReceived(true);
    if (data.size() > 0) {
        internal->receivePass(&data);
    } else {
        internal->askReceive();
    }
    internal->poolCommuSend();
}

void Communication::close()
{
    std::shared_ptr<Socket> sock = internal->dropSocket();
    if (!sock) return;
    if (internal->isServer && isSending()) {
        // An answer left unfinished (the server's stop, a reader that takes
        // nothing) ends in an abort: a reset, over TLS no close_notify, never
        // an end a client could take for the end of a close-delimited body.
        linger abort;
        abort.l_onoff = 1;
        abort.l_linger = 0;
        sock->setSocketOpt(SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        sock->disconnect();
        return;
    }
    // In order: what is still queued goes out for as long as the peer takes it.
    sock->disconnect();
}

void Communication::restart()
{
    // Released after the locks: their destructors may reach the engine.
    std::shared_ptr<HTTPHeader> oldRecvHeader, oldSendHeader;
    std::shared_ptr<IContent> oldRecvContent, oldSendContent;
    bool queued;
    {
        std::lock_guard<std::mutex> recvGuard(internal->recvMutex);
        std::lock_guard<std::mutex> sendGuard(internal->sendMutex);
        {
            std::lock_guard<SpinLock> guard(internal->pointerLock);
            oldRecvHeader.swap(internal->recvHeader);
            oldRecvContent.swap(internal->recvContent);
            oldSendHeader.swap(internal->sendHeader);
            oldSendContent.swap(internal->sendContent);
        }
        internal->recvLength = Unknown;
        internal->recvLengthFramed = false;
        internal->recvUpgrade = false;
        internal->recvBytes = 0;
        internal->answeringHead = false;
        internal->sendLength = Unknown;
        internal->sendHeaderBytes = 0;
        internal->sentBytes = 0;
        internal->bodyBytesTaken = 0;
        internal->sendContentFinished = false;
        internal->nextExchange();
        // A pipelined request may already wait (also one that came in while
        // the exchange was still finished); reading may have paused for it.
        // After the peer's end, the pass also ends a connection owing no more.
        queued = internal->recvQueue.size() > 0 || (internal->peerClosed && internal->endReceived);
    }
    if (queued) internal->postReceivePass();
}

bool Communication::isTimeout()
{
    uint64_t now = httpClock().now();
    if (internal->peerInDebt.load(std::memory_order_relaxed)) {
        const uint64_t progress = internal->peerProgressTime;
        if (now >= progress && now - progress > IdleLimitMs) return true;
    }
    uint64_t last = internal->lastActiveTime;
    return now >= last && now - last > IdleLimitMs;
}

bool Communication::isSending() const
{
    // Asked by an owner's timer, not per send: the head is read here rather
    // than anything noted as it is adopted.
    if (internal->reached(CommunicationInternal::MessageOut)) return false;
    std::shared_ptr<HTTPHeader> head = sendHeader();
    return head && !HTTPBodyLength::framingOf(*head, !internal->isServer).upgrade;
}

void Communication::onPoolTimerProc()
{
    internal->poolCommuSend();
    internal->notePeerProgress();
    // The receive side is only tried, never waited for: a pass holds it
    // while the owner's sink takes bytes, and a callback there may be
    // waiting for the caller of this step (a server stopped from a
    // WebSocket message waits for its sweep). The next step looks again.
    // Bytes left waiting while reading paused, or for a sink set later; or
    // the peer's end, to see whether the connection still owes anything.
    bool idleQueue;
    {
        std::unique_lock<std::mutex> guard(internal->recvMutex, std::try_to_lock);
        if (!guard.owns_lock()) return;
        idleQueue = internal->passState.load() == CommunicationInternal::PassIdle &&
                    (internal->recvQueue.size() > 0 || (internal->peerClosed && internal->endReceived));
    }
    if (idleQueue && internal->currentSocket()) internal->receivePass(nullptr, nullptr, false);

    if (internal->checkCommunitcationNoLenght()) return;
    bool emptied = false;
    {
        std::unique_lock<std::mutex> guard(internal->recvMutex, std::try_to_lock);
        if (!guard.owns_lock()) return;
        uint64_t now = httpClock().now();
        if (internal->recvHeader && internal->recvBytes == 0 && !internal->recvLengthFramed &&
            internal->recvLength == Unknown && internal->recvLastDataTime != 0 && internal->recvLastDataTime <= now &&
            now - internal->recvLastDataTime > EmptyBodyPauseMs) {
            internal->recvLength = 0;
            emptied = true;
        }
    }
    // The body is complete now: a receive pass hands it over as any other
    // (once, also when a pass under way finds it first), and the exchange
    // ends with it. Its side taken meanwhile, the pass runs on the worker.
    if (emptied && !internal->receivePass(nullptr, nullptr, false)) internal->postReceivePass();
}

std::shared_ptr<HTTPHeader> Communication::recvHeader() const
{
    std::lock_guard<SpinLock> guard(internal->pointerLock);
    return internal->recvHeader;
}

std::shared_ptr<HTTPHeader> Communication::sendHeader() const
{
    std::lock_guard<SpinLock> guard(internal->pointerLock);
    return internal->sendHeader;
}

std::shared_ptr<IContent> Communication::recvContent() const
{
    std::lock_guard<SpinLock> guard(internal->pointerLock);
    return internal->recvContent;
}

std::shared_ptr<Socket> Communication::socket() const { return internal->currentSocket(); }

void Communication::setRecvContent(const std::shared_ptr<IContent>& content)
{
    std::shared_ptr<IContent> previous = content;
    bool passNeeded = false;
    {
        std::lock_guard<std::mutex> recvGuard(internal->recvMutex);
        {
            std::lock_guard<SpinLock> guard(internal->pointerLock);
            internal->recvContent.swap(previous);
        }
        // Bytes behind the head waited for a sink (the frames that came with
        // an upgrade), or the peer's end for one to take them all, and no
        // receive may come to take them: the pass under way runs once more,
        // else one is posted (claimed and let go here, as a pass that runs
        // the owner's callbacks must not run on the caller's thread).
        const bool waiting =
            internal->recvQueue.size() > 0 || (internal->peerClosed && internal->endReceived.load());
        if (content && internal->recvHeader && waiting && internal->enterPass()) {
            internal->leavePass();
            passNeeded = true;
        }
    }
    if (passNeeded) internal->postReceivePass();
}

void Communication::setSendContent(const std::shared_ptr<IContent>& content)
{
    std::shared_ptr<IContent> previous = content;
    {
        std::lock_guard<std::mutex> sendGuard(internal->sendMutex);
        std::lock_guard<SpinLock> guard(internal->pointerLock);
        internal->sendContent.swap(previous);
    }
}

void Communication::setSendHeader(const std::shared_ptr<HTTPHeader>& header)
{
    std::shared_ptr<HTTPHeader> previous = header;
    {
        std::lock_guard<std::mutex> sendGuard(internal->sendMutex);
        std::lock_guard<SpinLock> guard(internal->pointerLock);
        internal->sendHeader.swap(previous);
    }
}

void Communication::setSendHeaderContentAndPostSend(const std::shared_ptr<HTTPHeader>& header,
                                                    const std::shared_ptr<IContent>& content)
{
    std::unique_lock<std::mutex> lock(internal->sendMutex);
    std::shared_ptr<IContent> source = internal->sendContent ? internal->sendContent : content;
    bool adoptHead = !internal->sendHeader && header;
    // The head is finished before it is published: getters read it without
    // sendMutex.
    if (adoptHead) internal->adoptSendHeader(header, source ? (uint64_t)source->size() : Unknown);
    if (adoptHead || source != internal->sendContent) {
        std::lock_guard<SpinLock> guard(internal->pointerLock);
        internal->sendContent = source;
        if (adoptHead) internal->sendHeader = header;
    }
    internal->pumpLocked(lock);
}

void Communication::setSendHeaderBodyAndPostSend(const std::shared_ptr<HTTPHeader>& header, const char* body,
                                                 unsigned int len)
{
    if (body == nullptr) len = 0;
    std::unique_lock<std::mutex> lock(internal->sendMutex);
    if (!internal->sendHeader && header) {
        internal->adoptSendHeader(header, len);
        // Built now when nothing is under way, so the body can ride behind
        // it; the head is finished before getters can see it.
        bool headNow = internal->socket && !internal->sending && internal->sendPendingBytes == 0;
        bool built = headNow && internal->startHead(*header);
        {
            std::lock_guard<SpinLock> guard(internal->pointerLock);
            internal->sendHeader = header;
        }
        if (headNow && !built) {
            lock.unlock();
            internal->endConnection();
            return;
        }
        uint64_t room = internal->bodyWanted() ? internal->bodyRoom(len) : 0;
        internal->bodyBytesTaken += room;
        if (headNow && room <= SmallBodyBytes) {
            // Behind the head, in its buffer.
            internal->sendHeadText.append(body, (size_t)room);
            internal->sendPendingBytes += room;
        } else {
            for (uint64_t at = 0; at < room; at += RecvUnitBytes) {
                unsigned long piece = (unsigned long)std::min<uint64_t>(RecvUnitBytes, room - at);
                internal->appendPending(SharedBuffer(body + at, piece));
            }
        }
    } else if (len > 0) {
        logwarn("HTTP body of %u bytes not sent: %s", Value(len),
                header ? "a head to send is set already" : "no head given");
    }
    internal->pumpLocked(lock);
}

void Communication::setSendContentFinish()
{
    internal->sendContentFinished = true;
    internal->poolCommuSend();
}

void Communication::sendContinue()
{
    static const char text[] = "HTTP/1.1 100 Continue\r\n\r\n";
    std::unique_lock<std::mutex> lock(internal->sendMutex);
    // The final answer is under way already: it says all.
    if (!internal->isServer || internal->sendHeader) return;
    internal->sendHeadText.append(text, sizeof(text) - 1);
    internal->sendInterimBytes += sizeof(text) - 1;
    internal->sendPendingBytes += sizeof(text) - 1;
    internal->pumpLocked(lock);
}

void Communication::buildErrorResponse(unsigned int code, const std::string& text)
{
    if (sendHeader()) return;
    std::shared_ptr<HTTPHeader> answer = std::make_shared<HTTPHeader>();
    answer->statuscode = (int32_t)code;
    answer->statusmsg = text;
    internal->postErrorAnswer(answer);
}

void Communication::onSocketRecvCallback(const std::weak_ptr<Socket>& socket, const SharedBuffer& data)
{
    internal->receivePass(&data, &socket);
}

void Communication::onSocketSendCallback(const std::weak_ptr<Socket>&, const SharedBuffer&, int len)
{
    internal->lastActiveTime = httpClock().now();
    if (len < 0) return;
    std::unique_lock<std::mutex> lock(internal->sendMutex);
    if (internal->takeSent((uint64_t)len)) {
        lock.unlock();
        internal->endConnection();
        return;
    }
    internal->pumpLocked(lock, true);
}

void Communication::onSocketDisconnectCallback(const std::weak_ptr<Socket>&, const std::string&)
{
    std::shared_ptr<Socket> sock = internal->currentSocket();
    if (sock) {
        SharedBuffer end;
        internal->receivePass(&end);
        internal->dropSocket();
        sock->disconnect();
    }
    internal->reportDisconnect();
}

}  // namespace Network
}  // namespace Public
