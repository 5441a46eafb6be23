#ifndef __QKBASE_VIDEOSPEEDCALCULATOR_H__
#define __QKBASE_VIDEOSPEEDCALCULATOR_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"

#include <cstdint>
#include <memory>

namespace Public {
namespace Base {

// Kinds of frames in a stream. Only key frames (1) are thinned out by
// VideoSpeedCalculator; it drops every other kind once configured.
enum FrameType : int32_t {
    FrameType_Unknown = 0,
    FrameType_Video_IFrame = 1,
    FrameType_Video_PFrame = 2,
    FrameType_Video_BFrame = 3,
    FrameType_Audio = 4,
};

// Decides frame by frame what passes during fast playback, so that no more
// than 49 frames a second arrive: from the group-of-pictures size, the source
// frame rate and the speed it computes the key-frame rate and lets one key
// frame in every keep interval pass, halving the rate (and doubling the
// interval) while it is 50 or more. Until all three inputs are non-zero every
// frame passes. Not thread-safe: one thread at a time.
class BASE_API VideoSpeedCalculator {
public:
    VideoSpeedCalculator();
    virtual ~VideoSpeedCalculator();

    // Each setter stores its value and recomputes; a 0 in any of the three
    // inputs keeps the previous rate and interval in force.
    virtual void setGopSize(unsigned int gopSize);
    virtual void setSrcFrameRate(unsigned int srcFrameRate);
    // Key frames per second that pass after thinning; 0 until computed.
    virtual unsigned int getFrameRate();
    virtual void setSpeed(unsigned int speed);

    // Code 0 when the frame passes, -1 when it is dropped (empty message).
    // The key-frame count is never reset, also not by a new interval.
    virtual ErrorInfo inputFrame(FrameType type);

    void calcFrameRate();

    struct PrivateData;

private:
    std::shared_ptr<PrivateData> data;
};

}  // namespace Base
}  // namespace Public

#endif
