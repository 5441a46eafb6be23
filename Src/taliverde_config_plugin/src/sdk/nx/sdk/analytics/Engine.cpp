/*
 * Keeps the engine's settings and handler under one mutex and turns the server's calls into
 * simpler ones for a subclass: settingsReceived, executeAction and manifestString. Arguments are
 * converted to standard strings and maps first, so a subclass meets no null there.
 */
#include "nx/sdk/analytics/Engine.h"

namespace nx {
namespace sdk {
namespace analytics {

Engine::Engine(bool enableOutput, std::string instanceId)
    : m_enableOutput(enableOutput), m_instanceId(std::move(instanceId))
{
}

Engine::~Engine() = default;

// Ignores the info; a subclass that needs it has to override this.
void Engine::setEngineInfo(const IEngineInfo*) {}

void Engine::doSetSettings(Result<const ISettingsResponse*>* outResult, const IStringMap* settings)
{
    {
        // Released before settingsReceived is called, because an override may read
        // currentSettings, which takes the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_settings = toStdMap(settings);
    }
    *outResult = settingsReceived();
}

void Engine::getIntegrationSideSettings(Result<const ISettingsResponse*>* outResult) const
{
    *outResult = Result<const ISettingsResponse*>();
}

void Engine::getManifest(Result<const IString*>* outResult) const
{
    *outResult = Result<const IString*>(new String(manifestString()));
}

void Engine::doExecuteAction(Result<IActionResponse*>* outResult, const IAction* action)
{
    if (action == nullptr) {
        *outResult = Result<IActionResponse*>(error(ErrorCode::invalidParams, "no action"));
        return;
    }
    // getParams gives a new reference, so it is adopted here and released on return; null
    // parameters become an empty map below.
    const Ptr<IStringMap> params = toPtr(action->getParams());
    const char* actionId = action->actionId();
    *outResult = executeAction(actionId != nullptr ? actionId : "", toStdMap(params.get()));
}

void Engine::setHandler(IHandler* handler)
{
    Ptr<IHandler> held = shareToPtr(handler);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(held);
}

Result<const ISettingsResponse*> Engine::settingsReceived() { return Result<const ISettingsResponse*>(); }

// An action the subclass does not handle thus ends as a success with no response, not as an error.
Result<IActionResponse*> Engine::executeAction(const std::string&, const std::map<std::string, std::string>&)
{
    return Result<IActionResponse*>();
}

std::map<std::string, std::string> Engine::currentSettings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_settings;
}

// Answers a counted reference, so the handler stays alive for the caller even if setHandler
// replaces it meanwhile.
Ptr<IEngine::IHandler> Engine::handler() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handler;
}

}  // namespace analytics
}  // namespace sdk
}  // namespace nx
