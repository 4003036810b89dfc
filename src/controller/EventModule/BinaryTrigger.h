#ifndef EVENTMODULE_BINARYTRIGGER_H
#define EVENTMODULE_BINARYTRIGGER_H

#include "EventModule/TriggerNotification.h"

namespace EventModule
{

// Watches a condition that is met or not: a reading equal to the alarm value is
// an alarm, the other returns to normal. No warning level.
//
// Threads: none of its own; fed on one thread (the controller's timer thread).
class BinaryTrigger
{
public:
    BinaryTrigger();
    BinaryTrigger(CommunicationModule::IInterprocessCommunicationServer* server, CommunicationModule::eIpcActor actor);
    virtual ~BinaryTrigger();
    BinaryTrigger(const BinaryTrigger&) = delete;
    BinaryTrigger& operator=(const BinaryTrigger&) = delete;

    // Once, before the first reading (a second call replaces event and alarm value).
    void Initialize(int identifier, int scope, int eventType, int priority, bool alarmValue, int period);
    void NotifyValue(bool value);

    int GetAlarmStatus() { return mNotification.GetAlarmStatus(); }

private:
    int mEventIdentifier;
    bool mAlarmValue;
    TriggerNotification mNotification;
};

} // namespace EventModule

#endif
