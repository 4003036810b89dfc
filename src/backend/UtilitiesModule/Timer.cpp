/*
 * Runs a periodic loop on its own thread: sleep, check for a stop, notify every listener, then
 * compute the next sleep. The period is read again under mPeriodMutex on each cycle, so a
 * SetPeriod call takes effect from the next cycle.
 */
#include "UtilitiesModule/Timer.h"

#include "LoggingModule/LoggerManager.h"

using LoggingModule::LoggerManager;

namespace UtilitiesModule
{

Timer::Timer(double seconds) : mPeriod(seconds)
{
    LoggerManager::LogInformationObjectMethod(LoggerManager::LOG_UTILITIES_MODULE,
                                              LoggingModule::LogLabel(this, "Timer"));
}

Timer::~Timer()
{
    LoggerManager::LogInformationObjectMethod(LoggerManager::LOG_UTILITIES_MODULE,
                                              LoggingModule::LogLabel(this, "~Timer"));
    Stop();
}

double Timer::GetPeriod()
{
    std::lock_guard<std::mutex> lock(mPeriodMutex);
    return mPeriod.count();
}

void Timer::SetPeriod(double seconds)
{
    std::lock_guard<std::mutex> lock(mPeriodMutex);
    mPeriod = boost::chrono::duration<double>(seconds);
}

void Timer::Run()
{
    LoggerManager::LogInformationObjectMethod(LoggerManager::LOG_UTILITIES_MODULE,
                                              LoggingModule::LogLabel(this, "Run"));
    boost::chrono::duration<double> nextSleep(GetPeriod());
    for (;;)
    {
        // A Stop during the sleep wakes it, and the check below then returns before any
        // notification.
        Sleep(nextSleep);
        if (IsStopRequested())
        {
            return;
        }
        const boost::chrono::steady_clock::time_point before = boost::chrono::steady_clock::now();
        NotifyListeners();
        const boost::chrono::steady_clock::time_point after = boost::chrono::steady_clock::now();
        // Example: a 1.0 s period with listeners taking 0.3 s gives a 0.7 s sleep. If they take
        // 1.2 s the result is -0.2 s, which Sleep ignores, so the next pass starts at once.
        nextSleep = boost::chrono::duration<double>(GetPeriod()) - boost::chrono::duration<double>(after - before);
    }
}

} // namespace UtilitiesModule
