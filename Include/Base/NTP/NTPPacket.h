#ifndef __QKBASE_NTP_NTPPACKET_H__
#define __QKBASE_NTP_NTPPACKET_H__

#include "Base/Defs.h"
#include "Base/Time.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Public {
namespace NTP {

// The bytes of one NTP header.
struct NTPPacketInternal {
    uint8_t bytes[48];
};

// One 48-byte NTP header (no extensions, no key, no digest), big-endian on
// the wire, with the time-stamp conversions. A time stamp is kept as its raw
// 64-bit wire value: seconds since 1900 (mod 2^32) in the high half, the
// fraction of a second in units of 2^-32 s in the low half.
class BASE_API NTPPacket {
public:
    static const size_t Size = 48;

    enum Mode : uint8_t {
        Mode_SymmetricActive = 1,
        Mode_SymmetricPassive = 2,
        Mode_Client = 3,
        Mode_Server = 4,
        Mode_Broadcast = 5,
    };

    // What this system's server puts into its own fields.
    static const uint8_t ServerStratum = 10;
    static const int8_t ServerPrecision = -20;
    static const uint32_t ServerRootDispersion = 66;  // 16.16 seconds, about 1 ms
    static const uint32_t ServerReferenceId = 0x4C4F434C;  // "LOCL"

    // 48 zero bytes.
    NTPPacket();

    // Takes a datagram; false, leaving the packet as it was, unless it is
    // exactly 48 bytes long.
    bool read(const void* data, size_t length);
    const uint8_t* bytes() const;

    uint8_t leapIndicator() const;
    uint8_t version() const;
    uint8_t mode() const;
    uint8_t stratum() const;
    int8_t poll() const;
    int8_t precision() const;
    uint32_t rootDelay() const;
    uint32_t rootDispersion() const;
    uint32_t referenceId() const;
    uint64_t referenceTimestamp() const;
    uint64_t originateTimestamp() const;
    uint64_t receiveTimestamp() const;
    uint64_t transmitTimestamp() const;

    void setHeader(uint8_t leapIndicator, uint8_t version, uint8_t mode);
    void setStratum(uint8_t stratum);
    void setPoll(int8_t poll);
    void setPrecision(int8_t precision);
    void setRootDelay(uint32_t value);
    void setRootDispersion(uint32_t value);
    void setReferenceId(uint32_t value);
    void setReferenceTimestamp(uint64_t stamp);
    void setOriginateTimestamp(uint64_t stamp);
    void setReceiveTimestamp(uint64_t stamp);
    void setTransmitTimestamp(uint64_t stamp);

    // A client request: 1B 00 04 FA, zeros, now as the transmit time stamp.
    static NTPPacket makeRequest(const Public::Base::Time& now);

    // The server's answer to a datagram, stamped with now: false (no answer)
    // unless it is 48 bytes in client or symmetric-active mode. The answer
    // describes this server (leap 0, stratum 10, precision -20, root delay 0,
    // dispersion about 1 ms, id "LOCL", reference time now) rather than
    // echoing the client's fields, which unsynchronised clients fill with
    // values they refuse to see in a reply.
    static bool makeServerReply(const void* request, size_t length, const Public::Base::Time& now,
                                NTPPacket& reply);

    // Why this packet is no usable server reply (wrong mode or version,
    // alarm leap indicator, kiss-of-death or unsynchronised stratum, zero
    // receive or transmit time stamp); empty when it is one.
    std::string replyFault() const;

    // Time <-> wire time stamp. Both directions truncate to whole
    // microseconds, so 1 ms comes back as 999 us.
    static uint64_t encodeTimestamp(const Public::Base::Time& time);
    // Seconds since 1970 UTC; the seconds wrap at the 2036 era boundary and
    // stay right until 2106.
    static double decodeTimestamp(uint64_t stamp);
    // The same on 8 wire bytes.
    static void encodeTimestamp(const Public::Base::Time& time, uint8_t out[8]);
    static double decodeTimestamp(const uint8_t in[8]);

private:
    uint32_t word(size_t offset) const;
    uint64_t stamp(size_t offset) const;
    void setWord(size_t offset, uint32_t value);
    void setStamp(size_t offset, uint64_t value);

    NTPPacketInternal internal;
};

}  // namespace NTP
}  // namespace Public

#endif
