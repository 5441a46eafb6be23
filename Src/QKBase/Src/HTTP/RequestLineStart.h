#ifndef __QKBASE_HTTP_REQUESTLINESTART_H__
#define __QKBASE_HTTP_REQUESTLINESTART_H__

// Private: how far the first bytes of a connection go as an HTTP/1.x
// request line.

#include "HTTP/StartLineText.h"

#include <cstddef>

namespace Public {
namespace Network {

enum class RequestLineStart {
    // Method token, a space, a target, a space, "HTTP/1.0" or "HTTP/1.1"
    // and the line end (CR LF or LF).
    Whole,
    // All bytes so far fit the start of such a line.
    Partial,
    // Not such a line, whatever follows.
    Other,
};

// Read byte by byte up to the first that does not fit: a TLS record or a
// binary protocol stops at its first byte.
inline RequestLineStart readRequestLineStart(const char* data, size_t length)
{
    size_t at = 0;
    while (at < length && isTokenByte((unsigned char)data[at])) ++at;
    if (at == length) return RequestLineStart::Partial;
    if (at == 0 || data[at] != ' ') return RequestLineStart::Other;
    const size_t target = ++at;
    while (at < length && !isControlOrBlank((unsigned char)data[at])) ++at;
    if (at == length) return RequestLineStart::Partial;
    if (at == target || data[at] != ' ') return RequestLineStart::Other;
    ++at;
    // The protocol name in capitals only (RFC 9112 2.3).
    static const char version[] = "HTTP/1.";
    for (size_t i = 0; i + 1 < sizeof(version); ++i, ++at) {
        if (at == length) return RequestLineStart::Partial;
        if (data[at] != version[i]) return RequestLineStart::Other;
    }
    if (at == length) return RequestLineStart::Partial;
    if (data[at] != '0' && data[at] != '1') return RequestLineStart::Other;
    if (++at == length) return RequestLineStart::Partial;
    if (data[at] == '\r' && ++at == length) return RequestLineStart::Partial;
    return data[at] == '\n' ? RequestLineStart::Whole : RequestLineStart::Other;
}

}  // namespace Network
}  // namespace Public

#endif
