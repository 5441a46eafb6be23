#ifndef __QKBASE_NTP_NTPCLIENTINTERNAL_H__
#define __QKBASE_NTP_NTPCLIENTINTERNAL_H__

// Private: the client's state and its queries.

#include "Base/ErrorInfo.h"
#include "Base/Time.h"
#include "Base/Timer.h"
#include "NTP/NTPClient.h"
#include "Socket/NetAddr.h"
#include "Socket/Socket.h"
#include "Socket/ThreadUsed.h"

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace Public {
namespace NTP {

// One query: three requests, one armed receive, a time-out timer, and one
// completion. Whoever claims it first (reply, time-out, the end of update's
// wait, a newer query or the client's end) decides its outcome; every later
// claim does nothing. Its callbacks hold it weakly. The completion reports
// (the callback, or the clock set) only while the client's guard lets it.
class NTPQuery : public std::enable_shared_from_this<NTPQuery> {
public:
    static const size_t RequestCount = 3;

    NTPQuery(const std::shared_ptr<Public::Network::IOWorker>& worker, const std::string& server, uint32_t port,
             uint32_t timeoutMs, const NTPClient::UpdateCallback& callback,
             const std::shared_ptr<Public::Network::ThreadUsed>& reports);
    ~NTPQuery();

    // Sends the requests, arms the receive and starts the timer.
    void doSendRequest();
    // Completes at once with a failure (no request was sent).
    void fail(const Public::Base::ErrorInfo& result);
    void onSocketRecvCallback(const Public::Network::Socket::WeakSocket& socket,
                              const Public::Base::SharedBuffer& buffer, const Public::Network::NetAddr& sender);
    void onPoolSyncTimer(unsigned long param);

    // Takes the completion without reporting: stops the timer and closes
    // the socket. False when it was already taken.
    bool abandon();
    // Waits up to timeoutMs for the completion to have run; false when it
    // has not.
    bool waitFinished(uint64_t timeoutMs);
    // Waits until a completion that has been claimed has run.
    void waitFinished();
    Public::Base::ErrorInfo result();
    // Stops the timer, waiting for a run in progress.
    void stopTimerAndWait();

private:
    bool claim();
    void complete(const Public::Base::ErrorInfo& result, const Public::Base::Time& time, uint64_t clockMs,
                  double offsetSeconds);
    void markFinished(const Public::Base::ErrorInfo& outcome);

    std::shared_ptr<Public::Network::IOWorker> worker;
    Public::Network::NetAddr server;
    uint32_t timeoutMs;
    NTPClient::UpdateCallback callback;
    const std::shared_ptr<Public::Network::ThreadUsed> reports;

    // Written before the receive is armed and the timer started, read by
    // their callbacks only.
    std::shared_ptr<Public::Network::Socket> socket;
    std::shared_ptr<Public::Base::Timer> timer;
    sockaddr_in serverAddress;
    bool serverResolved = false;
    uint64_t sentStamps[RequestCount] = {0, 0, 0};

    std::atomic<uint64_t> sendTime{0};
    std::atomic<bool> claimed{false};

    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
    Public::Base::ErrorInfo outcome{Public::Base::Error_Code_Fail};
};

class NTPClientInternalIMPL {
public:
    explicit NTPClientInternalIMPL(const std::shared_ptr<Public::Network::IOWorker>& worker)
        : worker(worker), reports(std::make_shared<Public::Network::ThreadUsed>())
    {
    }

    std::shared_ptr<Public::Network::IOWorker> worker;
    // Shared with the queries, whose completions may outlive the client by
    // the end of a report that destroyed it.
    const std::shared_ptr<Public::Network::ThreadUsed> reports;

    std::mutex mutex;
    std::shared_ptr<NTPQuery> query;
};

}  // namespace NTP
}  // namespace Public

#endif
