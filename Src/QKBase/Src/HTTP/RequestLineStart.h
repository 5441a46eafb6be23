#ifndef __QKBASE_HTTP_REQUESTLINESTART_H__
#define __QKBASE_HTTP_REQUESTLINESTART_H__

// Private: how far the first bytes of a connection go as an HTTP/1.x
// request line.

#include "HTTP/StartLineText.h"
#include "Socket/HTTPParser.h"

#include <cstddef>
#include <cstdint>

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

// Bytes of the empty lines (CR LF or LF) ahead of a request line that the
// server's parser skips. partial: the bytes end inside such a line.
inline size_t emptyLinesAhead(const char* data, size_t length, bool& partial)
{
    size_t at = 0;
    partial = false;
    for (uint32_t lines = 0; lines < HTTPParser::MaxEmptyLinesBefore; ++lines) {
        const size_t feed = at < length && data[at] == '\r' ? at + 1 : at;
        if (feed == length) {
            partial = feed > at;
            break;
        }
        if (data[feed] != '\n') break;
        at = feed + 1;
    }
    return at;
}

// Read byte by byte up to the first that does not fit: a TLS record or a
// binary protocol stops at its first byte. Empty lines ahead of the request
// line are not passed here.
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
