#ifndef LOGGINGMODULE_LOGGERMANAGER_H
#define LOGGINGMODULE_LOGGERMANAGER_H

#include <cstdint>
#include <list>
#include <string>
#include <typeinfo>

namespace LoggingModule
{

class Logger;

// Static logging entry of the controller: a module filter (a line of a module that
// is not active is not even built), the line layout, the one logger.
//
// Threads: level and modules are set during start-up, before the timer thread
// runs; afterwards lines are written from the timer thread. The logger's creation
// and deletion are guarded, so a line written while it is made is safe.
class LoggerManager
{
public:
    enum eLogModuleType
    {
        LOG_CORE_MODULE = 0,
        LOG_COMMUNICATION_MODULE = 1,
        LOG_EVENT_MODULE = 2,
        LOG_IO_MODULE = 3,
        LOG_LED_MODULE = 4,
        LOG_SUPERVISION_MODULE = 5,
        LOG_UTILITIES_MODULE = 6
    };

    static const std::string mscCoreModuleKeyword;
    static const std::string mscCommunicationModuleKeyword;
    static const std::string mscEventModuleKeyword;
    static const std::string mscIoModuleKeyword;
    static const std::string mscLedModuleKeyword;
    static const std::string mscSupervisionModuleKeyword;
    static const std::string mscUtilitiesModuleKeyword;
    static const std::string mscAllModuleKeyword;

    // Sets the level, then the active modules.
    LoggerManager(std::string level, std::list<std::string> modules);
    // Deletes the logger (closing syslog); a later line makes a new one.
    virtual ~LoggerManager();

    static Logger* GetLoggerInstance();
    static void UpdateLogLevel(std::string& level);
    static void NewModulesList(const std::list<std::string>& modules);

    static int LogModuleTypeStringToEnum(const std::string& module);
    static std::string LogModuleTypeEnumToString(eLogModuleType module);
    static bool IsModuleLogActivated(eLogModuleType module);

    // "[" + module keyword + "] " + label, then ", " + text when there is one.
    static void LogErrorMessage(eLogModuleType module, const std::string& label, const std::string& text);
    static void LogWarnMessage(eLogModuleType module, const std::string& label, const std::string& text);
    static void LogInformationMessage(eLogModuleType module, const std::string& label, const std::string& text);
    static void LogDebugMessage(eLogModuleType module, const std::string& label, const std::string& text);
    // The label alone, at debug level.
    static void LogInformationObjectMethod(eLogModuleType module, const std::string& label);

    static Logger* msLogger;
    static uint32_t msModuleActivationMask;

private:
    static void Write(int level, eLogModuleType module, const std::string& label, const std::string& text);
};

// Log label: the mangled run-time name of a pointer to the writing class, "::",
// the method. Call it from a non-const method: a const one names a pointer to const.
template <typename T>
inline std::string LogLabel(T* self, const char* method)
{
    return std::string(typeid(self).name()) + "::" + method;
}

// A peer's text as it may appear in a log line: at most mscQuotedTextLimit bytes,
// control characters shown as '?'.
std::string QuotedText(const std::string& text);
const std::size_t mscQuotedTextLimit = 256;

} // namespace LoggingModule

#endif
