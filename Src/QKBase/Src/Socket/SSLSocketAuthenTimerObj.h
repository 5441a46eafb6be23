#ifndef __QKBASE_SOCKET_SSLSOCKETAUTHENTIMEROBJ_H__
#define __QKBASE_SOCKET_SSLSOCKETAUTHENTIMEROBJ_H__

// Private: what the handshake time-out manager drives every tick.

namespace Public {
namespace Network {

class SSLSocketAuthenTimerObj {
public:
    virtual ~SSLSocketAuthenTimerObj() {}
    virtual void onPoolAuthenTimerProc() = 0;
};

}  // namespace Network
}  // namespace Public

#endif
