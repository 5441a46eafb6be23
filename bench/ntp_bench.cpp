// Answers per second of our NTP server against chronyd -x, both in child
// processes pinned to the same core and loaded by the same bounded sender
// (pinned to another core) that keeps a window of requests in flight; and
// the client's query round trip against chronyd. Loopback only.
//
//   ntp_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//             --benchmark_report_aggregates_only=true
#include "NTP/NTPClient.h"
#include "NTP/NTPPacket.h"
#include "NTP/NTPServer.h"
#include "Socket/IOWorker.h"
#include "Socket/NetAddr.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

using Public::Base::Time;
using Public::NTP::NTPPacket;

namespace {

const int ServerCore = 1;
const int SenderCore = 0;
const int Window = 64;
const int Burst = 20000;

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in at;
    std::memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
}

uint16_t freeUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    socklen_t length = sizeof(at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    ::close(fd);
    return ntohs(at.sin_port);
}

void pinTo(int core)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core % std::max(1, int(std::thread::hardware_concurrency())), &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// A server in a child process, stopped when the object goes.
struct ServerProcess {
    pid_t pid = -1;
    uint16_t port = freeUdpPort();
    std::string folder;

    ~ServerProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (!folder.empty()) std::system(("rm -rf " + folder).c_str());
    }
};

// Forked before the parent starts any thread of its own.
ServerProcess& ourServer()
{
    static ServerProcess server;
    if (server.pid < 0) {
        server.pid = ::fork();
        if (server.pid == 0) {
            pinTo(ServerCore);
            auto worker = std::make_shared<Public::Network::IOWorker>("ntp-bench", Public::Network::IOWorker::ThreadNum(1));
            Public::NTP::NTPServer ntp(worker);
            if (ntp.start(Public::Network::NetAddr("127.0.0.1", server.port))) ::_exit(1);
            for (;;) ::pause();
        }
    }
    return server;
}

ServerProcess& chronyd()
{
    static ServerProcess server;
    if (server.pid < 0) {
        char folder[] = "/tmp/ntp-bench-XXXXXX";
        server.folder = ::mkdtemp(folder);
        const std::string conf = server.folder + "/chrony.conf";
        std::ofstream(conf) << "port " << server.port << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                            << "local stratum 8\ncmdport 0\npidfile " << server.folder << "/chronyd.pid\n"
                            << "driftfile " << server.folder << "/drift\n";
        server.pid = ::fork();
        if (server.pid == 0) {
            pinTo(ServerCore);
            ::execl("/usr/sbin/chronyd", "chronyd", "-x", "-d", "-u", "root", "-f", conf.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    return server;
}

// Sends Burst requests keeping Window in flight; a request unanswered for
// 100 ms is given up and replaced. Returns the replies counted; bounded by
// 10 s.
int loadServer(uint16_t port, int64_t& stalls)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(port);
    const std::string request(reinterpret_cast<const char*>(NTPPacket::makeRequest(Time::getCurrentTime()).bytes()),
                              NTPPacket::Size);
    int sent = 0, answered = 0, inFlight = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[256];
    while (answered < Burst && std::chrono::steady_clock::now() < deadline) {
        while (inFlight < Window && sent < Burst * 2) {
            ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            ++sent;
            ++inFlight;
        }
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            ++stalls;
            inFlight = 0;  // lost: refill the window
            continue;
        }
        while (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) == 48) {
            ++answered;
            if (inFlight > 0) --inFlight;
        }
    }
    ::close(fd);
    return answered;
}

// True when one request gets a reply within 100 ms.
bool loadServerOnce(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in to = loopback(port);
    const NTPPacket request = NTPPacket::makeRequest(Time::getCurrentTime());
    ::sendto(fd, request.bytes(), NTPPacket::Size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    pollfd entry{fd, POLLIN, 0};
    const bool answered = ::poll(&entry, 1, 100) == 1;
    ::close(fd);
    return answered;
}

bool waitAnswering(uint16_t port)
{
    for (int i = 0; i < 100; ++i) {
        if (loadServerOnce(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// CPU time of every thread of process pid so far, from the scheduler's
// nanosecond counters.
double cpuSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) return 0;
    double total = 0;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        double nanos = 0;
        if (stat >> nanos) total += nanos / 1e9;
    }
    ::closedir(folder);
    return total;
}

void runLoad(benchmark::State& state, ServerProcess& server)
{
    pinTo(SenderCore);
    if (!waitAnswering(server.port)) {
        state.SkipWithError("server does not answer");
        return;
    }
    int64_t answers = 0, stalls = 0;
    const double cpuBefore = cpuSeconds(server.pid);
    for (auto _ : state) answers += loadServer(server.port, stalls);
    const double serverCpu = cpuSeconds(server.pid) - cpuBefore;
    state.counters["stalls"] = double(stalls);
    // Server CPU per answer: less sensitive to the machine's load than the rate.
    state.counters["server_us/answer"] = answers > 0 ? serverCpu * 1e6 / double(answers) : 0;
    state.counters["answers/s"] = benchmark::Counter(double(answers), benchmark::Counter::kIsRate);
    state.SetItemsProcessed(answers);
}

void BM_ServerAnswers_Ours(benchmark::State& state) { runLoad(state, ourServer()); }
void BM_ServerAnswers_Chronyd(benchmark::State& state) { runLoad(state, chronyd()); }

void BM_ClientQueryAgainstChronyd(benchmark::State& state)
{
    ServerProcess& server = chronyd();
    if (!waitAnswering(server.port)) {
        state.SkipWithError("chronyd does not answer");
        return;
    }
    auto worker = std::make_shared<Public::Network::IOWorker>("ntp-bench-client", Public::Network::IOWorker::ThreadNum(1));
    Public::NTP::NTPClient client(worker);
    int failures = 0;
    for (auto _ : state) {
        const Public::Base::ErrorInfo result = client.update(
            "127.0.0.1", server.port, 1000, [](const Public::Base::ErrorInfo&, const Time&, uint64_t) {});
        if (result) ++failures;
    }
    state.counters["failures"] = failures;
}

}  // namespace

// Both servers start before any benchmark thread exists.
static const bool gServersForked = (ourServer(), chronyd(), true);

BENCHMARK(BM_ServerAnswers_Ours)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ServerAnswers_Chronyd)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ClientQueryAgainstChronyd)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
