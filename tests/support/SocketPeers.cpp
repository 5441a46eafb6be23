#include "SocketPeers.h"
#include "StartProgram.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

namespace TestSupport {

const char* systemPython()
{
    return "/usr/bin/python3";
}

std::string pythonSupportCommand(const std::string& script)
{
    return std::string(systemPython()) + " " + shellQuote(QK_SOURCE_DIR "/tests/support/" + script);
}

namespace {

sockaddr_in loopbackAddress(uint16_t port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// Held for the life of the process: an abstract unix socket named after the
// port, which no other process (nor a later call here) can bind while we live.
bool claimPort(uint16_t port)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const std::string name = "qk-test-port-" + std::to_string(port);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) return true;
    ::close(fd);
    return false;
}

bool canBindLoopback(uint16_t port, bool udp)
{
    const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopbackAddress(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

// Ports come from below the kernel's ephemeral range (32768 up), so no
// outgoing connection of a test running beside us takes the port between
// this check and the peer's bind; the claim keeps other test processes off.
uint16_t freeLoopbackPort(bool udp)
{
    static std::mutex mutex;
    static std::mt19937 random(static_cast<unsigned>(std::random_device()() ^ static_cast<unsigned>(::getpid())));
    std::lock_guard<std::mutex> guard(mutex);
    const uint16_t first = 10000, count = 32768 - first;
    for (int attempt = 0; attempt < 4 * count; ++attempt) {
        const uint16_t port = static_cast<uint16_t>(first + random() % count);
        if (claimPort(port) && canBindLoopback(port, udp)) return port;
    }
    return 0;
}

bool waitForTcpListen(uint16_t port, int timeoutMs)
{
    return eventually([port]() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopbackAddress(port);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        return ok;
    }, timeoutMs, 20);
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv)
{
    SpawnOptions options;
    options.ownProcessGroup = true;
    pid_ = spawnProgram(argv, options);
}

PeerProcess::~PeerProcess()
{
    stop();
}

int PeerProcess::wait(int timeoutMs)
{
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void PeerProcess::stop()
{
    if (pid_ <= 0) return;
    // The process group of our own child (socat forks per connection).
    ::kill(-pid_, SIGTERM);
    if (wait(2000) == -1 && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::vector<std::string> socatTcpEcho(uint16_t port)
{
    // Blocks of one pipe page at most: with larger ones socat, once its
    // client reads slower than it sends, blocks writing into its own full
    // pipe, which only it drains, and the echo stops for good.
    return {"socat", "-b", "4096", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"};
}

std::vector<std::string> socatUdpEcho(uint16_t port)
{
    return {"socat", "UDP-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "EXEC:cat"};
}

std::vector<std::string> pythonPeer(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {systemPython(), std::string(QK_SOURCE_DIR) + "/tests/support/tcp_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace TestSupport
