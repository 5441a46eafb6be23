#ifndef __QKBASE_SOCKET_TCPDISPATCHER_H__
#define __QKBASE_SOCKET_TCPDISPATCHER_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"
#include "Base/SharedBuffer.h"
#include "Socket/IOWorker.h"
#include "Socket/Socket.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace Network {

// One listening TCP port for several protocols. Each connection's first
// bytes are read into a buffer of the dispatcher's and, after every
// receive, all bytes so far are offered to the registered checks in
// registration order; the first check that accepts them wins, and its
// handler gets the connection and a copy of the bytes and owns the
// connection from then on. Unmatched connections close once 57344 bytes are
// held or after about 30 s without bytes.
//
// start() appends a check for a TLS handshake whose handler wraps the
// connection in a TLS server socket and sniffs the decrypted bytes again
// (never wrapping a TLS socket a second time). Registrations made before
// start() are asked before TLS, later ones after it; they survive stop().
//
// Checks run under the dispatcher's lock: they must be quick and must not
// call back into the dispatcher; handlers may. Always owned by a shared_ptr.
class BASE_API TCPDispatcher : public std::enable_shared_from_this<TCPDispatcher> {
public:
    typedef Public::Base::Function<bool(const char*, int)> CheckCallback;
    typedef Public::Base::Function<void(const std::shared_ptr<Socket>&, const Public::Base::SharedBuffer&)>
        HandlerCallback;

    static const uint32_t RecvLimitBytes = 57344;
    static const uint64_t IdleLimitMs = 29999;

    explicit TCPDispatcher(const std::shared_ptr<IOWorker>& worker);
    ~TCPDispatcher();

    TCPDispatcher(const TCPDispatcher&) = delete;
    TCPDispatcher& operator=(const TCPDispatcher&) = delete;

    // Listens on every interface at port, with the PEM certificate and RSA
    // key texts for TLS clients (checked only when a TLS client comes; with
    // unusable ones TLS clients are closed). -4 for port 0, a port above
    // 65535 or no worker; -1 when the port cannot be bound (nothing changes).
    virtual Public::Base::ErrorInfo start(uint32_t port, const std::string& cert, const std::string& key);
    // Closes the listener and every connection still being sniffed. Code 0.
    // An accept finishing on a worker thread may hold the listener a moment
    // longer; a start() on the same port right away can then give -1.
    //
    // Once stop() (or the destructor) has returned, no check or handler of
    // this dispatcher starts until the next start(): one running on another
    // thread is waited for. Called from inside a handler of this dispatcher
    // it does not wait for that handler (nor does any other stop() from
    // then on), nor for a handler on another thread that itself waits,
    // directly or through others, for a callback the caller is inside: two
    // dispatchers whose handlers stop each other both return. Call it
    // holding no lock that a handler takes.
    virtual Public::Base::ErrorInfo stop();

    // key: any address, compared by identity; a key may be registered twice.
    void registeSocketCallback(void* key, const CheckCallback& check, const HandlerCallback& handler);
    // Removes every registration under key.
    void unregisteSocketCallback(void* key);

    std::shared_ptr<IOWorker> ioWorker() const;

    // Callbacks handed to the sockets and the sweep timer.
    void _socketAcceptCallback(const Socket::WeakSocket& listener, const std::shared_ptr<Socket>& connection);
    void _checkSocketRecvCallback(const Socket::WeakSocket& socket, const std::shared_ptr<Socket::RecvBuffer>& buffer,
                                  int length);
    void onPoolTimerProc(unsigned long param);

    struct TCPDispatcherInternal;

private:
    // stop() without its result.
    void stopServing();
    // Enters the connection in the waiting table and starts its first receive.
    void startSniffing(const std::shared_ptr<Socket>& connection);
    void armAccept(const std::shared_ptr<Socket>& listener);
    void onAcceptRetryTimerProc(unsigned long param);
    void wrapInTls(const std::string& cert, const std::string& key, const std::shared_ptr<Socket>& socket,
                   const Public::Base::SharedBuffer& bytes);

    TCPDispatcherInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
