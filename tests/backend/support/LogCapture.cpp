#include "support/LogCapture.h"

#include "LoggingModule/Logger.h"
#include "LoggingModule/LoggerManager.h"
#include "support/WaitUntil.h"

#include <mutex>

namespace TestSupport
{

namespace
{
// Taken under the logger's lock. One for every capture, never freed: a mutex of a
// capture on the stack would leave its address to a mutex of the next test's
// (std::mutex ends without telling ThreadSanitizer), which would then look as
// taken in both orders with the logger's lock.
std::mutex& LinesMutex()
{
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}
} // namespace

LogCapture::LogCapture()
{
    LoggingModule::LoggerManager::ResetToDefaults();
    // The logger's own first line is not part of what a test captures.
    LoggingModule::LoggerManager::GetLoggerInstance();
    LoggingModule::Logger::SetLineSink([this](int priority, const std::string& line) {
        std::lock_guard<std::mutex> lock(LinesMutex());
        mLines.push_back(LogLine{priority, line});
    });
}

LogCapture::~LogCapture()
{
    LoggingModule::Logger::SetLineSink(LoggingModule::Logger::LineSink());
    LoggingModule::LoggerManager::ResetToDefaults();
}

std::vector<LogLine> LogCapture::Lines()
{
    std::lock_guard<std::mutex> lock(LinesMutex());
    return mLines;
}

std::vector<std::string> LogCapture::Texts()
{
    std::vector<std::string> texts;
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

bool LogCapture::Contains(const std::string& fragment) { return Count(fragment) > 0; }

bool LogCapture::WaitFor(const std::string& fragment, std::chrono::milliseconds timeout)
{
    return WaitUntil([&]() { return Contains(fragment); }, timeout);
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(LinesMutex());
    mLines.clear();
}

} // namespace TestSupport
