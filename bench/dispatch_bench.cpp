// The protocol dispatcher and virtual sockets, side by side with what they
// stand in front of or in for: connections per second into the HTTP server
// through the dispatcher against the server's own listener (wrk, a new
// connection per request), TLS handshakes per second through the dispatcher
// against nginx on the same certificate (openssl s_time -new), and a
// virtual socket's throughput over a framed loopback link against a plain
// library TCP socket on the same kind of link.
//
// The dispatcher and the server listen on every interface, so the program
// runs in a network namespace of its own (as root).
//
//   dispatch_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "Base/Semaphore.h"
#include "Socket/HTTPServer.h"
#include "Socket/HTTPServerSession.h"
#include "Socket/IOWorker.h"
#include "Socket/TCPClient.h"
#include "Socket/TCPDispatcher.h"
#include "Socket/TCPServer.h"

#include <benchmark/benchmark.h>

#include "FramedCarrier.h"
#include "NginxPeer.h"
#include "PrivateNetwork.h"
#include "SocketPeers.h"
#include "TlsTestCA.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <string>

using namespace Public::Network;
using Public::Base::SharedBuffer;

namespace {

typedef std::chrono::steady_clock Clock;

using TestSupport::freeLoopbackPort;
using TestSupport::runCommand;
using TestSupport::shellQuote;

TestSupport::TlsTestCA& certificates()
{
    return TestSupport::TlsTestCA::instance();
}

// The embedded server answering "hello" to every GET, with no listener of
// its own (port 0) or on port.
std::shared_ptr<HTTPServer> helloServer(const std::shared_ptr<IOWorker>& worker, uint16_t port)
{
    static int owner = 0;
    std::shared_ptr<HTTPServer> server = std::make_shared<HTTPServer>(worker, "");
    server->start(port);
    server->defaultHttpListen(&owner, "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                                  session->response->content()->write("hello", 5);
                              }),
                              HTTPCacheType_Mem);
    return server;
}

// A dispatcher on port with the HTTP server behind TLS.
std::shared_ptr<TCPDispatcher> dispatcherFor(const std::shared_ptr<IOWorker>& worker,
                                             const std::shared_ptr<HTTPServer>& server, uint16_t port)
{
    std::shared_ptr<TCPDispatcher> dispatcher = std::make_shared<TCPDispatcher>(worker);
    dispatcher->start(port, certificates().text("localhost.pem"), certificates().text("leaf.key"));
    std::weak_ptr<HTTPServer> weak = server;
    dispatcher->registeSocketCallback(server.get(), &HTTPServer::isHTTPProtocol,
                                      TCPDispatcher::HandlerCallback(&HTTPServer::inputSocket, weak));
    return dispatcher;
}

// wrk's requests per second, each on a new connection.
double wrkClosingRate(uint16_t port, int seconds)
{
    const std::string out = runCommand("wrk -t1 -c16 -d" + std::to_string(seconds) +
                                       "s --timeout 10s -H 'Connection: close' http://127.0.0.1:" +
                                       std::to_string(port) + "/hello 2>&1");
    std::smatch found;
    if (out.find("Non-2xx") != std::string::npos) return 0;
    if (!std::regex_search(out, found, std::regex("Requests/sec:\\s+([0-9.]+)"))) return 0;
    return std::stod(found[1]);
}

// Connections per second into the HTTP server: through the dispatcher
// (range 0 = 1) or through the server's own listener (0).
void BM_HttpConnectionsPerSecond(benchmark::State& state)
{
    if (!TestSupport::privateNetwork) {
        state.SkipWithError("no network namespace");
        return;
    }
    const bool dispatched = state.range(0) == 1;
    const uint16_t port = freeLoopbackPort();
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("dispatchbench", IOWorker::ThreadNum(2));
    std::shared_ptr<HTTPServer> server = helloServer(worker, dispatched ? 0 : port);
    std::shared_ptr<TCPDispatcher> dispatcher = dispatched ? dispatcherFor(worker, server, port) : nullptr;
    double rate = 0;
    for (auto _ : state) rate = wrkClosingRate(port, 3);
    state.counters["connections_per_s"] = rate;
    if (dispatcher) dispatcher->stop();
    server->stop();
}

// nginx with one process on the same certificate, on 127.0.0.1.
std::unique_ptr<BenchSupport::NginxPeer> startNginx()
{
    BenchSupport::NginxPeer::Options options;
    options.singleProcess = true;
    options.workerConnections = 1024;
    options.plain = false;
    options.tls = true;
    options.serverLines = "    location / { return 200 \"hello\"; }\n";
    return std::unique_ptr<BenchSupport::NginxPeer>(new BenchSupport::NginxPeer(options));
}

// s_time -new: connections over the wall time of the run (its own first
// line divides by user seconds).
double sTimeRate(uint16_t port, int seconds)
{
    const auto start = Clock::now();
    const std::string out = runCommand("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                                       std::to_string(seconds) + " 2>&1");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::smatch found;
    if (!std::regex_search(out, found, std::regex("(\\d+) connections in \\d+ real seconds"))) return 0;
    return wall > 0 ? std::stod(found[1]) / wall : 0;
}

// TLS handshakes per second: through the dispatcher (range 0 = 1) or nginx (0).
void BM_TlsHandshakesPerSecond(benchmark::State& state)
{
    if (!TestSupport::privateNetwork) {
        state.SkipWithError("no network namespace");
        return;
    }
    const bool dispatched = state.range(0) == 1;
    uint16_t port = 0;
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("dispatchbench", IOWorker::ThreadNum(2));
    std::shared_ptr<HTTPServer> server;
    std::shared_ptr<TCPDispatcher> dispatcher;
    std::unique_ptr<BenchSupport::NginxPeer> nginx;
    if (dispatched) {
        port = freeLoopbackPort();
        server = helloServer(worker, 0);
        dispatcher = dispatcherFor(worker, server, port);
    } else {
        nginx = startNginx();
        port = nginx->tlsListenPort();
    }
    double rate = 0;
    for (auto _ : state) rate = sTimeRate(port, 3);
    state.counters["handshakes_per_s"] = rate;
    if (dispatcher) dispatcher->stop();
    if (server) server->stop();
}

// Counts received bytes, one receive at a time, and wakes the bench once
// the expected total arrived.
struct Sink {
    std::atomic<uint64_t> bytes{0};
    uint64_t expected = 0;
    Public::Base::Semaphore done{0};
    static void arm(const std::shared_ptr<Sink>& self, const std::shared_ptr<Socket>& socket)
    {
        socket->async_recv(
            [self](const Socket::WeakSocket& weak, const SharedBuffer& data) {
                if ((self->bytes += data.size()) >= self->expected) self->done.post();
                std::shared_ptr<Socket> again = weak.lock();
                if (again) arm(self, again);
            },
            1 << 18);
    }
};

// A connected pair of library TCP sockets over loopback.
std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> tcpPair(const std::shared_ptr<IOWorker>& worker)
{
    const uint16_t port = freeLoopbackPort();
    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
    std::shared_ptr<Socket> client = TCPClient::create(worker, INET_IPV4);
    client->connect(NetAddr("127.0.0.1", port), 5000);
    std::shared_ptr<Socket> accepted = listener->accept(5000);
    return {client, accepted};
}

// MB/s of 64 MiB sent as 256 KiB sends, eight in flight: over a virtual
// socket on the framed link (range 0 = 1) or over the plain TCP socket (0).
void BM_StreamMegabytesPerSecond(benchmark::State& state)
{
    const bool virtualSocket = state.range(0) == 1;
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("dispatchbench", IOWorker::ThreadNum(2));
    std::pair<std::shared_ptr<Socket>, std::shared_ptr<Socket>> link = tcpPair(worker);
    std::shared_ptr<TestSupport::FramedCarrier> near = std::make_shared<TestSupport::FramedCarrier>(worker);
    std::shared_ptr<TestSupport::FramedCarrier> far = std::make_shared<TestSupport::FramedCarrier>(worker);
    std::shared_ptr<Socket> sender = link.first, receiver = link.second;
    if (virtualSocket) {
        sender = near->attach(link.first);
        receiver = far->attach(link.second);
    }
    const uint64_t total = 64ull << 20;
    const SharedBuffer piece(std::string(256 << 10, 'v'));
    double rate = 0;
    for (auto _ : state) {
        std::shared_ptr<Sink> sink = std::make_shared<Sink>();
        sink->expected = total;
        Sink::arm(sink, receiver);
        std::shared_ptr<Public::Base::Semaphore> window = std::make_shared<Public::Base::Semaphore>(8);
        const auto start = Clock::now();
        for (uint64_t sent = 0; sent < total; sent += piece.size()) {
            window->pend(60000);
            sender->async_send(piece, [window](const Socket::WeakSocket&, const SharedBuffer&, int) { window->post(); });
        }
        sink->done.pend(60000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rate = static_cast<double>(sink->bytes.load()) / seconds / 1e6;
    }
    state.counters["MB_per_s"] = rate;
}

}  // namespace

BENCHMARK(BM_HttpConnectionsPerSecond)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TlsHandshakesPerSecond)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StreamMegabytesPerSecond)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
