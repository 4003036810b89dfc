#ifndef EVENTMODULE_THRESHOLDTRIGGER_H
#define EVENTMODULE_THRESHOLDTRIGGER_H

#include "EventModule/TriggerNotification.h"

namespace EventModule
{

// What the low and high triggers share: a warning and an alarm threshold over a
// stream of numeric readings, and the notification of their event. Each trigger
// judges a reading in its own NotifyValue.
//
// Threads: none of its own; fed on one thread (the controller's timer thread).
class ThresholdTrigger
{
public:
    virtual ~ThresholdTrigger();
    ThresholdTrigger(const ThresholdTrigger&) = delete;
    ThresholdTrigger& operator=(const ThresholdTrigger&) = delete;

    // Once, before the first reading (a second call replaces event and thresholds).
    void Initialize(int identifier, int scope, int eventType, int priority, double warningThreshold,
                    double alarmThreshold, int period);

    int GetAlarmStatus() { return mNotification.GetAlarmStatus(); }

protected:
    ThresholdTrigger(CommunicationModule::IInterprocessCommunicationServer* server,
                     CommunicationModule::eIpcActor actor);

    int mEventIdentifier;
    double mWarningThreshold; // 0 switches the warning level off
    double mAlarmThreshold;
    TriggerNotification mNotification;
};

} // namespace EventModule

#endif
