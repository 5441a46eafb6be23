#ifndef __QKBASE_SOCKET_READCONTENT_H__
#define __QKBASE_SOCKET_READCONTENT_H__

#include "Base/Function.h"
#include "Socket/HTTPCacheType.h"
#include "Socket/IContent.h"
#include "Socket/WriteContenNotify.h"

#include <memory>
#include <string>

namespace Public {
namespace Network {

struct HTTPHeader;
class ExchangeArena;

// The body of a received message. It keeps its bytes in a save file (when
// one is named, kept after the body), a generated cache file (removed with
// the body), memory, or nowhere. A head saying "Transfer-Encoding: chunked"
// gives it a decoder: the chunk data goes to the data callback when one is
// set, else to the store (or nowhere), and append reports the last chunk.
class BASE_API ReadContent : public IContent {
public:
    // notify is not owned and may be null. A non-empty saveFile wins over
    // type.
    ReadContent(const std::shared_ptr<HTTPHeader>& header, WriteContenNotify* notify, HTTPCacheType type,
                const std::string& saveFile = std::string());
    // The embedded server's: the record in arena's block, kept in memory
    // or nowhere as type says; chunked: the head frames the body in chunks.
    ReadContent(ExchangeArena& arena, bool chunked, HTTPCacheType type);
    virtual ~ReadContent();

    virtual unsigned int size();
    // Plain body: the bytes the store took (all of them without a store); a
    // store that takes nothing makes the body broken.
    virtual unsigned int append(const char* data, unsigned int len, bool& finished);
    virtual Public::Base::SharedBuffer pop();
    virtual unsigned int read(unsigned int pos, char* buf, unsigned int len);
    virtual Public::Base::SharedBuffer read();
    virtual bool broken();

    // The save file or generated cache file; "" for memory or no store.
    std::string cacheFileName() const;
    // Chunked body only: decoded bytes go to callback instead of the store;
    // then ReadReady. A plain body's bytes reach the owner through the
    // engine instead.
    void setDataCallback(const Public::Base::Function<void(const char*, unsigned int)>& callback);
    // As above; alsoStore: the decoded bytes go to the store as well (a
    // save file written while the owner watches the bytes).
    void setDataCallback(const Public::Base::Function<void(const char*, unsigned int)>& callback, bool alsoStore);
    // Copies the store into path (created or emptied); false when path
    // cannot be opened or written.
    bool readToFile(const std::string& path) const;

private:
    ReadContent(const ReadContent&) = delete;
    ReadContent& operator=(const ReadContent&) = delete;

    struct ReadContentInternal;
    ReadContentInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
