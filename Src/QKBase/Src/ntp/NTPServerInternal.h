#ifndef __QKBASE_NTP_NTPSERVERINTERNAL_H__
#define __QKBASE_NTP_NTPSERVERINTERNAL_H__

// Private: the server's socket and time function.

#include "NTP/NTPServer.h"
#include "Socket/Socket.h"
#include "Socket/ThreadUsed.h"

#include <memory>
#include <mutex>
#include <vector>

struct sockaddr;

namespace Public {
namespace NTP {

class NTPDatagramBatch;

class NTPServerInternalIMPL : public std::enable_shared_from_this<NTPServerInternalIMPL> {
public:
    explicit NTPServerInternalIMPL(const std::shared_ptr<Public::Network::IOWorker>& worker) : worker(worker) {}

    Public::Base::ErrorInfo start(const Public::Network::NetAddr& address, const NTPServer::TimeFunction& function);
    void stop();
    // Answers the datagram and those queued behind it, then arms the next
    // receive, on the socket that received it while that is still the
    // server's socket.
    void onSocketRecvCallback(const Public::Network::Socket::WeakSocket& socket,
                              const Public::Base::SharedBuffer& buffer, const Public::Network::NetAddr& sender);

private:
    // Puts the socket (bound already) and its time function in place of the
    // current ones and returns once no earlier time function runs on another
    // thread, also one that a concurrent stop or start put aside; none is
    // called again. From inside one, does not wait for that call.
    void replace(const std::shared_ptr<Public::Network::Socket>& udp, const NTPServer::TimeFunction& function);
    // Queues the answer to one datagram, with the time of function (or the
    // system clock), when it is a request. False once the socket was
    // replaced or closed: the function is not called any more.
    bool answer(NTPDatagramBatch& batch, Public::Network::ThreadUsed& guard, const NTPServer::TimeFunction& function,
                const void* data, size_t length, const sockaddr* sender, uint32_t senderLength);
    bool armReceive(const std::shared_ptr<Public::Network::Socket>& udp);

    const std::shared_ptr<Public::Network::IOWorker> worker;

    std::mutex mutex;
    NTPServer::TimeFunction timeFunction;
    std::shared_ptr<Public::Network::Socket> socket;
    // Guards the calls of the time function for this socket; a new one per
    // socket, since one that has quit stays so.
    std::shared_ptr<Public::Network::ThreadUsed> calls;
    // Guards put aside and quit, still held by a receive callback: every
    // stop or start waits for their calls too, not only the one that put
    // them aside.
    std::vector<std::weak_ptr<Public::Network::ThreadUsed>> ending;
};

}  // namespace NTP
}  // namespace Public

#endif
