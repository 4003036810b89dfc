/*
 * Provides the static logging entry points: a lazily created Logger behind a recursive mutex, a
 * bit mask of active modules, and Write, which filters by module and level before building the
 * line. Each Log*Message wrapper passes its level to Write. Write prefixes the module keyword and
 * the label and calls the Logger method for that level. The constructor sets the level first and
 * then the module mask. QuotedText bounds and sanitises peer text before it goes into a line.
 */
#include "LoggingModule/LoggerManager.h"

#include "LoggingModule/Logger.h"

#include <mutex>

namespace LoggingModule
{

namespace
{
// Recursive because UpdateLogLevel and Write hold it while GetLoggerInstance takes it again on the
// same thread.
std::recursive_mutex& InstanceMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Ordered as eLogModuleType, so an enum value indexes its keyword and a keyword's position is its
// enum value.
const std::string* const gscModuleKeywords[] = {
    &LoggerManager::mscCoreModuleKeyword,     &LoggerManager::mscCommunicationModuleKeyword,
    &LoggerManager::mscEventModuleKeyword,    &LoggerManager::mscIoModuleKeyword,
    &LoggerManager::mscLedModuleKeyword,      &LoggerManager::mscSupervisionModuleKeyword,
    &LoggerManager::mscUtilitiesModuleKeyword};
const int gscModuleCount = sizeof(gscModuleKeywords) / sizeof(gscModuleKeywords[0]);
} // namespace

const std::string LoggerManager::mscCoreModuleKeyword = "core";
const std::string LoggerManager::mscCommunicationModuleKeyword = "communication";
const std::string LoggerManager::mscEventModuleKeyword = "event";
const std::string LoggerManager::mscIoModuleKeyword = "io";
const std::string LoggerManager::mscLedModuleKeyword = "led";
const std::string LoggerManager::mscSupervisionModuleKeyword = "supervision";
const std::string LoggerManager::mscUtilitiesModuleKeyword = "utilities";
const std::string LoggerManager::mscAllModuleKeyword = "all";

Logger* LoggerManager::msLogger = nullptr;
uint32_t LoggerManager::msModuleActivationMask = 0;

LoggerManager::LoggerManager(std::string level, std::list<std::string> modules)
{
    UpdateLogLevel(level);
    NewModulesList(modules);
}

LoggerManager::~LoggerManager()
{
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    delete msLogger;
    msLogger = nullptr;
}

Logger* LoggerManager::GetLoggerInstance()
{
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    if (msLogger == nullptr)
    {
        msLogger = new Logger();
    }
    return msLogger;
}

void LoggerManager::UpdateLogLevel(std::string& level)
{
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    GetLoggerInstance()->UpdateLogLevel(level);
}

void LoggerManager::NewModulesList(const std::list<std::string>& modules)
{
    // The mask is rebuilt from scratch and unknown names are skipped. Example: {"led", "io"} sets
    // bits 4 and 3 (0x18) and logs "led,io,".
    msModuleActivationMask = 0;
    std::string list;
    for (const std::string& name : modules)
    {
        // "all" sets every bit and ends the scan, so any names after it are ignored.
        if (name == mscAllModuleKeyword)
        {
            msModuleActivationMask = 0xFFFFFFFFu;
            list = mscAllModuleKeyword;
            break;
        }
        const int module = LogModuleTypeStringToEnum(name);
        if (module >= 0)
        {
            msModuleActivationMask |= (1u << module);
            list += name + ",";
        }
    }
    // Goes straight to the Logger at info level, bypassing the module filter.
    GetLoggerInstance()->logInfo("LoggerManager::NewModulesList, modules: " + list);
}

int LoggerManager::LogModuleTypeStringToEnum(const std::string& module)
{
    for (int entry = 0; entry < gscModuleCount; ++entry)
    {
        if (module == *gscModuleKeywords[entry])
        {
            return entry;
        }
    }
    return -1;
}

std::string LoggerManager::LogModuleTypeEnumToString(eLogModuleType module)
{
    const int value = static_cast<int>(module);
    return value >= 0 && value < gscModuleCount ? *gscModuleKeywords[value] : std::string();
}

bool LoggerManager::IsModuleLogActivated(eLogModuleType module)
{
    const int value = static_cast<int>(module);
    // The bound of 32 keeps the shift within the width of the mask.
    return value >= 0 && value < 32 && (msModuleActivationMask & (1u << value)) != 0;
}

void LoggerManager::Write(int level, eLogModuleType module, const std::string& label, const std::string& text)
{
    // Checked before taking the lock, against the mask set during start-up.
    if (!IsModuleLogActivated(module))
    {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    Logger* const logger = GetLoggerInstance();
    if (!logger->IsLevelActive(level))
    {
        return; // the sink would drop it: the line is not built
    }
    // Example: module LOG_LED_MODULE, label "X::Update" and text "failed" give "[led] X::Update,
    // failed".
    std::string line = "[" + LogModuleTypeEnumToString(module) + "] " + label;
    if (!text.empty())
    {
        line += ", " + text;
    }
    switch (level)
    {
    case Logger::LOG_LEVEL_DEBUG: logger->logDebug(line); break;
    case Logger::LOG_LEVEL_INFO: logger->logInfo(line); break;
    case Logger::LOG_LEVEL_WARNING: logger->logWarn(line); break;
    // Error and any other level, fatal included, go to logError.
    default: logger->logError(line); break;
    }
}

void LoggerManager::LogErrorMessage(eLogModuleType module, const std::string& label, const std::string& text)
{
    Write(Logger::LOG_LEVEL_ERROR, module, label, text);
}

void LoggerManager::LogWarnMessage(eLogModuleType module, const std::string& label, const std::string& text)
{
    Write(Logger::LOG_LEVEL_WARNING, module, label, text);
}

void LoggerManager::LogInformationMessage(eLogModuleType module, const std::string& label, const std::string& text)
{
    Write(Logger::LOG_LEVEL_INFO, module, label, text);
}

void LoggerManager::LogDebugMessage(eLogModuleType module, const std::string& label, const std::string& text)
{
    Write(Logger::LOG_LEVEL_DEBUG, module, label, text);
}

void LoggerManager::LogInformationObjectMethod(eLogModuleType module, const std::string& label)
{
    // Same as LogDebugMessage with empty text, so the line holds only the module tag and the
    // label.
    Write(Logger::LOG_LEVEL_DEBUG, module, label, std::string());
}

std::string QuotedText(const std::string& text)
{
    // Only the first mscQuotedTextLimit bytes are kept and scanned; bytes below 0x20 and the byte
    // 0x7F become '?'.
    std::string quoted = text.size() <= mscQuotedTextLimit ? text : text.substr(0, mscQuotedTextLimit);
    for (char& c : quoted)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        {
            c = '?';
        }
    }
    // Example: a 300-byte text gives its first 256 bytes followed by "...[300 bytes]".
    if (text.size() > mscQuotedTextLimit)
    {
        quoted += "...[" + std::to_string(text.size()) + " bytes]";
    }
    return quoted;
}

} // namespace LoggingModule
