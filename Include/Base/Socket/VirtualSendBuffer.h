#ifndef __QKBASE_SOCKET_VIRTUALSENDBUFFER_H__
#define __QKBASE_SOCKET_VIRTUALSENDBUFFER_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"
#include "Socket/Socket.h"

namespace Public {
namespace Network {

// A pending send of a virtual socket as its transport sees it: bufferaddr and
// bufferlen give the bytes not yet carried, appendBufferReadPos records what
// was carried, doSendResult completes it once.
class BASE_API VirtualSendBuffer : public Socket::SendBuffer {
public:
    ~VirtualSendBuffer() override {}
    // All outgoing bytes, whatever was carried already.
    virtual Public::Base::SharedBuffer sendBuffer() = 0;
    virtual void doSendResult() = 0;
};

}  // namespace Network
}  // namespace Public

#endif
