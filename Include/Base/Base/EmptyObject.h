/*
 * Gives the ITimeObject interface a concrete type whose own data is just two time stamps.
 */
#ifndef __QKBASE_EMPTYOBJECT_H__
#define __QKBASE_EMPTYOBJECT_H__

#include "Base/Defs.h"
#include "Base/TimeObject.h"

#include <cstdint>
#include <memory>

// The minimal recorded object: a span and nothing else.
class BASE_API EmptyObject : public Public::Base::ITimeObject {
public:
    // Not explicit, so a lone integer converts implicitly: 5 passes start 5, stop 0.
    EmptyObject(uint64_t start = 0, uint64_t stop = 0);
    ~EmptyObject() override;

    uint64_t startTime() const override;
    uint64_t stopTime() const override;
    uint64_t size() const override;
    std::shared_ptr<Public::Base::ITimeObject> clone() const override;

    // Publicly writable, so the span can change after construction.
    uint64_t start;
    uint64_t stop;
};

#endif
