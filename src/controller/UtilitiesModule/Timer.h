#ifndef UTILITIESMODULE_TIMER_H
#define UTILITIESMODULE_TIMER_H

#include "UtilitiesModule/ITimerNotifier.h"
#include "UtilitiesModule/Thread.h"

namespace UtilitiesModule
{

// Calls every timer listener once per period, on its own thread. The sleep after a
// pass is the period less the time the pass took; a pass that took the whole
// period or longer is followed at once by the next, and lost time is not made up.
//
// Threads: Run on the timer thread; GetPeriod and SetPeriod on any thread (the
// period is guarded by the thread's mMutex). The listener set is not locked (see
// INotifier): register before Start, or from inside a pass.
class Timer : public Thread, public ITimerNotifier
{
public:
    explicit Timer(unsigned short periodMs);
    ~Timer() override;

    void Run() override;

    unsigned short GetPeriod();
    void SetPeriod(unsigned short periodMs);

    // The sleep after a pass that took elapsedMs (held in 16 bits, so a pass of
    // 70 s counts 4464 ms).
    static unsigned short NextSleep(unsigned short periodMs, unsigned short elapsedMs);

private:
    Milliseconds mPeriod;
};

} // namespace UtilitiesModule

#endif
