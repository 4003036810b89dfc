#ifndef EVENTMODULE_INTERNALALARM_H
#define EVENTMODULE_INTERNALALARM_H

#include "CommunicationModule/InterprocessMessage.h"
#include "EventModule/Event.h"

#include <mutex>
#include <utility>

namespace EventModule
{

// An alarm with a priority, which writes its occurrences as "EVENT"/"ALARM"
// messages to the middle end.
//
// Locking: mAlarmMutex is the alarm's own lock. The derived classes hold it around
// every evaluation of their triggers and around any use of the measurement they
// are bound to; an occurrence is sent with it held, so the occurrences of one alarm
// leave in the order they were decided. Order with the other locks: a measurement's
// event mutex, then the event manager's list mutex, then this lock; a measurement's
// or the event timer's notifier mutex, then this lock; this lock, then a
// measurement's value mutex, then the hub's link locks and the logger. This lock is
// never held while registering with or unregistering from a measurement or a timer.
class InternalAlarm : public Event
{
public:
    InternalAlarm();
    InternalAlarm(EventNotifier* notifier, int identifier, int scope, int priority);
    virtual ~InternalAlarm();

    int GetPriority() const;
    void SetPriority(int priority);

    // Fills an occurrence: identifier, scope, priority (1 for a warning), time,
    // type 4, the reported state and the values.
    virtual void SerializeOccurrence(CommunicationModule::InterprocessMessage& message, int status, long time,
                                     CommunicationModule::JsonArray values);

protected:
    // Evaluates a trigger at `now` and, when it reports, sends the occurrence showing
    // `shown` (nothing is sent without a notifier); mAlarmMutex held.
    template <class TriggerType, class Value, class Shown>
    void CheckAndReport(TriggerType& trigger, Value value, Shown shown, long now)
    {
        int status = 0;
        long time = 0;
        if (trigger.EvaluateValue(value, status, time, now) && mpEventNotifier != nullptr)
        {
            CommunicationModule::InterprocessMessage message("NONE", "NONE");
            CommunicationModule::JsonArray values;
            message.AddValueToArray(values, shown);
            SerializeOccurrence(message, status, time, std::move(values));
            Notify(message);
        }
    }

    // The current time, in seconds since the epoch.
    static long Now();
    void Notify(CommunicationModule::InterprocessMessage& message);

    int mPriority;
    std::mutex mAlarmMutex;
};

} // namespace EventModule

#endif
