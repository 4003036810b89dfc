#ifndef UTILITIESMODULE_TIMER_H
#define UTILITIESMODULE_TIMER_H

#include "UtilitiesModule/ITimerNotifier.h"
#include "UtilitiesModule/Thread.h"

namespace UtilitiesModule
{

// Notifies its listeners once per period; the next sleep is shortened by the time
// the listeners took, so passes never overlap and missed ones are not made up.
class Timer : public Thread, public ITimerNotifier
{
public:
    explicit Timer(double seconds);
    virtual ~Timer();

    void Run() override;

    double GetPeriod();
    void SetPeriod(double seconds);

private:
    boost::chrono::duration<double> mPeriod;
    std::mutex mPeriodMutex;
};

} // namespace UtilitiesModule

#endif
