/*
 * Listener side of timer notifiers: one TimeElapsed overload for plain registrations, another
 * taking the registration key.
 */
#ifndef UTILITIESMODULE_ITIMERLISTENER_H
#define UTILITIESMODULE_ITIMERLISTENER_H

#include "UtilitiesModule/IListener.h"

#include <string>

namespace UtilitiesModule
{

class ITimerListener : public IListener
{
public:
    virtual void TimeElapsed() = 0;
    virtual void TimeElapsed(std::string key) = 0;
};

} // namespace UtilitiesModule

#endif
