#ifndef __QKBASE_SOCKET_WRITECONTENT_H__
#define __QKBASE_SOCKET_WRITECONTENT_H__

#include "Base/SharedBuffer.h"
#include "Socket/HTTPCacheType.h"
#include "Socket/IContent.h"
#include "Socket/WriteContenNotify.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

struct HTTPHeader;
class ExchangeArena;

// The body of a message to send: plain bytes, a file to serve, chunks, or a
// multipart form. Kept in memory, or in a generated cache file for
// HTTPCacheType_File. Fields it needs go into the message's head
// (Transfer-Encoding, Content-Type, ETag, Last-Modified).
class BASE_API WriteContent : public IContent {
public:
    // notify is not owned and may be null; header may be null.
    WriteContent(const std::shared_ptr<HTTPHeader>& header, WriteContenNotify* notify, HTTPCacheType type);
    // As above, with the record in arena's block (the embedded server's).
    WriteContent(ExchangeArena& arena, const std::shared_ptr<HTTPHeader>& header, WriteContenNotify* notify,
                 HTTPCacheType type);
    virtual ~WriteContent();

    virtual unsigned int size();
    // Takes nothing: a body to send receives no bytes.
    virtual unsigned int append(const char* data, unsigned int len, bool& finished);
    virtual Public::Base::SharedBuffer pop();
    virtual unsigned int read(unsigned int pos, char* buf, unsigned int len);
    virtual Public::Base::SharedBuffer read();
    virtual bool broken();

    // Appends the bytes, then WriteNotify. A store that refuses them (an
    // ERROR line; the body is then broken) stops it without WriteNotify.
    // Returns 0.
    unsigned int write(const char* data, unsigned int len);
    unsigned int write(const Public::Base::SharedBuffer& buffer);

    // The body becomes the file at path, with its Content-Type, ETag and
    // Last-Modified; deleteWhenDone removes the file with the body. False,
    // with an ERROR line and the body kept as it was, when the file cannot
    // be opened or holds 4 GiB or more.
    bool writeFromFile(const std::string& path, bool deleteWhenDone);

    // One chunk (the first sets "Transfer-Encoding: chunked"); a chunk of
    // 0 bytes is the last one. Stored plain when the notify target says
    // the reader takes no chunked coding (ChunksGoPlain).
    void writeChunk(const char* data, unsigned int len);
    // The last chunk, then WriteFinishNotify.
    void writeChunkEnd();

    // A whole "multipart/form-data" form with one file part holding data.
    void writeFormData(const Public::Base::SharedBuffer& data);
    // One part; last closes the form. Quotes, CR and LF in name and
    // fileName are percent-encoded. The form's boundary is a fixed one
    // unless the first part's data holds it (then a random one). A part is
    // refused, with an ERROR line, when its content type holds a control
    // byte or a later part's data holds the boundary: the body is then
    // broken (an HTTP client will not send it), and a refused last part
    // still closes the form. Returns the bytes written, 0 for a refused
    // part or when the store refused them.
    unsigned int writeFormData(const std::string& name, const std::string& fileName, const std::string& contentType,
                               const std::string& data, bool last);
    // A whole form with one file part holding the file at path; nothing
    // when the file is missing or empty.
    unsigned int writeFormDataFile(const std::string& path);

    static std::string getFileMediaType(const std::string& fileName);

private:
    WriteContent(const WriteContent&) = delete;
    WriteContent& operator=(const WriteContent&) = delete;

    struct WriteContentInternal;

    WriteContentInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
