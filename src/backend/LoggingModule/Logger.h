#ifndef LOGGINGMODULE_LOGGER_H
#define LOGGINGMODULE_LOGGER_H

#include <functional>
#include <string>

namespace LoggingModule
{

// One syslog connection under the ident "TarvoBackEnd"; one line per call.
class Logger
{
public:
    // Where lines go instead of syslog (priority, whole line as syslog would show it,
    // e.g. "[info] text"). Tests and tools install one; an empty function restores syslog.
    typedef std::function<void(int priority, const std::string& line)> LineSink;

    virtual ~Logger();

    void logFatal(const std::string& text);
    void logError(const std::string& text);
    void logWarn(const std::string& text);
    void logInfo(const std::string& text);
    void logDebug(const std::string& text);

    static void SetLineSink(LineSink sink);

private:
    friend class LoggerManager;
    Logger();
    void Initialise();
    static void Write(int priority, const char* prefix, const std::string& text);
};

} // namespace LoggingModule

#endif
