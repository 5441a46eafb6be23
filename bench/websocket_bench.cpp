// WebSocket: masking beside memcpy; echo servers driven by one load client
// (ours, websocketpp's, python's); our client against python's client
// towards the same python server. The program runs in a network namespace
// of its own: our server listens on every interface, and every server is a
// child process there.
#include "Socket/HTTPServer.h"
#include "Socket/WebSocketClient.h"
#include "Socket/WebSocketProtocol.h"
#include "Socket/WebSocketSession.h"
#include "BenchCores.h"
#include "WebSocketLoadClient.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

using namespace Public::Network;
using Public::Base::SharedBuffer;
using BenchSupport::median;

namespace {

bool makePrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
}
bool privateNetwork = false;

uint16_t freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ::bind(fd, (sockaddr*)&addr, sizeof(addr));
    ::getsockname(fd, (sockaddr*)&addr, &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// An echo server process on 127.0.0.1, stopped by its pid at exit.
struct EchoServer {
    pid_t pid = -1;
    uint16_t port = 0;

    explicit EchoServer(std::vector<std::string> argv)
    {
        port = freePort();
        for (std::string& arg : argv)
            if (arg == "PORT") arg = std::to_string(port);
        // Nothing is allocated in the child: another thread may hold the
        // allocator's lock at the fork.
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(&arg[0]);
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            execv(args[0], args.data());
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            int fd = WebSocketLoad::dial(port);
            if (fd >= 0) {
                ::close(fd);
                break;
            }
            usleep(50000);
        }
    }
    ~EchoServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

EchoServer& server(const std::string& name)
{
    static std::map<std::string, std::unique_ptr<EchoServer>> servers;
    std::unique_ptr<EchoServer>& found = servers[name];
    if (!found) {
        if (name == "websocketpp")
            found.reset(new EchoServer({std::string(QK_BENCH_DIR) + "/websocketpp_echo_server", "PORT"}));
        else if (name == "ours")
            found.reset(new EchoServer({"/proc/self/exe", "--echo-server", "PORT"}));
        else
            found.reset(new EchoServer({"/usr/bin/python3", std::string(QK_SOURCE_DIR) + "/tests/support/ws_peer.py",
                                        "echo", "PORT", "/dev/null"}));
    }
    return *found;
}

const size_t kMiB = 1 << 20;

void BM_Memcpy(benchmark::State& state)
{
    std::string from(kMiB, 'a'), to(kMiB, 'b');
    for (auto _ : state) {
        memcpy(&to[0], from.data(), kMiB);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_Memcpy);

void BM_Mask(benchmark::State& state)
{
    std::string data(kMiB, 'a');
    const unsigned char key[4] = {1, 2, 3, 4};
    for (auto _ : state) {
        WebSocketProtocol::applyMask(&data[0], data.size(), key, 0);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_Mask);

void BM_BuildMaskedFrame(benchmark::State& state)
{
    WebSocketProtocol builder(true);
    SharedBuffer payload(std::string(kMiB, 'a'));
    for (auto _ : state) benchmark::DoNotOptimize(builder.buildProtocol(WebSocketDataType_Binary, payload).buf());
    state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_BuildMaskedFrame);

// args: message size, connections, messages per connection
void loadEcho(benchmark::State& state, const std::string& name)
{
    EchoServer& peer = server(name);
    size_t size = (size_t)state.range(0);
    int connections = (int)state.range(1), messages = (int)state.range(2);
    for (auto _ : state) {
        double seconds = WebSocketLoad::run(peer.port, connections, size, messages, 32);
        if (seconds < 0) {
            state.SkipWithError("the load client failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * connections * messages);
    state.SetBytesProcessed(state.iterations() * connections * messages * (int64_t)size);
}

// CPU seconds (user and system) a process has used so far.
double cpuSeconds(pid_t pid)
{
    FILE* stat = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return 0;
    char text[1024] = {0};
    size_t length = fread(text, 1, sizeof(text) - 1, stat);
    fclose(stat);
    text[length] = 0;
    // Fields after the command name's closing parenthesis: utime is the 12th.
    const char* at = strrchr(text, ')');
    unsigned long user = 0, system = 0;
    if (at == nullptr || sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
        return 0;
    return (double)(user + system) / (double)sysconf(_SC_CLK_TCK);
}

// Ours and websocketpp in turn, five times each; the counters are the
// medians of messages per second, MB/s and server CPU microseconds per
// message, and the ratio of the throughput medians.
// args: message size, connections, messages per connection
void BM_EchoServer_OursBesideWebsocketpp(benchmark::State& state)
{
    size_t size = (size_t)state.range(0);
    int connections = (int)state.range(1), messages = (int)state.range(2);
    if (!privateNetwork) {
        state.SkipWithError("no network namespace for our server");
        return;
    }
    const char* names[] = {"ours", "websocketpp"};
    std::vector<double> rates[2], cpuPerMessage[2];
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            for (int side = 0; side < 2; ++side) {
                EchoServer& peer = server(names[side]);
                double cpuBefore = cpuSeconds(peer.pid);
                double seconds = WebSocketLoad::run(peer.port, connections, size, messages, 32);
                cpuPerMessage[side].push_back((cpuSeconds(peer.pid) - cpuBefore) * 1e6 / (connections * messages));
                if (seconds <= 0) {
                    state.SkipWithError(side == 0 ? "the load client failed against ours" : "the load client failed against websocketpp");
                    return;
                }
                rates[side].push_back(connections * messages / seconds);
            }
        }
    }
    double ours = median(rates[0]), theirs = median(rates[1]);
    state.counters["ours_msg_s"] = ours;
    state.counters["websocketpp_msg_s"] = theirs;
    state.counters["ours_MB_s"] = ours * size / 1e6;
    state.counters["websocketpp_MB_s"] = theirs * size / 1e6;
    state.counters["ratio"] = ours / theirs;
    state.counters["ours_cpu_us_msg"] = median(cpuPerMessage[0]);
    state.counters["websocketpp_cpu_us_msg"] = median(cpuPerMessage[1]);
}
BENCHMARK(BM_EchoServer_OursBesideWebsocketpp)->Args({64, 16, 5000})->Args({1 << 20, 4, 50})->UseRealTime()->Iterations(1);

void BM_EchoServer_Python(benchmark::State& state) { loadEcho(state, "python"); }
BENCHMARK(BM_EchoServer_Python)->Args({64, 16, 1000})->Args({1 << 20, 4, 20})->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(1);

// args: message size, messages; the same pattern as ws_python_client.py.
void BM_Client_Ours(benchmark::State& state)
{
    EchoServer& peer = server("python");
    static std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("bench", IOWorker::ThreadNum(2));
    size_t size = (size_t)state.range(0);
    int messages = (int)state.range(1);
    const int window = 32;
    std::mutex mutex;
    std::condition_variable changed;
    int received = 0;
    bool header = false;
    auto client = std::make_shared<WebSocketClient>(worker, "");
    bool connected = client->connect(
        Public::Base::URL("ws://127.0.0.1:" + std::to_string(peer.port) + "/"), 5000,
        WebSocketClient::RecvHeaderCallback([&](const std::shared_ptr<WebSocketClient>&, const std::shared_ptr<HTTPHeader>&) {
            std::lock_guard<std::mutex> guard(mutex);
            header = true;
            changed.notify_all();
        }),
        WebSocketClient::RecvDataCallback([&](const std::shared_ptr<WebSocketClient>&, WebSocketDataType, const SharedBuffer&) {
            std::lock_guard<std::mutex> guard(mutex);
            ++received;
            changed.notify_all();
        }),
        WebSocketClient::DisconnectCallback());
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!connected || !changed.wait_for(lock, std::chrono::seconds(5), [&] { return header; })) {
            state.SkipWithError("no connection");
            return;
        }
    }
    SharedBuffer payload(std::string(size, 'x'));
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> guard(mutex);
            received = 0;
        }
        int sent = 0;
        std::unique_lock<std::mutex> lock(mutex);
        while (received < messages) {
            while (sent < messages && sent - received < window) {
                lock.unlock();
                client->send(WebSocketDataType_Binary, payload);
                lock.lock();
                ++sent;
            }
            changed.wait(lock);
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    client->disconnect();
    state.SetItemsProcessed(state.iterations() * messages);
    state.SetBytesProcessed(state.iterations() * messages * (int64_t)size);
}

void BM_Client_Python(benchmark::State& state)
{
    EchoServer& peer = server("python");
    std::string command = "/usr/bin/python3 " + std::string(QK_SOURCE_DIR) + "/bench/ws_python_client.py " +
                          std::to_string(peer.port) + " " + std::to_string(state.range(0)) + " " +
                          std::to_string(state.range(1)) + " 32";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double seconds = -1;
        if (pipe == nullptr || fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
        if (pipe) pclose(pipe);
        if (seconds < 0) {
            state.SkipWithError("the python client failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * state.range(1));
    state.SetBytesProcessed(state.iterations() * state.range(1) * state.range(0));
}
BENCHMARK(BM_Client_Ours)->Args({64, 5000})->Args({1 << 20, 50})->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(1);
BENCHMARK(BM_Client_Python)->Args({64, 5000})->Args({1 << 20, 50})->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true)->Iterations(1);

// Our echo server for the rows above, run as a child of the benchmark:
// HTTPServer on one worker thread (as websocketpp's one thread), every
// upgrade echoed by a WebSocketSession.
int echoServer(uint16_t port)
{
    std::shared_ptr<IOWorker> worker = std::make_shared<IOWorker>("echo", IOWorker::ThreadNum(1));
    std::shared_ptr<HTTPServer> http = std::make_shared<HTTPServer>(worker, "");
    std::mutex mutex;
    std::vector<std::shared_ptr<WebSocketSession>> sessions;
    http->defaultWebsocketListen(&sessions, WebSocketListenCallback([&](const std::shared_ptr<WebSocketSession>& session) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            sessions.push_back(session);
        }
        session->start(WebSocketSession::RecvDataCallback([](WebSocketSession* self, WebSocketDataType type, const SharedBuffer& data) {
                           if (type == WebSocketDataType_Text || type == WebSocketDataType_Binary) self->send(type, data);
                       }),
                       WebSocketSession::DisconnectCallback());
    }));
    if (!http->start(port)) return 1;
    while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--echo-server") return echoServer((uint16_t)std::atoi(argv[2]));
    privateNetwork = makePrivateNetwork();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
