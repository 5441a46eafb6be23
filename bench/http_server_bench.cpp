// The embedded HTTP server side by side with nginx in one run. The whole
// program runs in a network namespace of its own (the server listens on
// every interface); nginx, wrk, curl and python are its children there.
// Servers on cores 0 and 1, clients on 2 and 3. Each rate case runs 5
// times, ours and nginx in turn; the counters are the medians.
#include "BenchCores.h"
#include "LoopbackConnect.h"
#include "NginxPeer.h"
#include "ProcessFigures.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include "Socket/HTTPServer.h"
#include "Socket/HTTPServerSession.h"
#include "Socket/IOWorker.h"
#include "Socket/SocketSeam.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Public::Network;
using TestSupport::cpuSeconds;
using TestSupport::residentKiB;
using TestSupport::runCommand;
using TestSupport::shellQuote;
using namespace BenchSupport;

namespace {

const int Repetitions = 5;

bool makePrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
}
const bool privateNetwork = makePrivateNetwork();

// nginx on every interface: "hello" at /hello, files under /files/
// through sendfile.
BenchSupport::NginxPeer::Options nginxOptions(const std::string& filesFolder)
{
    BenchSupport::NginxPeer::Options options;
    options.anyAddress = true;
    options.rlimitNofile = 20000;
    options.workerConnections = 12000;
    options.httpLines = "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n";
    options.serverLines = "    location = /hello { return 200 \"hello\"; }\n"
                          "    location /files/ { alias " + filesFolder + "/; }\n";
    return options;
}

// The path of the large answer written from memory (ours) or from a file
// of the same size (nginx).
const char* const LargeMemoryPath = "/memory/large.bin";
const unsigned int LargeMemoryBytes = 33u * 1024 * 1024;

// Ours: the server with a worker of `loops` threads, "hello" at /hello and
// files through writeFromFile under /files/.
class Ours {
public:
    explicit Ours(const std::string& filesFolder, int loops = 2)
    {
        worker = std::make_shared<IOWorker>("bench", IOWorker::ThreadNum(loops));
        server = std::make_shared<HTTPServer>(worker, "");
        port = TestSupport::freeLoopbackPort();
        server->start(port);
        server->httpListen(this, "/hello", "GET", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                               session->response->content()->write("hello", 5);
                           }),
                           HTTPCacheType_Mem);
        server->httpListen(this, "/files/.*", "GET",
                           HTTPListenCallback([filesFolder](const std::shared_ptr<HTTPServerSession>& session) {
                               std::string path = session->request->header()->url.getPathName().substr(6);
                               session->response->content()->writeFromFile(filesFolder + path, false);
                           }),
                           HTTPCacheType_Mem);
    }
    ~Ours()
    {
        server->stop();
        server.reset();
        worker.reset();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    uint16_t listenPort() const { return port; }
    // POST /echo answers the body it stored in memory. Not in every case:
    // one more pattern is one more route compared for "/hello".
    void listenEcho()
    {
        server->httpListen(this, "/echo", "POST", HTTPListenCallback([](const std::shared_ptr<HTTPServerSession>& session) {
                               const std::string body = session->request->content()->read().toStdString();
                               session->response->content()->write(body.data(), (unsigned int)body.size());
                           }),
                           HTTPCacheType_Mem);
    }

    // GET LargeMemoryPath answers LargeMemoryBytes written in one call from
    // a buffer the handler holds, on the loop thread that runs it. Each
    // write's time is kept, and the loop thread's CPU time in it: the rest
    // is time the thread waited for a core.
    void listenLargeFromMemory()
    {
        largeAnswer.assign(LargeMemoryBytes, 'm');
        server->httpListen(this, LargeMemoryPath, "GET",
                           HTTPListenCallback([this](const std::shared_ptr<HTTPServerSession>& session) {
                               const auto start = std::chrono::steady_clock::now();
                               const double cpuStart = callingThreadCpuSeconds();
                               session->response->content()->write(largeAnswer.data(), LargeMemoryBytes);
                               const double cpu = callingThreadCpuSeconds() - cpuStart;
                               const double seconds =
                                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                               std::lock_guard<std::mutex> guard(writeMutex);
                               largeWrites.wall.push_back(seconds);
                               largeWrites.cpu.push_back(cpu);
                           }),
                           HTTPCacheType_Mem);
    }
    // The large answers' writes since the last call, in seconds.
    struct WriteTimes {
        std::vector<double> wall, cpu;
    };
    WriteTimes takeLargeWrites()
    {
        std::lock_guard<std::mutex> guard(writeMutex);
        WriteTimes taken;
        std::swap(taken, largeWrites);
        return taken;
    }

private:
    std::shared_ptr<IOWorker> worker;
    std::shared_ptr<HTTPServer> server;
    uint16_t port = 0;
    std::string largeAnswer;
    std::mutex writeMutex;
    WriteTimes largeWrites;

    static double callingThreadCpuSeconds()
    {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
    }
};

struct WrkResult {
    double requestsPerSecond = 0;
    double requests = 0;
    double p99Ms = 0;
    long errors = 0;
    long timeouts = 0;
};

double toMs(double value, const char* unit)
{
    std::string u(unit);
    if (u == "us") return value / 1000;
    if (u == "s") return value * 1000;
    return value;
}

WrkResult wrk(const std::string& url, int connections, int seconds, const std::string& extra = std::string())
{
    const std::string out = runCommand(onClientCores("wrk -t2 --latency -c" + std::to_string(connections) + " -d" +
                                              std::to_string(seconds) + "s " + extra + " " + shellQuote(url) + " 2>&1"));
    WrkResult result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        long connect = 0, read = 0, write = 0, timeout = 0, non2xx = 0;
        double value = 0;
        char unit[8] = {0};
        if (sscanf(line.c_str(), "Requests/sec: %lf", &result.requestsPerSecond) == 1) continue;
        if (line.find(" requests in ") != std::string::npos && sscanf(line.c_str(), " %lf", &result.requests) == 1)
            continue;
        if (sscanf(line.c_str(), " 99%% %lf%7s", &value, unit) == 2) result.p99Ms = toMs(value, unit);
        if (sscanf(line.c_str(), "  Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &connect, &read,
                   &write, &timeout) == 4) {
            result.errors += connect + read + write;
            result.timeouts += timeout;
        }
        if (sscanf(line.c_str(), "  Non-2xx or 3xx responses: %ld", &non2xx) == 1) result.errors += non2xx;
    }
    return result;
}

// A figure summed over nginx's master and workers.
double nginxSum(pid_t master, const std::function<double(pid_t)>& figure)
{
    double sum = figure(master);
    std::istringstream ids(runCommand("pgrep -P " + std::to_string(master)));
    pid_t child = 0;
    while (ids >> child) sum += figure(child);
    return sum;
}

long nginxKiB(pid_t master) { return (long)nginxSum(master, [](pid_t pid) { return (double)residentKiB(pid); }); }

void rates(benchmark::State& state, int connections, const std::string& extra)
{
    pinToServerCores();
    TestSupport::TempDir files;
    Ours ours(files.path());
    BenchSupport::NginxPeer nginx(nginxOptions(files.path()));
    std::vector<double> oursRate, nginxRate, oursP99, nginxP99, oursCpu, nginxCpu;
    long errors = 0, timeouts = 0;
    auto nginxCpuSeconds = [&] { return nginxSum(nginx.master(), cpuSeconds); };
    for (auto _ : state) {
        for (int i = 0; i < Repetitions; ++i) {
            double cpu = cpuSeconds(::getpid());
            WrkResult a = wrk(ours.url("/hello"), connections, 5, extra);
            if (a.requests > 0) oursCpu.push_back((cpuSeconds(::getpid()) - cpu) / a.requests * 1e6);
            cpu = nginxCpuSeconds();
            WrkResult b = wrk(nginx.url("/hello"), connections, 5, extra);
            if (b.requests > 0) nginxCpu.push_back((nginxCpuSeconds() - cpu) / b.requests * 1e6);
            oursRate.push_back(a.requestsPerSecond);
            nginxRate.push_back(b.requestsPerSecond);
            oursP99.push_back(a.p99Ms);
            nginxP99.push_back(b.p99Ms);
            errors += a.errors;
            timeouts += a.timeouts;
        }
    }
    state.counters["ours_req_s"] = median(oursRate);
    state.counters["nginx_req_s"] = median(nginxRate);
    state.counters["ratio"] = median(nginxRate) > 0 ? median(oursRate) / median(nginxRate) : 0;
    state.counters["ours_p99_ms"] = median(oursP99);
    state.counters["nginx_p99_ms"] = median(nginxP99);
    // Server CPU time per request (user and system), in microseconds.
    state.counters["ours_cpu_us_req"] = median(oursCpu);
    state.counters["nginx_cpu_us_req"] = median(nginxCpu);
    state.counters["ours_errors"] = (double)errors;
    state.counters["ours_timeouts"] = (double)timeouts;
}

// Keep-alive requests per second for a 5-byte 200 (wrk sends no
// "Connection" field: HTTP/1.1 keeps the connection).
void BM_KeepAliveHello(benchmark::State& state) { rates(state, (int)state.range(0), ""); }

// A connection per request.
void BM_ConnectionClose(benchmark::State& state) { rates(state, (int)state.range(0), "-H 'Connection: close'"); }

// A 1 GiB GET: ours through writeFromFile, nginx through sendfile.
void BM_GetOneGiB(benchmark::State& state)
{
    pinToServerCores();
    TestSupport::TempDir files;
    runCommand("head -c 1073741824 /dev/urandom > " + shellQuote(files.file("big.bin")));
    Ours ours(files.path());
    BenchSupport::NginxPeer nginx(nginxOptions(files.path()));
    auto seconds = [](const std::string& url) {
        std::string out = runCommand(onClientCores("curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}' " +
                                            shellQuote(url)));
        char code[8] = {0};
        double total = 0, size = 0;
        if (sscanf(out.c_str(), "%7s %lf %lf", code, &total, &size) != 3 || size != 1073741824.0) return 0.0;
        return size / total / 1e6;
    };
    std::vector<double> oursRate, nginxRate;
    for (auto _ : state) {
        for (int i = 0; i < Repetitions; ++i) {
            oursRate.push_back(seconds(ours.url("/files/big.bin")));
            nginxRate.push_back(seconds(nginx.url("/files/big.bin")));
        }
    }
    state.counters["ours_MB_s"] = median(oursRate);
    state.counters["nginx_MB_s"] = median(nginxRate);
    state.counters["ratio"] = median(nginxRate) > 0 ? median(oursRate) / median(nginxRate) : 0;
}

// Idle keep-alive connections after one request each: RSS grown per
// connection; then every connection asks again and must be answered. Run
// alone (--benchmark_filter=Idle): memory freed by earlier cases would be
// counted.
void BM_IdleKeepAliveMemory(benchmark::State& state)
{
    pinToServerCores();
    const int count = (int)state.range(0);
    TestSupport::TempDir files;
    Ours ours(files.path());
    BenchSupport::NginxPeer nginx(nginxOptions(files.path()));
    const std::string holder =
        "import os, socket, sys, resource, time\n"
        "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
        "port, count, go = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
        "req = b'GET /hello HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'\n"
        "socks = []\n"
        "for i in range(count):\n"
        "    s = socket.create_connection(('127.0.0.1', port))\n"
        "    s.sendall(req)\n"
        "    s.recv(4096)\n"
        "    socks.append(s)\n"
        "print('held', flush=True)\n"
        "while not os.path.exists(go): time.sleep(0.1)\n"
        "good = 0\n"
        "for s in socks: s.sendall(req)\n"
        "for s in socks:\n"
        "    s.settimeout(10)\n"
        "    if b'hello' in s.recv(4096): good += 1\n"
        "print(good, flush=True)\n";
    TestSupport::writeFile(files.file("hold.py"), holder);
    // trimmed: the growth again after glibc handed its free heap pages
    // back (ours only; -1 for nginx).
    auto measure = [&](uint16_t port, const std::function<long()>& rss, bool trim, double& answeredAgain,
                       double& trimmed) {
        const long before = rss();
        // The holder waits for the file go once it holds its connections;
        // it runs in the background with none of our descriptors.
        const std::string go = files.file("go-" + std::to_string(port));
        const std::string out = files.file("out-" + std::to_string(port));
        runCommand("(" + onClientCores("python3 " + shellQuote(files.file("hold.py")) + " " + std::to_string(port) + " " +
                                std::to_string(count) + " " + shellQuote(go)) +
                   " > " + shellQuote(out) + " 2>&1 < /dev/null &)");
        for (int i = 0; i < 600 && TestSupport::readFile(out).find("held") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long after = rss();
        trimmed = -1;
        if (trim) {
            ::malloc_trim(0);
            trimmed = (double)(rss() - before) / count;
        }
        TestSupport::writeFile(go, "");
        for (int i = 0; i < 300; ++i) {
            std::string text = TestSupport::readFile(out);
            size_t line = text.find('\n');
            if (line != std::string::npos && text.find('\n', line + 1) != std::string::npos) {
                answeredAgain = atof(text.c_str() + line + 1);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return (double)(after - before) / count;
    };
    for (auto _ : state) {
        double oursAgain = 0, nginxAgain = 0, oursTrimmed = 0, unused = 0;
        state.counters["ours_KiB_per_conn"] =
            measure(ours.listenPort(), [] { return residentKiB(::getpid()); }, true, oursAgain, oursTrimmed);
        state.counters["ours_KiB_per_conn_trimmed"] = oursTrimmed;
        state.counters["nginx_KiB_per_conn"] =
            measure(nginx.listenPort(), [&] { return nginxKiB(nginx.master()); }, false, nginxAgain, unused);
        state.counters["ours_answered_again"] = oursAgain;
        state.counters["nginx_answered_again"] = nginxAgain;
    }
}

// One keep-alive connection from a plain blocking socket: a request goes
// out in one write, its answer is read whole (interim answers skipped).
// Nothing here speeds up the client's acknowledgements.
class OneConnection {
public:
    explicit OneConnection(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected = TestSupport::connectToLoopback(fd, port) == 0;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        const timeval patience{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    }
    ~OneConnection() { ::close(fd); }
    OneConnection(const OneConnection&) = delete;
    OneConnection& operator=(const OneConnection&) = delete;

    // Microseconds from the write to the last byte of the final answer; -1
    // when it is not a whole 200 with body, or 5 s pass without a byte.
    // interim counts the 1xx answers read before it.
    double exchange(const std::string& request, const std::string& body, int& interim)
    {
        if (!connected) return -1;
        const auto start = std::chrono::steady_clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) return -1;
        while (true) {
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (!fill()) return -1;
                continue;
            }
            const size_t headBytes = end + 4;
            std::string head = pending.substr(0, headBytes);
            if (head.compare(0, 9, "HTTP/1.1 ") != 0) return -1;
            const int status = atoi(head.c_str() + 9);
            if (status >= 100 && status < 200) {
                ++interim;
                pending.erase(0, headBytes);
                continue;
            }
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return (char)std::tolower(c); });
            const size_t field = head.find("\r\ncontent-length:");
            if (field == std::string::npos) return -1;
            const size_t length = (size_t)strtoul(head.c_str() + field + 17, nullptr, 10);
            while (pending.size() < headBytes + length)
                if (!fill()) return -1;
            const auto done = std::chrono::steady_clock::now();
            const bool whole = status == 200 && pending.compare(headBytes, length, body) == 0;
            pending.erase(0, headBytes + length);
            return whole ? std::chrono::duration<double, std::micro>(done - start).count() : -1;
        }
    }

private:
    bool fill()
    {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        pending.append(buffer, (size_t)n);
        return true;
    }

    int fd = -1;
    bool connected = false;
    std::string pending;
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(fraction * (double)values.size()))];
}

// A client that sends the body with the head without waiting for the
// interim answer: POST with "Content-Length: 5" and the 5 bytes in one
// write, with and without "Expect: 100-continue", alternately on one
// keep-alive connection. Time from the write to the last byte of the final
// 200. The baseline is the same exchange without the expectation (and nginx,
// whose "return 200" reads and drops the body). The client thread runs on
// the client cores; rounds are bounded in count and time.
void BM_ContinueAnswerWait(benchmark::State& state)
{
    pinToServerCores();
    const int rounds = (int)state.range(0);
    TestSupport::TempDir files;
    Ours ours(files.path());
    ours.listenEcho();
    BenchSupport::NginxPeer::Options options = nginxOptions(files.path());
    options.serverLines += "    location = /echo { return 200 \"hello\"; }\n";
    BenchSupport::NginxPeer nginx(options);
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n";
    const std::string plain = head + "\r\nhello";
    const std::string expecting = head + "Expect: 100-continue\r\n\r\nhello";
    struct Figures {
        std::vector<double> expectUs, plainUs;
        int interim = 0;
        int failed = 0;
    };
    auto measure = [&](uint16_t port, Figures& figures) {
        std::thread runner([&] {
            pinToClientCores();
            OneConnection connection(port);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int unused = 0;
            // A few exchanges first: the connection's first acknowledgements
            // are sent at once, delayed ones come later.
            for (int i = 0; i < 4; ++i) connection.exchange(i % 2 ? expecting : plain, "hello", unused);
            for (int i = 0; i < rounds && std::chrono::steady_clock::now() < deadline; ++i) {
                const bool expect = i % 2 == 0;
                const double us = connection.exchange(expect ? expecting : plain, "hello", figures.interim);
                if (us < 0) {
                    ++figures.failed;
                    break;
                }
                (expect ? figures.expectUs : figures.plainUs).push_back(us);
            }
        });
        runner.join();
    };
    for (auto _ : state) {
        Figures a, b;
        measure(ours.listenPort(), a);
        measure(nginx.listenPort(), b);
        const double oursExpect = median(a.expectUs), oursPlain = median(a.plainUs);
        const double nginxExpect = median(b.expectUs), nginxPlain = median(b.plainUs);
        state.counters["ours_expect_us"] = oursExpect;
        state.counters["ours_plain_us"] = oursPlain;
        state.counters["ours_expect_p90_us"] = percentile(a.expectUs, 0.9);
        state.counters["ours_plain_p90_us"] = percentile(a.plainUs, 0.9);
        state.counters["ratio"] = oursPlain > 0 ? oursExpect / oursPlain : 0;
        state.counters["nginx_expect_us"] = nginxExpect;
        state.counters["nginx_plain_us"] = nginxPlain;
        state.counters["nginx_ratio"] = nginxPlain > 0 ? nginxExpect / nginxPlain : 0;
        state.counters["ours_vs_nginx_expect"] = nginxExpect > 0 ? oursExpect / nginxExpect : 0;
        // Rounds measured (of each kind), 100 Continue answers read, and
        // exchanges that failed (the run stops at the first).
        state.counters["ours_rounds_each"] = (double)a.expectUs.size();
        state.counters["ours_100s"] = (double)a.interim;
        state.counters["nginx_100s"] = (double)b.interim;
        state.counters["ours_failed"] = (double)a.failed;
        state.counters["nginx_failed"] = (double)b.failed;
    }
}

// CPU seconds of this process's thread named name (0 when there is none).
double threadCpuSeconds(const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(::getpid()) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) return 0;
    double seconds = 0;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string named;
        std::getline(comm, named);
        if (named != name) continue;
        seconds += TestSupport::cpuSecondsOfStat(tasks + "/" + entry->d_name + "/stat");
    }
    ::closedir(folder);
    return seconds;
}

// Closing connections whose readers take nothing: each of count clients (a
// 4 KiB receive window, on the client cores) asks for a 64 KiB file with
// "Connection: close" and never reads. Ours writes the answer into the
// kernel and hands the connection to the closing keeper; nginx closes
// once it has written. The counters are each server's CPU over 20 s of
// holding them (ours: the whole process, and its keeper thread alone; and
// the process holding nothing), in percent of one core.
void BM_HeldClosingConnections(benchmark::State& state)
{
    pinToServerCores();
    const int count = (int)state.range(0);
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t wanted = (rlim_t)count * 4 + 1024;
    if (files.rlim_cur < wanted) {
        files.rlim_cur = std::min(files.rlim_max, wanted);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    TestSupport::TempDir folder;
    TestSupport::writeFile(folder.file("answer.bin"), std::string(64 * 1024, 'a'));
    Ours ours(folder.path());
    BenchSupport::NginxPeer::Options options = nginxOptions(folder.path());
    options.singleProcess = true;
    BenchSupport::NginxPeer nginx(options);
    const std::string request = "GET /files/answer.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const double holdSeconds = 20;
    // The keeper's thread alone, of the last measure.
    double keeperPercent = 0;
    // Percent of one core the server (cpu) used while it held the clients;
    // connected: the clients that got through.
    auto measure = [&](uint16_t port, int clientCount, const std::function<double()>& cpu,
                       const std::function<bool()>& settled, double& connected) {
        std::vector<int> clients;
        std::thread opener([&] {
            pinToClientCores();
            for (int i = 0; i < clientCount; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) break;
                const int window = 4096;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
                if (TestSupport::connectToLoopback(fd, port) != 0 ||
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) {
                    ::close(fd);
                    continue;
                }
                clients.push_back(fd);
            }
        });
        opener.join();
        connected = (double)clients.size();
        // Every answer written and the connections settled (bounded).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!settled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double before = cpu(), keeperBefore = threadCpuSeconds("ClosingKeeper");
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(holdSeconds));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        const double percent = (cpu() - before) * 100 / seconds;
        keeperPercent = (threadCpuSeconds("ClosingKeeper") - keeperBefore) * 100 / seconds;
        // Reset: the server lets go of each at once.
        for (int fd : clients) {
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            ::close(fd);
        }
        return percent;
    };
    for (auto _ : state) {
        double oursConnected = 0, nginxConnected = 0;
        double oursHeld = 0, unused = 0;
        // The process holding nothing: its timers and loops.
        state.counters["ours_idle_cpu_pct"] = measure(
            ours.listenPort(), 0, [] { return cpuSeconds(::getpid()); }, [] { return true; }, unused);
        state.counters["ours_cpu_pct"] = measure(
            ours.listenPort(), count, [] { return cpuSeconds(::getpid()); },
            [&] {
                oursHeld = (double)SocketSeam::closingHeld();
                return oursHeld >= count;
            },
            oursConnected);
        state.counters["ours_keeper_cpu_pct"] = keeperPercent;
        state.counters["ours_held"] = oursHeld;
        state.counters["ours_connected"] = oursConnected;
        const auto let = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (SocketSeam::closingHeld() != 0 && std::chrono::steady_clock::now() < let)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        state.counters["nginx_cpu_pct"] = measure(
            nginx.listenPort(), count, [&] { return cpuSeconds(nginx.master()); }, [] { return true; }, nginxConnected);
        state.counters["nginx_connected"] = nginxConnected;
    }
}

// A blocking client socket to 127.0.0.1:port (-1 when it did not connect);
// receiveWindow 0 keeps the kernel's.
int openClient(uint16_t port, int receiveWindow = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveWindow > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveWindow, sizeof(receiveWindow));
    const timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
    if (TestSupport::connectToLoopback(fd, port) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void resetAndClose(int fd)
{
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
}

bool sendAll(int fd, const std::string& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

// The mixed load's figures for one server.
struct BatchFigures {
    std::vector<double> seconds;  // write to the last answer, a batch each
    long broken = 0;              // batches not answered whole, then FIN
    long keepAliveRequests = 0;
};

// Batches of pipelined requests among other clients, for seconds: each
// batch client sends batchSize GET /hello in one write and ends its side,
// then reads every answer and the FIN. Around them: keep-alive clients,
// clients that send a body a few bytes at a time, clients that reset in
// the middle of a large answer, and readers that stop (a 4 KiB window,
// nothing read) holding a large answer for 3 s; and largeFromMemory clients
// that ask for the large answer written from memory (a 16 KiB window,
// nothing read) and reset it after 1 s. Threads on the client cores.
BatchFigures mixedLoad(uint16_t port, int seconds, int largeFromMemory)
{
    const int batchSize = 8;
    std::string batch;
    for (int i = 0; i < batchSize; ++i) batch += "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string large = "GET /files/large.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto running = [&] { return std::chrono::steady_clock::now() < until; };
    std::mutex mutex;
    BatchFigures figures;
    std::vector<std::thread> clients;
    auto spawn = [&](int count, const std::function<void()>& body) {
        for (int i = 0; i < count; ++i) clients.emplace_back([&, body] {
            pinToClientCores();
            body();
        });
    };
    spawn(8, [&] {
        while (running()) {
            const int fd = openClient(port);
            if (fd < 0) continue;
            const auto start = std::chrono::steady_clock::now();
            std::string got;
            bool whole = sendAll(fd, batch) && ::shutdown(fd, SHUT_WR) == 0;
            double tookSeconds = -1;
            char buffer[16384];
            while (whole) {
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                if (n < 0) whole = false;
                if (n <= 0) break;
                got.append(buffer, (size_t)n);
                size_t answers = 0;
                for (size_t at = got.find("\r\n\r\nhello"); at != std::string::npos; at = got.find("\r\n\r\nhello", at + 1))
                    ++answers;
                if (answers == (size_t)batchSize && tookSeconds < 0)
                    tookSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            ::close(fd);
            std::lock_guard<std::mutex> guard(mutex);
            if (whole && tookSeconds >= 0) {
                figures.seconds.push_back(tookSeconds);
            } else {
                ++figures.broken;
            }
        }
    });
    spawn(8, [&] {
        while (running()) {
            OneConnection connection(port);
            int unused = 0;
            long done = 0;
            for (int i = 0; i < 1000 && running() && connection.exchange(hello, "hello", unused) >= 0; ++i) ++done;
            std::lock_guard<std::mutex> guard(mutex);
            figures.keepAliveRequests += done;
        }
    });
    spawn(4, [&] {
        const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 64\r\n\r\n";
        while (running()) {
            const int fd = openClient(port);
            if (fd < 0) continue;
            bool sent = sendAll(fd, head);
            for (int part = 0; part < 8 && sent; ++part) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                sent = sendAll(fd, std::string(8, 'b'));
            }
            char buffer[4096];
            if (sent) ::recv(fd, buffer, sizeof(buffer), 0);
            ::close(fd);
        }
    });
    spawn(4, [&] {
        // In turn: in the middle of a large answer, in the middle of a
        // head, and at once.
        for (long round = 0; running(); ++round) {
            const int fd = openClient(port);
            if (fd < 0) continue;
            char buffer[16384];
            if (round % 3 == 0 && sendAll(fd, large)) ::recv(fd, buffer, sizeof(buffer), 0);
            if (round % 3 == 1) sendAll(fd, "GET /hello HTTP/1.1\r\nHo");
            resetAndClose(fd);
        }
    });
    spawn(largeFromMemory, [&] {
        const std::string request = std::string("GET ") + LargeMemoryPath + " HTTP/1.1\r\nHost: x\r\n\r\n";
        while (running()) {
            const int fd = openClient(port, 16384);
            if (fd < 0) continue;
            sendAll(fd, request);
            for (int i = 0; i < 10 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            resetAndClose(fd);
        }
    });
    spawn(4, [&] {
        while (running()) {
            std::vector<int> held;
            for (int i = 0; i < 8; ++i) {
                const int fd = openClient(port, 4096);
                if (fd < 0) continue;
                sendAll(fd, large);
                held.push_back(fd);
            }
            for (int i = 0; i < 30 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int fd : held) resetAndClose(fd);
        }
    });
    for (std::thread& thread : clients) thread.join();
    return figures;
}

// Pipelined batches under mixed load (see mixedLoad), ours then nginx for
// state.range(0) seconds each, with state.range(1) clients of the large
// answer from memory (nginx sends a file of the same size): batches
// answered whole, the share whose last answer came after 0.3 s, the 99.9th
// percentile and the longest.
void BM_PipelinedBatchesUnderMixedLoad(benchmark::State& state)
{
    pinToServerCores();
    const int seconds = (int)state.range(0);
    const int largeFromMemory = (int)state.range(1);
    TestSupport::TempDir files;
    TestSupport::writeFile(files.file("large.bin"), std::string(4 * 1024 * 1024, 'l'));
    if (largeFromMemory > 0) TestSupport::writeFile(files.file("memory-large.bin"), std::string(LargeMemoryBytes, 'm'));
    // A file's ETag is kept only once the file has been still for 3 s; until
    // then each answer digests it again, on the loop thread.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    Ours ours(files.path());
    ours.listenEcho();
    if (largeFromMemory > 0) ours.listenLargeFromMemory();
    BenchSupport::NginxPeer::Options options = nginxOptions(files.path());
    options.serverLines += "    location = /echo { return 200 \"hello\"; }\n";
    if (largeFromMemory > 0)
        options.serverLines += std::string("    location = ") + LargeMemoryPath + " { alias " +
                               files.file("memory-large.bin") + "; }\n";
    BenchSupport::NginxPeer nginx(options);
    auto record = [&](const std::string& name, const BatchFigures& figures) {
        const double late = (double)std::count_if(figures.seconds.begin(), figures.seconds.end(),
                                                  [](double s) { return s > 0.3; });
        const double count = (double)figures.seconds.size();
        state.counters[name + "_batches"] = count;
        state.counters[name + "_late"] = late;
        state.counters[name + "_late_pct"] = count > 0 ? late * 100 / count : 0;
        state.counters[name + "_p999_s"] = percentile(figures.seconds, 0.999);
        state.counters[name + "_max_s"] =
            figures.seconds.empty() ? 0 : *std::max_element(figures.seconds.begin(), figures.seconds.end());
        state.counters[name + "_broken"] = (double)figures.broken;
        state.counters[name + "_keepalive_req"] = (double)figures.keepAliveRequests;
    };
    for (auto _ : state) {
        record("ours", mixedLoad(ours.listenPort(), seconds, largeFromMemory));
        const Ours::WriteTimes writes = ours.takeLargeWrites();
        if (largeFromMemory > 0) {
            // The large answers' writes in the handler (the copy on the loop).
            state.counters["ours_large_writes"] = (double)writes.wall.size();
            state.counters["ours_large_write_med_s"] = median(writes.wall);
            state.counters["ours_large_write_max_s"] =
                writes.wall.empty() ? 0 : *std::max_element(writes.wall.begin(), writes.wall.end());
            state.counters["ours_large_write_cpu_med_s"] = median(writes.cpu);
        }
        record("nginx", mixedLoad(nginx.listenPort(), seconds, largeFromMemory));
    }
    // The 1-minute load average at the end, for the record.
    state.counters["loadavg"] = atof(TestSupport::readFile("/proc/loadavg").c_str());
}

// Seconds from the connect of a fresh connection to the last byte of its
// GET /hello answer; -1 when it failed (the client waits 5 s for a byte).
double freshHelloSeconds(uint16_t port)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = openClient(port);
    if (fd < 0) return -1;
    bool whole = sendAll(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    char buffer[4096];
    while (whole && got.find("\r\n\r\nhello") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) whole = false;
        if (n > 0) got.append(buffer, (size_t)n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return whole ? seconds : -1;
}

// count fresh connections at once, a thread each on the client cores: the
// median of their answer times (one that failed counts as 5 s).
double freshHelloRoundMedian(uint16_t port, int count, long& failed, double& slowest)
{
    std::vector<double> seconds((size_t)count, -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) clients.emplace_back([&, i] {
        pinToClientCores();
        seconds[(size_t)i] = freshHelloSeconds(port);
    });
    for (std::thread& client : clients) client.join();
    for (double& s : seconds) {
        if (s < 0) {
            ++failed;
            s = 5;
        }
        slowest = std::max(slowest, s);
    }
    return median(seconds);
}

// A handler's large write beside fresh connections: ours with 4 loops; a
// client asks for the 33 MiB answer written from memory (a 16 KiB receive
// window, nothing read), and 5 ms later 8 fresh connections each send
// GET /hello. Each of state.range(0) rounds is paired with a baseline round
// of the same 8 without the large answer, run just before it. A round is
// over the bar when its median answer time is over max(50 ms, 5 times the
// baseline's median of round medians). The driver runs on the client cores.
void BM_FreshConnectionsBesideLargeMemoryAnswer(benchmark::State& state)
{
    pinToServerCores();
    const int rounds = (int)state.range(0);
    const int freshCount = 8;
    TestSupport::TempDir files;
    Ours ours(files.path(), 4);
    ours.listenLargeFromMemory();
    const std::string large = std::string("GET ") + LargeMemoryPath + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const double loadBefore = atof(TestSupport::readFile("/proc/loadavg").c_str());
    for (auto _ : state) {
        std::vector<double> baseline, loaded;
        long failed = 0, largeAnswered = 0;
        double baselineSlowest = 0, loadedSlowest = 0;
        std::thread driver([&] {
            pinToClientCores();
            const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
            for (int round = 0; round < rounds; ++round) {
                baseline.push_back(freshHelloRoundMedian(ours.listenPort(), freshCount, failed, baselineSlowest));
                settle();
                const int holder = openClient(ours.listenPort(), 16384);
                if (holder >= 0) sendAll(holder, large);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                loaded.push_back(freshHelloRoundMedian(ours.listenPort(), freshCount, failed, loadedSlowest));
                // The large answer's head came (within the client's 5 s).
                char head[12];
                if (holder >= 0 && ::recv(holder, head, sizeof(head), MSG_PEEK | MSG_WAITALL) == (ssize_t)sizeof(head) &&
                    std::string(head, sizeof(head)) == "HTTP/1.1 200")
                    ++largeAnswered;
                if (holder >= 0) resetAndClose(holder);
                settle();
            }
        });
        driver.join();
        const double base = median(baseline);
        const double bar = std::max(0.05, 5 * base);
        state.counters["rounds"] = (double)loaded.size();
        state.counters["rounds_over_bar"] =
            (double)std::count_if(loaded.begin(), loaded.end(), [bar](double s) { return s > bar; });
        state.counters["bar_ms"] = bar * 1000;
        state.counters["round_median_med_ms"] = median(loaded) * 1000;
        state.counters["round_median_max_ms"] =
            loaded.empty() ? 0 : *std::max_element(loaded.begin(), loaded.end()) * 1000;
        state.counters["slowest_answer_ms"] = loadedSlowest * 1000;
        state.counters["baseline_ms"] = base * 1000;
        state.counters["baseline_round_max_ms"] =
            baseline.empty() ? 0 : *std::max_element(baseline.begin(), baseline.end()) * 1000;
        state.counters["baseline_slowest_ms"] = baselineSlowest * 1000;
        state.counters["failed"] = (double)failed;
        state.counters["large_answered"] = (double)largeAnswered;
        // The handler's write of the 33 MiB (the copy, on its loop).
        const Ours::WriteTimes writes = ours.takeLargeWrites();
        state.counters["large_write_med_ms"] = median(writes.wall) * 1000;
        state.counters["large_write_max_ms"] =
            writes.wall.empty() ? 0 : *std::max_element(writes.wall.begin(), writes.wall.end()) * 1000;
        state.counters["large_write_cpu_med_ms"] = median(writes.cpu) * 1000;
    }
    // The 1-minute load average at the start and at the end, for the record.
    state.counters["loadavg_start"] = loadBefore;
    state.counters["loadavg"] = atof(TestSupport::readFile("/proc/loadavg").c_str());
}

}  // namespace

BENCHMARK(BM_KeepAliveHello)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ConnectionClose)->Arg(64)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GetOneGiB)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ContinueAnswerWait)->Arg(200)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HeldClosingConnections)->Arg(1000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PipelinedBatchesUnderMixedLoad)->Args({40, 0})->Args({40, 2})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FreshConnectionsBesideLargeMemoryAnswer)->Arg(40)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IdleKeepAliveMemory)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
