#ifndef __QKBASE_SOCKET_CHECKHTTPINTERNET_H__
#define __QKBASE_SOCKET_CHECKHTTPINTERNET_H__

#include "Base/Defs.h"
#include "Base/Function.h"
#include "Socket/HTTPClient.h"
#include "Socket/IOWorker.h"

#include <memory>
#include <set>
#include <string>

namespace Public {
namespace Network {

// Can this host reach a web address? One "GET" of the URL per protocol,
// all at once: true as soon as one answers 200, false once every one has
// answered otherwise (failures answer 408 or 500 within 60 s). Own it by a
// shared_ptr; one check per checker.
class BASE_API CheckHTTPInternet : public std::enable_shared_from_this<CheckHTTPInternet> {
public:
    CheckHTTPInternet(const std::shared_ptr<IOWorker>& worker, const std::string& url);
    ~CheckHTTPInternet();

    CheckHTTPInternet(const CheckHTTPInternet&) = delete;
    CheckHTTPInternet& operator=(const CheckHTTPInternet&) = delete;

    // Starts the probe; callback comes once with the result (at once,
    // false, for an empty set). False for a second check.
    bool check(const Public::Base::Function<void(bool)>& callback, const std::set<std::string>& protocols);
    // Blocks until the result is decided.
    bool check(const std::set<std::string>& protocols);
    // The result has been decided.
    bool finish();

    // The whole probe on a one-thread worker "checkinternal".
    static bool checkInternet(const std::string& url, const std::set<std::string>& protocols);

    void onHttpResponseCallback(const std::shared_ptr<HTTPClient>& client,
                                const std::shared_ptr<HTTPClientRequest>& request,
                                const std::shared_ptr<HTTPClientResponse>& response);

    struct CheckHTTPInternetInternal;

private:
    CheckHTTPInternetInternal* internal;
};

}  // namespace Network
}  // namespace Public

#endif
