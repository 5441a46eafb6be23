#ifndef __QKBASE_SOCKET_HTTPPARSER_H__
#define __QKBASE_SOCKET_HTTPPARSER_H__

#include "Base/Defs.h"
#include "Base/SharedBufferArray.h"
#include "Socket/HTTPHeader.h"
#include "Socket/IHTTPParserBuffer.h"

#include <cstdint>
#include <memory>

namespace Public {
namespace Network {

// Reads the head of an HTTP request (isRequest true) or response out of
// received bytes, line by line, across as many calls as the bytes need.
// `used` tells how many bytes of this call's input went into the head: the
// caller drops them before the next call and never passes them again; after
// a returned head the bytes that follow are the body's.
//
// A head is bounded: a line holds at most MaxLineBytes, a head at most
// MaxHeadBytes and MaxFields header lines. Past a bound the parser stops
// taking bytes and limitStatus() names the answer a server gives: 414 for a
// request line, 431 for the header fields. A request head that peers could
// split into lines or fields differently (a CR not ending its line, a
// folded line or a blank before the first field, an empty field name, a
// blank or control byte in one, a NUL in a value) stops it the same way
// with 400. In a response head a folded line continues the field before it
// (joined with one space) and one after the status line is dropped. Up to
// MaxEmptyLinesBefore empty lines before a request line are skipped (taken
// as used); one more ends a head without a start line. An empty call starts
// afresh.
class BASE_API HTTPParser {
public:
    static const uint32_t MaxLineBytes = 8 * 1024;
    static const uint32_t MaxHeadBytes = 64 * 1024;
    static const uint32_t MaxFields = 100;
    static const uint32_t MaxEmptyLinesBefore = 8;

    explicit HTTPParser(bool isRequest);
    virtual ~HTTPParser();

    HTTPParser(const HTTPParser&) = delete;
    HTTPParser& operator=(const HTTPParser&) = delete;

    std::shared_ptr<HTTPHeader> parse(const char* data, uint32_t len, uint32_t& used);
    std::shared_ptr<HTTPHeader> parse(const Public::Base::SharedBufferArray& buffer, uint32_t& used);
    // Bytes held in pieces by the caller, read through the buffer's view.
    std::shared_ptr<HTTPHeader> parse(const IHTTPParserBuffer& buffer, uint32_t& used);

    // The start line of the head under way has been read.
    bool isFindFirstLine() const;

    // 0 while the head is sound and within its bounds, else 400, 414 or 431.
    int limitStatus() const;

private:
    struct ParserInternal;
    ParserInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
