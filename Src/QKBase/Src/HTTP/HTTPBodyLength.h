#ifndef __QKBASE_HTTP_HTTPBODYLENGTH_H__
#define __QKBASE_HTTP_HTTPBODYLENGTH_H__

// Private: where the body of a head ends.

#include "Socket/HTTPHeader.h"

#include <cstdint>

namespace Public {
namespace Network {

struct HTTPBodyLength {
    static const uint64_t Unknown = ~uint64_t(0);

    // The head settles the end itself (a length, chunked coding, an upgrade).
    bool framed = false;
    uint64_t length = Unknown;
    // A "Content-Length" that is not digits only, several that differ, or one
    // beside chunked coding.
    bool broken = false;

    // A received head. requestSide: the head is a request (server side);
    // answersHead: the head answers a HEAD request.
    static HTTPBodyLength ofReceived(const HTTPHeader* head, bool requestSide, bool answersHead);
    // A head to send from the given side.
    static HTTPBodyLength ofSent(const HTTPHeader* head, bool serverSide, bool answersHead);

    static bool isUpgrade(const HTTPHeader& head);
    static bool isChunked(const HTTPHeader& head);
};

}  // namespace Network
}  // namespace Public

#endif
