// The HTTP connection engine on the serving side (the test handler of
// tests/support: our listener, one engine per connection, canned answers),
// side by side with nginx in one run. Clients (wrk, curl, python) run on
// other cores than the servers. Each case runs 5 times, ours and nginx in
// turn; the counters are the medians.
#include "BenchCores.h"
#include "HTTPTestServer.h"
#include "NginxPeer.h"
#include "ProcessFigures.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include "Socket/HTTPHeader.h"

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Public::Network::HTTPHeader;
using TestSupport::HTTPTestServer;
using TestSupport::runCommand;
using TestSupport::shellQuote;
using namespace BenchSupport;

namespace {

const int Repetitions = 5;

// nginx on 127.0.0.1: "hello" at /hello, files under /files/ (sendfile),
// uploads discarded at /upload.
BenchSupport::NginxPeer::Options nginxOptions(const std::string& filesFolder)
{
    BenchSupport::NginxPeer::Options options;
    options.httpLines = "  keepalive_requests 1000000;\n";
    options.serverLines = "    location = /hello { return 200 \"hello\"; }\n"
                          "    location /files/ { alias " + filesFolder + "/; }\n"
                          "    location /upload { client_max_body_size 0; return 200 \"ok\"; }\n";
    return options;
}

struct WrkResult {
    double requestsPerSecond = 0;
    long requests = 0;
    long errors = 0;
    long timeouts = 0;
};

// The process and its children (nginx's master and workers).
std::vector<pid_t> withChildren(pid_t pid)
{
    std::vector<pid_t> all{pid};
    std::istringstream ids(runCommand("pgrep -P " + std::to_string(pid)));
    pid_t child = 0;
    while (ids >> child) all.push_back(child);
    return all;
}

// User and system CPU seconds the processes have used, all threads.
double cpuSeconds(const std::vector<pid_t>& pids)
{
    double seconds = 0;
    for (pid_t pid : pids) seconds += TestSupport::cpuSeconds(pid);
    return seconds;
}

WrkResult wrk(const std::string& url, int connections, int seconds)
{
    const std::string out = runCommand(onClientCores("wrk -t2 -c" + std::to_string(connections) + " -d" +
                                              std::to_string(seconds) + "s " + shellQuote(url) + " 2>&1"));
    WrkResult result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        long connect = 0, read = 0, write = 0, timeout = 0, non2xx = 0;
        if (sscanf(line.c_str(), "Requests/sec: %lf", &result.requestsPerSecond) == 1) continue;
        if (sscanf(line.c_str(), " %ld requests in", &result.requests) == 1) continue;
        if (sscanf(line.c_str(), "  Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &connect, &read,
                   &write, &timeout) == 4) {
            result.errors += connect + read + write;
            result.timeouts += timeout;
        }
        if (sscanf(line.c_str(), "  Non-2xx or 3xx responses: %ld", &non2xx) == 1) result.errors += non2xx;
    }
    return result;
}

// Seconds and bytes of one curl transfer.
struct Transfer {
    double seconds = 0;
    double bytes = 0;
    std::string code;
};

Transfer curl(const std::string& arguments)
{
    const std::string out =
        runCommand(onClientCores("curl -s -o /dev/null -H 'Expect:' -w '%{http_code} %{time_total} %{size_download} "
                          "%{size_upload}' " +
                          arguments));
    Transfer t;
    char code[8] = {0};
    double down = 0, up = 0;
    if (sscanf(out.c_str(), "%7s %lf %lf %lf", code, &t.seconds, &down, &up) == 4) {
        t.code = code;
        t.bytes = std::max(down, up);
    }
    return t;
}

HTTPTestServer::Answer hello(const HTTPHeader&, const HTTPTestServer::Exchange&)
{
    HTTPTestServer::Answer answer;
    answer.body = "hello";
    return answer;
}

// Keep-alive requests per second for a 5-byte 200 at -c connections.
void BM_KeepAliveHello(benchmark::State& state)
{
    pinToServerCores();
    const int connections = (int)state.range(0);
    TestSupport::TempDir files;
    HTTPTestServer ours(hello, std::string(), 2);
    ours.recordExchanges(false);
    BenchSupport::NginxPeer nginx(nginxOptions(files.path()));
    const std::vector<pid_t> oursProcess{::getpid()};
    const std::vector<pid_t> nginxProcesses = withChildren(nginx.master());
    std::vector<double> oursRate, nginxRate, oursCpu, nginxCpu;
    long errors = 0, timeouts = 0;
    // CPU time per request: what the server spent, whatever share of the
    // loaded cores it was given (this process runs nothing else meanwhile).
    auto run = [&](const std::string& url, const std::vector<pid_t>& server, std::vector<double>& rate,
                   std::vector<double>& cpu) {
        const double before = cpuSeconds(server);
        WrkResult result = wrk(url, connections, 5);
        const double spent = cpuSeconds(server) - before;
        rate.push_back(result.requestsPerSecond);
        cpu.push_back(result.requests > 0 ? spent * 1e6 / (double)result.requests : 0);
        return result;
    };
    for (auto _ : state) {
        for (int i = 0; i < Repetitions; ++i) {
            WrkResult a = run(ours.url("/hello"), oursProcess, oursRate, oursCpu);
            run(nginx.url("/hello"), nginxProcesses, nginxRate, nginxCpu);
            errors += a.errors;
            timeouts += a.timeouts;
        }
    }
    state.counters["ours_req_s"] = median(oursRate);
    state.counters["nginx_req_s"] = median(nginxRate);
    state.counters["ours_cpu_us_per_req"] = median(oursCpu);
    state.counters["nginx_cpu_us_per_req"] = median(nginxCpu);
    state.counters["ratio"] = median(nginxRate) > 0 ? median(oursRate) / median(nginxRate) : 0;
    state.counters["ours_errors"] = (double)errors;
    state.counters["ours_timeouts"] = (double)timeouts;
}

// A 1 GiB GET: ours through writeFromFile, nginx through sendfile. Our ETag
// is the file's MD5: the first GET reads the whole file for it before the
// first byte, later ones find it kept (ours_first_MB_s is that first GET).
void BM_GetOneGiB(benchmark::State& state)
{
    pinToServerCores();
    TestSupport::TempDir files;
    const std::string file = files.file("big.bin");
    runCommand("head -c 1073741824 /dev/urandom > " + shellQuote(file));
    HTTPTestServer ours(
        [file](const HTTPHeader&, const HTTPTestServer::Exchange&) {
            HTTPTestServer::Answer answer;
            answer.file = file;
            return answer;
        },
        std::string(), 2);
    BenchSupport::NginxPeer nginx(nginxOptions(files.path()));
    std::vector<double> oursRate, nginxRate;
    for (auto _ : state) {
        for (int i = 0; i < Repetitions; ++i) {
            Transfer a = curl(shellQuote(ours.url("/big.bin")));
            Transfer b = curl(shellQuote(nginx.url("/files/big.bin")));
            if (a.code != "200" || a.bytes != 1073741824.0) state.SkipWithError("our GET fell short");
            oursRate.push_back(a.seconds > 0 ? a.bytes / a.seconds / 1e6 : 0);
            nginxRate.push_back(b.seconds > 0 ? b.bytes / b.seconds / 1e6 : 0);
        }
    }
    state.counters["ours_MB_s"] = median(oursRate);
    state.counters["nginx_MB_s"] = median(nginxRate);
    state.counters["ratio"] = median(nginxRate) > 0 ? median(oursRate) / median(nginxRate) : 0;
    state.counters["ours_first_MB_s"] = oursRate.empty() ? 0 : oursRate.front();
}

// A 1 GiB upload: ours into a file store (plain, or chunked with range 1),
// nginx reading and discarding it.
void BM_UploadOneGiB(benchmark::State& state)
{
    pinToServerCores();
    const bool chunked = state.range(0) != 0;
    TestSupport::TempDir files, bodies;
    const std::string file = files.file("up.bin");
    runCommand("head -c 1073741824 /dev/urandom > " + shellQuote(file));
    HTTPTestServer ours(
        [](const HTTPHeader&, const HTTPTestServer::Exchange&) { return HTTPTestServer::Answer(); }, bodies.path(),
        2);
    BenchSupport::NginxPeer nginx(nginxOptions(files.path()));
    // -T streams the file (--data-binary would load 1 GiB into curl first).
    const std::string how = chunked ? "-H 'Transfer-Encoding: chunked' -T " : "-T ";
    std::vector<double> oursRate, nginxRate;
    for (auto _ : state) {
        for (int i = 0; i < Repetitions; ++i) {
            Transfer a = curl(how + shellQuote(file) + " " + shellQuote(ours.url("/up")));
            Transfer b = curl(how + shellQuote(file) + " " + shellQuote(nginx.url("/upload")));
            // Chunked: the count includes the framing.
            if (a.code != "200" || a.bytes < 1073741824.0) state.SkipWithError("our upload fell short");
            oursRate.push_back(a.seconds > 0 ? a.bytes / a.seconds / 1e6 : 0);
            nginxRate.push_back(b.seconds > 0 ? b.bytes / b.seconds / 1e6 : 0);
            runCommand("rm -f " + shellQuote(bodies.path()) + "/*");
        }
    }
    state.counters["ours_MB_s"] = median(oursRate);
    state.counters["nginx_MB_s"] = median(nginxRate);
    state.counters["ratio"] = median(nginxRate) > 0 ? median(oursRate) / median(nginxRate) : 0;
}

// RSS of nginx's master and workers.
long nginxKiB(pid_t master)
{
    long sum = 0;
    for (pid_t pid : withChildren(master)) sum += TestSupport::residentKiB(pid);
    return sum;
}

// Idle keep-alive connections held by a python client after one request
// each; RSS grown per connection. Run alone (--benchmark_filter): memory
// freed by earlier cases would be counted.
void BM_IdleConnectionMemory(benchmark::State& state)
{
    pinToServerCores();
    const int count = (int)state.range(0);
    TestSupport::TempDir files;
    HTTPTestServer ours(hello, std::string(), 2);
    BenchSupport::NginxPeer nginx(nginxOptions(files.path()));
    const std::string holder =
        "import socket, sys, time\n"
        "port, count = int(sys.argv[1]), int(sys.argv[2])\n"
        "socks = []\n"
        "for i in range(count):\n"
        "    s = socket.create_connection(('127.0.0.1', port))\n"
        "    s.sendall(b'GET /hello HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "    socks.append(s)\n"
        "for s in socks: s.recv(4096)\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n";
    TestSupport::writeFile(files.file("hold.py"), holder);
    auto measure = [&](uint16_t port, const std::function<long()>& rss) {
        const long before = rss();
        FILE* held = ::popen(onClientCores("python3 " + shellQuote(files.file("hold.py")) + " " + std::to_string(port) +
                                    " " + std::to_string(count))
                                 .c_str(),
                             "w");
        // The holder prints when all are answered; wait for the servers to
        // settle instead of reading its output through the write pipe.
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const long after = rss();
        ::pclose(held);
        return (double)(after - before) / count;
    };
    for (auto _ : state) {
        state.counters["ours_KiB_per_conn"] = measure(ours.port(), [] { return TestSupport::residentKiB(::getpid()); });
        state.counters["nginx_KiB_per_conn"] = measure(nginx.listenPort(), [&] { return nginxKiB(nginx.master()); });
    }
}

}  // namespace

BENCHMARK(BM_KeepAliveHello)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GetOneGiB)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UploadOneGiB)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleConnectionMemory)->Arg(2000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
