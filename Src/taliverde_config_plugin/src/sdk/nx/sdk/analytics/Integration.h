#ifndef __NX_SDK_ANALYTICS_INTEGRATION_H__
#define __NX_SDK_ANALYTICS_INTEGRATION_H__

// The object an analytics plug-in library hands to the server: it answers
// the plug-in manifest and makes the engine. The virtual operations keep the
// order the server's binary interface expects.

#include "nx/sdk/Plugin.h"
#include "nx/sdk/RefCountable.h"
#include "nx/sdk/Result.h"
#include "nx/sdk/String.h"
#include "nx/sdk/analytics/Engine.h"

#include <mutex>
#include <string>

namespace nx {
namespace sdk {
namespace analytics {

class IIntegration : public IPlugin {
public:
    NX_SDK_INTERFACE(IIntegration, IPlugin, "nx::sdk::analytics::IIntegration")

    virtual void getManifest(Result<const IString*>* outResult) const = 0;

protected:
    virtual void doCreateEngine(Result<IEngine*>* outResult) = 0;

public:
    Result<const IString*> manifest() const
    {
        return resultOf<const IString*>(this, &IIntegration::getManifest);
    }

    // A new engine; the caller owns the reference.
    Result<IEngine*> createEngine()
    {
        return resultOf<IEngine*>(this, &IIntegration::doCreateEngine);
    }
};

class Integration : public RefCountable<IIntegration> {
protected:
    Integration() = default;

public:
    ~Integration() override;

    void setUtilityProvider(IUtilityProvider* utilityProvider) override;
    void getManifest(Result<const IString*>* outResult) const override;

protected:
    // Answers what doObtainEngine answers.
    void doCreateEngine(Result<IEngine*>* outResult) override;

public:
    // Tells several instances of one plug-in apart; "" for a single one.
    virtual std::string instanceId() const;

protected:
    virtual Result<IEngine*> doObtainEngine() = 0;
    virtual std::string manifestString() const = 0;

    Ptr<IUtilityProvider> utilityProvider() const;

private:
    mutable std::mutex m_mutex;
    Ptr<IUtilityProvider> m_utilityProvider;
};

}  // namespace analytics
}  // namespace sdk
}  // namespace nx

#endif
