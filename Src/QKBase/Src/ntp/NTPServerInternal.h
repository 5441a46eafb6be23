#ifndef __QKBASE_NTP_NTPSERVERINTERNAL_H__
#define __QKBASE_NTP_NTPSERVERINTERNAL_H__

// Private: the server's socket and time function.

#include "NTP/NTPServer.h"
#include "Socket/Socket.h"

#include <memory>
#include <mutex>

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
    // Queues the answer to one datagram, with the time of function (or the
    // system clock), when it is a request.
    void answer(NTPDatagramBatch& batch, const NTPServer::TimeFunction& function, const void* data, size_t length,
                const sockaddr* sender, uint32_t senderLength);
    bool armReceive(const std::shared_ptr<Public::Network::Socket>& udp);

    const std::shared_ptr<Public::Network::IOWorker> worker;

    std::mutex mutex;
    NTPServer::TimeFunction timeFunction;
    std::shared_ptr<Public::Network::Socket> socket;
};

}  // namespace NTP
}  // namespace Public

#endif
