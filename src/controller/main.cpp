// The controller: starts the board's applications in order and watches them,
// handles power failure and reboot, reads and drives the on-board inputs and
// outputs, and drives the power and bus LEDs. Everything runs on the 50 ms timer
// thread once start-up is over; the main thread then only waits for it.
#include "CommunicationModule/InterprocessCommunicationManager.h"
#include "IoModule/IoManager.h"
#include "LedModule/LedManager.h"
#include "LoggingModule/Logger.h"
#include "LoggingModule/LoggerManager.h"
#include "SupervisionModule/Supervisor.h"
#include "UtilitiesModule/JsonFileReader.h"
#include "UtilitiesModule/Osal.h"
#include "UtilitiesModule/Timer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <sys/resource.h>

namespace
{
const char* const gscLogConfigurationFile = "./logger.conf";
const char* const gscVersion = "1.8.7";
const unsigned short gscTimerPeriodMs = 50;

// Start lines and fatal lines skip the module filter.
void Fatal(const std::string& text) { LoggingModule::LoggerManager::GetLoggerInstance()->logFatal(text); }

// ZeroMQ aborts the process when accepting a connection finds no descriptor left.
// The links drop a storm of connections as soon as their watchers see it; the
// soft limit goes up towards the hard one for a margin, kept modest because the
// board's applications, started through the init scripts, inherit it.
const rlim_t gscOpenFileLimit = 4096;

void RaiseOpenFileLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= std::min(limit.rlim_max, gscOpenFileLimit))
    {
        return;
    }
    limit.rlim_cur = std::min(limit.rlim_max, gscOpenFileLimit);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        LoggingModule::LoggerManager::GetLoggerInstance()->logWarn(
            std::string("Failed to raise the open-file limit: ") + std::strerror(errno));
    }
}
} // namespace

int main(int argc, char* argv[])
{
    UtilitiesModule::Osal osal;
    std::string level = "error";
    std::list<std::string> modules = {"all"};
    UtilitiesModule::JsonFileReader reader;
    reader.RetrieveConfiguration(gscLogConfigurationFile, level, modules);
    LoggingModule::LoggerManager logManager(level, modules);

    LoggingModule::Logger* const logger = LoggingModule::LoggerManager::GetLoggerInstance();
    logger->logError(std::string(argc > 0 && argv[0] != nullptr ? argv[0] : "") + " - version " + gscVersion);
    logger->logError("Application starting...");
    RaiseOpenFileLimit();

    UtilitiesModule::Timer timer(gscTimerPeriodMs);
    CommunicationModule::InterprocessCommunicationManager hub;
    SupervisionModule::Supervisor supervisor;
    IoModule::IoManager ioManager;
    LedModule::LedManager ledManager;

    const std::function<void()> powerFail = [&supervisor]() { supervisor.TrigPowerFail(); };
    const std::function<void(int)> powerLed = [&ledManager](int state) {
        ledManager.UpdateLedState(LedModule::LedManager::LED_TYPE_POWER, state);
    };

    if (!hub.Initialize(&timer))
    {
        Fatal("Failed to initialize IPC proxy");
        return 1;
    }
    if (!ioManager.Initialize(&timer, &hub, &osal, powerFail))
    {
        Fatal("Failed to initialize Io Manager");
        return 1;
    }
    if (!ledManager.Initialize(&hub, &osal))
    {
        Fatal("Failed to initialize LedManager");
        return 1;
    }
    if (!supervisor.Initialize(&timer, &hub, &osal, powerLed))
    {
        Fatal("Failed to initialize Supervisor");
        return 1;
    }
    ioManager.ActivateIo(IoModule::Io::IO_TYPE_COM1);

    timer.Start();
    timer.WaitEndOfEmbedeedThread();
    return 0;
}
