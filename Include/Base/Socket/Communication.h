#ifndef __QKBASE_SOCKET_COMMUNICATION_H__
#define __QKBASE_SOCKET_COMMUNICATION_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"
#include "Socket/HTTPCommunicationHandler.h"
#include "Socket/HTTPHeader.h"
#include "Socket/HTTPParser.h"
#include "Socket/IContent.h"
#include "Socket/Socket.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

// One HTTP/1.1 connection, either side (isServer: reads requests, sends
// responses). It gathers received bytes, cuts off heads, moves bodies into
// the receive sink, and sends a head with the bytes of its body source. Its
// owner (held weakly) hears of each step through HTTPCommunicationHandler,
// calls onPoolTimerProc once a second and drops the engine when isTimeout.
//
// Always create it inside a shared_ptr: socket callbacks are bound to a
// weak pointer and skipped once the engine is gone.
//
// A broken message ends its exchange: a head past the parser's bounds, a
// malformed "Content-Length" (digits only, one value) or one beside chunked
// coding, broken chunked coding, or a sink that refuses body bytes. A server
// then answers 400 (414, 431 for the head's bounds, 413 past 4 GiB) with
// "Connection: close" and closes once that is written; a client closes at
// once. Either way onDisconnect follows. A body cut short by the peer never
// completes; only onDisconnect follows.
//
// Received bytes are always queued and one receive is kept pending (reading
// pauses while MaxQueuedBytes wait); bytes of a pipelined request wait
// through restart(), which has them parsed at once on the socket's worker.
// A receive asks for SmallRecvBytes after one that fitted there (a small
// request, or none yet), else for RecvUnitBytes: small exchanges and idle
// connections do not hold a large area each. SmallRecvBytes keeps the
// receive's block, with the buffer's own bookkeeping, within the sizes
// malloc serves from its per-thread cache.
class BASE_API Communication : public HTTPParser, public std::enable_shared_from_this<Communication> {
public:
    static const unsigned int RecvUnitBytes = 57344;
    static const unsigned int SmallRecvBytes = 896;
    static const unsigned int MaxQueuedBytes = 1024 * 1024;
    static const unsigned int MaxGatheredBytes = 1024 * 1024;

    Communication(bool isServer, const std::shared_ptr<Socket>& socket,
                  const std::shared_ptr<HTTPCommunicationHandler>& handler, const std::string& userAgent);
    ~Communication();

    Communication(const Communication&) = delete;
    Communication& operator=(const Communication&) = delete;

    // data: bytes already read from the socket by someone else, or empty.
    void start(const Public::Base::SharedBuffer& data);
    // Disconnects and drops the socket without calling the handler.
    void close();
    // Prepares the next exchange on the same connection.
    void restart();
    // More than 179999 ms without traffic: no bytes received, and none of
    // a send taken by the peer (a write completes as it takes them). While
    // the peer still has bytes of ours to take (at the last
    // onPoolTimerProc), only its taking them counts, not what it sends.
    bool isTimeout();
    // A message is on its way out: its head is set and its last byte not yet
    // written (a slow reader's answer, or one still being produced). A
    // switched protocol's stream is not counted: it has no last byte.
    bool isSending() const;
    // The owner's once-a-second step. It never waits for a receive pass
    // under way (whose callbacks may wait for the owner): what is due on
    // that side is then left to the next step.
    void onPoolTimerProc();

    std::shared_ptr<HTTPHeader> recvHeader() const;
    std::shared_ptr<HTTPHeader> sendHeader() const;
    std::shared_ptr<IContent> recvContent() const;
    std::shared_ptr<Socket> socket() const;

    void setRecvContent(const std::shared_ptr<IContent>& content);
    void setSendContent(const std::shared_ptr<IContent>& content);
    void setSendHeader(const std::shared_ptr<HTTPHeader>& header);

    // The first head and body posted in an exchange win; the head gets the
    // default fields ("Content-Length", "Connection", "User-Agent"). A
    // server's chunked answer to an HTTP/1.0 request loses its
    // "Transfer-Encoding" for "Connection: close": its source gives the
    // bytes plain, and the connection ends behind them.
    void setSendHeaderContentAndPostSend(const std::shared_ptr<HTTPHeader>& header,
                                         const std::shared_ptr<IContent>& content);
    // As setSendHeaderContentAndPostSend, for a body held whole: the bytes
    // are copied and go out behind the head, a small body in the same send,
    // with no body source ("Content-Length" defaults to len). When a head is
    // already set (or none is given), the bytes are not sent: a WARN line
    // tells so and only the send pump runs.
    void setSendHeaderBodyAndPostSend(const std::shared_ptr<HTTPHeader>& header, const char* body, unsigned int len);
    // The body source holds its last bytes.
    void setSendContentFinish();
    // Server side: "HTTP/1.1 100 Continue" goes out now, ahead of the answer
    // (the client waits for it before it sends the body); nothing once the
    // answer's head is set.
    void sendContinue();
    // Answers with a bare head ("Content-Length: 0", "Connection: close")
    // and closes once it is written; nothing when a head is already set.
    void buildErrorResponse(unsigned int code, const std::string& text);

private:
    void onSocketRecvCallback(const std::weak_ptr<Socket>& socket, const Public::Base::SharedBuffer& data);
    void onSocketSendCallback(const std::weak_ptr<Socket>& socket, const Public::Base::SharedBuffer& data, int len);
    void onSocketDisconnectCallback(const std::weak_ptr<Socket>& socket, const std::string& message);

    struct CommunicationInternal;
    CommunicationInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
