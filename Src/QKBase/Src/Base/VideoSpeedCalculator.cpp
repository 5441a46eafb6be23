/*
 * Thins a video stream by passing key frames alone, and of those only one in every keepInterval.
 * Each setter runs calcFrameRate again, which works out the interval and the resulting rate;
 * inputFrame then answers success for a frame to keep and fail for one to drop.
 */
#include "Base/VideoSpeedCalculator.h"

#include <cstdint>

namespace Public {
namespace Base {

namespace {
// Passing key frames are kept below this many a second.
const uint32_t kMaxFrameRate = 49;
}  // namespace

struct VideoSpeedCalculator::PrivateData {
    uint32_t gopSize = 0;
    uint32_t srcFrameRate = 0;
    uint32_t frameRate = 0;
    uint32_t speed = 0;
    uint64_t frameCount = 0;
    uint64_t keepInterval = 0;  // 0 = not configured yet: everything passes
};

VideoSpeedCalculator::VideoSpeedCalculator() : data(std::make_shared<PrivateData>()) {}

VideoSpeedCalculator::~VideoSpeedCalculator() {}

void VideoSpeedCalculator::setGopSize(unsigned int gopSize)
{
    data->gopSize = gopSize;
    calcFrameRate();
}

void VideoSpeedCalculator::setSrcFrameRate(unsigned int srcFrameRate)
{
    data->srcFrameRate = srcFrameRate;
    calcFrameRate();
}

unsigned int VideoSpeedCalculator::getFrameRate() { return data->frameRate; }

void VideoSpeedCalculator::setSpeed(unsigned int speed)
{
    data->speed = speed;
    calcFrameRate();
}

void VideoSpeedCalculator::calcFrameRate()
{
    // Until all three inputs are non-zero nothing is computed, which also guards the division; a
    // later zero keeps the previous result.
    if (data->srcFrameRate == 0 || data->speed == 0 || data->gopSize == 0) return;

    // The product wraps in 32 bits, as the rate has always been computed.
    uint32_t rate = static_cast<uint32_t>(data->srcFrameRate * data->speed) / data->gopSize;
    uint64_t interval = 1;
    // Halving the rate doubles the interval: 160 goes to 80, then 40, so one key frame in 4
    // passes.
    while (rate > kMaxFrameRate) {
        rate /= 2;
        interval *= 2;
    }
    data->keepInterval = interval;
    data->frameRate = rate;
}

ErrorInfo VideoSpeedCalculator::inputFrame(FrameType type)
{
    if (data->keepInterval == 0) return ErrorInfo(Error_Code_Success);
    if (type != FrameType_Video_IFrame) return ErrorInfo(Error_Code_Fail);

    // Only key frames are counted, and the first one counted passes.
    const uint64_t n = data->frameCount++;
    return ErrorInfo(n % data->keepInterval == 0 ? Error_Code_Success : Error_Code_Fail);
}

}  // namespace Base
}  // namespace Public
