#ifndef EVENTMODULE_EVENT_H
#define EVENTMODULE_EVENT_H

#include "CommunicationModule/InterprocessMessage.h"

#include <string>

namespace EventModule
{

// Status of one of the controller's own alarms, sent as "AlarmStatus".
enum eAlarmStatus
{
    ALARM_STATUS_NORMAL = 1, // never sent
    ALARM_STATUS_ACTIVE = 2,
    ALARM_STATUS_WARNING = 3 // sent with "Priority" 1
};

// One of the controller's alarms (identifier, scope, type, priority) and the
// writer of one occurrence of it into an "EVENT"/"ALARM" message.
class Event
{
public:
    static const std::string mscEventIdentifierKeyName; // "EventId"
    static const std::string mscEventScopeKeyName;      // "Scope"
    static const std::string mscPriorityKeyName;        // "Priority"
    static const std::string mscEventTypeKeyName;       // "Type"
    static const std::string mscAlarmStatusKeyName;     // "AlarmStatus"
    static const std::string mscOccurrenceTimeKeyName;  // "OccurrenceTime"
    static const std::string mscValueKeyName;           // "Value"
    static const std::string mscContextKeyName;         // "Context"
    static const std::string mscRegisteredTimeKeyName;  // "RegisteredTime"

    Event();
    Event(int identifier, int scope, int eventType, int priority);
    virtual ~Event();

    // The description as JSON text: "EventId", "Priority", "Scope", "Type".
    virtual bool Serialize(std::string* text);
    // Sets the occurrence's parameters; the caller sets identifier and type.
    // "Priority" is 1 for a warning; "Value" and "Context" only when given.
    virtual bool SerializeOccurrence(int alarmStatus, long occurrenceTime, CommunicationModule::JsonArray* values,
                                     CommunicationModule::JsonObject* context,
                                     CommunicationModule::InterprocessMessage& message);

    void SetEventIdentifier(int identifier) { mEventIdentifier = identifier; }
    int GetEventIdentifier() { return mEventIdentifier; }
    void SetScope(int scope) { mScope = scope; }
    int GetScope() { return mScope; }
    void SetEventType(int eventType) { mEventType = eventType; }
    int GetEventType() { return mEventType; }
    void SetPriority(int priority) { mPriority = priority; }
    int GetPriority() { return mPriority; }

private:
    int mEventIdentifier;
    int mScope;
    int mEventType;
    int mPriority;
};

} // namespace EventModule

#endif
