#ifndef __QKBASE_SOCKET_VIRTUALRECVBUFFER_H__
#define __QKBASE_SOCKET_VIRTUALRECVBUFFER_H__

#include "Base/Defs.h"

namespace Public {
namespace Network {

// A pending receive of a virtual socket as its transport sees it: fed with
// inputData zero or more times, then completed once with setRecvResult.
class BASE_API VirtualRecvBuffer {
public:
    virtual ~VirtualRecvBuffer() {}
    // Copies at most the room left; returns the bytes taken.
    virtual int inputData(const char*, int) { return 0; }
    virtual void setRecvResult() {}
};

}  // namespace Network
}  // namespace Public

#endif
