#ifndef EVENTMODULE_LOWTRIGGER_H
#define EVENTMODULE_LOWTRIGGER_H

#include "EventModule/TriggerNotification.h"

namespace EventModule
{

// Watches readings that must stay high (free RAM, free space): below the warning
// threshold a warning, below the alarm threshold an alarm; a warning threshold of
// 0 switches the warning level off. A reading that is not a number is normal,
// except with the warning level off, where it changes nothing.
//
// Threads: none of its own; fed on one thread (the controller's timer thread).
class LowTrigger
{
public:
    LowTrigger();
    LowTrigger(CommunicationModule::IInterprocessCommunicationServer* server, CommunicationModule::eIpcActor actor);
    virtual ~LowTrigger();
    LowTrigger(const LowTrigger&) = delete;
    LowTrigger& operator=(const LowTrigger&) = delete;

    // Once, before the first reading (a second call replaces event and thresholds).
    void Initialize(int identifier, int scope, int eventType, int priority, double warningThreshold,
                    double alarmThreshold, int period);
    void NotifyValue(double value);

    int GetAlarmStatus() { return mNotification.GetAlarmStatus(); }

private:
    int mEventIdentifier;
    double mWarningThreshold;
    double mAlarmThreshold;
    TriggerNotification mNotification;
};

} // namespace EventModule

#endif
