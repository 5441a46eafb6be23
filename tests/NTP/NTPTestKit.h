#pragma once
// Shared pieces of the NTP tests: the names they use, a raw UDP end on
// loopback that plays the other side, a recorder that stands in for setting
// the clock, and chronyd as a real peer.

#include "Base/Time.h"
#include "Base/TimeSeam.h"
#include "NTP/NTPClient.h"
#include "NTP/NTPPacket.h"
#include "NTP/NTPServer.h"
#include "Socket/IOWorker.h"

#include "Eventually.h"
#include "RawUdp.h"
#include "SocketPeers.h"
#include "TestSupport.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NTPTestKit {

using Public::Base::ErrorInfo;
using Public::Base::Time;
using Public::Network::NetAddr;
using Public::NTP::NTPClient;
using Public::NTP::NTPPacket;
using Public::NTP::NTPServer;
using TestSupport::RawUdp;

const char* const Python = "/usr/bin/python3";

// How near an offset reported by a peer must be to the hour the server adds:
// a loaded machine (sanitizers, CI) delays replies by tens of milliseconds;
// precision itself is judged against chronyd in the client tests.
const double AboutAnHour = 0.5;

// The time-out of queries that are answered: as long as the wait for a
// datagram that must come, more than a stop of the process can take.
const uint32_t AnswerWaitMs = RawUdp::DatagramWaitMs;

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
    EXPECT_TRUE(TestSupport::eventually([&]() { return content.expired(); })) << "worker still in use";
}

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

// The reply to request of a server whose clock is shift seconds ahead.
inline std::string validReply(const std::string& request, int64_t shift = 3600)
{
    NTPPacket reply;
    EXPECT_TRUE(NTPPacket::makeServerReply(request.data(), request.size(), shiftedNow(shift), reply));
    return bytesOf(reply);
}

// Plays a server with the right time: answers the next request that reaches
// fake within timeoutMs (false when none came); sentAt, when given, is when
// the reply went out.
inline bool answerNextRequest(RawUdp& fake, int timeoutMs = AnswerWaitMs,
                              std::chrono::steady_clock::time_point* sentAt = nullptr)
{
    std::string request;
    sockaddr_in from;
    if (!fake.receive(request, &from, timeoutMs)) return false;
    const std::string reply = validReply(request, 0);
    if (sentAt != nullptr) *sentAt = std::chrono::steady_clock::now();
    fake.sendTo(from, reply);
    return true;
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
        answering = TestSupport::eventually([this]() { return answers(); }, TestSupport::kHangMs, 50);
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
