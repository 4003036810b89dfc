/*
 * Timer notifier: implements both abstract INotifier notification hooks in terms of
 * ITimerListener's TimeElapsed overloads.
 */
#ifndef UTILITIESMODULE_ITIMERNOTIFIER_H
#define UTILITIESMODULE_ITIMERNOTIFIER_H

#include "UtilitiesModule/INotifier.h"

namespace UtilitiesModule
{

class ITimerNotifier : public INotifier
{
public:
    ITimerNotifier();

    void NotifyListener(IListener* listener) override;
    void NotifyListener(IListener* listener, std::string key) override;
};

} // namespace UtilitiesModule

#endif
