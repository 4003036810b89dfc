#ifndef UTILITIESMODULE_ITIMERLISTENER_H
#define UTILITIESMODULE_ITIMERLISTENER_H

#include "UtilitiesModule/IListener.h"

namespace UtilitiesModule
{

// Called once per timer pass, on the timer thread.
class ITimerListener : public IListener
{
public:
    virtual void TimeElapsed() = 0;
};

} // namespace UtilitiesModule

#endif
