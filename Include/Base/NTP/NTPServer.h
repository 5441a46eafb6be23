#ifndef __QKBASE_NTP_NTPSERVER_H__
#define __QKBASE_NTP_NTPSERVER_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"
#include "Base/Time.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"

#include <cstdint>
#include <memory>

namespace Public {
namespace NTP {

class NTPServerInternalIMPL;

// Answers NTP client requests on one UDP port with the time of a caller's
// function or the system clock. Requests are answered one after another;
// anything but a 48-byte client or symmetric-active request gets no answer.
class BASE_API NTPServer {
public:
    typedef Public::Base::Function<Public::Base::Time()> TimeFunction;

    explicit NTPServer(const std::shared_ptr<Public::Network::IOWorker>& worker);
    // Stops first, waiting as stop() does.
    virtual ~NTPServer();

    NTPServer(const NTPServer&) = delete;
    NTPServer& operator=(const NTPServer&) = delete;

    // Listens on the port on every local IPv4 address (address reuse on),
    // replacing an earlier socket and time function, whose calls it waits
    // for as stop() does. -1 "Bind Error" when the port cannot be bound,
    // also for a port above 65535; the server is then stopped. A start that
    // meets a stop() on another thread may fail, but never races it: the
    // socket is bound before a stop can reach it.
    Public::Base::ErrorInfo start(uint32_t port, const TimeFunction& timeFunction = TimeFunction());
    // The same on one local address.
    Public::Base::ErrorInfo start(const Public::Network::NetAddr& address,
                                  const TimeFunction& timeFunction = TimeFunction());
    // Closes the socket; always success. Returns once the time function runs
    // on no other thread, and none starts afterwards: a call under way is
    // waited for, also when another thread's stop, start or destructor is
    // ending the server at the same time (each of them waits). Called from
    // inside the time function, it does not wait for that call, nor for
    // calls that wait in turn for it (two servers stopping each other), and
    // returns.
    Public::Base::ErrorInfo stop();

private:
    std::shared_ptr<NTPServerInternalIMPL> internal;
};

}  // namespace NTP
}  // namespace Public

#endif
