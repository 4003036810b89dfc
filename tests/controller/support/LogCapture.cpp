/*
 * Routes the controller's logger into a list guarded by a mutex while a capture lives. The
 * constructor installs a line sink and sets the level and modules, and the destructor swaps in an
 * empty sink and turns logging off. The readers work on a copy taken under the lock, so the test
 * thread can read while logging threads append.
 */
#include "support/LogCapture.h"

#include "LoggingModule/Logger.h"
#include "LoggingModule/LoggerManager.h"

namespace TestSupport
{

LogCapture::LogCapture(std::string level, std::list<std::string> modules)
{
    LoggingModule::Logger::SetLineSink([this](int priority, const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(LogLine{priority, line});
    });
    LoggingModule::LoggerManager::UpdateLogLevel(level);
    LoggingModule::LoggerManager::NewModulesList(modules);
    Clear(); // the configuration's own lines are not part of what a test sees
}

LogCapture::~LogCapture()
{
    // Replaces the lambda, which captures this, with a default-constructed sink.
    LoggingModule::Logger::SetLineSink(LoggingModule::Logger::LineSink());
    std::string none = "none";
    LoggingModule::LoggerManager::UpdateLogLevel(none);
    LoggingModule::LoggerManager::NewModulesList({});
}

std::vector<LogLine> LogCapture::Lines()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

std::vector<std::string> LogCapture::Texts()
{
    std::vector<std::string> texts;
    // Built from the copy Lines() returns, so the lock is released before the texts are gathered.
    for (const LogLine& line : Lines())
    {
        texts.push_back(line.text);
    }
    return texts;
}

int LogCapture::Count(const std::string& fragment)
{
    int count = 0;
    for (const LogLine& line : Lines())
    {
        if (line.text.find(fragment) != std::string::npos)
        {
            ++count;
        }
    }
    return count;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

} // namespace TestSupport
