#ifndef __QKBASE_NTP_NTPDATAGRAMLIMITS_H__
#define __QKBASE_NTP_NTPDATAGRAMLIMITS_H__

// Private: the limits the NTP client and server keep to on their UDP
// sockets.

#include <cstdint>

namespace Public {
namespace NTP {
namespace NTPDatagramLimits {

// Room for one datagram read from the socket: more than a packet.
const int MaxDatagram = 1024;
// The longest wait for room in a full send buffer.
const uint32_t SendWaitMs = 60000;

}  // namespace NTPDatagramLimits
}  // namespace NTP
}  // namespace Public

#endif
