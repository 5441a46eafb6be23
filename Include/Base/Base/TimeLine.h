#ifndef __QKBASE_TIMELINE_H__
#define __QKBASE_TIMELINE_H__

#include "Base/Defs.h"
#include "Base/ErrorInfo.h"
#include "Base/Function.h"
#include "Base/TimeObject.h"
#include "Base/TimeSegment.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// A continuous run of objects, in time order, made by a TimeSegment (or by a
// caller). Its objects are guarded by its own lock; the line never calls its
// index while holding it, so the index may call the line under the index's
// lock.
class BASE_API TimeLine : public Public::Base::ITimeLine, public std::enable_shared_from_this<TimeLine> {
public:
    typedef Public::Base::TimeSegment::Internal Segment;
    typedef Public::Base::Function<bool(const std::shared_ptr<TimeLine>&, const std::shared_ptr<Public::Base::ITimeObject>&)>
        MergeRule;

    // Position of a line in an index's collection of lines.
    struct OrderKey {
        uint64_t start;
        uint64_t stop;
    };

    // Orders lines by the key they had when their index took them in, so a
    // line whose stop is raised later (stopTime(), doUpdateTimeObj) does not
    // corrupt the collection; a line no index has taken is ordered by its
    // current times.
    struct BASE_API Less {
        typedef void is_transparent;
        bool operator()(const std::shared_ptr<TimeLine>& a, const std::shared_ptr<TimeLine>& b) const;
        bool operator()(const std::shared_ptr<TimeLine>& a, const OrderKey& b) const;
        bool operator()(const OrderKey& a, const std::shared_ptr<TimeLine>& b) const;
    };

    typedef std::multiset<std::shared_ptr<TimeLine>, Less> Set;

    explicit TimeLine(const std::shared_ptr<Segment>& segment);
    ~TimeLine() override;

    TimeLine(const TimeLine&) = delete;
    TimeLine& operator=(const TimeLine&) = delete;

    uint64_t startTime() const override;
    // The larger of the stored stop and the greatest stop of the objects; the
    // stored stop is raised to it.
    uint64_t stopTime() const override;
    uint64_t size() const override;

    Public::Base::ErrorInfo firstChild(std::shared_ptr<Public::Base::ITimeNode>& node) override;
    // The object with the greatest stop (the first of equal ones).
    Public::Base::ErrorInfo lastChild(std::shared_ptr<Public::Base::ITimeNode>& node) override;
    Public::Base::ErrorInfo findChild(uint64_t time, std::shared_ptr<Public::Base::ITimeNode>& node,
                                      bool endInclusive = false) override;
    Public::Base::ErrorInfo next(std::shared_ptr<Public::Base::ITimeLine>& line) override;
    Public::Base::ErrorInfo pre(std::shared_ptr<Public::Base::ITimeLine>& line) override;
    bool contain(uint64_t a, uint64_t b) override;
    // Objects that really overlap (a, b); touching does not count.
    Public::Base::ErrorInfo contain(uint64_t a, uint64_t b, Public::Base::TimeNodeList& nodes) override;
    // Widens the line to the first object the predicate accepts. The
    // predicate runs under the line's lock and must not call this line.
    bool doUpdateTimeObj(const Predicate& predicate, bool& cancel) override;
    Public::Base::ErrorInfo getTimeObjectByTime(uint64_t time, Public::Base::TimeObjectSet& objects) override;

    // These leave start and stop alone.
    virtual Public::Base::ErrorInfo addTimeObject(const std::shared_ptr<Public::Base::ITimeObject>& object);
    virtual Public::Base::ErrorInfo addTimeObjects(const Public::Base::TimeObjectList& objects);
    virtual void setStartTime(uint64_t time);
    virtual void setStopTime(uint64_t time);
    virtual Public::Base::ErrorInfo nextChild(const std::shared_ptr<Public::Base::ITimeNode>& node,
                                              std::shared_ptr<Public::Base::ITimeNode>& result);
    virtual Public::Base::ErrorInfo preChild(const std::shared_ptr<Public::Base::ITimeNode>& node,
                                             std::shared_ptr<Public::Base::ITimeNode>& result);

    bool operator<(const TimeLine& other) const;

    // Removes every entry holding this very object; start and stop stay.
    Public::Base::ErrorInfo removeTimeNode(const std::shared_ptr<Public::Base::ITimeObject>& object);
    // Adds the line's objects to objects, keeping what it holds.
    Public::Base::ErrorInfo getMegerAllSource(Public::Base::TimeObjectSet& objects);
    // Sweeps this line's objects into new lines of segment.
    std::vector<std::shared_ptr<TimeLine>> merageRecordByTime(const std::shared_ptr<Segment>& segment,
                                                              bool overlapMode);

    // Groups time-ordered objects into new lines of segment.
    static std::vector<std::shared_ptr<TimeLine>> merageRecordByTime1(const std::shared_ptr<Segment>& segment,
                                                                      const Public::Base::TimeObjectSet& objects,
                                                                      bool overlapMode);
    // Overlapping or touching objects join, widening the line.
    static bool mergeNormal(const std::shared_ptr<TimeLine>& line,
                            const std::shared_ptr<Public::Base::ITimeObject>& object);
    // Only objects that really overlap, or lie inside or around it, join.
    static bool mergeOverlap(const std::shared_ptr<TimeLine>& line,
                             const std::shared_ptr<Public::Base::ITimeObject>& object);

    OrderKey orderKey() const;

private:
    friend class Public::Base::TimeSegment::Internal;

    // Called by the index, under its lock, before it takes the line in.
    void fixOrderKey();

    std::shared_ptr<Public::Base::ITimeNode> makeNode(const std::shared_ptr<Public::Base::ITimeObject>& object);
    Public::Base::TimeObjectSet::iterator findLocked(const std::shared_ptr<Public::Base::ITimeObject>& object);

    std::atomic<uint64_t> start;
    mutable std::atomic<uint64_t> stop;
    mutable std::mutex mutex;
    Public::Base::TimeObjectSet objects;
    // Greatest stop among the objects, so stopTime() need not walk them.
    uint64_t objectsStop;
    std::weak_ptr<Segment> segment;

    // Guarded by the index's lock.
    bool orderFixed;
    OrderKey fixedKey;
};

#endif
