/*
 * Declares the packet kinds as interfaces over a common timestamped base. The server passes any of
 * them as an IDataPacket, and ConsumingDeviceAgent::doPushDataPacket finds the kind by querying
 * for the derived interfaces.
 */
#ifndef __NX_SDK_ANALYTICS_DATAPACKETS_H__
#define __NX_SDK_ANALYTICS_DATAPACKETS_H__

// Packets the server hands to a consuming device agent.

#include "nx/sdk/RefCountable.h"

#include <cstdint>

namespace nx {
namespace sdk {
namespace analytics {

class IDataPacket : public IRefCountable {
public:
    NX_SDK_INTERFACE(IDataPacket, IRefCountable, "nx::sdk::analytics::IDataPacket")

    // Microseconds since 1970.
    virtual int64_t timestampUs() const = 0;
};

class ICompressedVideoPacket : public IDataPacket {
public:
    NX_SDK_INTERFACE(ICompressedVideoPacket, IDataPacket, "nx::sdk::analytics::ICompressedVideoPacket")

    virtual const char* codec() const = 0;
    virtual const char* data() const = 0;
    // The number of bytes at data(); go by this rather than by a terminating zero.
    virtual int dataSize() const = 0;
};

// Offers the frame's size and time, but no access to its pixels.
class IUncompressedVideoFrame : public IDataPacket {
public:
    NX_SDK_INTERFACE(IUncompressedVideoFrame, IDataPacket, "nx::sdk::analytics::IUncompressedVideoFrame")

    virtual int width() const = 0;
    virtual int height() const = 0;
};

// Has the same operations as ICompressedVideoPacket but is unrelated to it by type, so the
// interface tells them apart, not the codec.
class ICustomMetadataPacket : public IDataPacket {
public:
    NX_SDK_INTERFACE(ICustomMetadataPacket, IDataPacket, "nx::sdk::analytics::ICustomMetadataPacket")

    virtual const char* codec() const = 0;
    virtual const char* data() const = 0;
    virtual int dataSize() const = 0;
};

// The metadata kinds the server wants from a device agent.
class IMetadataTypes : public IRefCountable {
public:
    NX_SDK_INTERFACE(IMetadataTypes, IRefCountable, "nx::sdk::analytics::IMetadataTypes")

    virtual bool isEmpty() const = 0;
};

}  // namespace analytics
}  // namespace sdk
}  // namespace nx

#endif
