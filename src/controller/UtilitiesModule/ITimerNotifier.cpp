/*
 * Delivers a notification only to listeners that dynamic_cast shows are timer listeners.
 */
#include "UtilitiesModule/ITimerNotifier.h"

#include "UtilitiesModule/ITimerListener.h"

namespace UtilitiesModule
{

void ITimerNotifier::NotifyListener(IListener* listener)
{
    ITimerListener* const timerListener = dynamic_cast<ITimerListener*>(listener);
    if (timerListener != nullptr)
    {
        timerListener->TimeElapsed();
    }
}

} // namespace UtilitiesModule
