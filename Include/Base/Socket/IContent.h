#ifndef __QKBASE_SOCKET_ICONTENT_H__
#define __QKBASE_SOCKET_ICONTENT_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"

namespace Public {
namespace Network {

// A message body as the connection engine sees it: received bytes go in
// through append, bytes to send come out through pop.
class BASE_API IContent {
public:
    virtual ~IContent() {}

    // Bytes held.
    virtual unsigned int size() = 0;
    // Offers received bytes; the count consumed. Bytes not consumed stay
    // with the caller and are offered again, in front of the next ones.
    // finished becomes true once a chunked body's last chunk is consumed.
    virtual unsigned int append(const char* data, unsigned int len, bool& finished) = 0;
    // The next piece to send; empty when there is none.
    virtual Public::Base::SharedBuffer pop() = 0;
    virtual unsigned int read(unsigned int pos, char* buf, unsigned int len) = 0;
    // The whole body; empty when it cannot be read whole.
    virtual Public::Base::SharedBuffer read() = 0;

    // True once the body lost bytes (its store refused them, or its chunked
    // coding is malformed): the exchange cannot complete and must end.
    virtual bool broken() { return false; }
};

}  // namespace Network
}  // namespace Public

#endif
