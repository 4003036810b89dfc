/*
 * Holds the priority shared by the backend's alarms and writes their occurrences into hub
 * messages, which CheckAndReport in the header then hands to Notify.
 */
#include "EventModule/InternalAlarm.h"

#include "EventModule/EventNotifier.h"
#include "EventModule/Trigger.h"
#include "UtilitiesModule/Timestamp.h"

#include <utility>

namespace EventModule
{

InternalAlarm::InternalAlarm() : Event(), mPriority(0) {}

InternalAlarm::InternalAlarm(EventNotifier* notifier, int identifier, int scope, int priority)
    : Event(notifier, identifier, scope), mPriority(priority)
{
}

InternalAlarm::~InternalAlarm() {}

int InternalAlarm::GetPriority() const { return mPriority; }

void InternalAlarm::SetPriority(int priority) { mPriority = priority; }

// A warning always goes out with priority 1 whatever mPriority is; the time is stored as an int
// and the values array is moved into the message.
void InternalAlarm::SerializeOccurrence(CommunicationModule::InterprocessMessage& message, int status, long time,
                                        CommunicationModule::JsonArray values)
{
    message.SetIpcParameters("EventId", mEventIdentifier);
    message.SetIpcParameters("Scope", mScope);
    message.SetIpcParameters("Priority", status == ALARM_STATUS_WARNING ? 1 : mPriority);
    message.SetIpcParameters("OccurrenceTime", static_cast<int>(time));
    message.SetIpcParameters("Type", EventNotifier::mscAlarmKind);
    message.SetIpcParameters("AlarmStatus", status);
    message.SetIpcParameters("Value", std::move(values));
}

long InternalAlarm::Now() { return static_cast<long>(UtilitiesModule::Timestamp().ExportInTime_t()); }

// There is no null check here: CheckAndReport calls this only after checking that the notifier is
// set.
void InternalAlarm::Notify(CommunicationModule::InterprocessMessage& message)
{
    mpEventNotifier->Notify(EventNotifier::mscAlarmKind, message);
}

} // namespace EventModule
