#ifndef LOGGINGMODULE_LOGGER_H
#define LOGGINGMODULE_LOGGER_H

#include <functional>
#include <string>

namespace LoggingModule
{

// One syslog connection under the ident "TarvoController". A table of six sinks,
// one per level (debug, info, warning, error, fatal, none): a level below the
// configured one has the no-op sink, so its lines are dropped.
//
// Threads: the level and the sinks are set during start-up, before the timer
// thread runs, and only read afterwards. The line sink (a test seam) is guarded.
class Logger
{
public:
    typedef std::function<void(int priority, const std::string& tag, const std::string& text)> SinkFunction;
    // Where lines go instead of syslog: the priority and the line as syslog shows it
    // ("[error] text"). Tests install one; an empty function restores syslog.
    typedef std::function<void(int priority, const std::string& line)> LineSink;

    static const std::string mscDebugLogLevel;
    static const std::string mscInfoLogLevel;
    static const std::string mscWarningLogLevel;
    static const std::string mscErrorLogLevel;
    static const std::string mscFatalLogLevel;
    static const std::string mscNoneLogLevel;

    enum eLogLevelType
    {
        LOG_LEVEL_DEBUG = 0,
        LOG_LEVEL_INFO = 1,
        LOG_LEVEL_WARNING = 2,
        LOG_LEVEL_ERROR = 3,
        LOG_LEVEL_FATAL = 4,
        LOG_LEVEL_NONE = 5
    };

    Logger();
    virtual ~Logger();

    void Initialise();
    void UpdateLogLevel(std::string& level);

    void logDebug(const std::string& text);
    void logInfo(const std::string& text);
    void logWarn(const std::string& text);
    void logError(const std::string& text);
    void logFatal(const std::string& text);

    // The syslog sink's body: syslog(priority, "%s %s", tag, text).
    void log(int priority, const std::string& tag, const std::string& text);

    // True when lines of that level are written (lets callers skip building them).
    bool IsLevelActive(int level);

    static int LogLevelTypeStringToEnum(const std::string& level);
    static void SetLineSink(LineSink sink);

private:
    SinkFunction mSinks[6];
    int mLevel;
};

} // namespace LoggingModule

#endif
