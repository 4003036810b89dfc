/*
 * Writes log lines to syslog through a per-level table of sink functions, or to a process-wide
 * line sink when one is installed. UpdateLogLevel rebuilds the table so that each level from the
 * configured one up to fatal calls log. Every other level calls a no-op, and for "none" all of
 * them do. The log* methods index that table with their own level and pass that level's syslog
 * priority and tag.
 */
#include "LoggingModule/Logger.h"

#include <mutex>
#include <syslog.h>

namespace LoggingModule
{

namespace
{
// Function-local statics, so the mutex and the line sink exist on first use regardless of static
// initialisation order.
std::mutex& LineSinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

Logger::LineSink& TheLineSink()
{
    static Logger::LineSink sink;
    return sink;
}

void NoSink(int, const std::string&, const std::string&) {}

const int gscPriorities[5] = {LOG_DEBUG, LOG_NOTICE, LOG_WARNING, LOG_ERR, LOG_CRIT};
const char* const gscTags[5] = {"[debug]", "[info]", "[warning]", "[error]", "[fatal]"};
} // namespace

const std::string Logger::mscDebugLogLevel = "debug";
const std::string Logger::mscInfoLogLevel = "info";
const std::string Logger::mscWarningLogLevel = "warning";
const std::string Logger::mscErrorLogLevel = "error";
const std::string Logger::mscFatalLogLevel = "fatal";
const std::string Logger::mscNoneLogLevel = "none";

// Every sink starts as the no-op, then syslog is opened and the level is set to none. A new Logger
// therefore drops every line, including the one UpdateLogLevel writes here.
Logger::Logger() : mLevel(LOG_LEVEL_NONE)
{
    for (SinkFunction& sink : mSinks)
    {
        sink = NoSink;
    }
    Initialise();
    std::string none = mscNoneLogLevel;
    UpdateLogLevel(none);
}

Logger::~Logger() { closelog(); }

void Logger::Initialise()
{
    // LOG_PID | LOG_CONS | LOG_NDELAY (11), facility LOG_USER (8).
    openlog("TarvoController", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
}

void Logger::UpdateLogLevel(std::string& level)
{
    mLevel = LogLevelTypeStringToEnum(level);
    for (SinkFunction& sink : mSinks)
    {
        sink = NoSink;
    }
    // Example: "warning" gives mLevel 2, so sinks 2, 3 and 4 log while 0, 1 and 5 stay no-op. For
    // "none" (5) the loop does not run.
    for (int entry = mLevel; entry <= LOG_LEVEL_FATAL; ++entry)
    {
        mSinks[entry] = [this](int priority, const std::string& tag, const std::string& text) {
            log(priority, tag, text);
        };
    }
    // Written at info level, so it is dropped unless the new level is debug or info.
    logInfo("[Log] LoggerManager::NewLogLevel, level: " + level);
}

void Logger::log(int priority, const std::string& tag, const std::string& text)
{
    {
        // The lock is released at the end of this block, before syslog is called.
        std::lock_guard<std::mutex> lock(LineSinkMutex());
        if (TheLineSink())
        {
            TheLineSink()(priority, tag + " " + text);
            return;
        }
    }
    // The text is always an argument, never the format.
    syslog(priority, "%s %s", tag.c_str(), text.c_str());
}

void Logger::logDebug(const std::string& text)
{
    mSinks[LOG_LEVEL_DEBUG](gscPriorities[LOG_LEVEL_DEBUG], gscTags[LOG_LEVEL_DEBUG], text);
}

void Logger::logInfo(const std::string& text)
{
    mSinks[LOG_LEVEL_INFO](gscPriorities[LOG_LEVEL_INFO], gscTags[LOG_LEVEL_INFO], text);
}

void Logger::logWarn(const std::string& text)
{
    mSinks[LOG_LEVEL_WARNING](gscPriorities[LOG_LEVEL_WARNING], gscTags[LOG_LEVEL_WARNING], text);
}

void Logger::logError(const std::string& text)
{
    mSinks[LOG_LEVEL_ERROR](gscPriorities[LOG_LEVEL_ERROR], gscTags[LOG_LEVEL_ERROR], text);
}

void Logger::logFatal(const std::string& text)
{
    mSinks[LOG_LEVEL_FATAL](gscPriorities[LOG_LEVEL_FATAL], gscTags[LOG_LEVEL_FATAL], text);
}

bool Logger::IsLevelActive(int level) { return level >= mLevel && level <= LOG_LEVEL_FATAL; }

int Logger::LogLevelTypeStringToEnum(const std::string& level)
{
    const std::string* const keywords[5] = {&mscDebugLogLevel, &mscInfoLogLevel, &mscWarningLogLevel, &mscErrorLogLevel,
                                            &mscFatalLogLevel};
    for (int entry = 0; entry < 5; ++entry)
    {
        if (level == *keywords[entry])
        {
            return entry;
        }
    }
    // Any word not in the list, "none" included, selects LOG_LEVEL_NONE.
    return LOG_LEVEL_NONE;
}

void Logger::SetLineSink(LineSink sink)
{
    std::lock_guard<std::mutex> lock(LineSinkMutex());
    TheLineSink() = std::move(sink);
}

} // namespace LoggingModule
