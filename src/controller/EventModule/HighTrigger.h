#ifndef EVENTMODULE_HIGHTRIGGER_H
#define EVENTMODULE_HIGHTRIGGER_H

#include "EventModule/ThresholdTrigger.h"

namespace EventModule
{

// Watches readings that must stay low (CPU load, temperature): above the warning
// threshold a warning, above the alarm threshold an alarm. A reading that is not
// a number is normal.
class HighTrigger : public ThresholdTrigger
{
public:
    HighTrigger();
    HighTrigger(CommunicationModule::IInterprocessCommunicationServer* server, CommunicationModule::eIpcActor actor);

    void NotifyValue(double value);
};

} // namespace EventModule

#endif
