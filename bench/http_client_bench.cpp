// The HTTP client against nginx, side by side with curl and wrk in one run.
// nginx runs on cores 0 and 1; this process, curl and wrk on cores 2 and 3.
// Each case runs 5 times, ours and the baseline in turn; counters are the
// medians.
#include "BenchCores.h"
#include "NginxPeer.h"
#include "Socket/HTTPClient.h"
#include "Socket/IOWorker.h"
#include "SocketPeers.h"
#include "TestSupport.h"
#include "TlsTestCA.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace Public::Network;
using TestSupport::runCommand;
using TestSupport::shellQuote;
using namespace BenchSupport;

namespace {

// Measures small-request throughput and large-download speed of HTTPClient against a local nginx,
// with outside tools fetching the same URLs as yardsticks. Each benchmark pins the process, starts
// nginx and one IOWorker, then alternates our run with the tools' runs and reports medians and
// ratios. The request case is driven by callbacks: a finished request starts its successor until
// the window closes, and a condition variable tells the waiting thread when the last one has
// drained. The download case makes one blocking request at a time and varies where the body goes.
const int Repetitions = 5;
const int WindowSeconds = 5;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is the high-water mark of the
// whole process and doesn't fall when memory is freed.
double peakRssMiB()
{
    rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// nginx on cores 0 and 1 serving folder, plain and TLS (the test CA's
// leaf for localhost).
class Nginx : public BenchSupport::NginxPeer {
public:
    // options() has to be static: it runs to make the base class's argument, before the base is
    // constructed.
    explicit Nginx(const std::string& folder) : NginxPeer(options(folder)) {}
    std::string url(const std::string& path, bool https) const { return https ? tlsUrl(path) : NginxPeer::url(path); }
    std::string caFile() const { return TestSupport::TlsTestCA::instance().file("ca.pem"); }

private:
    static Options options(const std::string& folder)
    {
        TestSupport::TlsTestCA::instance().trust();
        Options options;
        options.tls = true;
        options.backlog = 4096;
        // With the folder as root, "/k.bin" is served from folder + "/k.bin".
        options.serverLines = "    root " + folder + ";\n";
        return options;
    }
};

// Callback requests kept `concurrency` at a time for the window, a new
// client (and connection) each; completed 200s per second.
double oursRequestsPerSecond(const std::shared_ptr<IOWorker>& worker, const std::string& url, int concurrency)
{
    // State shared by the waiting thread and the callbacks on the worker. Each callback owns a
    // reference to it, so it stays valid even if the wait below times out and the function returns
    // first.
    struct Run {
        std::mutex mutex;
        std::condition_variable idle;
        std::atomic<long> done{0}, failed{0};
        // Keeps only the latest bad status, as a sample for the error message.
        std::atomic<int> failedStatus{0};
        std::atomic<int> inFlight{0};
        std::chrono::steady_clock::time_point end;
        std::shared_ptr<IOWorker> worker;
        std::string url;
        // Starts one request. self is the same object as this, passed as a shared_ptr so the
        // callback can own it and launch the successor.
        void launch(const std::shared_ptr<Run>& self)
        {
            std::shared_ptr<HTTPClient> client = std::make_shared<HTTPClient>(worker, "qk-bench");
            std::shared_ptr<HTTPClientRequest> req =
                std::make_shared<HTTPClientRequest>("GET", Public::Base::URL(url), HTTPCacheType_Mem);
            req->timeout() = 10000;
            // Ends the connection after one answer, so each request pays for a new one. The curl
            // and wrk commands send the same header to keep the comparison even.
            req->header()->push("Connection", "close");
            // Counted before request() is called, since the callback may run on another thread
            // before that call returns and would otherwise lower a count not yet raised.
            ++inFlight;
            // The client keeps itself alive through the callback's capture
            // until its answer came.
            std::shared_ptr<std::shared_ptr<HTTPClient>> hold = std::make_shared<std::shared_ptr<HTTPClient>>(client);
            bool started = client->request(
                req, HTTPClient::HTTPCallback([self, hold](const std::shared_ptr<HTTPClient>&,
                                                           const std::shared_ptr<HTTPClientRequest>&,
                                                           const std::shared_ptr<HTTPClientResponse>& response) {
                    if (response->header()->statuscode == 200) {
                        ++self->done;
                    } else {
                        ++self->failed;
                        self->failedStatus = response->header()->statuscode;
                    }
                    // Drops the client's reference to itself. Without this the client and its
                    // callback would keep each other alive.
                    hold->reset();
                    // The successor is counted before this request is taken off. At concurrency 1
                    // the count goes 1, 2, 1, so it can't touch 0 and wake the waiter while the
                    // window is still open.
                    if (std::chrono::steady_clock::now() < self->end) self->launch(self);
                    // Lowering the count under the mutex keeps the waiter from testing it, finding
                    // it above 0 and then missing the notification before it sleeps.
                    std::lock_guard<std::mutex> guard(self->mutex);
                    --self->inFlight;
                    self->idle.notify_all();
                }));
            // A request that didn't start gets the callback's bookkeeping here. No successor is
            // launched, so this slot stays empty for the rest of the window.
            if (!started) {
                hold->reset();
                ++failed;
                std::lock_guard<std::mutex> guard(mutex);
                --inFlight;
                idle.notify_all();
            }
        }
    };
    std::shared_ptr<Run> run = std::make_shared<Run>();
    run->worker = worker;
    run->url = url;
    auto start = std::chrono::steady_clock::now();
    // Set, like worker and url, before the first launch, because callbacks read it without a lock.
    run->end = start + std::chrono::seconds(WindowSeconds);
    for (int i = 0; i < concurrency; ++i) run->launch(run);
    // Taken only after the launches: launch() locks the same non-recursive mutex when a request
    // doesn't start, and would deadlock if it were already held.
    std::unique_lock<std::mutex> lock(run->mutex);
    // Allows the window plus 30 seconds, 35 in all, for the last requests to drain.
    run->idle.wait_for(lock, std::chrono::seconds(WindowSeconds + 30), [&] { return run->inFlight.load() == 0; });
    // Includes the drain after the window, because requests that finish in it are counted in done
    // as well.
    double seconds = secondsSince(start);
    if (run->failed) {
        fprintf(stderr, "%ld of %ld requests failed, one with status %d\n", run->failed.load(),
                run->failed.load() + run->done.load(), run->failedStatus.load());
        // A real rate can't be negative, so -1 marks a failed run for the caller's check on the
        // median.
        return -1;
    }
    return run->done / seconds;
}

// curl --parallel over a list of the same URL, a connection each.
double curlRequestsPerSecond(const std::string& url, int concurrency, const std::string& caFile, int count)
{
    TestSupport::TempDir dir;
    std::ofstream list(dir.file("urls"));
    // Each url line is paired with its own output line, so every body goes to /dev/null and none
    // to stdout.
    for (int i = 0; i < count; ++i) list << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
    // Flushes the list to disk before curl reads it.
    list.close();
    auto start = std::chrono::steady_clock::now();
    runCommand(onClientCores("curl -s --cacert " + shellQuote(caFile) + " --parallel --parallel-max " +
                             std::to_string(concurrency) + " -H 'Connection: close' -K " + shellQuote(dir.file("urls"))));
    // The time also covers starting curl and reading its list.
    return count / secondsSince(start);
}

double wrkRequestsPerSecond(const std::string& url, int concurrency)
{
    // wrk wants at least one connection a thread.
    std::string threads = concurrency < 2 ? "1" : "2";
    std::string out = runCommand(onClientCores("wrk -t" + threads + " -c" + std::to_string(concurrency) + " -d" +
                                               std::to_string(WindowSeconds) + "s -H 'Connection: close' " +
                                               shellQuote(url) + " 2>&1"));
    // Stays 0 if no line of wrk's output matches; the caller then reports a ratio of 0 instead of
    // dividing by it.
    double rate = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) sscanf(line.c_str(), "Requests/sec: %lf", &rate);
    return rate;
}

// Requests per second for a 1 KiB file at range(0) concurrent requests;
// range(1) 1: over https. curl fetches about as many as we did in the
// window, so both run for about as long.
void BM_RequestsOneKiB(benchmark::State& state)
{
    // Comes before the worker is made, since on Linux new threads inherit the affinity of the
    // thread that creates them.
    pinToClientCores();
    const int concurrency = (int)state.range(0);
    const bool https = state.range(1) != 0;
    // Declared before nginx so that it is destroyed after it, and the served folder outlives the
    // server.
    TestSupport::TempDir files;
    TestSupport::writeFile(files.file("k.bin"), TestSupport::randomBytes(1024, 1));
    Nginx nginx(files.path());
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("bench", IOWorker::ThreadNum(2));
    std::vector<double> ours, curl, wrk;
    for (auto _ : state) {
        for (int i = 0; i < Repetitions; ++i) {
            ours.push_back(oursRequestsPerSecond(worker, nginx.url("/k.bin", https), concurrency));
            // At 8000 requests per second the list holds 40000 URLs. The floor of 500 also covers
            // a failed run, where -1 would give -5.
            int count = std::max(500, (int)(ours.back() * WindowSeconds));
            curl.push_back(curlRequestsPerSecond(nginx.url("/k.bin", https), concurrency, nginx.caFile(), count));
            wrk.push_back(wrkRequestsPerSecond(nginx.url("/k.bin", https), concurrency));
        }
    }
    if (median(ours) < 0) state.SkipWithError("some of our requests failed");
    state.counters["ours_req_s"] = median(ours);
    state.counters["curl_req_s"] = median(curl);
    state.counters["ratio_curl"] = median(curl) > 0 ? median(ours) / median(curl) : 0;
    state.counters["wrk_req_s"] = median(wrk);
    state.counters["ratio_wrk"] = median(wrk) > 0 ? median(ours) / median(wrk) : 0;
}

// 1 GiB GET: range(0) 0 memory, 1 save file, 2 receive callback; range(1)
// 1: over https. Baseline curl -so /dev/null (memory, callback) or -o file.
void BM_GetOneGiB(benchmark::State& state)
{
    pinToClientCores();
    const int sink = (int)state.range(0);
    const bool https = state.range(1) != 0;
    // Made once for every case.
    static TestSupport::TempDir files;
    // Only the first case to run writes the file; later ones find it in the static folder.
    if (::access(files.file("g.bin").c_str(), F_OK) != 0)
        runCommand("head -c 1073741824 /dev/urandom > " + shellQuote(files.file("g.bin")));
    TestSupport::TempDir saved;
    Nginx nginx(files.path());
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("bench", IOWorker::ThreadNum(2));
    const std::string url = nginx.url("/g.bin", https);
    const double bytes = 1073741824.0;
    std::vector<double> ours, curl;
    for (auto _ : state) {
        for (int i = 0; i < Repetitions; ++i) {
            std::shared_ptr<HTTPClientRequest> req =
                std::make_shared<HTTPClientRequest>("GET", Public::Base::URL(url), HTTPCacheType_Mem);
            // Atomic because the receive callback may add to it from a worker thread. It is
            // captured by reference, which relies on request() returning only after the body has
            // arrived.
            std::atomic<uint64_t> received{0};
            if (sink == 2) {
                req->recvCallback() = HTTPClientRequest::RecvCallback(
                    [&](const std::weak_ptr<Socket>&, const std::shared_ptr<HTTPHeader>&, const char*, unsigned int len) {
                        received += len;
                    });
            }
            std::string saveFile = sink == 1 ? saved.file("g.bin") : std::string();
            auto start = std::chrono::steady_clock::now();
            std::shared_ptr<HTTPClientResponse> response = std::make_shared<HTTPClient>(worker, "qk-bench")->request(req, saveFile);
            double seconds = secondsSince(start);
            uint64_t got = 0;
            // With a receive callback the bytes are counted as they come in; for the other two
            // sinks the size is taken from the response's content.
            if (response) got = sink == 2 ? received.load() : (uint64_t)response->content()->size();
            if (!response || response->header()->statuscode != 200 || got != (uint64_t)bytes) {
                fprintf(stderr, "our GET: status %d, %llu bytes in %.1f s\n", response ? response->header()->statuscode : 0,
                        (unsigned long long)got, seconds);
                state.SkipWithError("our GET fell short");
            }
            // Releases the answer, up to 1 GiB when held in memory, before curl is timed.
            response.reset();
            // Decimal megabytes: 1073741824 bytes in 2 seconds gives about 536.9.
            ours.push_back(bytes / seconds / 1e6);

            std::string target = sink == 1 ? shellQuote(saved.file("curl.bin")) : std::string("/dev/null");
            start = std::chrono::steady_clock::now();
            runCommand(onClientCores("curl -s --cacert " + shellQuote(nginx.caFile()) + " -o " + target + " " +
                                     shellQuote(url)));
            curl.push_back(bytes / secondsSince(start) / 1e6);
            // The asterisk stays outside the quotes so the shell expands it. Clearing both copies
            // makes each repetition write new files and keeps the folder from growing by 2 GiB a
            // round.
            runCommand("rm -f " + shellQuote(saved.path()) + "/*");
        }
    }
    state.counters["ours_MB_s"] = median(ours);
    state.counters["curl_MB_s"] = median(curl);
    state.counters["ratio"] = median(curl) > 0 ? median(ours) / median(curl) : 0;
    // The first fetch fills memory fresh from the system; the later ones
    // mostly get what the allocator kept from the one before.
    state.counters["ours_first_MB_s"] = ours.empty() ? 0 : ours.front();
    state.counters["peak_rss_MiB"] = peakRssMiB();
}

}  // namespace

// One iteration is enough, as the body repeats each measurement itself and takes the medians.
BENCHMARK(BM_RequestsOneKiB)
    ->Args({1, 0})->Args({16, 0})->Args({64, 0})->Args({1, 1})->Args({16, 1})->Args({64, 1})
    ->Iterations(1)->Unit(benchmark::kSecond);
// Memory last: the peak RSS only grows.
BENCHMARK(BM_GetOneGiB)
    ->Args({2, 0})->Args({2, 1})->Args({1, 0})->Args({1, 1})->Args({0, 0})->Args({0, 1})
    ->Iterations(1)->Unit(benchmark::kSecond);
