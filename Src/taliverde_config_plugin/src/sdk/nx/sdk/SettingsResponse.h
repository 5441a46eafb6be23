#ifndef __NX_SDK_SETTINGSRESPONSE_H__
#define __NX_SDK_SETTINGSRESPONSE_H__

// What a plug-in answers when it receives settings: the values in force, the
// errors per setting, and optionally a new settings model.

#include "nx/sdk/RefCountable.h"
#include "nx/sdk/String.h"

#include <string>

namespace nx {
namespace sdk {

class ISettingsResponse : public IRefCountable {
public:
    NX_SDK_INTERFACE(ISettingsResponse, IRefCountable, "nx::sdk::ISettingsResponse")

    // Each answers a new reference, or null when not set.
    virtual IStringMap* getValues() const = 0;
    virtual IStringMap* getErrors() const = 0;
    virtual IString* getModel() const = 0;

    Ptr<IStringMap> values() const { return toPtr(getValues()); }
    Ptr<IStringMap> errors() const { return toPtr(getErrors()); }
    Ptr<IString> model() const { return toPtr(getModel()); }
};

class SettingsResponse : public RefCountable<ISettingsResponse> {
public:
    void setValue(const std::string& key, const std::string& value)
    {
        if (!m_values) m_values = makePtr<StringMap>();
        m_values->setItem(key, value);
    }

    void setError(const std::string& key, const std::string& message)
    {
        if (!m_errors) m_errors = makePtr<StringMap>();
        m_errors->setItem(key, message);
    }

    void setValues(Ptr<StringMap> values) { m_values = std::move(values); }
    void setErrors(Ptr<StringMap> errors) { m_errors = std::move(errors); }
    void setModel(Ptr<String> model) { m_model = std::move(model); }

    IStringMap* getValues() const override { return shareToPtr<IStringMap>(m_values.get()).releasePtr(); }
    IStringMap* getErrors() const override { return shareToPtr<IStringMap>(m_errors.get()).releasePtr(); }
    IString* getModel() const override { return shareToPtr<IString>(m_model.get()).releasePtr(); }

private:
    Ptr<StringMap> m_values;
    Ptr<StringMap> m_errors;
    Ptr<String> m_model;
};

// A change of an active setting in the settings dialog, before it is saved.
class IActiveSettingChangedAction : public IRefCountable {
public:
    NX_SDK_INTERFACE(IActiveSettingChangedAction, IRefCountable, "nx::sdk::IActiveSettingChangedAction")

    virtual const char* activeSettingName() const = 0;
    virtual const char* settingsModel() const = 0;
    // A new reference; null when there are no values.
    virtual IStringMap* getSettingsValues() const = 0;

    Ptr<IStringMap> settingsValues() const { return toPtr(getSettingsValues()); }
};

class IActiveSettingChangedResponse : public IRefCountable {
public:
    NX_SDK_INTERFACE(IActiveSettingChangedResponse, IRefCountable, "nx::sdk::IActiveSettingChangedResponse")

    virtual ISettingsResponse* getSettingsResponse() const = 0;
};

}  // namespace sdk
}  // namespace nx

#endif
