#ifndef EVENTMODULE_HIGHTRIGGER_H
#define EVENTMODULE_HIGHTRIGGER_H

#include "EventModule/TriggerNotification.h"

namespace EventModule
{

// Watches readings that must stay low (CPU load, temperature): above the warning
// threshold a warning, above the alarm threshold an alarm. A reading that is not
// a number is normal.
//
// Threads: none of its own; fed on one thread (the controller's timer thread).
class HighTrigger
{
public:
    HighTrigger();
    HighTrigger(CommunicationModule::IInterprocessCommunicationServer* server, CommunicationModule::eIpcActor actor);
    virtual ~HighTrigger();
    HighTrigger(const HighTrigger&) = delete;
    HighTrigger& operator=(const HighTrigger&) = delete;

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
