// The backend daemon: reads its configuration, opens its message links, hosts the
// plug-ins and runs until the controller's power-fail request stops it.

#include "CommunicationModule/InterprocessCommunicationManager.h"
#include "CommunicationModule/Supervisor.h"
#include "ConfigurationModule/ConfigurationManager.h"
#include "EventModule/EventMI.h"
#include "ExtensionModule/ExtensionMI.h"
#include "ExtensionModule/ExtensionManager.h"
#include "ExtensionModule/FieldbusServer.h"
#include "LoggingModule/Logger.h"
#include "LoggingModule/LoggerManager.h"
#include "NetworkMgtModule/NetworkMgt.h"
#include "ProductModule/ProductMI.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <sys/resource.h>

using LoggingModule::LoggerManager;

namespace
{

const char* const gscVersion = "1.8.7";
const char* const gscDatabaseName = "MiddleEndDb";
const char* const gscMiddleEndEndpoint = "ipc:///tmp/me-be.ipc";
const char* const gscControllerEndpoint = "ipc:///tmp/ct-be.ipc";
const char* const gscMaintenanceShellEndpoint = "ipc:///tmp/be-ms.ipc";
const char* const gscHistorianEndpoint = "ipc:///tmp/hi-be.ipc";
// Passed as the last argument of hub.Initialize.
const int gscLinger = -1;
// Passed as the first argument of hub.Initialize.
const bool gscSkipAuthentication = false;

// ZeroMQ aborts the program when accepting a connection finds no descriptor left;
// the links keep a few dozen connections at most, but a flood of them can be
// accepted between two looks: the soft limit of open files is raised to the hard one.
void RaiseOpenFileLimit()
{
    struct rlimit limit;
    // If getrlimit fails, limit is never read, and errno below comes from that call.
    bool failed = getrlimit(RLIMIT_NOFILE, &limit) != 0;
    // When the soft limit already equals the hard one, nothing is changed and failed stays false.
    if (!failed && limit.rlim_cur != limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        failed = setrlimit(RLIMIT_NOFILE, &limit) != 0;
    }
    if (failed)
    {
        LoggerManager::GetLoggerInstance()->logWarn(std::string("Failed to raise the limit of open files: ") +
                                                    std::strerror(errno));
    }
}

// Everything built once the configuration can be read, in construction order;
// members are destroyed in reverse order.
int RunBackend(std::weak_ptr<ConfigurationModule::IConfigurationService> configurationService)
{
    // Set up before any module below is constructed, so everything built after it logs through the
    // configured logger.
    LoggerManager::Initialize(configurationService);

    // Each object below receives pointers only to objects declared before it. Locals are destroyed
    // in reverse order, so the supervisor goes first and the hub last, and those pointers stay
    // valid for the whole lifetime of their users.
    CommunicationModule::InterprocessCommunicationManager hub;
    ExtensionModule::ExtensionManager extensionManager;
    ExtensionModule::FieldbusServer fieldbusServer(&extensionManager, configurationService);
    ExtensionModule::ExtensionMI extensionMI(&hub, &fieldbusServer);
    ProductModule::ProductMI productMI;
    EventModule::EventMI eventMI;
    NetworkMgtModule::NetworkMgt networkMgt;
    CommunicationModule::Supervisor supervisor(&hub, &fieldbusServer);

    // Only this failure ends the run. Every later Initialize or Activate failure is logged and
    // startup goes on.
    if (!hub.Initialize(gscSkipAuthentication, gscMiddleEndEndpoint, gscControllerEndpoint, gscMaintenanceShellEndpoint,
                        gscHistorianEndpoint, gscLinger))
    {
        LoggerManager::GetLoggerInstance()->logFatal("Initialization of IPC communication failed");
        return -1;
    }

    if (!extensionManager.Initialize(&productMI))
    {
        LoggerManager::GetLoggerInstance()->logError("Initialization of extension manager failed");
    }
    if (!fieldbusServer.Initialize())
    {
        LoggerManager::GetLoggerInstance()->logError("Initialization of fieldbus server failed");
    }
    // Logged as information rather than an error, since a run with no virtual product is accepted.
    if (!productMI.Initialize(&hub, configurationService, &extensionManager, &fieldbusServer))
    {
        LoggerManager::GetLoggerInstance()->logInfo("No virtual product has been created");
    }
    if (!eventMI.Initialize(&hub, configurationService, &productMI))
    {
        LoggerManager::GetLoggerInstance()->logError("Initialization of event module failed");
    }
    if (!networkMgt.Initialize(&hub, &fieldbusServer, &productMI))
    {
        LoggerManager::GetLoggerInstance()->logError("Initialization of Modbus LED module failed");
    }
    // Activation comes only after every module that takes the fieldbus server has been
    // initialized.
    if (!fieldbusServer.Activate())
    {
        LoggerManager::GetLoggerInstance()->logError("Activation of fieldbus drivers failed");
    }

    // The hub starts only after every module has been given it in its Initialize call.
    hub.Start();
    supervisor.NotifyStart();
    LoggerManager::GetLoggerInstance()->logInfo("Application started!");

    // The main thread blocks here until the fieldbus server's thread ends. That end is what starts
    // the shutdown below.
    fieldbusServer.WaitEndOfEmbedeedThread();

    LoggerManager::GetLoggerInstance()->logInfo("Application stopping...");
    // Only these three are stopped explicitly; the other modules are left to their destructors at
    // scope exit.
    fieldbusServer.Stop();
    networkMgt.Stop();
    hub.Stop();
    LoggerManager::GetLoggerInstance()->logInfo("Application stopped");
    LoggerManager::CloseLogger();
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    // Builds the version text for the start-up log line.
    std::ostringstream version;
    version << gscVersion;
    // argc may be zero or argv[0] null; the program name is then empty.
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    LoggerManager::GetLoggerInstance()->logInfo(program + " - version " + version.str());
    LoggerManager::GetLoggerInstance()->logInfo("Application starting...");
    // Done before configuration is read or any link is opened.
    RaiseOpenFileLimit();

    ConfigurationModule::ConfigurationManager configurationManager(gscDatabaseName);
    // Nothing else is built when the configuration cannot be read.
    if (!configurationManager.Initialize())
    {
        LoggerManager::GetLoggerInstance()->logFatal("Initialization of Configuration Module failed");
        return -1;
    }
    // The configuration manager is a local of main, so the object behind the weak pointer outlives
    // the whole of RunBackend.
    return RunBackend(configurationManager.GetConfigurationService());
}
