/*
 * Stores the server's utility provider under a mutex and passes manifest and engine requests on to
 * the subclass's manifestString and doObtainEngine.
 */
#include "nx/sdk/analytics/Integration.h"

namespace nx {
namespace sdk {
namespace analytics {

Integration::~Integration() = default;

void Integration::setUtilityProvider(IUtilityProvider* utilityProvider)
{
    Ptr<IUtilityProvider> held = shareToPtr(utilityProvider);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_utilityProvider = std::move(held);
}

void Integration::getManifest(Result<const IString*>* outResult) const
{
    *outResult = Result<const IString*>(new String(manifestString()));
}

void Integration::doCreateEngine(Result<IEngine*>* outResult) { *outResult = doObtainEngine(); }

std::string Integration::instanceId() const { return std::string(); }

// The caller gets its own reference, which stays valid if setUtilityProvider replaces the provider
// later.
Ptr<IUtilityProvider> Integration::utilityProvider() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_utilityProvider;
}

}  // namespace analytics
}  // namespace sdk
}  // namespace nx
