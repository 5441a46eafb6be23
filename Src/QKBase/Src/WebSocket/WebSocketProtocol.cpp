#include "Socket/WebSocketProtocol.h"

#include "Base/Base64.h"
#include "Base/Sha1.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace Public {
namespace Network {

using Public::Base::SharedBuffer;

namespace {

const unsigned char kFinBit = 0x80;
const unsigned char kReservedBits = 0x70;
const unsigned char kOpcodeBits = 0x0F;
const unsigned char kMaskBit = 0x80;
const unsigned char kLengthBits = 0x7F;
const unsigned char kLength16 = 126;
const unsigned char kLength64 = 127;
const char* const kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isControlOpcode(unsigned char opcode) { return opcode == 8 || opcode == 9 || opcode == 10; }

// Header bytes needed, as far as the bytes at hand tell.
size_t headerBytesNeeded(const std::string& header)
{
    if (header.size() < 2) return 2;
    size_t need = 2;
    unsigned char code = (unsigned char)header[1] & kLengthBits;
    if (code == kLength16) need += 2;
    if (code == kLength64) need += 8;
    if ((unsigned char)header[1] & kMaskBit) need += 4;
    return need;
}

// True once the header's 64-bit length is whole and over the frame limit.
bool lengthRefused(const std::string& header)
{
    if (header.size() < 10 || ((unsigned char)header[1] & kLengthBits) != kLength64) return false;
    uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | (unsigned char)header[2 + i];
    return length > WebSocketProtocol::MaxFramePayload;
}

}  // namespace

struct WebSocketProtocol::WebSocketProtocolInternal {
    bool mask = false;
    uint16_t failedCloseCode = 0;

    // Header bytes received and not yet decoded.
    std::string headerBytes;
    // The frame whose payload is arriving.
    std::shared_ptr<FrameInfo> current;
    uint64_t currentReceived = 0;

    // The message being assembled from fragments.
    bool collecting = false;
    WebSocketDataType collectedType = WebSocketDataType_Text;
    std::string collectedPayload;
    // Payload plus each fragment's header: what the message cap counts.
    uint64_t collectedWireBytes = 0;

    void fail(uint16_t code)
    {
        failedCloseCode = code;
        headerBytes.clear();
        current.reset();
        collectedPayload.clear();
        collectedPayload.shrink_to_fit();
    }

    void completeFrame(std::list<Message>& out)
    {
        std::shared_ptr<FrameInfo> frame = current;
        current.reset();
        currentReceived = 0;

        if (frame->mask && frame->payload.size() > 0)
            applyMask(frame->payload.buf(), frame->payload.size(), frame->maskingKey, 0);

        if (isControlOpcode(frame->opcode)) {
            out.push_back(Message(webCharToDataType((char)frame->opcode), frame->payload));
            return;
        }
        if (!collecting && frame->fin) {
            out.push_back(Message(webCharToDataType((char)frame->opcode), frame->payload));
            return;
        }
        if (!collecting) {
            collecting = true;
            collectedType = webCharToDataType((char)frame->opcode);
        }
        collectedPayload.append(frame->payload.buf() ? frame->payload.buf() : "", frame->payload.size());
        collectedWireBytes += frame->headerLength + frame->payloadLength;
        if (!frame->fin) return;

        out.push_back(Message(collectedType, SharedBuffer(collectedPayload.data(), collectedPayload.size())));
        collecting = false;
        collectedPayload.clear();
        if (collectedPayload.capacity() > 1024 * 1024) collectedPayload.shrink_to_fit();
        collectedWireBytes = 0;
    }
};

WebSocketProtocol::WebSocketProtocol(bool mask) : internal(new WebSocketProtocolInternal)
{
    internal->mask = mask;
}

WebSocketProtocol::~WebSocketProtocol() { delete internal; }

SharedBuffer WebSocketProtocol::buildProtocol(WebSocketDataType type, const SharedBuffer& data)
{
    uint64_t length = data.size();
    unsigned char header[14];
    size_t headerLength = 2;
    header[0] = kFinBit | ((unsigned char)webDataTypeToChar(type) & kOpcodeBits);
    if (length <= 125) {
        header[1] = (unsigned char)length;
    } else if (length <= 0xFFFF) {
        header[1] = kLength16;
        header[2] = (unsigned char)(length >> 8);
        header[3] = (unsigned char)length;
        headerLength = 4;
    } else {
        header[1] = kLength64;
        for (int i = 0; i < 8; ++i) header[2 + i] = (unsigned char)(length >> (56 - 8 * i));
        headerLength = 10;
    }
    unsigned char key[4] = {0, 0, 0, 0};
    if (internal->mask) {
        // A predictable key would let a page steer the bytes a proxy sees.
        if (RAND_bytes(key, sizeof(key)) != 1) return SharedBuffer();
        header[1] |= kMaskBit;
        memcpy(header + headerLength, key, sizeof(key));
        headerLength += sizeof(key);
    }

    SharedBuffer frame;
    char* at = frame.__reserve((unsigned long)(headerLength + length), __FUNCTION__, __LINE__);
    if (at == NULL) return SharedBuffer();
    memcpy(at, header, headerLength);
    if (length > 0) {
        memcpy(at + headerLength, data.buf(), length);
        if (internal->mask) applyMask(at + headerLength, length, key, 0);
    }
    frame.__resize((unsigned long)(headerLength + length), __FUNCTION__, __LINE__);
    return frame;
}

std::list<WebSocketProtocol::Message> WebSocketProtocol::parseProtocol(const char* data, int len)
{
    std::list<Message> out;
    if (internal->failedCloseCode != 0) return out;
    size_t total = (data != NULL && len > 0) ? (size_t)len : 0;
    size_t pos = 0;

    while (true) {
        if (!internal->current) {
            if (pos >= total && internal->headerBytes.empty()) break;
            std::string& header = internal->headerBytes;
            for (size_t need = headerBytesNeeded(header); header.size() < need; need = headerBytesNeeded(header)) {
                if (pos >= total) return out;
                size_t take = std::min(need - header.size(), total - pos);
                header.append(data + pos, take);
                pos += take;
                if (header.size() >= 2 && ((unsigned char)header[0] & kReservedBits)) break;
                if (lengthRefused(header)) break;
            }
            std::shared_ptr<FrameInfo> frame = std::make_shared<FrameInfo>();
            if (!parseWebSocketHeard(frame)) return out;

            if (!isControlOpcode(frame->opcode) &&
                internal->collectedWireBytes + frame->headerLength + frame->payloadLength > MaxMessageBytes) {
                internal->fail(CloseMessageTooBig);
                return out;
            }
            if (frame->payloadLength > 0 &&
                frame->payload.__reserve((unsigned long)frame->payloadLength, __FUNCTION__, __LINE__) == NULL) {
                internal->fail(CloseMessageTooBig);
                return out;
            }
            internal->current = frame;
            internal->currentReceived = 0;
        }

        FrameInfo& frame = *internal->current;
        uint64_t take = std::min<uint64_t>(frame.payloadLength - internal->currentReceived, total - pos);
        if (take > 0) {
            memcpy(frame.payload.buf() + internal->currentReceived, data + pos, take);
            internal->currentReceived += take;
            frame.payload.__resize((unsigned long)internal->currentReceived, __FUNCTION__, __LINE__);
            pos += take;
        }
        if (internal->currentReceived < frame.payloadLength) break;
        internal->completeFrame(out);
    }
    return out;
}

uint16_t WebSocketProtocol::failedCloseCode() const { return internal->failedCloseCode; }

bool WebSocketProtocol::parseWebSocketHeard(std::shared_ptr<FrameInfo>& frame)
{
    const std::string& header = internal->headerBytes;
    if (internal->failedCloseCode != 0 || header.size() < 2) return false;
    if (!frame) frame = std::make_shared<FrameInfo>();
    if (!parseAndCheckHeader(header.data(), frame)) {
        internal->fail(CloseProtocolError);
        return false;
    }
    size_t need = headerBytesNeeded(header);
    size_t keyAt = frame->mask ? need - 4 : need;
    // The length is judged before the masking key has arrived.
    if (header.size() < keyAt) return false;

    const unsigned char* bytes = (const unsigned char*)header.data();
    if (frame->payloadLength == kLength16) {
        frame->payloadLength = ((uint64_t)bytes[2] << 8) | bytes[3];
    } else if (frame->payloadLength == kLength64) {
        uint64_t length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[2 + i];
        frame->payloadLength = length;
    }
    if (frame->payloadLength > MaxFramePayload) {
        internal->fail(CloseMessageTooBig);
        return false;
    }
    if (header.size() < need) return false;
    if (frame->mask) memcpy(frame->maskingKey, bytes + keyAt, 4);
    frame->headerLength = (unsigned int)need;
    internal->headerBytes.clear();
    return true;
}

bool WebSocketProtocol::parseAndCheckHeader(const char* data, std::shared_ptr<FrameInfo>& frame)
{
    if (!frame) frame = std::make_shared<FrameInfo>();
    unsigned char first = (unsigned char)data[0];
    unsigned char second = (unsigned char)data[1];
    frame->fin = (first & kFinBit) != 0;
    frame->rsv1 = (first & 0x40) != 0;
    frame->rsv2 = (first & 0x20) != 0;
    frame->rsv3 = (first & 0x10) != 0;
    frame->opcode = first & kOpcodeBits;
    frame->mask = (second & kMaskBit) != 0;
    frame->payloadLength = second & kLengthBits;
    return !(frame->rsv1 || frame->rsv2 || frame->rsv3);
}

char WebSocketProtocol::webDataTypeToChar(WebSocketDataType type)
{
    switch (type) {
        case WebSocketDataType_Text: return 1;
        case WebSocketDataType_Binary: return 2;
        case WebSocketDataType_Ping: return 9;
        case WebSocketDataType_Pong: return 10;
        case WebSocketDataType_Close: return 8;
    }
    return 0;
}

WebSocketDataType WebSocketProtocol::webCharToDataType(char opcode)
{
    switch (opcode) {
        case 2: return WebSocketDataType_Binary;
        case 9: return WebSocketDataType_Ping;
        case 10: return WebSocketDataType_Pong;
        case 8: return WebSocketDataType_Close;
        default: return WebSocketDataType_Text;
    }
}

SharedBuffer WebSocketProtocol::closePayload(uint16_t code)
{
    char bytes[2] = {(char)(code >> 8), (char)(code & 0xFF)};
    return SharedBuffer(bytes, sizeof(bytes));
}

std::string WebSocketProtocol::acceptKeyFor(const std::string& secWebSocketKey)
{
    std::string keyed = secWebSocketKey + kAcceptGuid;
    return Public::Base::Base64::encode(Public::Base::Sha1::hashMem(keyed.data(), keyed.size(), Public::Base::SHA_REPORT_RAW));
}

void WebSocketProtocol::applyMask(char* data, size_t len, const unsigned char key[4], uint64_t offset)
{
    unsigned char rotated[8];
    for (int i = 0; i < 8; ++i) rotated[i] = key[(offset + i) % 4];
    uint64_t word;
    memcpy(&word, rotated, sizeof(word));

    size_t i = 0;
    // Eight bytes at a time: the key repeats every four, so one word fits any
    // position that is a multiple of eight away.
    for (; i + 8 <= len; i += 8) {
        uint64_t chunk;
        memcpy(&chunk, data + i, sizeof(chunk));
        chunk ^= word;
        memcpy(data + i, &chunk, sizeof(chunk));
    }
    for (; i < len; ++i) data[i] ^= (char)rotated[i % 8];
}

}  // namespace Network
}  // namespace Public
