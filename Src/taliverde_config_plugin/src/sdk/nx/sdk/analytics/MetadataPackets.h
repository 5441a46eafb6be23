/*
 * Defines what an agent reports, as interfaces for the server's side and ready classes that
 * implement them. An agent fills EventMetadata or ObjectMetadata items, adds them to a packet of
 * the matching kind, sets its time and passes it to the handler, for instance through
 * ConsumingDeviceAgent::pushMetadataPacket. One template implements both packet kinds. Nothing
 * here locks, so finish filling items and packets before handing them to another thread.
 */
#ifndef __NX_SDK_ANALYTICS_METADATAPACKETS_H__
#define __NX_SDK_ANALYTICS_METADATAPACKETS_H__

// Metadata a device agent reports: events, and objects with their boxes.

#include "nx/sdk/RefCountable.h"
#include "nx/sdk/Uuid.h"
#include "nx/sdk/analytics/DataPackets.h"

#include <string>
#include <vector>

namespace nx {
namespace sdk {
namespace analytics {

// A box in frame coordinates, each from 0 to 1.
struct Rect {
    // Fractions of the frame, not pixels: in a frame 1920 wide, x = 0.25 lies at pixel 480.
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    Rect() = default;
    // Stores the numbers as given, with no clamping; the caller keeps them from 0 to 1.
    Rect(float x_, float y_, float width_, float height_) : x(x_), y(y_), width(width_), height(height_) {}
};

// Shares the data packets' base for its timestamp, but doPushDataPacket has no branch for this
// kind: it travels from the agent to the handler.
class IMetadataPacket : public IDataPacket {
public:
    NX_SDK_INTERFACE(IMetadataPacket, IDataPacket, "nx::sdk::analytics::IMetadataPacket")

    virtual int64_t durationUs() const = 0;
};

class IMetadata : public IRefCountable {
public:
    NX_SDK_INTERFACE(IMetadata, IRefCountable, "nx::sdk::analytics::IMetadata")

    virtual const char* typeId() const = 0;
};

class IEventMetadata : public IMetadata {
public:
    NX_SDK_INTERFACE(IEventMetadata, IMetadata, "nx::sdk::analytics::IEventMetadata")

    virtual const char* caption() const = 0;
    virtual const char* description() const = 0;
    virtual bool isActive() const = 0;
};

class IObjectMetadata : public IMetadata {
public:
    NX_SDK_INTERFACE(IObjectMetadata, IMetadata, "nx::sdk::analytics::IObjectMetadata")

    virtual Uuid trackId() const = 0;
    virtual Rect boundingBox() const = 0;
};

class IEventMetadataPacket : public IMetadataPacket {
public:
    NX_SDK_INTERFACE(IEventMetadataPacket, IMetadataPacket, "nx::sdk::analytics::IEventMetadataPacket")

    virtual int count() const = 0;
    // A new reference; null when i is out of range.
    virtual IEventMetadata* getAt(int i) const = 0;
};

class IObjectMetadataPacket : public IMetadataPacket {
public:
    NX_SDK_INTERFACE(IObjectMetadataPacket, IMetadataPacket, "nx::sdk::analytics::IObjectMetadataPacket")

    virtual int count() const = 0;
    // Same contract as for events: a new reference, or null when i is out of range.
    virtual IObjectMetadata* getAt(int i) const = 0;
};

class EventMetadata : public RefCountable<IEventMetadata> {
public:
    // The text getters point into the member strings, so a pointer is good until the matching
    // setter runs or the object dies.
    const char* typeId() const override { return m_typeId.c_str(); }
    const char* caption() const override { return m_caption.c_str(); }
    const char* description() const override { return m_description.c_str(); }
    bool isActive() const override { return m_isActive; }

    void setTypeId(std::string value) { m_typeId = std::move(value); }
    void setCaption(std::string value) { m_caption = std::move(value); }
    void setDescription(std::string value) { m_description = std::move(value); }
    void setIsActive(bool value) { m_isActive = value; }

private:
    std::string m_typeId;
    std::string m_caption;
    std::string m_description;
    bool m_isActive = false;
};

class ObjectMetadata : public RefCountable<IObjectMetadata> {
public:
    const char* typeId() const override { return m_typeId.c_str(); }
    Uuid trackId() const override { return m_trackId; }
    Rect boundingBox() const override { return m_boundingBox; }

    void setTypeId(std::string value) { m_typeId = std::move(value); }
    void setTrackId(const Uuid& value) { m_trackId = value; }
    void setBoundingBox(const Rect& value) { m_boundingBox = value; }

private:
    std::string m_typeId;
    // Starts as the null id and is not generated here; the agent sets one, for example from
    // UuidHelper::randomUuid.
    Uuid m_trackId;
    Rect m_boundingBox;
};

// A packet of items of one kind, with its time and duration.
template <class Interface, class Item>
class MetadataPacket : public RefCountable<Interface> {
public:
    int64_t timestampUs() const override { return m_timestampUs; }
    int64_t durationUs() const override { return m_durationUs; }
    int count() const override { return static_cast<int>(m_items.size()); }

    // With two items, getAt(1) answers the second, while getAt(2) and getAt(-1) answer null.
    Item* getAt(int i) const override
    {
        // The negative check has to precede the cast below, which would turn -1 into a huge index.
        if (i < 0 || i >= count()) return nullptr;
        // Adds a reference for the caller and lets go of it without releasing; the packet keeps
        // its own, so the item outlives the packet if the caller still holds it.
        return shareToPtr<Item>(m_items[static_cast<size_t>(i)].get()).releasePtr();
    }

    void setTimestampUs(int64_t value) { m_timestampUs = value; }
    void setDurationUs(int64_t value) { m_durationUs = value; }
    // Shares the item instead of copying it: a later change to the item shows in the packet, and
    // adding it twice counts it twice.
    void addItem(const Ptr<Item>& item) { m_items.push_back(item); }

private:
    // Both times stay 0 until set; adding items does not touch them.
    int64_t m_timestampUs = 0;
    int64_t m_durationUs = 0;
    std::vector<Ptr<Item>> m_items;
};

using EventMetadataPacket = MetadataPacket<IEventMetadataPacket, IEventMetadata>;
using ObjectMetadataPacket = MetadataPacket<IObjectMetadataPacket, IObjectMetadata>;

}  // namespace analytics
}  // namespace sdk
}  // namespace nx

#endif
