/*
 * Owns one MongoDB-backed configuration service, created eagerly in the constructor and connected
 * by Initialize. It hands the service out only as a weak reference, so a user can keep it alive
 * only for as long as a locked copy lasts.
 */
#include "ConfigurationModule/ConfigurationManager.h"

#include "ConfigurationModule/MongoConfigurationService.h"
#include "LoggingModule/LoggerManager.h"

namespace ConfigurationModule
{

ConfigurationManager::ConfigurationManager(const std::string& databaseName)
    : mDatabaseName(databaseName), mpConfigurationService(std::make_shared<MongoConfigurationService>())
{
}

// The explicit reset drops the manager's reference; weak references handed out earlier then fail
// to lock once no locked copy is alive.
ConfigurationManager::~ConfigurationManager() { mpConfigurationService.reset(); }

bool ConfigurationManager::Initialize()
{
    return Initialize(MongoConfigurationService::mscDefaultHost, MongoConfigurationService::mscDefaultPort);
}

bool ConfigurationManager::Initialize(const std::string& host, int port)
{
    // A failed connection is logged and reported as false; the service object stays owned, and
    // GetConfigurationService still returns it.
    if (!mpConfigurationService->Initialize(mDatabaseName, host, port))
    {
        LoggingModule::LoggerManager::LogErrorMessage(LoggingModule::LoggerManager::LOG_CONFIGURATION_MODULE,
                                                      LoggingModule::LogLabel(this, "Initialize"),
                                                      "Initialization of Mongo configuration service failed.");
        return false;
    }
    return true;
}

std::weak_ptr<IConfigurationService> ConfigurationManager::GetConfigurationService() { return mpConfigurationService; }

} // namespace ConfigurationModule
