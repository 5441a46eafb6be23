#ifndef __QKBASE_SOCKET_WRITECONTENNOTIFY_H__
#define __QKBASE_SOCKET_WRITECONTENNOTIFY_H__

#include "Base/Defs.h"

namespace Public {
namespace Network {

// What a body tells its owner. Called on the thread that wrote (WriteNotify,
// WriteFinishNotify) or that made the body or set its data callback
// (ReadReady).
class BASE_API WriteContenNotify {
public:
    virtual ~WriteContenNotify() {}

    // A body to send was given bytes.
    virtual void WriteNotify() = 0;
    // A chunked body to send is complete.
    virtual void WriteFinishNotify() = 0;
    // A chunked received body can deliver decoded bytes.
    virtual void ReadReady() = 0;
    // The first bytes of a body kept in memory, offered before they are
    // stored: true when the owner sent them itself, as the whole body
    // (they are then not stored, and no WriteNotify follows). Last,
    // after the interface's first slots; by default not taken.
    virtual bool WriteWholeNotify(const char* data, unsigned int len)
    {
        (void)data;
        (void)len;
        return false;
    }
    // Asked at the first chunk of a body to send: true when its reader
    // takes no chunked coding (the answer to an HTTP/1.0 request), so the
    // chunks are stored plain and the connection's end ends the body. By
    // default they are framed.
    virtual bool ChunksGoPlain() { return false; }
};

}  // namespace Network
}  // namespace Public

#endif
