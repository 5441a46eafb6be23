#ifndef __QKBASE_HTTP_HTTPBODYLENGTH_H__
#define __QKBASE_HTTP_HTTPBODYLENGTH_H__

// Private: where the body of a head ends.

#include "Base/Defs.h"
#include "Socket/HTTPHeader.h"

#include <cstdint>

namespace Public {
namespace Network {

// Exported for the tests and fuzz targets that read framing as the engine does.
struct BASE_API HTTPBodyLength {
    static const uint64_t Unknown = ~uint64_t(0);

    // The head settles the end itself (a length, chunked coding, an upgrade).
    bool framed = false;
    uint64_t length = Unknown;
    // A "Content-Length" that is not digits only, several that differ, or one
    // beside chunked coding; for a request also a "Transfer-Encoding" that
    // does not frame it as chunked alone or an upgrade request with a body,
    // for a response one with a coding under the chunked one.
    bool broken = false;
    // The answer to a broken request: 400, or 501 for a transfer coding
    // that is not decoded here.
    int refusal = 0;
    // The head switches the connection to another protocol: what follows
    // it is that protocol's stream.
    bool upgrade = false;

    // The fields that frame a body, found in one walk over the head's fields
    // (each null when absent; they stay valid while the field is not removed).
    struct Framing {
        const HeaderInfo* connection = nullptr;
        const HeaderInfo* transferEncoding = nullptr;
        const HeaderInfo* contentLength = nullptr;
        // The head switches protocols: an HTTP/1.1 request whose
        // "Connection" lists the option "upgrade" and whose "Upgrade" lists
        // "websocket" (any case), or a 101 answer. Any other offer of an
        // upgrade, in a request or an answer, is framed as usual.
        bool upgrade = false;
        // The "Transfer-Encoding" values read as one list: its elements,
        // and whether the last one is "chunked" (any case).
        uint32_t codings = 0;
        bool chunkedLast = false;
        // The list is "chunked" alone.
        bool chunked = false;
    };
    // request: the head is a request (else an answer).
    static Framing framingOf(const HTTPHeader& head, bool request);

    // A received head. requestSide: the head is a request (server side);
    // answersHead: the head answers a HEAD request.
    static HTTPBodyLength ofReceived(const HTTPHeader* head, bool requestSide, bool answersHead);
    // A head to send from the given side.
    static HTTPBodyLength ofSent(const HTTPHeader* head, bool serverSide, bool answersHead);
    // The same with the head's framing fields already found.
    static HTTPBodyLength ofSent(const HTTPHeader* head, const Framing& framing, bool serverSide, bool answersHead);

    // A request that asks to switch to WebSocket.
    static bool isUpgrade(const HTTPHeader& head);
    static bool isChunked(const HTTPHeader& head);
};

}  // namespace Network
}  // namespace Public

#endif
