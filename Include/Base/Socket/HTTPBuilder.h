#ifndef __QKBASE_SOCKET_HTTPBUILDER_H__
#define __QKBASE_SOCKET_HTTPBUILDER_H__

#include "Base/Defs.h"
#include "Socket/HTTPHeader.h"

#include <string>

namespace Public {
namespace Network {

// Writes an HTTPHeader as head text: the start line, one line per field
// (its first non-empty value only), and the blank line.
//
// build() resolves two fields of the head: an empty protocol becomes the
// URL's scheme (or "HTTP"), and the version becomes "1.1" for the HTTP
// family ("http", "https", "ws", "wss") and "1.0" for "rtsp".
//
// Trailing "/" characters are cut from a request target ("/dir/" is sent as
// "/dir"); route patterns rely on that.
//
// Text that would split the head never reaches the wire: a field whose name
// or value holds CR, LF or NUL is left out (WARN), controls and blanks in
// the target are percent-encoded, CR, LF and NUL are left out of the status
// text, and a request method that is not a token gives an empty result
// (WARN), which callers must not send.
class BASE_API HTTPBuilder {
public:
    static std::string build(bool isRequest, HTTPHeader& head);
    // Appends the head text to text (whose room a caller may keep from head
    // to head); false, with text as it was, where build() gives "".
    static bool build(bool isRequest, HTTPHeader& head, std::string& text);

    // The request target build() writes for head (what a Digest answer
    // must name as its uri).
    static std::string requestTarget(const HTTPHeader& head);
};

}  // namespace Network
}  // namespace Public

#endif
