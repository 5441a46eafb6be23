/*
 * Describes a camera by four texts that cross the plug-in boundary as C strings, with an interface
 * for readers and a reference-counted class whose setters fill it in.
 */
#ifndef __NX_SDK_DEVICEINFO_H__
#define __NX_SDK_DEVICEINFO_H__

#include "nx/sdk/RefCountable.h"

#include <string>

namespace nx {
namespace sdk {

// The camera a device agent is asked for.
class IDeviceInfo : public IRefCountable {
public:
    NX_SDK_INTERFACE(IDeviceInfo, IRefCountable, "nx::sdk::IDeviceInfo")

    virtual const char* id() const = 0;
    virtual const char* vendor() const = 0;
    virtual const char* model() const = 0;
    virtual const char* name() const = 0;
};

// The getters return pointers into the member strings, so a pointer holds only until the same
// field is set again or the last reference is released. Fields not set read as "", never null.
class DeviceInfo : public RefCountable<IDeviceInfo> {
public:
    const char* id() const override { return m_id.c_str(); }
    const char* vendor() const override { return m_vendor.c_str(); }
    const char* model() const override { return m_model.c_str(); }
    const char* name() const override { return m_name.c_str(); }

    void setId(std::string value) { m_id = std::move(value); }
    void setVendor(std::string value) { m_vendor = std::move(value); }
    void setModel(std::string value) { m_model = std::move(value); }
    void setName(std::string value) { m_name = std::move(value); }

private:
    std::string m_id;
    std::string m_vendor;
    std::string m_model;
    std::string m_name;
};

}  // namespace sdk
}  // namespace nx

#endif
