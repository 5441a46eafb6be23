/*
 * Checks how frames are thinned for faster playback: from source frame rate, group size and speed
 * comes a reduced rate below 50, and only one key frame in every 2^k is let through. configured()
 * supplies the three inputs, passes() offers one frame, and closedForm() works out the expected
 * rate and interval independently. The calculator under test carries a running count of key
 * frames, so the order of calls matters and most tests start with a fresh object.
 */
#include "Base/VideoSpeedCalculator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace Public::Base;

namespace {

// Offering a key frame to a configured calculator also advances its count, so calling this twice
// for one frame would shift the pattern.
bool passes(VideoSpeedCalculator& calc, FrameType type) { return calc.inputFrame(type).errorCode() == Error_Code_Success; }

// The thinning written out in closed form: the rate is the 32-bit product
// over the group size, shifted right by the least k that brings it below 50;
// the interval is 2^k.
struct Expected {
    uint32_t rate;
    uint64_t interval;
};

// Needs a group size other than zero, as it divides by it. For 25, 25 and 64 the product is 1600
// and p is 64; q is 1, k is 1, and the result is rate 32 with interval 2.
Expected closedForm(uint32_t src, uint32_t gop, uint32_t speed)
{
    // Multiplies in 64 bits and reduces explicitly, to spell out the 32-bit wrap: 65537 x 65537
    // leaves 131073.
    const uint32_t product = static_cast<uint32_t>(static_cast<uint64_t>(src) * speed % (1ULL << 32));
    const uint32_t p = product / gop;
    uint32_t k = 0;
    // The guard also keeps q at 1 or more, since __builtin_clz is undefined for 0.
    if (p >= 50) {
        // p >> k is below 50 exactly when p / 50 is below 2^k, so the bit length of q is the least
        // such k. For p = 3000, q is 60, which has 6 bits, and 3000 >> 6 is 46.
        const uint32_t q = p / 50;
        k = 32 - static_cast<uint32_t>(__builtin_clz(q));  // floor(log2 q) + 1
    }
    return Expected{p >> k, 1ULL << k};
}

VideoSpeedCalculator* configured(VideoSpeedCalculator& calc, uint32_t src, uint32_t gop, uint32_t speed)
{
    calc.setSrcFrameRate(src);
    calc.setGopSize(gop);
    calc.setSpeed(speed);
    return &calc;
}

// Which of the first `count` key frames pass.
std::vector<bool> keyFramePattern(VideoSpeedCalculator& calc, size_t count)
{
    std::vector<bool> pattern;
    for (size_t i = 0; i < count; ++i) pattern.push_back(passes(calc, FrameType_Video_IFrame));
    return pattern;
}

}  // namespace

TEST(VideoSpeedCalculator, UnconfiguredPassesEveryFrame)
{
    VideoSpeedCalculator calc;
    EXPECT_EQ(calc.getFrameRate(), 0u);
    for (FrameType type : {FrameType_Unknown, FrameType_Video_IFrame, FrameType_Video_PFrame, FrameType_Video_BFrame,
                           FrameType_Audio, static_cast<FrameType>(77)})
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(passes(calc, type)) << type;

    // Two of three inputs are not enough.
    calc.setSrcFrameRate(25);
    calc.setSpeed(64);
    EXPECT_EQ(calc.getFrameRate(), 0u);
    // A configured calculator would drop this P frame, so its passing shows that thinning has not
    // begun.
    EXPECT_TRUE(passes(calc, FrameType_Video_PFrame));
}

TEST(VideoSpeedCalculator, RateAndIntervalTable)
{
    struct Case {
        uint32_t src, gop, speed;
        uint32_t rate;
        uint64_t interval;
    };
    const Case cases[] = {
        {25, 25, 1, 1, 1},
        {25, 25, 64, 32, 2},
        {30, 1, 100, 46, 64},
        {30, 10, 16, 48, 1},
        {25, 1000, 1, 0, 1},   // group larger than src x speed
        {25, 1, 2, 50 / 2, 2}, // 50 is already too many
        {49, 1, 1, 49, 1},
        {65536, 1, 65536, 0, 1},          // product wraps to 0
        {65537, 1, 65537, 32, 4096},      // wraps to 131073
    };
    for (const Case& c : cases) {
        // A new object for each row, because the key frame count would otherwise carry over and
        // shift the expected pattern.
        VideoSpeedCalculator calc;
        configured(calc, c.src, c.gop, c.speed);
        EXPECT_EQ(calc.getFrameRate(), c.rate) << c.src << "/" << c.gop << "x" << c.speed;
        const Expected e = closedForm(c.src, c.gop, c.speed);
        EXPECT_EQ(e.rate, c.rate);
        EXPECT_EQ(e.interval, c.interval);

        std::vector<bool> expected;
        // Key frames are counted from 0 and pass when the count is a multiple of the interval.
        // Three full periods show that the pattern repeats.
        for (uint64_t i = 0; i < 3 * c.interval; ++i) expected.push_back(i % c.interval == 0);
        EXPECT_EQ(keyFramePattern(calc, expected.size()), expected) << c.src << "/" << c.gop << "x" << c.speed;
    }
}

TEST(VideoSpeedCalculator, OtherFramesDroppedAndNotCounted)
{
    VideoSpeedCalculator calc;
    configured(calc, 25, 25, 64);  // interval 2
    std::vector<bool> got;
    const FrameType sequence[] = {FrameType_Video_IFrame, FrameType_Video_PFrame, FrameType_Video_BFrame,
                                  FrameType_Video_IFrame, FrameType_Audio,        FrameType_Video_IFrame,
                                  FrameType_Unknown,      FrameType_Video_IFrame};
    // The four key frames have counts 0, 1, 2 and 3, so the first and third pass. If the other
    // frames were counted, the third key frame would have count 5 and be dropped.
    for (FrameType type : sequence) got.push_back(passes(calc, type));
    EXPECT_EQ(got, (std::vector<bool>{true, false, false, false, false, true, false, false}));
}

TEST(VideoSpeedCalculator, ZeroInputKeepsPreviousResult)
{
    VideoSpeedCalculator calc;
    configured(calc, 25, 25, 64);
    // A zero is ignored instead of switching thinning off: the rate stays 32, the interval stays
    // 2, and P frames are still dropped.
    calc.setSpeed(0);
    EXPECT_EQ(calc.getFrameRate(), 32u);
    calc.setGopSize(0);
    calc.setSrcFrameRate(0);
    EXPECT_EQ(calc.getFrameRate(), 32u);
    EXPECT_EQ(keyFramePattern(calc, 4), (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(passes(calc, FrameType_Video_PFrame));
}

TEST(VideoSpeedCalculator, CountIsKeptAcrossIntervalChanges)
{
    // One object is used throughout, since the test is about the count surviving new settings. If
    // it restarted at 0, the first key frame after the last change would pass.
    VideoSpeedCalculator calc;
    configured(calc, 25, 25, 64);                                             // interval 2
    EXPECT_EQ(keyFramePattern(calc, 3), (std::vector<bool>{true, false, true}));  // count now 3
    calc.setSpeed(1);                                                         // interval 1
    EXPECT_EQ(keyFramePattern(calc, 2), (std::vector<bool>{true, true}));     // count now 5
    calc.setSpeed(128);                                                       // 128 -> 64 -> 32, interval 4
    EXPECT_EQ(calc.getFrameRate(), 32u);
    // Counts 5, 6, 7, 8, 9: only 8 is a multiple of 4.
    EXPECT_EQ(keyFramePattern(calc, 5), (std::vector<bool>{false, false, false, true, false}));
}

TEST(VideoSpeedCalculator, MatchesClosedFormOnRandomInputs)
{
    std::mt19937 rng(1244);
    std::uniform_int_distribution<uint32_t> any;
    for (int i = 0; i < 20000; ++i) {
        // Mixes small values with the full 32-bit range, so that both ordinary products and
        // wrapped ones occur. The group size below always gets + 1 because closedForm() divides by
        // it.
        const uint32_t src = i % 2 ? any(rng) % 200 + 1 : any(rng);
        const uint32_t gop = i % 3 ? any(rng) % 300 + 1 : any(rng) % 100000 + 1;
        const uint32_t speed = i % 5 ? any(rng) % 256 + 1 : any(rng);
        VideoSpeedCalculator calc;
        configured(calc, src, gop, speed);
        const Expected e = closedForm(src, gop, speed);
        ASSERT_EQ(calc.getFrameRate(), e.rate) << src << " " << gop << " " << speed;
        ASSERT_LE(e.rate, 49u);
        if (e.interval > 1024) continue;  // the pattern check below is linear in the interval
        // The first key frame passes, the next interval - 1 are dropped, then
        // the next passes.
        ASSERT_TRUE(passes(calc, FrameType_Video_IFrame));
        for (uint64_t n = 1; n < e.interval; ++n) ASSERT_FALSE(passes(calc, FrameType_Video_IFrame)) << n;
        ASSERT_TRUE(passes(calc, FrameType_Video_IFrame));
    }
}
