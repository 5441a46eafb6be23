// ctest-timeout: 120
#include "NTP/NTPPacket.h"
#include "ntp/NTPReply.h"

#include "NTPTestKit.h"

#include <cmath>
#include <random>
#include <sstream>

using namespace NTPTestKit;
using Public::NTP::NTPReply;

namespace {

// The explicit length keeps zero bytes in the text; without it the copy would end at the first
// zero byte, and packets are full of them.
std::string hexBytes(const uint8_t* bytes, size_t n)
{
    return TestSupport::hexOf(std::string(reinterpret_cast<const char*>(bytes), n));
}

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Seconds land
// in the upper half, the binary fraction in the lower.
uint64_t stampOf(uint32_t seconds, uint32_t fraction) { return (uint64_t(seconds) << 32) | fraction; }

}  // namespace

TEST(NTPPacketTest, RequestAtHalfSecondAfterEpoch)
{
    const NTPPacket request = NTPPacket::makeRequest(utcTime(0, 500));
    // 0x1b is 00 011 011 in bits: leap 0, version 3, mode 3. The next three bytes are stratum 0,
    // poll 4 and the precision.
    EXPECT_EQ(hexBytes(request.bytes(), 4), "1b0004fa");
    // Bytes 4 to 39 hold everything between the precision and the transmit timestamp. A request
    // leaves them zero: 36 bytes, so 72 hex digits.
    EXPECT_EQ(hexBytes(request.bytes() + 4, 36), std::string(72, '0'));
    // 0x83aa7e80 is 2208988800, the seconds from 1900 to 1970. Half a second is half of 2^32,
    // hence 0x80000000.
    EXPECT_EQ(hexBytes(request.bytes() + 40, 8), "83aa7e8080000000");
    EXPECT_EQ(request.mode(), NTPPacket::Mode_Client);
    EXPECT_EQ(request.version(), 3);
}

TEST(NTPPacketTest, EraBoundaryOf2036)
{
    // 2085978496 + 2208988800 is exactly 2^32, so the 32-bit seconds field wraps to 0 here, and
    // one second earlier it holds its largest value.
    const uint64_t boundary = 2085978496ULL;  // 2036-02-07 06:28:16 UTC
    EXPECT_EQ(NTPPacket::encodeTimestamp(utcTime(boundary)) >> 32, 0u);
    // Decoding has to choose the era from the seconds alone: 0 means 2036, not 1900.
    EXPECT_DOUBLE_EQ(NTPPacket::decodeTimestamp(stampOf(0, 0)), double(boundary));
    EXPECT_EQ(NTPPacket::encodeTimestamp(utcTime(boundary - 1)) >> 32, 4294967295u);
    EXPECT_DOUBLE_EQ(NTPPacket::decodeTimestamp(stampOf(4294967295u, 0)), double(boundary - 1));
    // Still right in the next era, until 2106.
    EXPECT_DOUBLE_EQ(NTPPacket::decodeTimestamp(NTPPacket::encodeTimestamp(utcTime(4000000000ULL, 250))),
                     4000000000.25);
}

TEST(NTPPacketTest, FractionTableAndByteForms)
{
    struct Row {
        int millisecond;
        uint32_t fraction;
        uint32_t decodedMicros;
    };
    // Both directions cut instead of rounding. 1 ms is 4294967.296 units, stored as 4294967; that
    // decodes to 999.99993 us and is cut to 999. 500 ms is a power of two and survives unchanged.
    const Row rows[] = {{0, 0, 0}, {1, 4294967u, 999}, {500, 0x80000000u, 500000}, {999, 4290672328u, 998999}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.millisecond);
        const uint64_t stamp = NTPPacket::encodeTimestamp(utcTime(1000, row.millisecond));
        EXPECT_EQ(uint32_t(stamp), row.fraction);
        const double decoded = NTPPacket::decodeTimestamp(stamp);
        // Rounding here only removes the noise of the double subtraction. It would turn 999.99993
        // into 1000, so the expected 999 holds only if decodeTimestamp itself drops the part below
        // a microsecond.
        EXPECT_EQ(std::llround((decoded - 1000) * 1e6), row.decodedMicros);

        uint8_t wire[8];
        NTPPacket::encodeTimestamp(utcTime(1000, row.millisecond), wire);
        uint64_t fromWire = 0;
        // Rebuilds the value with the most significant byte first, so the check proves network
        // byte order whatever the byte order of the host.
        for (uint8_t byte : wire) fromWire = (fromWire << 8) | byte;
        EXPECT_EQ(fromWire, stamp);
        EXPECT_EQ(NTPPacket::decodeTimestamp(wire), decoded);
    }
}

TEST(NTPPacketTest, ReadTakesExactly48Bytes)
{
    const std::string request = bytesOf(NTPPacket::makeRequest(utcTime(100)));
    NTPPacket packet;
    EXPECT_FALSE(packet.read(request.data(), 47));
    EXPECT_FALSE(packet.read((request + "x").data(), 49));
    EXPECT_FALSE(packet.read(nullptr, 48));
    // The request carries a non-zero transmit time, so a zero here shows that none of the three
    // refused reads copied it.
    EXPECT_EQ(packet.transmitTimestamp(), 0u) << "a refused datagram leaves the packet alone";
    EXPECT_TRUE(packet.read(request.data(), 48));
    EXPECT_EQ(bytesOf(packet), request);
}

// The server describes itself instead of echoing the client's fields, which
// unsynchronised clients fill with leap 3 and stratum 0 or 16.
TEST(NTPPacketTest, ServerReplyFields)
{
    struct Row {
        uint8_t first;
        uint8_t stratum;
        // The reply keeps the version and replaces the rest of the first byte: leap becomes 0 and
        // mode becomes 4. For example 0xE3, 11 100 011, turns into 0x24, 00 100 100.
        uint8_t replyFirst;
    };
    const Row rows[] = {
        {0x1B, 0, 0x1C},   // leap 0, version 3, client
        {0x23, 0, 0x24},   // version 4
        {0xE3, 16, 0x24},  // leap 3 (unsynchronised), stratum 16
        {0xD9, 0, 0x1C},   // leap 3, version 3, symmetric active
        {0x0B, 0, 0x0C},   // version 1
    };
    const Time now = utcTime(0, 500);
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.first));
        NTPPacket request = NTPPacket::makeRequest(utcTime(1234567890, 125));
        // Splits the first byte into its fields: 0xD9 gives leap 3, version 3 and mode 1.
        request.setHeader(row.first >> 6, (row.first >> 3) & 7, row.first & 7);
        request.setStratum(row.stratum);
        request.setPoll(6);
        // These recognisable patterns would show up in the hex comparison below if the reply
        // copied any of the three fields from the request.
        request.setRootDelay(0x11111111);
        request.setReferenceId(0x22222222);
        request.setReferenceTimestamp(0x3333333333333333ULL);
        const std::string bytes = bytesOf(request);

        NTPPacket reply;
        ASSERT_TRUE(NTPPacket::makeServerReply(bytes.data(), bytes.size(), now, reply));
        EXPECT_EQ(reply.bytes()[0], row.replyFirst);
        // Bytes 1 to 23, from stratum to reference timestamp. Only the poll value 6 comes from the
        // request; stratum is 10 whatever the client sent, and the reference timestamp is now.
        EXPECT_EQ(hexBytes(reply.bytes() + 1, 23), "0a06ec" "00000000" "00000042" "4c4f434c" "83aa7e8080000000");
        // The client's transmit time returns as the originate time, which ties a reply to its
        // request.
        EXPECT_EQ(reply.originateTimestamp(), request.transmitTimestamp());
        // Receive and transmit time are both the one now passed in, so the reply shows no
        // processing time on the server.
        EXPECT_EQ(hexBytes(reply.bytes() + 32, 16), "83aa7e808000000083aa7e8080000000");
        EXPECT_EQ(reply.replyFault(), "");
    }
}

TEST(NTPPacketTest, ServerAnswersOnlyClientAndSymmetricActiveRequests)
{
    const Time now = utcTime(100);
    const std::string request = bytesOf(NTPPacket::makeRequest(utcTime(50)));
    NTPPacket reply;
    for (uint8_t mode = 0; mode < 8; ++mode) {
        std::string bytes = request;
        // Clears the low three bits and puts the mode there; leap and version stay, so only the
        // mode can decide the outcome.
        bytes[0] = char((bytes[0] & ~7) | mode);
        EXPECT_EQ(NTPPacket::makeServerReply(bytes.data(), bytes.size(), now, reply), mode == 1 || mode == 3)
            << "mode " << int(mode);
    }
    EXPECT_FALSE(NTPPacket::makeServerReply(request.data(), 47, now, reply));
    EXPECT_FALSE(NTPPacket::makeServerReply((request + "x").data(), 49, now, reply));
    // 0x1b is a valid first byte of a client request, so the length alone must get this datagram
    // refused.
    EXPECT_FALSE(NTPPacket::makeServerReply(std::string(2000, '\x1b').data(), 2000, now, reply));
}

TEST(NTPPacketTest, ReplyFaults)
{
    NTPPacket good;
    const std::string request = bytesOf(NTPPacket::makeRequest(utcTime(50)));
    // Each row starts from a copy of this accepted reply, so a fault found later comes from that
    // row's change.
    ASSERT_TRUE(NTPPacket::makeServerReply(request.data(), request.size(), utcTime(60), good));
    ASSERT_EQ(good.replyFault(), "");

    struct Row {
        const char* name;
        std::function<void(NTPPacket&)> change;
        const char* fault;  // part of the reason; empty: accepted
    };
    const Row rows[] = {
        {"stratum 1", [](NTPPacket& p) { p.setStratum(1); }, ""},
        {"stratum 15, leap 1, version 1",
         [](NTPPacket& p) {
             p.setStratum(15);
             p.setHeader(1, 1, 4);
         },
         ""},
        {"client mode", [](NTPPacket& p) { p.setHeader(0, 3, 3); }, "mode 3"},
        {"broadcast mode", [](NTPPacket& p) { p.setHeader(0, 3, 5); }, "mode 5"},
        {"version 0", [](NTPPacket& p) { p.setHeader(0, 0, 4); }, "version 0"},
        {"version 5", [](NTPPacket& p) { p.setHeader(0, 5, 4); }, "version 5"},
        {"leap alarm", [](NTPPacket& p) { p.setHeader(3, 4, 4); }, "leap indicator 3"},
        {"kiss-of-death",
         [](NTPPacket& p) {
             p.setStratum(0);
             // The four bytes are the ASCII letters RATE. With stratum 0 the reference id is a
             // kiss code, and the fault text must name it.
             p.setReferenceId(0x52415445);
         },
         "kiss-of-death RATE"},
        {"stratum 16", [](NTPPacket& p) { p.setStratum(16); }, "stratum 16"},
        {"zero receive", [](NTPPacket& p) { p.setReceiveTimestamp(0); }, "zero receive"},
        {"zero transmit", [](NTPPacket& p) { p.setTransmitTimestamp(0); }, "zero transmit"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NTPPacket packet = good;
        row.change(packet);
        const std::string fault = packet.replyFault();
        // Searching for an empty text succeeds in any string, so accepted rows need their own
        // comparison; otherwise they would pass with any fault.
        if (std::string(row.fault).empty())
            EXPECT_EQ(fault, "");
        else
            EXPECT_NE(fault.find(row.fault), std::string::npos) << fault;
    }
}

// offset = ((T2 - T1) + (T3 - T4)) / 2; result = arrival + offset, to the ms.
TEST(NTPPacketTest, OffsetArithmetic)
{
    struct Row {
        uint64_t t1Seconds;
        int t1Ms;
        uint64_t serverSeconds;
        int serverMs;
        uint64_t arrivalSeconds;
        int arrivalMs;
        double offset;
        uint64_t resultSecond;
        int resultMs;
    };
    // First row: T1 100, T2 and T3 110.75, T4 100.5 give (10.75 + 10.25) / 2 = 10.5, and 100.5 +
    // 10.5 = 111.0. In the third, .260 and .020 decode as .259999 and .019999, so the offset is
    // 10.2499995 and the result, 110.2699995, is cut to 269 ms. The last row stays at 123 ms only
    // if the offset is added to the arrival time as given, since its decoded form, .122999, would
    // be cut to 122.
    const Row rows[] = {
        {100, 0, 110, 750, 100, 500, 10.5, 111, 0},
        {100, 0, 99, 750, 100, 250, -0.375, 99, 875},
        {100, 0, 110, 260, 100, 20, 10.2499995, 110, 269},
        {100, 0, 100, 0, 100, 0, 0.0, 100, 0},
        {1700000000, 123, 1700000000, 123, 1700000000, 123, 0.0, 1700000000, 123},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        NTPPacket reply;
        reply.setHeader(0, 3, 4);
        reply.setOriginateTimestamp(NTPPacket::encodeTimestamp(utcTime(row.t1Seconds, row.t1Ms)));
        reply.setReceiveTimestamp(NTPPacket::encodeTimestamp(utcTime(row.serverSeconds, row.serverMs)));
        // T3 equals T2, so the row's single server time serves for both.
        reply.setTransmitTimestamp(reply.receiveTimestamp());
        // No row expects -1, so an offset that was never written fails the check.
        double offset = -1;
        const Time result = NTPReply::correctedTime(reply, utcTime(row.arrivalSeconds, row.arrivalMs), offset);
        // The tolerance must stay below 5e-7, the gap between 10.25 and the 10.2499995 of the
        // third row.
        EXPECT_NEAR(offset, row.offset, 1e-7);
        EXPECT_EQ(result.makeTime(), row.resultSecond);
        EXPECT_EQ(result.millisecond, row.resultMs);
        EXPECT_EQ(result.zone, 0) << "result fields are UTC";
    }
}

// ntplib (python3-ntplib) as the reference for both conversions.
TEST(NTPPacketTest, ConversionsAgreeWithNtplib)
{
    TestSupport::TempDir dir;
    // A fixed seed repeats the same samples on each run, so a failure can be reproduced.
    std::mt19937_64 random(20261214);
    // The full range that decoding can return, 1970 to 2106, so samples fall on both sides of the
    // 2036 wrap.
    std::uniform_int_distribution<uint64_t> seconds(0, 4294967295ULL);
    std::uniform_int_distribution<int> millis(0, 999);
    struct Sample {
        uint64_t seconds;
        int millisecond;
        uint64_t stamp;
    };
    std::vector<Sample> samples;
    std::ostringstream input;
    for (int i = 0; i < 10000; ++i) {
        Sample s{seconds(random), millis(random), 0};
        s.stamp = NTPPacket::encodeTimestamp(utcTime(s.seconds, s.millisecond));
        samples.push_back(s);
        // One line per sample: Unix seconds, milliseconds, then the two halves of our stamp. The
        // script prints its results in the same order, which the loop below relies on to pair
        // them.
        input << s.seconds << ' ' << s.millisecond << ' ' << (s.stamp >> 32) << ' ' << uint32_t(s.stamp) << '\n';
    }
    TestSupport::writeFile(dir.file("in"), input.str());
    // Seconds and fraction go through ntplib apart, so its doubles stay
    // exact and only ours carry rounding.
    TestSupport::writeFile(dir.file("ref.py"), R"(import sys, ntplib
for line in open(sys.argv[1]):
    unix, ms, sec, frac = (int(x) for x in line.split())
    ntp = ntplib.system_to_ntp_time(unix)
    if sec < 2208988800:  # the next era
        sec += 2 ** 32
    print(ntplib._to_int(ntp) % 2 ** 32, ntplib._to_frac(ms / 1000.0),
          int(ntplib.ntp_to_system_time(sec)), repr(ntplib._to_time(0, frac)))
)");
    int status = -1;
    std::istringstream output(TestSupport::runCommand(
        std::string(Python) + " " + dir.file("ref.py") + " " + dir.file("in"), &status));
    ASSERT_EQ(status, 0);

    const double microUnits = 4294967296.0 / 1e6;  // fraction units in 1 us
    // A double near 2^32 s resolves about 0.48 us, on top of the truncation.
    const double roundTrip = 1e-6 + 4294967296.0 / 9007199254740992.0;
    size_t checked = 0;
    for (const Sample& s : samples) {
        uint64_t refSeconds = 0, refFraction = 0, refDecodedSeconds = 0;
        double refDecodedFraction = 0;
        // Short or unreadable output ends the loop quietly; the count compared after it turns that
        // into a failure.
        if (!(output >> refSeconds >> refFraction >> refDecodedSeconds >> refDecodedFraction)) break;
        SCOPED_TRACE(std::to_string(s.seconds) + "." + std::to_string(s.millisecond));
        ASSERT_EQ(s.stamp >> 32, refSeconds);
        // The fractions may differ by up to one microsecond, about 4295 units, because the
        // reference computes its own through a double.
        ASSERT_LE(std::fabs(double(uint32_t(s.stamp)) - double(refFraction)), microUnits);
        const double decoded = NTPPacket::decodeTimestamp(s.stamp);
        ASSERT_EQ(refDecodedSeconds, s.seconds);
        // The whole seconds are subtracted first because the reference decoded the fraction with
        // seconds 0.
        ASSERT_LE(std::fabs((decoded - double(refDecodedSeconds)) - refDecodedFraction), roundTrip);
        ASSERT_LE(std::fabs(decoded - (double(s.seconds) + s.millisecond / 1000.0)), roundTrip);
        ++checked;
    }
    EXPECT_EQ(checked, samples.size());
}
