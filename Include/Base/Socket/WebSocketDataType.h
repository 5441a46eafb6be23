#ifndef __QKBASE_SOCKET_WEBSOCKETDATATYPE_H__
#define __QKBASE_SOCKET_WEBSOCKETDATATYPE_H__

namespace Public {
namespace Network {

// The kind of a WebSocket message; WebSocketProtocol maps it to its opcode.
enum WebSocketDataType : int {
    WebSocketDataType_Text = 0,    // opcode 1
    WebSocketDataType_Binary = 1,  // opcode 2
    WebSocketDataType_Ping = 2,    // opcode 9
    WebSocketDataType_Pong = 3,    // opcode 10
    WebSocketDataType_Close = 4,   // opcode 8
};

}  // namespace Network
}  // namespace Public

#endif
