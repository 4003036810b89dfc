#ifndef EVENTMODULE_LOWTRIGGER_H
#define EVENTMODULE_LOWTRIGGER_H

#include "EventModule/ThresholdTrigger.h"

namespace EventModule
{

// Watches readings that must stay high (free RAM, free space): below the warning
// threshold a warning, below the alarm threshold an alarm; a warning threshold of
// 0 switches the warning level off. A reading that is not a number is normal,
// except with the warning level off, where it changes nothing.
class LowTrigger : public ThresholdTrigger
{
public:
    LowTrigger();
    LowTrigger(CommunicationModule::IInterprocessCommunicationServer* server, CommunicationModule::eIpcActor actor);

    void NotifyValue(double value);
};

} // namespace EventModule

#endif
