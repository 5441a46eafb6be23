#ifndef __QKBASE_SOCKET_HTTPCOMMUNICATIONHANDLER_H__
#define __QKBASE_SOCKET_HTTPCOMMUNICATIONHANDLER_H__

#include "Base/Defs.h"

namespace Public {
namespace Network {

class Communication;

// The owner of a connection engine. Calls come on worker threads (the
// timer's for a body completed by its pause); onRecvData is called with
// the engine's receive lock held and must not call back into its receive
// side, the others with no engine lock held.
class BASE_API HTTPCommunicationHandler {
public:
    virtual ~HTTPCommunicationHandler() {}

    // A head has been received; false stops this receive pass (the body is
    // taken when more bytes arrive).
    virtual bool onRecvHeaderOk(Communication* communication) = 0;
    // The received body is complete.
    virtual void onRecvContentOk(Communication* communication) = 0;
    // The connection is gone: the peer closed it, it failed, or the engine
    // ended it after a broken message.
    virtual void onDisconnect(Communication* communication) = 0;
    // Head and body received and delivered, and the whole message sent.
    virtual void onSessionFinish(Communication* communication) = 0;
    // Body bytes as the receive sink took them, for a head with status 200.
    virtual void onRecvData(Communication* /*communication*/, const char* /*data*/, unsigned int /*len*/) {}
};

}  // namespace Network
}  // namespace Public

#endif
