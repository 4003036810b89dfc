/*
 * Writes backend log lines either to syslog or, when one is installed, to a replaceable line sink
 * shared by all Logger objects under one mutex.
 */
#include "LoggingModule/Logger.h"

#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace LoggingModule
{

namespace
{
// Function-local statics are built on first use, so logging from other static initialisers finds
// the mutex and the sink ready.
std::mutex& SinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

Logger::LineSink& Sink()
{
    static Logger::LineSink sink;
    return sink;
}
} // namespace

Logger::Logger() { Initialise(); }

// closelog ends the connection opened in Initialise; a Logger made later opens it again.
Logger::~Logger() { closelog(); }

void Logger::Initialise()
{
    // LOG_PID | LOG_CONS | LOG_NDELAY (11), facility LOG_USER (8).
    openlog("TarvoBackEnd", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
    logInfo("[Log] Logger::initialize Program started by User " + std::to_string(getuid()));
}

void Logger::SetLineSink(LineSink sink)
{
    std::lock_guard<std::mutex> lock(SinkMutex());
    Sink() = std::move(sink);
}

void Logger::Write(int priority, const char* prefix, const std::string& text)
{
    {
        std::lock_guard<std::mutex> lock(SinkMutex());
        // The lock is held while the sink runs, so a sink that logs through Logger again would
        // block on this same mutex.
        if (Sink())
        {
            Sink()(priority, std::string(prefix) + " " + text);
            return;
        }
    }
    // The text is always an argument, never the format.
    switch (priority)
    {
    case LOG_CRIT: syslog(LOG_CRIT, "[fatal] %s", text.c_str()); break;
    case LOG_ERR: syslog(LOG_ERR, "[error] %s", text.c_str()); break;
    case LOG_WARNING: syslog(LOG_WARNING, "[warning] %s", text.c_str()); break;
    case LOG_NOTICE: syslog(LOG_NOTICE, "[info] %s", text.c_str()); break;
    // Priorities other than the four named ones, LOG_DEBUG included, are written at LOG_DEBUG.
    default: syslog(LOG_DEBUG, "[debug] %s", text.c_str()); break;
    }
}

void Logger::logFatal(const std::string& text) { Write(LOG_CRIT, "[fatal]", text); }
void Logger::logError(const std::string& text) { Write(LOG_ERR, "[error]", text); }
void Logger::logWarn(const std::string& text) { Write(LOG_WARNING, "[warning]", text); }
void Logger::logInfo(const std::string& text) { Write(LOG_NOTICE, "[info]", text); }
void Logger::logDebug(const std::string& text) { Write(LOG_DEBUG, "[debug]", text); }

} // namespace LoggingModule
