#ifndef __QKBASE_SOCKET_HTTPHEADER_H__
#define __QKBASE_SOCKET_HTTPHEADER_H__

#include "Base/Defs.h"
#include "Base/URL.h"
#include "Base/Value.h"
#include "Socket/KeyValueHeaders.h"

#include <string>
#include <vector>

namespace Public {
namespace Network {

// The head of one HTTP request or response. Plain data, no lock: a head
// belongs to one exchange at a time. Field operations forward to headers.
struct BASE_API HTTPHeader {
    std::string method;
    Public::Base::URL url;
    std::string protocol;
    std::string version;
    int32_t statuscode = 200;
    std::string statusmsg = "OK";
    KeyValueHeaders headers;

    Public::Base::Value header(const std::string& name, uint32_t index = 0) const
    {
        return headers.header(name, index);
    }
    std::vector<Public::Base::Value> _headers(const std::string& name) const { return headers._headers(name); }
    size_t headerSize(const std::string& name) const { return headers.headerSize(name); }
    void push(const std::string& name, const Public::Base::Value& value) { headers.push(name, value); }
    void add(const std::string& name, const Public::Base::Value& value) { headers.add(name, value); }
    void remove(const std::string& name) { headers.remove(name); }
};

}  // namespace Network
}  // namespace Public

#endif
