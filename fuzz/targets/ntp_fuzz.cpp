// NTP packet reader, the client's reply check and the server's answer: a
// datagram the client accepts meets every rule of a usable reply; time-stamp
// conversions round-trip within 1 us; the server answers any datagram with
// nothing or with a 48-byte reply that describes itself.
#include "NTP/NTPPacket.h"
#include "ntp/NTPReply.h"
#include "FuzzCheck.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

using Public::Base::ErrorInfo;
using Public::Base::Time;
using Public::NTP::NTPPacket;
using Public::NTP::NTPReply;

namespace {

// Folds n bytes, most significant first: 01 02 gives 1 * 256 + 2 = 258. The caller must have n
// readable bytes at p, and n stays at 8 or below, since a ninth byte would push the first one out
// of the result.
uint64_t bigEndian(const uint8_t* p, size_t n)
{
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
    return value;
}

sockaddr_in address(uint16_t port)
{
    sockaddr_in at;
    std::memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
}

void checkClient(const uint8_t* data, size_t size)
{
    const sockaddr_in server = address(123), stranger = address(124);
    // The datagram's own originate counts as one of ours, so the other rules
    // decide.
    const uint64_t sent[3] = {size >= 32 ? bigEndian(data + 24, 8) : 1, 2, 3};
    NTPPacket reply;
    const ErrorInfo result = NTPReply::check(data, size, &server, server, sent, 3, reply);
    // The same bytes from port 124 instead of 123 must be refused whatever they hold. reply is
    // passed in again, so the comparison with the datagram below also requires that this refusal
    // leaves an accepted reply's bytes in place.
    const ErrorInfo fromStranger = NTPReply::check(data, size, &stranger, server, sent, 3, reply);
    FUZZ_CHECK(fromStranger.errorCode() == -305, "accepted from another port");
    // An ErrorInfo tests true when it carries an error, so this branch is the refusal and what
    // follows it is the accepted case.
    if (result) {
        FUZZ_CHECK(result.errorCode() == -305, "refusal code " + std::to_string(result.errorCode()));
        return;
    }
    FUZZ_CHECK(size == 48, "accepted " + std::to_string(size) + " bytes");
    // The first byte packs leap (2 bits), version (3) and mode (3): 0x24 is 00 100 100, so leap 0,
    // version 4, mode 4. These reads and the ones at offsets 32 and 40 need the 48-byte check to
    // come first.
    const uint8_t leap = data[0] >> 6, version = (data[0] >> 3) & 7, mode = data[0] & 7, stratum = data[1];
    FUZZ_CHECK(mode == 4, "accepted mode " + std::to_string(mode));
    FUZZ_CHECK(version >= 1 && version <= 4, "accepted version " + std::to_string(version));
    FUZZ_CHECK(leap != 3, "accepted leap indicator 3");
    FUZZ_CHECK(stratum >= 1 && stratum <= 15, "accepted stratum " + std::to_string(stratum));
    FUZZ_CHECK(bigEndian(data + 32, 8) != 0, "accepted a zero receive time stamp");
    FUZZ_CHECK(bigEndian(data + 40, 8) != 0, "accepted a zero transmit time stamp");
    FUZZ_CHECK(std::memcmp(reply.bytes(), data, 48) == 0, "reply differs from the datagram");

    double offset = 0;
    Time arrival;
    // The arrival time is taken from the transmit field, so the input steers it as well; the
    // remainder keeps milliseconds in 0..999, as 65535 % 1000 = 535.
    arrival.breakTime(static_cast<unsigned long>(bigEndian(data + 40, 4)));
    arrival.millisecond = int(bigEndian(data + 44, 2) % 1000);
    NTPReply::correctedTime(reply, arrival, offset);
    FUZZ_CHECK(std::isfinite(offset) && std::fabs(offset) < 4294967296.0, "offset " + std::to_string(offset));
}

void checkConversions(const uint8_t* data, size_t size)
{
    // Four bytes of seconds and two of milliseconds are needed.
    if (size < 6) return;
    const uint32_t seconds = uint32_t(bigEndian(data, 4));
    const int millisecond = int(bigEndian(data + 4, 2) % 1000);
    Time time;
    time.breakTime(seconds);
    time.millisecond = millisecond;
    const double decoded = NTPPacket::decodeTimestamp(NTPPacket::encodeTimestamp(time));
    // Truncation loses under 1 us; a double near 2^32 resolves about 0.48 us.
    const double error = std::fabs(decoded - (double(seconds) + millisecond / 1000.0));
    FUZZ_CHECK(error <= 1e-6 + 4.8e-7, "round trip off by " + std::to_string(error));

    // Inputs of 6 or 7 bytes are padded with zeros, so decoding also meets bit patterns that did
    // not come from encodeTimestamp.
    uint8_t wire[8] = {0};
    std::memcpy(wire, data, size < 8 ? size : 8);
    const double any = NTPPacket::decodeTimestamp(wire);
    FUZZ_CHECK(any >= 0 && any < 4294967296.0, "decoded " + std::to_string(any));
}

void checkServer(const uint8_t* data, size_t size)
{
    Time now;
    // A fixed clock makes the expected reply depend on the datagram alone.
    now.breakTime(1700000000);
    now.millisecond = 250;
    NTPPacket reply;
    const bool answered = NTPPacket::makeServerReply(data, size, now, reply);
    // Modes 3 (client) and 1 (symmetric active) are the ones answered, at exactly 48 bytes;
    // version and leap play no part.
    const bool request = size == 48 && ((data[0] & 7) == 3 || (data[0] & 7) == 1);
    FUZZ_CHECK(answered == request, answered ? "answered a non-request" : "left a request unanswered");
    if (!answered) return;
    const uint64_t stamp = NTPPacket::encodeTimestamp(now);
    const uint8_t* r = reply.bytes();
    // The version is echoed, leap is cleared and mode becomes 4: a request starting 0xE3 (leap 3,
    // version 4, mode 3) gets 0x24.
    FUZZ_CHECK(r[0] == (((data[0] >> 3) & 7) << 3 | 4), "first byte");
    FUZZ_CHECK(r[1] == 10 && r[2] == data[2] && int8_t(r[3]) == -20, "stratum, poll, precision");
    FUZZ_CHECK(bigEndian(r + 4, 4) == 0 && bigEndian(r + 8, 4) == 66, "root delay and dispersion");
    FUZZ_CHECK(std::memcmp(r + 12, "LOCL", 4) == 0, "reference id");
    FUZZ_CHECK(bigEndian(r + 16, 8) == stamp && bigEndian(r + 32, 8) == stamp && bigEndian(r + 40, 8) == stamp,
               "reference, receive and transmit time");
    // The copied stamp is what lets a client match the reply to a request it sent, the rule
    // NTPReply::check is given sent for.
    FUZZ_CHECK(std::memcmp(r + 24, data + 40, 8) == 0, "originate is the request's transmit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkClient(data, size);
    checkConversions(data, size);
    checkServer(data, size);
    return 0;
}
