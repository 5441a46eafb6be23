#include "NTP/NTPClient.h"

#include "NTPClientInternal.h"

namespace Public {
namespace NTP {

using Public::Base::ErrorInfo;

namespace {
// update waits this much beyond the time-out: the timer notices the time-out
// at its first run after it, at most one period later.
const uint64_t UpdateWaitBeyondTimeoutMs = 1000 + 500;
}  // namespace

NTPClient::NTPClient(const std::shared_ptr<Public::Network::IOWorker>& worker)
    : internal(std::make_shared<NTPClientInternalIMPL>(worker))
{
}

NTPClient::~NTPClient()
{
    // A completion that claimed the query just before still reports unless
    // it is stopped here and waited for below. Called from inside a report,
    // the wait does not wait for that report itself.
    internal->reports->quit();
    std::shared_ptr<NTPQuery> open;
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        open.swap(internal->query);
    }
    if (open) {
        open->abandon();
        open->stopTimerAndWait();
    }
    internal->reports->waitAllOtherCallbackThreadUsedEnd();
}

// Starts a query in place of the current one and gives it to the caller.
static std::shared_ptr<NTPQuery> startQuery(NTPClientInternalIMPL& internal, const std::string& server,
                                            uint32_t port, uint32_t timeoutMs,
                                            const NTPClient::UpdateCallback& callback)
{
    std::shared_ptr<NTPQuery> query =
        std::make_shared<NTPQuery>(internal.worker, server, port, timeoutMs, callback, internal.reports);
    std::shared_ptr<NTPQuery> previous;
    {
        std::lock_guard<std::mutex> guard(internal.mutex);
        previous.swap(internal.query);
        internal.query = query;
    }
    if (previous) previous->abandon();

    if (port == 0 || port > 65535)
        query->fail(ErrorInfo(Public::Base::Error_Code_Param, "NTP server port out of range: " + std::to_string(port)));
    else
        query->doSendRequest();
    return query;
}

void NTPClient::asyncUpdate(const std::string& server, uint32_t port, uint32_t timeoutMs,
                            const UpdateCallback& callback)
{
    startQuery(*internal, server, port, timeoutMs, callback);
}

ErrorInfo NTPClient::update(const std::string& server, uint32_t port, uint32_t timeoutMs,
                            const UpdateCallback& callback)
{
    std::shared_ptr<NTPQuery> query = startQuery(*internal, server, port, timeoutMs, callback);
    if (query->waitFinished(uint64_t(timeoutMs) + UpdateWaitBeyondTimeoutMs)) return query->result();
    // Closing it here keeps a late reply from setting the clock after -1.
    if (!query->abandon()) query->waitFinished();
    return query->result();
}

}  // namespace NTP
}  // namespace Public
