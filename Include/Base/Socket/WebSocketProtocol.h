#ifndef __QKBASE_SOCKET_WEBSOCKETPROTOCOL_H__
#define __QKBASE_SOCKET_WEBSOCKETPROTOCOL_H__

#include "Base/Defs.h"
#include "Base/SharedBuffer.h"
#include "Socket/WebSocketDataType.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

namespace Public {
namespace Network {

// RFC 6455 framing of one connection end: buildProtocol turns a message into
// one frame (FIN set; masked with a fresh random key per frame when made
// with mask true, as a client must), parseProtocol turns received bytes into
// whole messages. Parsing accepts masked and unmasked frames on both ends.
//
// Control frames (close, ping, pong) come out at once, also between the
// fragments of a message. Fragments are joined under the type of the first
// one; a continuation with nothing collected, and an unassigned opcode,
// read as text. Text is delivered byte for byte, without a UTF-8 check.
//
// The stream is refused, and every later byte ignored, when a frame has a
// reserved bit set (failedCloseCode() 1002), a single frame's payload is
// MaxFramePayload + 1 bytes or more, or a message would grow past
// MaxMessageBytes, each fragment's header counted so that empty fragments
// cannot grow it without bound (1009). There is no resynchronisation: a
// header searched for inside a payload could let a peer smuggle frames.
// The owner then sends a close frame with that code and ends the connection.
//
// buildProtocol may run on any thread while one thread parses.
class BASE_API WebSocketProtocol {
public:
    static const uint64_t MaxFramePayload = 10485759;
    static const uint64_t MaxMessageBytes = 64ull * 1024 * 1024;
    static const uint16_t CloseNormal = 1000;
    static const uint16_t CloseProtocolError = 1002;
    static const uint16_t CloseMessageTooBig = 1009;

    // The header of the frame being received.
    struct FrameInfo {
        bool fin = false;
        bool rsv1 = false;
        bool rsv2 = false;
        bool rsv3 = false;
        uint64_t payloadLength = 0;
        bool mask = false;
        unsigned char maskingKey[4] = {0, 0, 0, 0};
        Public::Base::SharedBuffer payload;
        unsigned char opcode = 0;
        // Bytes of the header on the wire, masking key included.
        unsigned int headerLength = 0;
    };

    typedef std::pair<WebSocketDataType, Public::Base::SharedBuffer> Message;

    explicit WebSocketProtocol(bool mask);
    virtual ~WebSocketProtocol();

    WebSocketProtocol(const WebSocketProtocol&) = delete;
    WebSocketProtocol& operator=(const WebSocketProtocol&) = delete;

    // One complete frame; empty only when no random masking key could be had.
    Public::Base::SharedBuffer buildProtocol(WebSocketDataType type, const Public::Base::SharedBuffer& data);

    // The messages completed by these bytes, in arrival order. Partial
    // frames wait for the next call; nothing once the stream is refused.
    std::list<Message> parseProtocol(const char* data, int len);

    // 0 while the stream is sound; else the close code to end it with.
    uint16_t failedCloseCode() const;

    // Decodes the header waiting at the front of the buffered bytes into
    // frame and consumes it; false when it is not whole yet (nothing
    // consumed) or refused (failedCloseCode() tells).
    bool parseWebSocketHeard(std::shared_ptr<FrameInfo>& frame);
    // Decodes the first two header bytes; false when a reserved bit is set.
    static bool parseAndCheckHeader(const char* data, std::shared_ptr<FrameInfo>& frame);

    static char webDataTypeToChar(WebSocketDataType type);
    static WebSocketDataType webCharToDataType(char opcode);

    // Payload of a close frame: the code, big-endian, with no reason.
    static Public::Base::SharedBuffer closePayload(uint16_t code);
    // The "Sec-WebSocket-Accept" value answering a "Sec-WebSocket-Key".
    static std::string acceptKeyFor(const std::string& secWebSocketKey);
    // XORs len bytes with the masking key, the first byte being payload
    // byte number offset.
    static void applyMask(char* data, size_t len, const unsigned char key[4], uint64_t offset);

private:
    struct WebSocketProtocolInternal;
    WebSocketProtocolInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
