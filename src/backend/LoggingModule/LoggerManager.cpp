/*
 * Filters and routes backend log calls: each Log...Message checks the module's bit in
 * msModuleActivationMask, then calls the function held for its level in msLogLevelFunctionArray,
 * either a writing sink that formats the line and hands it to the shared Logger or a silent no-op.
 * Initialize reads the module list and level from the configuration service; NewModulesList
 * rebuilds the mask, and NewLogLevel rebuilds the sink table and the gsWritingLevels bits that
 * IsLogActive reads. The Logger is created lazily under a recursive mutex and can be closed and
 * re-created.
 */
#include "LoggingModule/LoggerManager.h"

#include "ConfigurationModule/ConfigurationTypes.h"
#include "ConfigurationModule/IConfigurationService.h"
#include "LoggingModule/Logger.h"

#include <atomic>
#include <mutex>

namespace LoggingModule
{

namespace
{
// Guards the singleton: it may be recreated by late threads after main closed it.
std::recursive_mutex& InstanceMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

void WriteAt(int level, const std::string& line)
{
    // The mutex is held across fetching and using the Logger so CloseLogger cannot delete it in
    // between; it is recursive because GetLoggerInstance locks it again on this thread.
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    Logger* logger = LoggerManager::GetLoggerInstance();
    switch (level)
    {
    case LoggerManager::LOG_LEVEL_DEBUG: logger->logDebug(line); break;
    case LoggerManager::LOG_LEVEL_INFO: logger->logInfo(line); break;
    case LoggerManager::LOG_LEVEL_WARNING: logger->logWarn(line); break;
    case LoggerManager::LOG_LEVEL_ERROR: logger->logError(line); break;
    default: logger->logFatal(line); break;
    }
}

LoggerManager::LogFunction WritingSink(int level)
{
    // The level is captured by value, so each sink writes at the level it was made for, whatever
    // slot it sits in.
    return [level](LoggerManager::eLogModuleType module, const std::string& where, const std::string& text) {
        WriteAt(level, LoggerManager::FormatLogMessage(module, where, text));
    };
}

void SilentSink(LoggerManager::eLogModuleType, const std::string&, const std::string&) {}

// Indexed by the module's enum value; the empty entry at index 8 can never be chosen by name,
// because an empty text gets LOG_NO_MODULE before the search.
const char* const gsModuleKeywords[] = {
    "core",      "vrsobject", "communication", "configuration", "qmet", "energy", "electrical",
    "extension", "",          "product",       "utilities",     "time", "event"};
const int gsModuleKeywordCount = sizeof(gsModuleKeywords) / sizeof(gsModuleKeywords[0]);

const char* const gsLevelKeywords[] = {"debug", "info", "warning", "error", "fatal"};

// Bit n set: the sink of level n writes. Kept next to the sink table, which holds
// functions that cannot be compared; read without a lock like the module mask.
const uint32_t gscAllLevelsWriting = 0x1Fu;
std::atomic<uint32_t> gsWritingLevels(gscAllLevelsWriting);
} // namespace

Logger* LoggerManager::msLogger = nullptr;
// Slots 0 to 4 write at their own level from start-up; slot 5 is silent.
LoggerManager::LogFunction LoggerManager::msLogLevelFunctionArray[6] = {WritingSink(0), WritingSink(1), WritingSink(2),
                                                                        WritingSink(3), WritingSink(4), SilentSink};
// All 32 module bits start set, so every module logs until a list is configured.
uint32_t LoggerManager::msModuleActivationMask = 0xFFFFFFFFu;

LoggerManager::~LoggerManager() { CloseLogger(); }

Logger* LoggerManager::GetLoggerInstance()
{
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    if (msLogger == nullptr)
    {
        msLogger = new Logger();
    }
    return msLogger;
}

void LoggerManager::CloseLogger()
{
    std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
    delete msLogger;
    msLogger = nullptr;
}

// An expired configuration service or a failed read leaves the current mask and levels as they
// are.
void LoggerManager::Initialize(std::weak_ptr<ConfigurationModule::IConfigurationService> configuration)
{
    std::shared_ptr<ConfigurationModule::IConfigurationService> service = configuration.lock();
    if (!service)
    {
        return;
    }
    ConfigurationModule::sLoggingConfiguration logging;
    if (!service->GetLoggingConfiguration(logging))
    {
        return;
    }
    NewModulesList(logging.mModules);
    NewLogLevel(logging.mLevel);
}

void LoggerManager::NewLogLevel(const std::string& level)
{
    int value = LogLevelTypeStringToEnum(level);
    // Every slot is silenced first, then the slots from the chosen level up to fatal are made
    // writing: "warning" gives slots 2, 3 and 4 and a writing mask of 0x1C (28).
    for (int i = 0; i < 6; ++i)
    {
        msLogLevelFunctionArray[i] = SilentSink;
    }
    uint32_t writing = 0;
    for (int i = value; i <= LOG_LEVEL_FATAL; ++i)
    {
        msLogLevelFunctionArray[i] = WritingSink(i);
        writing |= 1u << i;
    }
    gsWritingLevels.store(writing, std::memory_order_relaxed);
    GetLoggerInstance()->logInfo("[Log] LoggerManager::NewLogLevel, level: " + level);
}

void LoggerManager::NewModulesList(const std::set<std::string>& modules)
{
    // The mask is rebuilt from nothing, so modules left out of the list stop logging.
    msModuleActivationMask = 0;
    std::string list;
    for (const std::string& entry : modules)
    {
        // The set is iterated in sorted order; "all" sets all bits and ends the loop, so names
        // after it are not examined.
        if (entry == "all")
        {
            msModuleActivationMask = 0xFFFFFFFFu;
            list = "all";
            break;
        }
        int module = LogModuleTypeStringToEnum(entry);
        // Only results from 0 to 31 fit the mask: {"energy", "time"} gives bits 5 and 11, mask
        // 0x820, and the list "energy, time, ".
        if (module >= 0 && module < 32)
        {
            msModuleActivationMask |= (1u << module);
            list += entry + ", ";
        }
    }
    GetLoggerInstance()->logInfo("[Log] LoggerManager::NewModulesList, modules: " + list);
}

void LoggerManager::ResetToDefaults()
{
    // Tests reset it while threads of earlier tests may still log: what is at its
    // start-up state already is not written again.
    if (gsWritingLevels.load(std::memory_order_relaxed) != gscAllLevelsWriting)
    {
        for (int i = 0; i < 5; ++i)
        {
            msLogLevelFunctionArray[i] = WritingSink(i);
        }
        msLogLevelFunctionArray[5] = SilentSink;
        gsWritingLevels.store(gscAllLevelsWriting, std::memory_order_relaxed);
    }
    if (msModuleActivationMask != 0xFFFFFFFFu)
    {
        msModuleActivationMask = 0xFFFFFFFFu;
    }
}

void LoggerManager::LogFatalMessage(eLogModuleType module, const std::string& where, const std::string& text)
{
    if (IsModuleLogActivated(module))
        msLogLevelFunctionArray[LOG_LEVEL_FATAL](module, where, text);
}

void LoggerManager::LogErrorMessage(eLogModuleType module, const std::string& where, const std::string& text)
{
    if (IsModuleLogActivated(module))
        msLogLevelFunctionArray[LOG_LEVEL_ERROR](module, where, text);
}

void LoggerManager::LogWarnMessage(eLogModuleType module, const std::string& where, const std::string& text)
{
    if (IsModuleLogActivated(module))
        msLogLevelFunctionArray[LOG_LEVEL_WARNING](module, where, text);
}

void LoggerManager::LogInformationMessage(eLogModuleType module, const std::string& where, const std::string& text)
{
    if (IsModuleLogActivated(module))
        msLogLevelFunctionArray[LOG_LEVEL_INFO](module, where, text);
}

void LoggerManager::LogDebugMessage(eLogModuleType module, const std::string& where, const std::string& text)
{
    if (IsModuleLogActivated(module))
        msLogLevelFunctionArray[LOG_LEVEL_DEBUG](module, where, text);
}

// Goes through the debug slot with an empty text, so the line carries only the module and where.
void LoggerManager::LogInformationObjectMethod(eLogModuleType module, const std::string& where)
{
    if (IsModuleLogActivated(module))
        msLogLevelFunctionArray[LOG_LEVEL_DEBUG](module, where, std::string());
}

std::string LoggerManager::FormatLogMessage(eLogModuleType module, const std::string& where, const std::string& text)
{
    // For module energy, where "A::B" and text "x" the line is "[energy] A::B, x"; with an empty
    // text the comma is left out.
    std::string line = "[" + LogModuleTypeEnumToString(module) + "] " + where;
    if (!text.empty())
    {
        line += ", " + text;
    }
    return line;
}

bool LoggerManager::IsModuleLogActivated(eLogModuleType module)
{
    int value = static_cast<int>(module);
    // Values outside 0 to 31 count as inactive, so the shift never reaches 32 or more.
    return value >= 0 && value < 32 && (msModuleActivationMask & (1u << value)) != 0;
}

bool LoggerManager::IsLogActive(eLogModuleType module, eLogLevelType level)
{
    const int value = static_cast<int>(level);
    // Reads the atomic bit set instead of the sink table, so it answers without a lock; a level
    // outside debug to fatal is inactive.
    return IsModuleLogActivated(module) && value >= LOG_LEVEL_DEBUG && value <= LOG_LEVEL_FATAL &&
           (gsWritingLevels.load(std::memory_order_relaxed) & (1u << value)) != 0;
}

std::string LoggerManager::LogModuleTypeEnumToString(eLogModuleType module)
{
    int value = static_cast<int>(module);
    if (value < 0 || value >= gsModuleKeywordCount)
    {
        return std::string();
    }
    return gsModuleKeywords[value];
}

int LoggerManager::LogModuleTypeStringToEnum(const std::string& module)
{
    if (module.empty())
    {
        return LOG_NO_MODULE;
    }
    for (int i = 0; i < gsModuleKeywordCount; ++i)
    {
        if (module == gsModuleKeywords[i])
        {
            return i;
        }
    }
    return LOG_NO_MODULE;
}

int LoggerManager::LogLevelTypeStringToEnum(const std::string& level)
{
    // Matching is exact and case-sensitive: "Debug" or "debug " gives LOG_LEVEL_NONE.
    for (int i = 0; i < 5; ++i)
    {
        if (level == gsLevelKeywords[i])
        {
            return i;
        }
    }
    return LOG_LEVEL_NONE;
}

} // namespace LoggingModule
