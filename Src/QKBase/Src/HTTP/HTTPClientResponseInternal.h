#ifndef __QKBASE_HTTP_HTTPCLIENTRESPONSEINTERNAL_H__
#define __QKBASE_HTTP_HTTPCLIENTRESPONSEINTERNAL_H__

// Private: the record of HTTPClientResponse, the notify target of its own
// body.

#include "Base/SafeSharedPtr.h"
#include "Socket/Communication.h"
#include "Socket/HTTPClientResponse.h"
#include "Socket/WriteContenNotify.h"

namespace Public {
namespace Network {

struct HTTPClientResponse::ClientResponseInternal : public WriteContenNotify {
    ~ClientResponseInternal() override {}

    void WriteNotify() override;
    void WriteFinishNotify() override;
    void ReadReady() override {}
    virtual void setWriteFileName(const std::string&) {}

    // A new body of type over head.
    void takeHeader(const std::shared_ptr<HTTPHeader>& head, HTTPCacheType type, const std::string& saveFile);

    // Kept alive as long as the response.
    std::shared_ptr<Communication> communication;
    std::shared_ptr<HTTPHeader> header;
    std::shared_ptr<ReadContent> content;
};

}  // namespace Network
}  // namespace Public

#endif
