// One NTP client query: requests, the first datagram, the time-out and the
// single completion.

#include "Base/PrintLog.h"
#include "NTP/NTPPacket.h"
#include "NTPClientInternal.h"
#include "NTPDatagramLimits.h"
#include "NTPReply.h"
#include "Socket/UDP.h"

#include <chrono>
#include <cstring>

namespace Public {
namespace NTP {

using Public::Base::ErrorInfo;
using Public::Base::SharedBuffer;
using Public::Base::Time;
using Public::Network::NetAddr;
using Public::Network::Socket;

namespace {
const uint32_t TimerPeriodMs = 1000;
}  // namespace

NTPQuery::NTPQuery(const std::shared_ptr<Public::Network::IOWorker>& worker, const std::string& serverName,
                   uint32_t port, uint32_t timeoutMs, const NTPClient::UpdateCallback& callback,
                   const std::shared_ptr<Public::Network::ThreadUsed>& reports)
    : worker(worker), server(serverName, int(port)), timeoutMs(timeoutMs), callback(callback), reports(reports)
{
    std::memset(&serverAddress, 0, sizeof(serverAddress));
}

NTPQuery::~NTPQuery() {}

void NTPQuery::doSendRequest()
{
    std::shared_ptr<Socket> udp = Public::Network::UDP::create(worker, Public::Network::INET_IPV4);
    if (!udp) return;
    // Made before the requests go out: the first timer of a process starts
    // the timer service, which would otherwise delay the receive and count
    // as network delay in the offset.
    std::shared_ptr<Public::Base::Timer> queryTimer = std::make_shared<Public::Base::Timer>("NTPClient");
    {
        std::lock_guard<std::mutex> guard(mutex);
        socket = udp;
        timer = queryTimer;
    }

    // Resolved once, up front, and kept as a plain record so the reply check
    // never touches the shared address object from another thread.
    const sockaddr_in* resolved = server.getAddrV4();
    if (resolved != nullptr) {
        std::lock_guard<std::mutex> guard(mutex);
        serverAddress = *resolved;
        serverResolved = true;
    }

    // Armed before the requests go out, so the reply is read as it arrives
    // and the worker's start-up does not count as network delay.
    const std::weak_ptr<NTPQuery> weak = shared_from_this();
    udp->async_recvfrom(
        [weak](const Socket::WeakSocket& from, const SharedBuffer& buffer, const NetAddr& sender) {
            std::shared_ptr<NTPQuery> query = weak.lock();
            if (query) query->onSocketRecvCallback(from, buffer, sender);
        },
        NTPDatagramLimits::MaxDatagram);

    {
        // Sent under the lock that abandon takes to close the socket, so the
        // descriptor is never used while it is being closed.
        std::lock_guard<std::mutex> guard(mutex);
        for (size_t i = 0; i < RequestCount && !claimed.load(); ++i) {
            const Time now = Time::getCurrentTime();
            sendTime.store(Time::getCurrentMilliSecond());
            const NTPPacket request = NTPPacket::makeRequest(now);
            sentStamps[i] = request.transmitTimestamp();
            udp->sendto(reinterpret_cast<const char*>(request.bytes()), NTPPacket::Size, server,
                        NTPDatagramLimits::SendWaitMs);
        }
    }
    queryTimer->start(
        [weak](unsigned long param) {
            std::shared_ptr<NTPQuery> query = weak.lock();
            if (query) query->onPoolSyncTimer(param);
        },
        0, TimerPeriodMs, 0);

    // Abandoned meanwhile: the timer just started must stop.
    if (claimed.load()) queryTimer->stop();
}

void NTPQuery::fail(const ErrorInfo& result)
{
    complete(result, Time(), Time::getCurrentMilliSecond(), 0);
}

void NTPQuery::onSocketRecvCallback(const Socket::WeakSocket&, const SharedBuffer& buffer, const NetAddr& sender)
{
    const uint64_t clockMs = Time::getCurrentMilliSecond();
    const Time arrival = Time::getCurrentTime();
    if (claimed.load()) return;

    NTPPacket reply;
    ErrorInfo checked(Public::Base::Error_Code_Response, "NTP reply refused: server address unresolved");
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (serverResolved)
            checked = NTPReply::check(buffer.buf(), buffer.size(), sender.getAddrV4(), serverAddress, sentStamps,
                                      RequestCount, reply);
    }
    if (checked) {
        // The reason goes to the log; the caller gets the code's own text.
        logdebug("NTP query to %s: %s", server.toString(), checked.errorMessage());
        complete(ErrorInfo(checked.errorCode()), Time(), Time::getCurrentMilliSecond(), 0);
        return;
    }
    double offset = 0;
    const Time corrected = NTPReply::correctedTime(reply, arrival, offset);
    complete(ErrorInfo(), corrected, clockMs, offset);
}

void NTPQuery::onPoolSyncTimer(unsigned long)
{
    const uint64_t now = Time::getCurrentMilliSecond();
    const uint64_t sent = sendTime.load();
    if (claimed.load()) {
        std::shared_ptr<Public::Base::Timer> own;
        {
            std::lock_guard<std::mutex> guard(mutex);
            own = timer;
        }
        if (own) own->stop();
        return;
    }
    if (sent > now || now - sent < timeoutMs) return;
    complete(ErrorInfo(Public::Base::Error_Code_NetworkTimeout), Time(), Time::getCurrentMilliSecond(), 0);
}

bool NTPQuery::claim()
{
    bool expected = false;
    return claimed.compare_exchange_strong(expected, true);
}

void NTPQuery::complete(const ErrorInfo& result, const Time& time, uint64_t clockMs, double offsetSeconds)
{
    if (!claim()) return;
    std::shared_ptr<Public::Base::Timer> own;
    {
        std::lock_guard<std::mutex> guard(mutex);
        outcome = result;
        own = timer;
    }
    // Never stopAndWait: this may be the timer's own run.
    if (own) own->stop();

    // Once the client's destructor has begun nothing reports; it waits for a
    // report already under way on another thread.
    if (reports->callbackThreadUsedStart()) {
        NTPClient::UpdateCallback report = callback;
        if (!report.empty()) {
            report(result, time, clockMs);
        } else if (!result) {
            logwarn("NTP: setting the system clock from %s, a step of %.3f s, to %s UTC", server.toString(),
                    offsetSeconds, time.format("yyyy-MM-dd HH:mm:ss.SSS"));
            Time::setCurrentTime(time, 0);
        }
        reports->callbackThreadUsedEnd();
    }
    markFinished(result);
}

void NTPQuery::markFinished(const ErrorInfo& result)
{
    std::lock_guard<std::mutex> guard(mutex);
    outcome = result;
    finished = true;
    finishedChanged.notify_all();
}

bool NTPQuery::abandon()
{
    if (!claim()) return false;
    std::shared_ptr<Public::Base::Timer> own;
    std::shared_ptr<Socket> closing;
    {
        std::lock_guard<std::mutex> guard(mutex);
        own = timer;
        closing = socket;
    }
    // Outside the lock: the close waits for a receive callback under way,
    // which takes it.
    if (closing) closing->disconnect();
    if (own) own->stop();
    markFinished(ErrorInfo(Public::Base::Error_Code_Fail));
    return true;
}

bool NTPQuery::waitFinished(uint64_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(mutex);
    return finishedChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this]() { return finished; });
}

void NTPQuery::waitFinished()
{
    std::unique_lock<std::mutex> guard(mutex);
    finishedChanged.wait(guard, [this]() { return finished; });
}

ErrorInfo NTPQuery::result()
{
    std::lock_guard<std::mutex> guard(mutex);
    return outcome;
}

void NTPQuery::stopTimerAndWait()
{
    std::shared_ptr<Public::Base::Timer> own;
    {
        std::lock_guard<std::mutex> guard(mutex);
        own = timer;
    }
    if (own) own->stopAndWait();
}

}  // namespace NTP
}  // namespace Public
