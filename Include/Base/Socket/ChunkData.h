#ifndef __QKBASE_SOCKET_CHUNKDATA_H__
#define __QKBASE_SOCKET_CHUNKDATA_H__

#include "Base/Defs.h"
#include "Base/Function.h"

namespace Public {
namespace Network {

// HTTP/1.1 chunked transfer coding, both ways.
//
// Encoder (made with a write callback): write() sends a size line, the data
// and a line break through the callback; write(nullptr, 0) ends the body.
//
// Decoder (made without one): append() takes raw body bytes and hands the
// chunk data to the read callback. It keeps no input of its own: bytes it
// did not consume stay with the caller, who offers them again in front of
// the next ones. Data may be split anywhere; a size line or a trailer line
// is consumed only whole. A size line is 1 to 8 hexadecimal digits, below
// MaxChunkSize, optionally followed by ";" extensions; the data must be
// followed by CR LF; trailer fields after the last chunk are skipped up to
// the empty line. Size and trailer lines end in CR LF and hold no other
// control byte than a tab. Anything else breaks the stream: broken() turns
// true and nothing more is consumed.
class BASE_API ChunkData {
public:
    typedef Public::Base::Function<unsigned int(const char*, unsigned int)> Callback;

    static const unsigned int MaxChunkSize = 0x7ffffffd;
    // Longest size line or trailer line, and all trailer lines together.
    static const unsigned int MaxLineBytes = 8 * 1024;
    static const unsigned int MaxTrailerBytes = 64 * 1024;

    ChunkData();
    explicit ChunkData(const Callback& writeCallback);
    virtual ~ChunkData();

    ChunkData(const ChunkData&) = delete;
    ChunkData& operator=(const ChunkData&) = delete;

    void setReadCallback(const Callback& readCallback);

    // Returns the bytes consumed; finished turns true in the call that
    // consumes the end of the body.
    unsigned int append(const char* data, unsigned int len, bool& finished);

    void write(const char* data, unsigned int len);

    // The input broke the coding.
    bool broken() const;
    // The end of the body has been consumed.
    bool finished() const;

private:
    struct ChunkDataInternal;
    ChunkDataInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
