/*
 * Drives the periodic loop: Run waits one period, then alternates a listener pass with a sleep
 * shortened by the time that pass took, and Stop cuts any sleep short.
 */
#include "UtilitiesModule/Timer.h"

namespace UtilitiesModule
{

Timer::Timer(unsigned short periodMs) : mPeriod(periodMs) {}

Timer::~Timer() { Stop(); }

unsigned short Timer::GetPeriod()
{
    boost::lock_guard<boost::mutex> lock(mMutex);
    return mPeriod.count();
}

void Timer::SetPeriod(unsigned short periodMs)
{
    boost::lock_guard<boost::mutex> lock(mMutex);
    mPeriod = Milliseconds(periodMs);
}

unsigned short Timer::NextSleep(unsigned short periodMs, unsigned short elapsedMs)
{
    // Example: a period of 50 with a pass of 20 ms gives 30; a pass of 50 ms or more gives 0.
    return periodMs > elapsedMs ? static_cast<unsigned short>(periodMs - elapsedMs) : 0;
}

void Timer::Run()
{
    // The first pass comes one period after Start, not at once.
    Sleep(GetPeriod());
    while (!IsStopRequested())
    {
        const boost::chrono::steady_clock::time_point before = boost::chrono::steady_clock::now();
        NotifyListeners();
        const boost::chrono::steady_clock::time_point after = boost::chrono::steady_clock::now();
        const unsigned short elapsed = static_cast<unsigned short>(
            boost::chrono::duration_cast<boost::chrono::milliseconds>(after - before).count());
        // The period is read again after every pass, so a SetPeriod takes effect from the next
        // sleep.
        const unsigned short nextSleep = NextSleep(GetPeriod(), elapsed);
        if (nextSleep != 0)
        {
            Sleep(nextSleep);
        }
    }
}

} // namespace UtilitiesModule
