// Echo throughput, accept rate and memory per idle connection of our
// listener and TCP sockets, side by side with socat's echo driven by the
// same client. Loopback only.
//
//   socket_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The idle-connection case runs its server as "socket_bench --idle-server
// <count> <port>", a process of its own for each repetition.
#include "Socket/IOWorker.h"
#include "Socket/Socket.h"
#include "Socket/TCP.h"
#include "Socket/TCPServer.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Network;
using Public::Base::SharedBuffer;

namespace {

uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    socklen_t length = sizeof(at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    ::close(fd);
    return ntohs(at.sin_port);
}

int connectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return -1;
}

// Pushes bytes through an echo on one stream and reads them all back; the
// bytes that came back (fewer when the echo stalls for 5 s).
size_t pumpStream(uint16_t port, size_t bytes)
{
    const int fd = connectTo(port);
    if (fd < 0) return 0;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<char> out(256 * 1024, 'e'), in(256 * 1024);
    size_t sent = 0, received = 0;
    while (received < bytes) {
        pollfd entry{fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
        if (::poll(&entry, 1, 5000) <= 0) break;
        if ((entry.revents & POLLOUT) && sent < bytes) {
            const ssize_t n = ::send(fd, out.data(), std::min(out.size(), bytes - sent), MSG_NOSIGNAL);
            if (n > 0) sent += n;
        }
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
            if (n <= 0 && errno != EAGAIN) break;
            if (n > 0) received += n;
        }
    }
    ::close(fd);
    return received;
}

// All streams at once; false when any came back short.
bool pump(uint16_t port, int streams, size_t bytesPerStream)
{
    std::vector<std::thread> threads;
    std::atomic<int> shortStreams{0};
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&]() {
            if (pumpStream(port, bytesPerStream) < bytesPerStream) shortStreams++;
        });
    for (auto& t : threads) t.join();
    return shortStreams.load() == 0;
}

// Runs the pump once per iteration; a stalled echo fails the case instead
// of counting bytes that never came back.
void pumpCase(benchmark::State& state, uint16_t port, int streams, size_t perStream)
{
    for (auto _ : state) {
        if (!pump(port, streams, perStream)) {
            state.SkipWithError("the echo stalled");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * perStream * streams);
}

// Our echo: the listener on the first worker; each accepted connection is
// moved onto the workers in turn.
class OurEcho {
public:
    OurEcho(uint16_t port, int workerCount, int threadsPerWorker)
    {
        for (int i = 0; i < workerCount; ++i)
            workers.push_back(std::make_shared<IOWorker>("bench", IOWorker::ThreadNum(threadsPerWorker)));
        listener = TCPServer::create(workers[0], NetAddr("127.0.0.1", port));
        arm();
    }
    ~OurEcho()
    {
        listener->disconnect();
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto& c : connections) c->disconnect();
    }

    std::atomic<size_t> next{0};

private:
    void arm()
    {
        listener->async_accept([this](const Socket::WeakSocket&, const std::shared_ptr<Socket>& accepted) {
            arm();
            std::shared_ptr<Socket> c = TCP::create(workers[next++ % workers.size()], accepted);
            if (!c) return;
            {
                std::lock_guard<std::mutex> guard(mutex);
                connections.insert(c);
            }
            std::weak_ptr<Socket> weak = c;
            c->setDisconnectCallback([this, weak](const Socket::WeakSocket&, const std::string&) {
                std::lock_guard<std::mutex> guard(mutex);
                connections.erase(weak.lock());
            });
            receive(c);
        });
    }
    static void receive(const std::shared_ptr<Socket>& c)
    {
        c->async_recv(
            [](const Socket::WeakSocket& weak, const SharedBuffer& data) {
                std::shared_ptr<Socket> s = weak.lock();
                if (!s) return;
                s->async_send(data, [](const Socket::WeakSocket& w, const SharedBuffer&, int) {
                    std::shared_ptr<Socket> again = w.lock();
                    if (again) receive(again);
                });
            },
            57344);
    }

    std::vector<std::shared_ptr<IOWorker>> workers;
    std::shared_ptr<Socket> listener;
    std::mutex mutex;
    std::set<std::shared_ptr<Socket>> connections;
};

// socat's echo, one process per connection.
class SocatEcho {
public:
    explicit SocatEcho(uint16_t port)
    {
        // Nothing is allocated in the child: another thread may hold the
        // allocator's lock at the fork.
        const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,backlog=1024";
        pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            ::execlp("socat", "socat", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~SocatEcho()
    {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

private:
    pid_t pid;
};

const size_t GiB = size_t(1) << 30;

// Arguments: streams, threads, workers mode (0: one worker with all the
// threads, 1: one worker of one thread per thread).
void BM_EchoOurs(benchmark::State& state)
{
    const int streams = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const bool perCore = state.range(2) != 0;
    const uint16_t port = freePort();
    OurEcho echo(port, perCore ? threads : 1, perCore ? 1 : threads);
    pumpCase(state, port, streams, (streams == 1 ? GiB : GiB / 8) / streams);
}

void BM_EchoSocat(benchmark::State& state)
{
    const int streams = static_cast<int>(state.range(0));
    const uint16_t port = freePort();
    SocatEcho echo(port);
    pumpCase(state, port, streams, (streams == 1 ? GiB : GiB / 8) / streams);
}

// Connections accepted (and echoed one byte) per second.
template <bool Ours>
void BM_Accepts(benchmark::State& state)
{
    const uint16_t port = freePort();
    std::unique_ptr<OurEcho> ours;
    std::unique_ptr<SocatEcho> socat;
    if (Ours)
        ours.reset(new OurEcho(port, 1, 4));
    else
        socat.reset(new SocatEcho(port));
    const int count = 500;
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port);
            char c = 'a';
            ::send(fd, &c, 1, MSG_NOSIGNAL);
            ::recv(fd, &c, 1, 0);
            ::close(fd);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The server side of the idle-connection case, run in a process of its own
// so memory other cases freed is not counted: accepts count connections on
// port, each with one pending 4 KiB receive into a lent buffer, and prints
// the RSS growth per connection. The lent buffers are touched before the
// first reading, so they are counted out.
int idleServer(int count, uint16_t port)
{
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    struct Lent : Socket::RecvBuffer {
        char bytes[4096];
        char* bufferaddr() override { return bytes; }
        uint64_t bufferSize() override { return sizeof(bytes); }
    };
    auto worker = std::make_shared<IOWorker>("bench", IOWorker::ThreadNum(2));
    std::shared_ptr<Socket> listener = TCPServer::create(worker, NetAddr("127.0.0.1", port));
    if (!listener) return 1;
    std::vector<std::shared_ptr<Lent>> buffers;
    for (int i = 0; i < count; ++i) {
        buffers.push_back(std::make_shared<Lent>());
        std::memset(buffers.back()->bytes, 0, sizeof(Lent::bytes));
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<Socket>> accepted;
    accepted.reserve(count);
    const long before = residentKiB();
    std::function<void()> arm = [&]() {
        listener->async_accept([&](const Socket::WeakSocket&, const std::shared_ptr<Socket>& c) {
            std::lock_guard<std::mutex> guard(mutex);
            c->async_recv(buffers[accepted.size() % buffers.size()],
                          [](const Socket::WeakSocket&, const std::shared_ptr<Socket::RecvBuffer>&, int) {});
            accepted.push_back(c);
            if (static_cast<int>(accepted.size()) < count) arm();
        });
    };
    arm();
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (static_cast<int>(accepted.size()) >= count) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("%.3f\n", static_cast<double>(residentKiB() - before) / count);
    std::fflush(stdout);
    // Ends without tearing down 10k sockets one by one.
    ::_exit(0);
}

// RSS per idle accepted connection, measured by a fresh server process per
// repetition; this process holds the client ends.
void BM_IdleConnectionMemory(benchmark::State& state)
{
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const uint16_t port = freePort();
        const std::string command =
            "exec /proc/" + std::to_string(::getpid()) + "/exe --idle-server " + std::to_string(count) + " " +
            std::to_string(port);
        FILE* server = ::popen(command.c_str(), "r");
        char line[64] = {0};
        if (!server || !std::fgets(line, sizeof(line), server) || std::string(line) != "ready\n") {
            state.SkipWithError("the server did not start");
            if (server) ::pclose(server);
            break;
        }
        std::vector<int> clients;
        for (int i = 0; i < count; ++i) clients.push_back(connectTo(port));
        const bool measured = std::fgets(line, sizeof(line), server) != nullptr;
        for (int fd : clients) ::close(fd);
        ::pclose(server);
        if (!measured) {
            state.SkipWithError("the server gave no figure");
            break;
        }
        state.counters["KiB_per_connection"] = std::atof(line);
    }
}

}  // namespace

BENCHMARK(BM_EchoOurs)
    ->ArgsProduct({{1, 100}, {1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_EchoSocat)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_Accepts, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_TEMPLATE(BM_Accepts, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleConnectionMemory)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--idle-server")
        return idleServer(std::atoi(argv[2]), static_cast<uint16_t>(std::atoi(argv[3])));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
