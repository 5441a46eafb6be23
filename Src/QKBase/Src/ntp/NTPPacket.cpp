// The NTP header: field access, requests, the server's reply and the
// check of a server's reply, and the time-stamp conversions.

#include "NTP/NTPPacket.h"

#include <cstring>

namespace Public {
namespace NTP {

using Public::Base::Time;

namespace {

// Seconds from 1900-01-01 to 1970-01-01; adding it modulo 2^32 is the same as
// subtracting 2^32 - 2208988800.
const uint32_t SecondsFrom1900To1970 = 2208988800U;
// The two constants add up to 2^32, so encoding and then decoding gives back the low 32 bits of
// the Unix seconds.
const uint32_t SecondsFrom1970ToNextEra = 2085978496U;

// Byte offsets of the four 8-byte stamps; the last ends at byte 48.
const size_t ReferenceAt = 16, OriginateAt = 24, ReceiveAt = 32, TransmitAt = 40;

const uint8_t LeapAlarm = 3;

}  // namespace

NTPPacket::NTPPacket() { std::memset(internal.bytes, 0, Size); }

// Anything but exactly Size bytes is refused and leaves the packet as it was.
bool NTPPacket::read(const void* data, size_t length)
{
    if (data == nullptr || length != Size) return false;
    std::memcpy(internal.bytes, data, Size);
    return true;
}

const uint8_t* NTPPacket::bytes() const { return internal.bytes; }

// Built byte by byte, most significant first, so neither the host's byte order nor the alignment
// matters: 00 00 01 02 reads as 258.
uint32_t NTPPacket::word(size_t offset) const
{
    const uint8_t* p = internal.bytes + offset;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Whole seconds sit in the high word and the binary fraction of a second in the low one, so half a
// second is a low word of 0x80000000.
uint64_t NTPPacket::stamp(size_t offset) const { return (uint64_t(word(offset)) << 32) | word(offset + 4); }

void NTPPacket::setWord(size_t offset, uint32_t value)
{
    uint8_t* p = internal.bytes + offset;
    p[0] = uint8_t(value >> 24);
    p[1] = uint8_t(value >> 16);
    p[2] = uint8_t(value >> 8);
    p[3] = uint8_t(value);
}

void NTPPacket::setStamp(size_t offset, uint64_t value)
{
    setWord(offset, uint32_t(value >> 32));
    setWord(offset + 4, uint32_t(value));
}

uint8_t NTPPacket::leapIndicator() const { return internal.bytes[0] >> 6; }
uint8_t NTPPacket::version() const { return (internal.bytes[0] >> 3) & 7; }
uint8_t NTPPacket::mode() const { return internal.bytes[0] & 7; }
uint8_t NTPPacket::stratum() const { return internal.bytes[1]; }
int8_t NTPPacket::poll() const { return int8_t(internal.bytes[2]); }
int8_t NTPPacket::precision() const { return int8_t(internal.bytes[3]); }
uint32_t NTPPacket::rootDelay() const { return word(4); }
uint32_t NTPPacket::rootDispersion() const { return word(8); }
uint32_t NTPPacket::referenceId() const { return word(12); }
uint64_t NTPPacket::referenceTimestamp() const { return stamp(ReferenceAt); }
uint64_t NTPPacket::originateTimestamp() const { return stamp(OriginateAt); }
uint64_t NTPPacket::receiveTimestamp() const { return stamp(ReceiveAt); }
uint64_t NTPPacket::transmitTimestamp() const { return stamp(TransmitAt); }

// Two bits of leap, three of version and three of mode share the first byte: leap 0, version 3 and
// mode 3 give 24 + 3 = 27. The masks keep an oversized value from spilling into its neighbours.
void NTPPacket::setHeader(uint8_t leapIndicator, uint8_t version, uint8_t mode)
{
    internal.bytes[0] = uint8_t(((leapIndicator & 3) << 6) | ((version & 7) << 3) | (mode & 7));
}
void NTPPacket::setStratum(uint8_t stratum) { internal.bytes[1] = stratum; }
void NTPPacket::setPoll(int8_t poll) { internal.bytes[2] = uint8_t(poll); }
void NTPPacket::setPrecision(int8_t precision) { internal.bytes[3] = uint8_t(precision); }
void NTPPacket::setRootDelay(uint32_t value) { setWord(4, value); }
void NTPPacket::setRootDispersion(uint32_t value) { setWord(8, value); }
void NTPPacket::setReferenceId(uint32_t value) { setWord(12, value); }
void NTPPacket::setReferenceTimestamp(uint64_t value) { setStamp(ReferenceAt, value); }
void NTPPacket::setOriginateTimestamp(uint64_t value) { setStamp(OriginateAt, value); }
void NTPPacket::setReceiveTimestamp(uint64_t value) { setStamp(ReceiveAt, value); }
void NTPPacket::setTransmitTimestamp(uint64_t value) { setStamp(TransmitAt, value); }

NTPPacket NTPPacket::makeRequest(const Time& now)
{
    NTPPacket request;
    request.setHeader(0, 3, Mode_Client);
    request.setPoll(4);
    request.setPrecision(-6);
    // A server copies this stamp into the originate field of its reply, which is how
    // NTPReply::check recognises an answer to one of the client's requests.
    request.setTransmitTimestamp(encodeTimestamp(now));
    return request;
}

// The reply is assigned only on success, so a refused request leaves the caller's packet alone. A
// symmetric-active request is answered in server mode as well.
bool NTPPacket::makeServerReply(const void* data, size_t length, const Time& now, NTPPacket& reply)
{
    NTPPacket request;
    if (!request.read(data, length)) return false;
    if (request.mode() != Mode_Client && request.mode() != Mode_SymmetricActive) return false;

    // One stamp serves as reference, receive and transmit time, so the reply shows no processing
    // time between arrival and departure.
    const uint64_t stamp = encodeTimestamp(now);
    NTPPacket answer;
    answer.setHeader(0, request.version(), Mode_Server);
    answer.setStratum(ServerStratum);
    answer.setPoll(request.poll());
    answer.setPrecision(ServerPrecision);
    answer.setRootDispersion(ServerRootDispersion);
    answer.setReferenceId(ServerReferenceId);
    answer.setReferenceTimestamp(stamp);
    answer.setOriginateTimestamp(request.transmitTimestamp());
    answer.setReceiveTimestamp(stamp);
    answer.setTransmitTimestamp(stamp);
    reply = answer;
    return true;
}

// An empty string means the reply is usable; otherwise the first failed check gives the reason.
std::string NTPPacket::replyFault() const
{
    if (mode() != Mode_Server) return "mode " + std::to_string(mode()) + " is not a server reply";
    if (version() < 1 || version() > 4) return "unknown version " + std::to_string(version());
    if (leapIndicator() == LeapAlarm) return "server clock not synchronised (leap indicator 3)";
    // With stratum 0 the reference id holds four ASCII characters instead of a source, so
    // 0x52415445 reads as RATE. The fifth, zero byte ends the text.
    if (stratum() == 0) {
        const uint32_t code = referenceId();
        const char text[5] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code), 0};
        return std::string("kiss-of-death ") + text;
    }
    if (stratum() > 15) return "unsynchronised stratum " + std::to_string(stratum());
    if (receiveTimestamp() == 0) return "zero receive time stamp";
    if (transmitTimestamp() == 0) return "zero transmit time stamp";
    return std::string();
}

uint64_t NTPPacket::encodeTimestamp(const Time& time)
{
    // The sum wraps modulo 2^32 by design: Unix second 0 becomes 2208988800, and second
    // 2085978496, in 2036, becomes 0.
    const uint32_t seconds = uint32_t(time.makeTime()) + SecondsFrom1900To1970;
    // Expects milliseconds from 0 to 999. 500 gives 0.5 and a fraction of 2147483648, while 1000
    // would give 2^32, which the cast cuts to 0 without a carry into the seconds.
    const double part = double(int64_t(time.millisecond) * 1000) / 1000000.0;
    const uint32_t fraction = uint32_t(uint64_t(part * 4294967296.0));
    return (uint64_t(seconds) << 32) | fraction;
}

double NTPPacket::decodeTimestamp(uint64_t stamp)
{
    const uint32_t seconds = uint32_t(stamp >> 32) + SecondsFrom1970ToNextEra;
    // Both directions truncate, so 1 ms encodes as 4294967 and comes back as 999 microseconds.
    // Times to be compared should therefore all pass through the same conversion.
    const uint32_t micros = uint32_t(uint64_t(double(uint32_t(stamp)) * 1000000.0 / 4294967296.0));
    return double(seconds) + micros / 1000000.0;
}

void NTPPacket::encodeTimestamp(const Time& time, uint8_t out[8])
{
    const uint64_t stamp = encodeTimestamp(time);
    // Most significant byte first, as on the wire: the shift runs from 56 down to 0.
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(stamp >> (56 - 8 * i));
}

double NTPPacket::decodeTimestamp(const uint8_t in[8])
{
    uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) stamp = (stamp << 8) | in[i];
    return decodeTimestamp(stamp);
}

}  // namespace NTP
}  // namespace Public
