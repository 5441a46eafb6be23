#ifndef __QKBASE_NTP_NTPREPLY_H__
#define __QKBASE_NTP_NTPREPLY_H__

// Private: how the client judges the first datagram of a query and turns an
// accepted reply into the corrected time.

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Time.h"
#include "NTP/NTPPacket.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace Public {
namespace NTP {

class BASE_API NTPReply {
public:
    // Success with the reply filled in when the datagram is a usable server
    // reply (NTPPacket::replyFault) of exactly 48 bytes, sent from the
    // queried address and port, whose originate time stamp is one of ours;
    // otherwise -305 with the reason.
    static Public::Base::ErrorInfo check(const void* data, size_t length, const sockaddr_in* sender,
                                         const sockaddr_in& server, const uint64_t* sentStamps, size_t sentCount,
                                         NTPPacket& reply);

    // The arrival time moved by the reply's offset ((T2 - T1) + (T3 - T4)) / 2,
    // to the millisecond, with UTC fields. T4 goes through the wire
    // conversion like the others, so its milliseconds truncate the same way.
    static Public::Base::Time correctedTime(const NTPPacket& reply, const Public::Base::Time& arrival,
                                            double& offsetSeconds);
};

}  // namespace NTP
}  // namespace Public

#endif
