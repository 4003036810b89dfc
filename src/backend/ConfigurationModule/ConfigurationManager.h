#ifndef CONFIGURATIONMODULE_CONFIGURATIONMANAGER_H
#define CONFIGURATIONMODULE_CONFIGURATIONMANAGER_H

#include "ConfigurationModule/IConfigurationService.h"

#include <memory>
#include <string>

namespace ConfigurationModule
{

class MongoConfigurationService;

// Owner of the configuration service; main creates it first and destroys it last.
class ConfigurationManager
{
public:
    explicit ConfigurationManager(const std::string& databaseName);
    ~ConfigurationManager();

    // Connects to the database server of the local host.
    bool Initialize();
    // Same, to another server (tests and tools).
    bool Initialize(const std::string& host, int port);

    std::weak_ptr<IConfigurationService> GetConfigurationService();

private:
    ConfigurationManager(const ConfigurationManager&) = delete;
    ConfigurationManager& operator=(const ConfigurationManager&) = delete;

    std::string mDatabaseName;
    std::shared_ptr<MongoConfigurationService> mpConfigurationService;
};

} // namespace ConfigurationModule

#endif
