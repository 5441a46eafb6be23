#include "NTP/NTPServer.h"

#include "NTP/NTPPacket.h"
#include "NTPDatagramBatch.h"
#include "NTPDatagramLimits.h"
#include "NTPServerInternal.h"
#include "Socket/CallbackScope.h"
#include "Socket/UDP.h"

#include <algorithm>

namespace Public {
namespace NTP {

using Public::Base::ErrorInfo;
using Public::Base::SharedBuffer;
using Public::Base::Time;
using Public::Network::CallbackScope;
using Public::Network::NetAddr;
using Public::Network::Socket;
using Public::Network::ThreadUsed;

namespace {
ErrorInfo bindError() { return ErrorInfo(Public::Base::Error_Code_Fail, "Bind Error"); }
}  // namespace

NTPServer::NTPServer(const std::shared_ptr<Public::Network::IOWorker>& worker)
    : internal(std::make_shared<NTPServerInternalIMPL>(worker))
{
}

NTPServer::~NTPServer() { stop(); }

ErrorInfo NTPServer::start(uint32_t port, const TimeFunction& timeFunction)
{
    // Cutting the port to 16 bits would listen somewhere nobody asked for.
    if (port > 65535) {
        internal->stop();
        return bindError();
    }
    return internal->start(NetAddr(static_cast<unsigned short>(port)), timeFunction);
}

ErrorInfo NTPServer::start(const NetAddr& address, const TimeFunction& timeFunction)
{
    return internal->start(address, timeFunction);
}

ErrorInfo NTPServer::stop()
{
    internal->stop();
    return ErrorInfo();
}

ErrorInfo NTPServerInternalIMPL::start(const NetAddr& address, const NTPServer::TimeFunction& function)
{
    // Bound before it is put in place: from then on a stop on another thread
    // may close it. A socket that fails is let go here, and the server stops.
    std::shared_ptr<Socket> udp = Public::Network::UDP::create(worker, Public::Network::INET_IPV4);
    if (!udp) {
        stop();
        return ErrorInfo(Public::Base::Error_Code_Fail, "UDP socket could not be created");
    }
    if (!udp->bind(address, true)) {
        stop();
        return bindError();
    }
    replace(udp, function);
    if (!armReceive(udp)) return ErrorInfo(Public::Base::Error_Code_Fail, "UDP receive could not be armed");
    return ErrorInfo();
}

void NTPServerInternalIMPL::stop() { replace(std::shared_ptr<Socket>(), NTPServer::TimeFunction()); }

void NTPServerInternalIMPL::replace(const std::shared_ptr<Socket>& udp, const NTPServer::TimeFunction& function)
{
    std::shared_ptr<Socket> previous;
    std::vector<std::shared_ptr<ThreadUsed>> waited;
    {
        std::lock_guard<std::mutex> guard(mutex);
        timeFunction = function;
        previous.swap(socket);
        socket = udp;
        if (calls) ending.push_back(calls);
        calls = udp ? std::make_shared<ThreadUsed>() : nullptr;
        // A guard no receive callback holds any more has no call left to
        // wait for, and none can start.
        ending.erase(std::remove_if(ending.begin(), ending.end(),
                                    [](const std::weak_ptr<ThreadUsed>& held) { return held.expired(); }),
                     ending.end());
        // Also those another stop or start put aside and may still be
        // waiting for: this one returns only once their calls have ended.
        for (const std::weak_ptr<ThreadUsed>& held : ending) {
            std::shared_ptr<ThreadUsed> taken = held.lock();
            if (taken) waited.push_back(taken);
        }
        // Quit under the lock under which the callbacks take the guard: one
        // that takes it after this finds it quit. A call the caller is inside
        // stops counting here.
        for (const std::shared_ptr<ThreadUsed>& taken : waited) CallbackScope::quit(*taken);
    }
    // Not under the lock: the close waits for a receive callback under way,
    // and the call waited for may be about to take it (finding the socket
    // replaced, it stops there).
    if (previous) previous->disconnect();
    for (const std::shared_ptr<ThreadUsed>& taken : waited) taken->waitAllOtherCallbackThreadUsedEnd();
}

bool NTPServerInternalIMPL::armReceive(const std::shared_ptr<Socket>& udp)
{
    const std::weak_ptr<NTPServerInternalIMPL> weak = shared_from_this();
    return udp->async_recvfrom(
        [weak](const Socket::WeakSocket& from, const SharedBuffer& buffer, const NetAddr& sender) {
            std::shared_ptr<NTPServerInternalIMPL> server = weak.lock();
            if (server) server->onSocketRecvCallback(from, buffer, sender);
        },
        NTPDatagramLimits::MaxDatagram);
}

void NTPServerInternalIMPL::onSocketRecvCallback(const Socket::WeakSocket& from, const SharedBuffer& buffer,
                                                 const NetAddr& sender)
{
    std::shared_ptr<Socket> udp = from.lock();
    NTPServer::TimeFunction function;
    std::shared_ptr<Public::Network::ThreadUsed> guard;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!udp || udp != socket) return;
        function = timeFunction;
        guard = calls;
    }
    // The datagrams already queued behind this one are read and answered
    // with it, one after another, and the replies leave together, before the
    // next receive is armed: a wake-up or a system call per datagram costs
    // more than the answer itself. The descriptor is used only under the
    // lock under which stop and start replace the socket before they close it.
    NTPDatagramBatch batch;
    if (!answer(batch, *guard, function, buffer.buf(), buffer.size(), sender.getAddr(), sender.getAddrLen())) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (udp != socket) return;
        batch.receive(udp->getHandle());
    }
    for (int i = 0; i < batch.received(); ++i) {
        if (!answer(batch, *guard, function, batch.data(i), batch.length(i), batch.sender(i), batch.senderLength(i)))
            return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (udp != socket) return;
        batch.sendReplies(udp->getHandle(), NTPDatagramLimits::SendWaitMs);
    }
    armReceive(udp);
}

bool NTPServerInternalIMPL::answer(NTPDatagramBatch& batch, Public::Network::ThreadUsed& guard,
                                   const NTPServer::TimeFunction& function, const void* data, size_t length,
                                   const sockaddr* sender, uint32_t senderLength)
{
    Time now;
    {
        CallbackScope call(guard);
        if (!call.entered()) return false;
        now = function.empty() ? Time::getCurrentTime() : function();
    }
    NTPPacket reply;
    if (NTPPacket::makeServerReply(data, length, now, reply))
        batch.addReply(reply, sender, static_cast<socklen_t>(senderLength));
    return true;
}

}  // namespace NTP
}  // namespace Public
