#ifndef UTILITIESMODULE_ITIMERNOTIFIER_H
#define UTILITIESMODULE_ITIMERNOTIFIER_H

#include "UtilitiesModule/INotifier.h"

namespace UtilitiesModule
{

// Notifies the timer listeners of its set; other listeners are skipped.
class ITimerNotifier : public INotifier
{
public:
    void NotifyListener(IListener* listener) override;
};

} // namespace UtilitiesModule

#endif
