#ifndef __QKBASE_NTP_NTPCLIENT_H__
#define __QKBASE_NTP_NTPCLIENT_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"
#include "Base/Time.h"
#include "Socket/IOWorker.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Public {
namespace NTP {

class NTPClientInternalIMPL;

// Asks one NTP server for the time. One query sends three requests and is
// completed once: by the first datagram on its socket (0 with the corrected
// time, or -305 when that datagram is no trustworthy reply to them), by its
// time-out (-201), or, for update, by the end of the wait (-1). With a
// callback the result goes to it; without one a successful query sets the
// system clock (logged as a warning with the step).
class BASE_API NTPClient {
public:
    // result, corrected time (UTC fields; all zero on failure), and the
    // millisecond clock when the result was decided.
    typedef Public::Base::Function<void(const Public::Base::ErrorInfo&, const Public::Base::Time&, uint64_t)>
        UpdateCallback;

    explicit NTPClient(const std::shared_ptr<Public::Network::IOWorker>& worker);
    // Ends an open query without a completion. A completion already under
    // way on another thread is waited for; called from inside one, returns
    // at once. None begins afterwards.
    virtual ~NTPClient();

    NTPClient(const NTPClient&) = delete;
    NTPClient& operator=(const NTPClient&) = delete;

    // Starts a query and returns once its requests are sent; a query still
    // open is abandoned without a completion. A port outside 1-65535
    // completes the query at once with a parameter error.
    void asyncUpdate(const std::string& server, uint32_t port, uint32_t timeoutMs,
                     const UpdateCallback& callback = UpdateCallback());
    // The same, waiting for the completion: the time-out plus one timer
    // period and a margin. When the wait runs out first the query is closed
    // (nothing completes it later, the clock stays) and -1 is returned.
    Public::Base::ErrorInfo update(const std::string& server, uint32_t port, uint32_t timeoutMs,
                                   const UpdateCallback& callback = UpdateCallback());

private:
    std::shared_ptr<NTPClientInternalIMPL> internal;
};

}  // namespace NTP
}  // namespace Public

#endif
