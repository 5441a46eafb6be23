/*
 * Checks whether a URL can be reached by sending one GET per requested protocol and looking for a
 * 200 status. The answers meet in decideIfAnswered, which settles on the first 200, or on failure
 * once each client has answered, and then informs the callback and the semaphore. The blocking
 * check is built on the callback form and sleeps on that semaphore. A checker runs one check in
 * its life, and one mutex guards the shared state.
 */
#include "Socket/CheckHTTPInternet.h"

#include "Base/PrintLog.h"
#include "Base/SafeSharedPtr.h"
#include "Base/Semaphore.h"
#include "Base/URL.h"

#include <map>
#include <mutex>

namespace Public {
namespace Network {

using Public::Base::Function;
using Public::Base::Semaphore;
using Public::Base::URL;

namespace {

const unsigned int ProbeTimeoutMs = 60000;
const char* const ProbeUserAgent = "vozURO";

}  // namespace

struct CheckHTTPInternet::CheckHTTPInternetInternal {
    std::string url;
    std::shared_ptr<IOWorker> worker;
    std::mutex mutex;
    // Keeps the clients alive while their requests run; its size is also the number of answers to
    // expect.
    std::map<HTTPClient*, std::shared_ptr<HTTPClient>> clients;
    // Keyed by client, so a repeated answer overwrites the earlier one instead of being counted
    // twice.
    std::map<HTTPClient*, bool> answers;
    SafeSharedPtr<Function<void(bool)>> callback;
    bool checked = false;
    bool finished = false;
    bool result = false;
    std::shared_ptr<Semaphore> semaphore;

    // Under mutex: decides once a 200 came or every client has answered.
    void decideIfAnswered(bool got200)
    {
        // With three clients, two failures leave 2 < 3 and the wait goes on; a third failure
        // decides false, while a 200 decides at once. After the decision, late answers change
        // nothing.
        if (finished || (!got200 && answers.size() < clients.size())) return;
        result = false;
        for (const auto& answer : answers) result = result || answer.second;
        finished = true;
        std::shared_ptr<Function<void(bool)>> caller = callback.getPtr();
        if (caller && *caller) (*caller)(result);
        if (semaphore) semaphore->post();
    }
};

CheckHTTPInternet::CheckHTTPInternet(const std::shared_ptr<IOWorker>& worker, const std::string& url)
    : internal(new CheckHTTPInternetInternal)
{
    internal->url = url;
    internal->worker = worker;
}

CheckHTTPInternet::~CheckHTTPInternet() { delete internal; }

bool CheckHTTPInternet::check(const Function<void(bool)>& callback, const std::set<std::string>& protocols)
{
    URL url(internal->url, false);
    HTTPClient::HTTPCallback answer(&CheckHTTPInternet::onHttpResponseCallback,
                                    std::weak_ptr<CheckHTTPInternet>(shared_from_this()));
    // Held until every request has started: no answer is handled before.
    std::lock_guard<std::mutex> guard(internal->mutex);
    if (internal->checked) {
        logerror("Internet check refused: this checker has run its check");
        return false;
    }
    internal->checked = true;
    internal->callback = std::make_shared<Function<void(bool)>>(callback);
    for (const std::string& protocol : protocols) {
        url.setProtocol(protocol);
        std::shared_ptr<HTTPClientRequest> request = std::make_shared<HTTPClientRequest>("GET", url, HTTPCacheType_Mem);
        request->timeout() = ProbeTimeoutMs;
        std::shared_ptr<HTTPClient> client = std::make_shared<HTTPClient>(internal->worker, ProbeUserAgent);
        internal->clients[client.get()] = client;
        // A request that does not start never answers: it counts as a
        // failed one.
        if (!client->request(request, answer, "")) internal->answers[client.get()] = false;
    }
    // Covers the cases where no response will come: an empty protocol set, or requests that all
    // failed to start. Both decide false here.
    internal->decideIfAnswered(false);
    return true;
}

bool CheckHTTPInternet::check(const std::set<std::string>& protocols)
{
    // Starts at 0, so pend blocks until the decision; a post that comes before pend is kept.
    std::shared_ptr<Semaphore> waiter = std::make_shared<Semaphore>(0);
    {
        std::lock_guard<std::mutex> guard(internal->mutex);
        if (internal->checked) {
            logerror("Internet check refused: this checker has run its check");
            return false;
        }
        // Stored before the check starts, because the decision may fall before check returns.
        internal->semaphore = waiter;
    }
    // The mutex must be free here since this overload locks it itself. The empty function means no
    // callback, and the outcome is read from result.
    if (!check(Function<void(bool)>(), protocols)) return false;
    // Waits without the mutex, which the response callback needs in order to record its answer.
    waiter->pend();
    std::lock_guard<std::mutex> guard(internal->mutex);
    return internal->result;
}

bool CheckHTTPInternet::finish()
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    return internal->finished;
}

bool CheckHTTPInternet::checkInternet(const std::string& url, const std::set<std::string>& protocols)
{
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("checkinternal", IOWorker::ThreadNum(1));
    // Must be owned by a shared_ptr because check calls shared_from_this.
    std::shared_ptr<CheckHTTPInternet> checker = std::make_shared<CheckHTTPInternet>(worker, url);
    return checker->check(protocols);
}

void CheckHTTPInternet::onHttpResponseCallback(const std::shared_ptr<HTTPClient>& client,
                                               const std::shared_ptr<HTTPClientRequest>&,
                                               const std::shared_ptr<HTTPClientResponse>& response)
{
    std::lock_guard<std::mutex> guard(internal->mutex);
    // A missing response or header becomes status 0 and so counts as a failure, as does any status
    // other than 200, such as 204 or 301.
    int status = response && response->header() ? response->header()->statuscode : 0;
    internal->answers[client.get()] = status == 200;
    internal->decideIfAnswered(status == 200);
}

}  // namespace Network
}  // namespace Public
