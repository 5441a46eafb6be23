// TLS handshakes, bulk receive and idle memory of our TLS socket, side by
// side with the openssl programs and curl on the same certificate and key.
// Loopback only; certificates from tests/support/make_test_ca.sh.
//
//   tls_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "Socket/IOWorker.h"
#include "Socket/SSLSocket.h"
#include "Socket/Socket.h"
#include "Socket/TCPClient.h"
#include "Socket/TCPServer.h"

#include <benchmark/benchmark.h>

#include "SocketPeers.h"
#include "TlsTestCA.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Network;
using Public::Base::SharedBuffer;

namespace {

// Steady, so a change of the system time during a run does not alter the measured durations.
typedef std::chrono::steady_clock Clock;

using TestSupport::freeLoopbackPort;
using TestSupport::runCommand;
using TestSupport::shellQuote;

// The tests' throwaway CA, trusted through SSL_CERT_FILE.
TestSupport::TlsTestCA& certificates()
{
    TestSupport::TlsTestCA& ca = TestSupport::TlsTestCA::instance();
    // Helpers that need certificate files obtain the CA here, so trust() has run before they use
    // it.
    ca.trust();
    return ca;
}

// openssl s_server with the localhost certificate; -WWW serves dir.
TestSupport::PeerProcess* openSSLServer(uint16_t port, const std::string& options, const std::string& dir = "/")
{
    TestSupport::TlsTestCA& ca = certificates();
    // The cd decides what -WWW serves, since s_server answers from its current directory. The exec
    // lets openssl take the place of the shell, so the started process is the server itself and no
    // shell is left in between.
    TestSupport::PeerProcess* server = new TestSupport::PeerProcess(
        {"/bin/sh", "-c",
         "cd " + shellQuote(dir) + " && exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
             " -cert " + shellQuote(ca.file("localhost.pem")) + " -key " + shellQuote(ca.file("leaf.key")) + " " +
             options + " >/dev/null 2>&1"});
    // Returning before the port listens would let the first client connection be refused.
    TestSupport::waitForTcpListen(port, 10000);
    // The caller owns the process object; the benchmarks put it in a unique_ptr.
    return server;
}

// Our server form: connections recognised by their first bytes, kept
// until the peer goes.
class OurServer {
public:
    OurServer(uint16_t port, uint32_t threads) : state(std::make_shared<State>())
    {
        // Certificate and key must be in place before arm(), because the accept callbacks read
        // them without taking the mutex.
        state->cert = certificates().text("localhost.pem");
        state->key = certificates().text("leaf.key");
        worker = std::make_shared<IOWorker>("tlsbench", IOWorker::ThreadNum(threads));
        listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
        arm(state, listener);
    }
    ~OurServer()
    {
        // The listener goes first, to stop new connections from coming in while the present ones
        // are being closed.
        listener->disconnect();
        std::set<std::shared_ptr<Socket>> all;
        {
            std::lock_guard<std::mutex> guard(state->mutex);
            // The set is emptied under the lock and its sockets are disconnected after the lock is
            // gone. The disconnect callback takes the same mutex and erases from the same set, so
            // calling disconnect() inside could deadlock or disturb the iteration.
            all.swap(state->connections);
        }
        for (const auto& one : all) one->disconnect();
    }
    std::shared_ptr<IOWorker> worker;

private:
    // Held by shared_ptr in the server and in its callbacks, so a callback that comes late still
    // finds it alive. The mutex guards connections; cert and key do not change once accepting has
    // begun.
    struct State {
        std::mutex mutex;
        std::string cert, key;
        std::set<std::shared_ptr<Socket>> connections;
    };
    // Arms one accept. Its callback calls arm() again, so the chain goes on for as long as the
    // listening socket exists.
    static void arm(const std::shared_ptr<State>& state, const std::shared_ptr<Socket>& on)
    {
        on->async_accept([state](const Socket::WeakSocket& weak, const std::shared_ptr<Socket>& tcp) {
            std::shared_ptr<Socket> self = weak.lock();
            // The next accept is armed before this connection is looked at, so none of the early
            // returns below ends the accepting.
            if (self) arm(state, self);
            if (tcp->getHandle() < 1) return;
            // Capturing tcp keeps the connection alive until its first bytes arrive; nothing else
            // here holds it yet.
            tcp->async_recv(
                [state, tcp](const Socket::WeakSocket&, const SharedBuffer& first) {
                    if (!SSLSocket::isSSLProtocol(first.buf(), static_cast<uint32_t>(first.size()))) return;
                    // The bytes in first have already been taken off the socket and contain the
                    // start of the client's hello, so they are handed on; the handshake could not
                    // begin without them.
                    std::shared_ptr<Socket> tls = SSLSocket::create(tcp, state->cert, state->key, first);
                    if (!tls) return;
                    // A strong pointer inside the socket's own callback would be a cycle that
                    // keeps the socket alive.
                    std::weak_ptr<Socket> weakTls = tls;
                    tls->setDisconnectCallback([state, weakTls](const Socket::WeakSocket&, const std::string&) {
                        std::shared_ptr<Socket> gone = weakTls.lock();
                        // The guard is declared after gone and so is released before it. If gone
                        // is the last reference, the socket is destroyed outside the lock.
                        std::lock_guard<std::mutex> guard(state->mutex);
                        state->connections.erase(gone);
                    });
                    std::lock_guard<std::mutex> guard(state->mutex);
                    // This reference keeps the connection open after the callback has returned.
                    state->connections.insert(tls);
                },
                4096);
        });
    }
    std::shared_ptr<Socket> listener;
    std::shared_ptr<State> state;
};

// CPU seconds, user and system, of this process (RUSAGE_SELF) or of its
// children waited for so far (RUSAGE_CHILDREN).
double cpuSeconds(int who)
{
    rusage usage;
    ::getrusage(who, &usage);
    // Seconds and microseconds are summed apart: 1 s 250000 us user and 0 s 500000 us system give
    // 1.75.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Both values stay 0 when a run yields no usable result.
struct STimeRun {
    double handshakesPerSecond = 0;
    double cpuMsPerHandshake = 0;
};

// s_time -new for the given seconds. Its own figures do not serve: the
// first line divides by user seconds, the second by whole wall seconds
// of time(), so the rate is its connections over the wall time of the run
// measured here.
STimeRun sTime(uint16_t port, int seconds)
{
    // RUSAGE_CHILDREN covers children that have ended and been waited for. The difference is
    // therefore the cost of s_time, while an s_server still running adds nothing to it.
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const std::string out = runCommand("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                                       std::to_string(seconds) + " 2>&1");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    std::smatch found;
    STimeRun run;
    // If openssl fails or prints something else there is no match, and the zeros are returned.
    if (!std::regex_search(out, found, std::regex("(\\d+) connections in \\d+ real seconds"))) return run;
    const double connections = std::stod(found[1]);
    if (connections <= 0 || wall <= 0) return run;
    // 2500 connections in 5 s of wall time make 500 per second; with 2 s of CPU that is 0.8 ms
    // each.
    run.handshakesPerSecond = connections / wall;
    run.cpuMsPerHandshake = cpu * 1000 / connections;
    return run;
}

// Blocks until the connection stands, and gives null if it cannot be made.
std::shared_ptr<Socket> connectTcp(const std::shared_ptr<IOWorker>& worker, uint16_t port)
{
    std::shared_ptr<Socket> tcp = TCPClient::create(worker, INET_IPV4);
    if (!tcp->connect(NetAddr("127.0.0.1", port), 5000)) return nullptr;
    return tcp;
}

// s_time -new against a server: our server form (range 0 = 1) or s_server.
void BM_ServerHandshakesPerSecond(benchmark::State& state)
{
    const bool ours = state.range(0) == 1;
    const uint16_t port = freeLoopbackPort();
    // One of the two is filled, according to the argument, and its destructor runs when the
    // function returns.
    std::unique_ptr<OurServer> our;
    std::unique_ptr<TestSupport::PeerProcess> theirs;
    if (ours) {
        our.reset(new OurServer(port, 2));
    } else {
        theirs.reset(openSSLServer(port, ""));
    }
    double rate = 0;
    for (auto _ : state) rate = sTime(port, 5).handshakesPerSecond;
    state.counters["handshakes_per_s"] = rate;
}

// Our client's full handshakes against s_server, one at a time: blocking
// (range 0 = 0), asynchronous through the 10 ms tick (1), or s_time (2).
void BM_ClientHandshakesPerSecond(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    const uint16_t port = freeLoopbackPort();
    std::unique_ptr<TestSupport::PeerProcess> server(openSSLServer(port, ""));
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("tlsbench", IOWorker::ThreadNum(2));
    double rate = 0, cpuMs = 0;
    // Time inside the blocking call alone, apart from connecting and closing.
    std::chrono::duration<double, std::milli> inHandshake(0);
    int handshakes = 0;
    for (auto _ : state) {
        // s_time does its own connecting for 5 seconds, so this mode skips the client loop and
        // handshakes stays 0.
        if (mode == 2) {
            const STimeRun run = sTime(port, 5);
            rate = run.handshakesPerSecond;
            cpuMs = run.cpuMsPerHandshake;
            continue;
        }
        int done = 0;
        // s_server is a separate process, so its CPU time is not in this figure.
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        const auto start = Clock::now();
        // The clock is checked between handshakes, so the last one may end after the 5 seconds.
        // The rate below divides by the time really spent.
        while (Clock::now() - start < std::chrono::seconds(5)) {
            std::shared_ptr<Socket> tls = SSLSocket::create(connectTcp(worker, port), "localhost");
            if (!tls) break;
            bool ok = false;
            if (mode == 0) {
                const auto called = Clock::now();
                ok = tls->handshake(5000);
                inHandshake += Clock::now() - called;
            } else {
                // These locals are captured by reference, so the code has to wait for the callback
                // before leaving the block.
                std::mutex mutex;
                std::condition_variable changed;
                int calls = 0;
                tls->asyncHandshake(
                    [&](const Socket::WeakSocket&, bool success, const std::string&) {
                        // Held across the notify, so the waiting thread cannot go on and destroy
                        // mutex and changed while the callback still uses them.
                        std::lock_guard<std::mutex> guard(mutex);
                        ok = success;
                        calls++;
                        changed.notify_all();
                    },
                    5000);
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&]() { return calls > 0; });
            }
            // Closed before ok is checked, so a failed handshake does not leave its connection
            // open.
            tls->disconnect();
            if (!ok) break;
            done++;
        }
        rate = done / std::chrono::duration<double>(Clock::now() - start).count();
        // Without a finished handshake there is nothing to divide by, so the figure is 0.
        cpuMs = done > 0 ? (cpuSeconds(RUSAGE_SELF) - cpuBefore) * 1000 / done : 0;
        handshakes = done;
    }
    state.counters["handshakes_per_s"] = rate;
    // The client's CPU, connecting and closing included (ours: the whole process).
    state.counters["client_cpu_ms_per_handshake"] = cpuMs;
    // The mean over the whole cycle of connecting, handshake and closing: 400 per second give 2.5
    // ms.
    state.counters["ms_per_handshake"] = rate > 0 ? 1000.0 / rate : 0;
    if (mode == 0 && handshakes > 0) state.counters["ms_in_handshake_call"] = inHandshake.count() / handshakes;
}

// 500 asynchronous handshakes started at once against our server form
// (s_server serves one connection at a time): the time until the last one
// reports.
void BM_ClientPendingHandshakes(benchmark::State& state)
{
    const int pending = static_cast<int>(state.range(0));
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit to the hard one. Client and server ends are both in this process, so
    // 500 connections take about 1000 descriptors, close to the common soft limit of 1024.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const uint16_t port = freeLoopbackPort();
    OurServer server(port, 2);
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("tlsbench", IOWorker::ThreadNum(2));
    double rate = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<Socket>> sockets;
        // The TCP connections are made one by one before the clock starts, so the measured time
        // holds the handshakes alone.
        for (int i = 0; i < pending; ++i) sockets.push_back(SSLSocket::create(connectTcp(worker, port), "localhost"));
        int made = 0;
        // Failed entries stay in the vector as null. The wait must count the real ones, or it
        // would sit out its full 120 seconds for reports that cannot come.
        for (const std::shared_ptr<Socket>& one : sockets) made += one ? 1 : 0;
        std::atomic<int> succeeded{0}, reported{0};
        const auto start = Clock::now();
        for (const std::shared_ptr<Socket>& one : sockets) {
            if (!one) continue;
            one->asyncHandshake(
                [&](const Socket::WeakSocket&, bool ok, const std::string&) {
                    // succeeded is raised before reported, so once the waiting loop has seen every
                    // report, the number of successes is complete too.
                    if (ok) succeeded++;
                    reported++;
                },
                60000);
        }
        while (reported.load() < made && Clock::now() - start < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Failed handshakes lower the rate, because they take time but are not counted.
        rate = succeeded.load() / std::chrono::duration<double>(Clock::now() - start).count();
        for (const std::shared_ptr<Socket>& one : sockets)
            if (one) one->disconnect();
        state.counters["succeeded"] = succeeded.load();
    }
    state.counters["handshakes_per_s"] = rate;
}

// A 1 GiB raw GET from s_server -WWW: our client into its receive callback
// (range 0 = 1) or curl -so /dev/null (0).
void BM_BulkGet(benchmark::State& state)
{
    const bool ours = state.range(0) == 1;
    TestSupport::TlsTestCA& ca = certificates();
    const size_t size = size_t(1) << 30;
    const std::string file = ca.file("big.bin");
    // The file is written when it is missing and used again by later runs.
    if (::access(file.c_str(), F_OK) != 0) runCommand("head -c " + std::to_string(size) + " /dev/urandom > " + shellQuote(file));
    const uint16_t port = freeLoopbackPort();
    std::unique_ptr<TestSupport::PeerProcess> server(openSSLServer(port, "-WWW", ca.file("")));
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("tlsbench", IOWorker::ThreadNum(2));
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!ours) {
            // curl throws the body away and prints the number of bytes it fetched. The "0" put
            // before that text lets stoull parse an empty answer as 0 instead of throwing.
            const std::string got = runCommand("curl -so /dev/null -w '%{size_download}' --cacert " +
                                               shellQuote(ca.file("ca.pem")) + " https://localhost:" +
                                               std::to_string(port) + "/big.bin");
            // The head is not counted: a short count means curl failed.
            if (std::stoull("0" + got) < size) state.SkipWithError(("curl fetched " + got + " bytes").c_str());
        } else {
            std::shared_ptr<Socket> tls = SSLSocket::create(connectTcp(worker, port), "localhost");
            if (!tls || !tls->handshake(5000)) break;
            // Shared by the receive callback, the disconnect callback and the waiting thread; the
            // mutex guards bytes and ended. Callbacks hold it by shared_ptr, so one that runs
            // after this block has ended still has valid memory.
            struct Progress {
                std::mutex mutex;
                std::condition_variable changed;
                size_t bytes = 0;
                bool ended = false;
            };
            std::shared_ptr<Progress> progress = std::make_shared<Progress>();
            tls->setDisconnectCallback([progress](const Socket::WeakSocket&, const std::string&) {
                std::lock_guard<std::mutex> guard(progress->mutex);
                // Lets the wait below end as soon as the connection goes, without sitting out the
                // timeout.
                progress->ended = true;
                progress->changed.notify_all();
            });
            // Re-arms itself; emptied at the end to let go of itself.
            std::shared_ptr<Socket::ReceivedCallback> again = std::make_shared<Socket::ReceivedCallback>();
            *again = [progress, again](const Socket::WeakSocket& weak, const SharedBuffer& data) {
                {
                    // The inner block releases the lock before the next receive is armed, so
                    // async_recv does not run with the mutex held.
                    std::lock_guard<std::mutex> guard(progress->mutex);
                    progress->bytes += data.size();
                    progress->changed.notify_all();
                }
                std::shared_ptr<Socket> socket = weak.lock();
                // Each receive delivers once, so the callback asks for the next piece, up to 128
                // KiB. When the socket is gone, lock() gives null and the chain ends.
                if (socket) socket->async_recv(*again, 0x20000);
            };
            // The receive is armed before the request goes out, so one is already pending when the
            // answer starts.
            tls->async_recv(*again, 0x20000);
            tls->async_send(SharedBuffer("GET /big.bin HTTP/1.0\r\n\r\n"), Socket::SendedCallback());
            std::unique_lock<std::mutex> lock(progress->mutex);
            progress->changed.wait_for(lock, std::chrono::seconds(300), [&]() { return progress->ended || progress->bytes >= size; });
            // The disconnect callback takes this mutex, so it must be free before disconnect() is
            // called.
            lock.unlock();
            tls->disconnect();
            *again = Socket::ReceivedCallback();
        }
        // Connecting and the handshake are inside the time for both clients, and for curl the
        // start of its process as well.
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // MB means 10^6 bytes here: 1073741824 bytes in 2 s give about 537.
    state.counters["MB_per_s"] = seconds > 0 ? size / seconds / 1e6 : 0;
}

// Reads the resident size from a line such as "VmRSS:   51200 kB". stol skips the blanks and stops
// before the unit. The result is 0 if there is no such line.
long rssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// RSS per idle established TLS connection: both ends are ours, in this
// process, each with one receive of 4 KiB pending.
void BM_IdleConnectionMemory(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // 1000 connections with both ends in this process need about 2000 descriptors, more than the
    // common soft limit of 1024.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const uint16_t port = freeLoopbackPort();
    OurServer server(port, 2);
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("tlsbench", IOWorker::ThreadNum(2));
    double perPair = 0;
    for (auto _ : state) {
        // Server and worker already exist at this point, so their fixed cost is not charged to the
        // connections.
        const long before = rssKiB();
        std::vector<std::shared_ptr<Socket>> clients;
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<Socket> tls = SSLSocket::create(connectTcp(worker, port), "localhost");
            // The first failure ends the filling. The connections counter then shows how many
            // pairs the figure rests on.
            if (!tls || !tls->handshake(5000)) break;
            tls->async_recv([](const Socket::WeakSocket&, const SharedBuffer&) {}, 4096);
            clients.push_back(tls);
        }
        // A client's handshake can return before the server side has finished its part, so both
        // ends get time to settle.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // VmRSS is in KiB: growth of 50000 over 1000 pairs gives 51200 bytes for each.
        perPair = clients.empty() ? 0 : (rssKiB() - before) * 1024.0 / clients.size();
        state.counters["connections"] = static_cast<double>(clients.size());
        for (const std::shared_ptr<Socket>& one : clients) one->disconnect();
    }
    state.counters["bytes_per_pair"] = perPair;
}

}  // namespace

// One iteration is enough, because each body runs for a fixed time or a fixed amount of work. Real
// time is reported since much of that work happens in other threads and processes.
BENCHMARK(BM_ServerHandshakesPerSecond)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ClientHandshakesPerSecond)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ClientPendingHandshakes)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BulkGet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleConnectionMemory)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
