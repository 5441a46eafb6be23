#pragma once
// Shared pieces of the NTP tests: a raw UDP end on loopback, a recorder
// that stands in for setting the clock, and chronyd as a real peer.

#include "Base/Time.h"
#include "Base/TimeSeam.h"
#include "NTP/NTPPacket.h"
#include "Socket/IOWorker.h"

#include "Eventually.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NTPTestKit {

using Public::NTP::NTPPacket;

const char* const Python = "/usr/bin/python3";

// How near an offset reported by a peer must be to the hour the server adds:
// a loaded machine (sanitizers, CI) delays replies by tens of milliseconds;
// precision itself is judged against chronyd in the client tests.
const double AboutAnHour = 0.5;

// The time-out of queries that are answered, and the longest wait for a
// datagram that must come: more than a stop of the process can take.
const uint32_t AnswerWaitMs = 20000;

inline std::shared_ptr<Public::Network::IOWorker> makeWorker(uint32_t threads = 2)
{
    return std::make_shared<Public::Network::IOWorker>("ntp-test", Public::Network::IOWorker::ThreadNum(threads));
}

// Lets the worker go and waits until its loop and threads have ended, so
// none of it runs into the next test.
inline void releaseWorker(std::shared_ptr<Public::Network::IOWorker>& worker)
{
    std::weak_ptr<Public::Network::IOWorker::IOWorkerContent> content = worker->getIOContext();
    worker.reset();
    EXPECT_TRUE(TestSupport::eventually([&]() { return content.expired(); }, 10000)) << "worker still in use";
}

inline sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1")
{
    sockaddr_in at;
    std::memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &at.sin_addr);
    return at;
}

// A plain UDP socket bound to ip:port (0: any free port).
struct RawUdp {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    uint16_t port = 0;

    explicit RawUdp(uint16_t wanted = 0, const char* ip = "127.0.0.1", bool reuse = false)
    {
        const int one = 1;
        if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in at = loopback(wanted, ip);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << ip << ":" << wanted;
        socklen_t length = sizeof(at);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
    }
    ~RawUdp() { ::close(fd); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    void sendTo(uint16_t to, const std::string& bytes, const char* ip = "127.0.0.1")
    {
        sockaddr_in at = loopback(to, ip);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    }
    void sendTo(const sockaddr_in& to, const std::string& bytes)
    {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // One datagram, or false when none came within the time.
    bool receive(std::string& bytes, sockaddr_in* from = nullptr, int timeoutMs = AnswerWaitMs)
    {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return false;
        char buffer[2048];
        sockaddr_in sender;
        socklen_t length = sizeof(sender);
        const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return false;
        bytes.assign(buffer, size_t(n));
        if (from != nullptr) *from = sender;
        return true;
    }
};

inline std::string bytesOf(const NTPPacket& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.bytes()), NTPPacket::Size);
}

inline NTPPacket packetOf(const std::string& bytes)
{
    NTPPacket packet;
    EXPECT_TRUE(packet.read(bytes.data(), bytes.size())) << bytes.size() << " bytes";
    return packet;
}

// A time given as seconds since 1970 UTC and milliseconds.
inline Public::Base::Time utcTime(uint64_t seconds, int millisecond = 0)
{
    Public::Base::Time time;
    time.breakTime(static_cast<unsigned long>(seconds));
    time.millisecond = millisecond;
    return time;
}

// Now plus shift seconds, as a server's time function.
inline Public::Base::Time shiftedNow(int64_t shift)
{
    const int64_t micros = Public::Base::Time::getCurrentMicroSecond() + shift * 1000000;
    return utcTime(uint64_t(micros / 1000000), int(micros / 1000 % 1000));
}

inline double nowSeconds() { return Public::Base::Time::getCurrentMicroSecond() / 1e6; }

// Stands in for setting the system clock and running hwclock while it
// exists; records what would have happened. One at a time per process.
class ClockSetRecorder {
public:
    ClockSetRecorder()
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        state().sets.clear();
        state().commands.clear();
        Public::Base::TimeSeam::setClockSetter(&recordSet);
        Public::Base::TimeSeam::setCommandRunner(&recordCommand);
    }
    ~ClockSetRecorder()
    {
        // Never the real ones while a test runs: restore a refusing setter.
        Public::Base::TimeSeam::setClockSetter(&refuseSet);
        Public::Base::TimeSeam::setCommandRunner(&refuseCommand);
    }
    // Seconds (with microseconds) of every clock set so far.
    std::vector<double> sets()
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        return state().sets;
    }
    std::vector<std::string> commands()
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        return state().commands;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<double> sets;
        std::vector<std::string> commands;
    };
    static State& state()
    {
        static State* shared = new State;
        return *shared;
    }
    static int recordSet(const struct timeval* tv)
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        state().sets.push_back(double(tv->tv_sec) + tv->tv_usec / 1e6);
        return 0;
    }
    static int recordCommand(const std::string& command)
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        state().commands.push_back(command);
        return 0;
    }
    static int refuseSet(const struct timeval*)
    {
        ADD_FAILURE() << "the clock would have been set outside a recorder";
        return -1;
    }
    static int refuseCommand(const std::string& command)
    {
        ADD_FAILURE() << "command outside a recorder: " << command;
        return -1;
    }
};

// chronyd as an NTP server on 127.0.0.1:port that never touches the clock
// (-x), with its files in a temporary folder; stopped by its pid.
class ChronydServer {
public:
    explicit ChronydServer(uint16_t wanted = 0) : port(wanted != 0 ? wanted : TestSupport::freeLoopbackPort(true))
    {
        TestSupport::writeFile(dir.file("chrony.conf"), "port " + std::to_string(port) +
                                                            "\nbindaddress 127.0.0.1\nallow 127.0.0.1\n"
                                                            "local stratum 8\ncmdport 0\npidfile " +
                                                            dir.file("chronyd.pid") + "\ndriftfile " +
                                                            dir.file("drift") + "\n");
        process.reset(new TestSupport::PeerProcess(
            {"/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f", dir.file("chrony.conf")}));
        answering = TestSupport::eventually([this]() { return answers(); }, 10000, 50);
        EXPECT_TRUE(answering) << "chronyd does not answer on 127.0.0.1:" << port;
    }
    // True when a client request gets a reply.
    bool answers()
    {
        RawUdp probe;
        probe.sendTo(port, bytesOf(NTPPacket::makeRequest(Public::Base::Time::getCurrentTime())));
        std::string reply;
        return probe.receive(reply, nullptr, 200);
    }

    TestSupport::TempDir dir;
    uint16_t port;
    std::unique_ptr<TestSupport::PeerProcess> process;
    bool answering = false;
};

}  // namespace NTPTestKit
