/*
 * Decides whether a datagram answers one of the client's requests, then works out the time from
 * it. The check goes from length and sender to the originate stamp and the packet's own fields,
 * and fills in the caller's packet only when all of them pass. The correction then relies on that
 * accepted packet and on the arrival time taken by the caller.
 */
#include "NTPReply.h"

#include <cmath>
#include <string>

namespace Public {
namespace NTP {

using Public::Base::ErrorInfo;
using Public::Base::Time;

ErrorInfo NTPReply::check(const void* data, size_t length, const sockaddr_in* sender, const sockaddr_in& server,
                          const uint64_t* sentStamps, size_t sentCount, NTPPacket& reply)
{
    const auto refuse = [](const std::string& why) {
        return ErrorInfo(Public::Base::Error_Code_Response, "NTP reply refused: " + why);
    };
    if (length != NTPPacket::Size) return refuse("datagram of " + std::to_string(length) + " bytes");
    if (sender == nullptr || sender->sin_family != AF_INET || sender->sin_addr.s_addr != server.sin_addr.s_addr ||
        sender->sin_port != server.sin_port)
        return refuse("not from the queried address and port");

    NTPPacket packet;
    packet.read(data, length);
    bool ours = false;
    for (size_t i = 0; i < sentCount && !ours; ++i) ours = packet.originateTimestamp() == sentStamps[i];
    if (!ours) return refuse("originate time stamp matches no request");
    const std::string fault = packet.replyFault();
    if (!fault.empty()) return refuse(fault);
    reply = packet;
    return ErrorInfo();
}

Time NTPReply::correctedTime(const NTPPacket& reply, const Time& arrival, double& offsetSeconds)
{
    const double t1 = NTPPacket::decodeTimestamp(reply.originateTimestamp());
    const double t2 = NTPPacket::decodeTimestamp(reply.receiveTimestamp());
    const double t3 = NTPPacket::decodeTimestamp(reply.transmitTimestamp());
    // The low 32 bits of the arrival seconds plus its truncated microseconds.
    const double t4 = NTPPacket::decodeTimestamp(NTPPacket::encodeTimestamp(arrival));
    const uint64_t arrivalSeconds = arrival.makeTime();

    // Equal delays each way cancel out: with T1 = 100.000, T2 = T3 = 105.010 and T4 = 100.020 this
    // is (5.010 + 4.990) / 2 = 5.
    offsetSeconds = ((t2 - t1) + (t3 - t4)) * 0.5;

    double whole = 0;
    const double part = std::modf(offsetSeconds, &whole);
    int64_t seconds = int64_t(arrivalSeconds) + int64_t(whole);
    int64_t millis = int64_t(arrival.millisecond) + int64_t(part * 1000);
    seconds += millis / 1000;
    millis %= 1000;
    // Division and remainder round toward zero, so a negative rest borrows a second: 100.100 s
    // moved by -1.25 s gives 99 s and -150 ms, then 98 s and 850 ms.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    Time result;
    result.breakTime(static_cast<unsigned long>(seconds < 0 ? 0 : seconds));
    result.millisecond = int32_t(millis);
    return result;
}

}  // namespace NTP
}  // namespace Public
