#ifndef LOGGINGMODULE_LOGGERMANAGER_H
#define LOGGINGMODULE_LOGGERMANAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>

namespace ConfigurationModule
{
class IConfigurationService;
}

namespace LoggingModule
{

class Logger;

// Static logging facade: module filter, level sinks, line format.
class LoggerManager
{
public:
    enum eLogModuleType
    {
        LOG_NO_MODULE = -1,
        LOG_CORE_MODULE = 0,
        LOG_VRSOBJECT_MODULE = 1,
        LOG_COMMUNICATION_MODULE = 2,
        LOG_CONFIGURATION_MODULE = 3,
        LOG_QMET_MODULE = 4,
        LOG_ENERGY_MODULE = 5,
        LOG_ELECTRICAL_MODULE = 6,
        LOG_EXTENSION_MODULE = 7,
        LOG_PRODUCT_MODULE = 9,
        LOG_UTILITIES_MODULE = 10,
        LOG_TIME_MODULE = 11,
        LOG_EVENT_MODULE = 12
    };

    enum eLogLevelType
    {
        LOG_LEVEL_DEBUG = 0,
        LOG_LEVEL_INFO = 1,
        LOG_LEVEL_WARNING = 2,
        LOG_LEVEL_ERROR = 3,
        LOG_LEVEL_FATAL = 4,
        LOG_LEVEL_NONE = 5
    };

    typedef std::function<void(eLogModuleType, const std::string&, const std::string&)> LogFunction;

    virtual ~LoggerManager();

    static Logger* GetLoggerInstance();
    // Deletes the logger (closing syslog); a later line creates a new one.
    static void CloseLogger();

    static void Initialize(std::weak_ptr<ConfigurationModule::IConfigurationService> configuration);
    static void NewLogLevel(const std::string& level);
    static void NewModulesList(const std::set<std::string>& modules);

    static void LogFatalMessage(eLogModuleType module, const std::string& where, const std::string& text);
    static void LogErrorMessage(eLogModuleType module, const std::string& where, const std::string& text);
    static void LogWarnMessage(eLogModuleType module, const std::string& where, const std::string& text);
    static void LogInformationMessage(eLogModuleType module, const std::string& where, const std::string& text);
    static void LogDebugMessage(eLogModuleType module, const std::string& where, const std::string& text);
    static void LogInformationObjectMethod(eLogModuleType module, const std::string& where);

    static std::string FormatLogMessage(eLogModuleType module, const std::string& where, const std::string& text);
    static bool IsModuleLogActivated(eLogModuleType module);
    // True when a line of this module at this level would be written. Hot paths ask
    // first, so that a line the filter drops costs no label and no text.
    static bool IsLogActive(eLogModuleType module, eLogLevelType level);

    static std::string LogModuleTypeEnumToString(eLogModuleType module);
    static int LogModuleTypeStringToEnum(const std::string& module);
    static int LogLevelTypeStringToEnum(const std::string& level);

    // Restores the start-up state: every level and every module written.
    static void ResetToDefaults();

private:
    static Logger* msLogger;
    static LogFunction msLogLevelFunctionArray[6];
    static uint32_t msModuleActivationMask;
};

// Log label: mangled run-time name of a pointer to the writing class, "::", method.
template <typename T>
inline std::string LogLabel(T* self, const char* method)
{
    return std::string(typeid(self).name()) + "::" + method;
}

} // namespace LoggingModule

#endif
