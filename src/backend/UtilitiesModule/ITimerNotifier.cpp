/*
 * Forwards each notification to the matching TimeElapsed overload, passing the key through. A
 * registered listener that is not an ITimerListener fails the dynamic_cast and is skipped without
 * any message.
 */
#include "UtilitiesModule/ITimerNotifier.h"

#include "UtilitiesModule/ITimerListener.h"

namespace UtilitiesModule
{

ITimerNotifier::ITimerNotifier() : INotifier(5) {}

void ITimerNotifier::NotifyListener(IListener* listener)
{
    ITimerListener* timerListener = dynamic_cast<ITimerListener*>(listener);
    if (timerListener != nullptr)
    {
        timerListener->TimeElapsed();
    }
}

void ITimerNotifier::NotifyListener(IListener* listener, std::string key)
{
    ITimerListener* timerListener = dynamic_cast<ITimerListener*>(listener);
    if (timerListener != nullptr)
    {
        timerListener->TimeElapsed(key);
    }
}

} // namespace UtilitiesModule
