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
    // Stops first.
    virtual ~NTPServer();

    NTPServer(const NTPServer&) = delete;
    NTPServer& operator=(const NTPServer&) = delete;

    // Listens on the port on every local IPv4 address (address reuse on),
    // replacing an earlier socket and time function. -1 "Bind Error" when
    // the port cannot be bound, also for a port above 65535.
    Public::Base::ErrorInfo start(uint32_t port, const TimeFunction& timeFunction = TimeFunction());
    // The same on one local address.
    Public::Base::ErrorInfo start(const Public::Network::NetAddr& address,
                                  const TimeFunction& timeFunction = TimeFunction());
    // Closes the socket; always success. The time function is not called
    // once it has returned: a call running on another thread is waited for;
    // called from inside the time function, returns at once. start does the
    // same for the function it replaces.
    Public::Base::ErrorInfo stop();

private:
    std::shared_ptr<NTPServerInternalIMPL> internal;
};

}  // namespace NTP
}  // namespace Public

#endif
