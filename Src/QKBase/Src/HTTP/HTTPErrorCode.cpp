/*
 * Turns an HTTP status code into its reason text by scanning a fixed table.
 */
#include "Socket/HTTPErrorCode.h"

namespace Public {
namespace Network {

std::string HTTPErrorCode::getErrorMsg(int code)
{
    // Static, so the table is shared by all calls rather than rebuilt on the stack for each.
    static const struct {
        int code;
        const char* text;
    } msginfo[] = {
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information (for DNS)"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Moved Temporarily"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Redirect Keep Verb"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Bad Request"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timed-Out"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request, URI Too Large"},
        {415, "Unsupported Media Type"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Server Unavailable"},
        {504, "Gateway Timed-Out"},
        {505, "HTTP Version not supported"},
        // The answer to a head past the parser's bounds.
        {431, "Request Header Fields Too Large"},
    };
    // The scan stops at the first match and does not rely on numeric order, which is why 431 can
    // stand after 505. Codes must stay unique: a second row for the same code would never be
    // reached.
    for (const auto& row : msginfo) {
        if (row.code == code) return row.text;
    }
    // A code without a row, such as 306 or 418, gives an empty string, so a caller that needs some
    // text must supply its own.
    return std::string();
}

}  // namespace Network
}  // namespace Public
