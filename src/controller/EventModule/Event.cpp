/*
 * Holds one event's identity (number, scope, type and priority) and writes it into IPC parameters
 * under the fixed key names defined below. Serialize builds only the identity, in a scratch
 * message, and returns the parameters as text. SerializeOccurrence fills a message supplied by the
 * caller with the identity plus the status, the time and optional values and context of one
 * occurrence.
 */
#include "EventModule/Event.h"

#include "LoggingModule/LoggerManager.h"

#include <exception>

using LoggingModule::LoggerManager;

namespace EventModule
{

const std::string Event::mscEventIdentifierKeyName = "EventId";
const std::string Event::mscEventScopeKeyName = "Scope";
const std::string Event::mscPriorityKeyName = "Priority";
const std::string Event::mscEventTypeKeyName = "Type";
const std::string Event::mscAlarmStatusKeyName = "AlarmStatus";
const std::string Event::mscOccurrenceTimeKeyName = "OccurrenceTime";
const std::string Event::mscValueKeyName = "Value";
const std::string Event::mscContextKeyName = "Context";
const std::string Event::mscRegisteredTimeKeyName = "RegisteredTime";

Event::Event() : mEventIdentifier(0), mScope(0), mEventType(0), mPriority(0) {}

Event::Event(int identifier, int scope, int eventType, int priority)
    : mEventIdentifier(identifier), mScope(scope), mEventType(eventType), mPriority(priority)
{
}

Event::~Event() {}

bool Event::Serialize(std::string* text)
{
    // Any std::exception thrown while building or writing the parameters is logged and reported as
    // false.
    try
    {
        CommunicationModule::InterprocessMessage scratch;
        scratch.SetIpcParameters(mscEventIdentifierKeyName, mEventIdentifier);
        scratch.SetIpcParameters(mscEventScopeKeyName, mScope);
        scratch.SetIpcParameters(mscPriorityKeyName, mPriority);
        scratch.SetIpcParameters(mscEventTypeKeyName, mEventType);
        // The text lists the keys sorted by name: EventId, Priority, Scope, Type. A null text
        // still builds the message but returns false.
        return text != nullptr && scratch.SerializeParameters(*text);
    }
    catch (const std::exception&)
    {
        LoggerManager::LogErrorMessage(LoggerManager::LOG_EVENT_MODULE, LoggingModule::LogLabel(this, "Serialize"),
                                       "Failed to serialize IPC event");
        return false;
    }
}

bool Event::SerializeOccurrence(int alarmStatus, long occurrenceTime, CommunicationModule::JsonArray* values,
                                CommunicationModule::JsonObject* context,
                                CommunicationModule::InterprocessMessage& message)
{
    message.SetIpcParameters(mscEventIdentifierKeyName, mEventIdentifier);
    message.SetIpcParameters(mscEventScopeKeyName, mScope);
    // A warning always goes out with priority 1; for example, mPriority 3 with
    // ALARM_STATUS_WARNING sends 1.
    message.SetIpcParameters(mscPriorityKeyName, alarmStatus == ALARM_STATUS_WARNING ? 1 : mPriority);
    message.SetIpcParameters(mscAlarmStatusKeyName, alarmStatus);
    message.SetIpcParameters(mscOccurrenceTimeKeyName, static_cast<int>(occurrenceTime));
    message.SetIpcParameters(mscEventTypeKeyName, mEventType);
    // A null values or context pointer leaves that key out rather than writing a null.
    if (values != nullptr)
    {
        message.SetIpcParameters(mscValueKeyName, *values);
    }
    if (context != nullptr)
    {
        message.SetIpcParameters(mscContextKeyName, *context);
    }
    // Always true; unlike Serialize, nothing is caught here, so an exception reaches the caller.
    return true;
}

} // namespace EventModule
